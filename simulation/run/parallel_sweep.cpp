// The sweep on several threads: what a pool thread forms (years and their
// rows, from a const view) and what the sweep's thread commits.
#include "run/parallel_sweep.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "inputs/pv_file.h"
#include "model/energy_step.h"
#include "model/simulation.h"
#include "outputs/summary_csv.h"
#include "run/year_lanes.h"
#include "run/year_runner.h"

namespace sitesim {

namespace {

// What the bank runs of one panel count read on the pool's threads: `runs`
// bank counts, `group` of them to a task (a group of SIMD lanes at most).
struct BankRunsView {
  const simulation& sim;
  const YearDigest& digest;
  int panels;
  std::int64_t from, step;  // the bank counts
  bool with_needs;
  double production;  // the year's PV output, Wh
  int runs, group;
};

// What a round of panel counts reads: the digest of a build and the PV hours
// for the `middle` panel counts from `first` by `step`, then `last_runs` bank
// counts of panel count `last_P` from `banks_from` by `bank_step`, `group` to
// a task, on what the sweep's thread leaves in `last` before they start.
struct PanelRunsView {
  const simulation& sim;
  const YearDigest& built;
  const PvHours& hours;
  double pv_power;  // where every replay starts
  std::int64_t first, step;
  int middle;
  int last_P;
  std::int64_t banks_from, bank_step;
  int last_runs, group;
  const ParallelSweep::LastPanel& last;

  bool is_middle(int task) const { return task < middle; }
  int bank_of_last(int run) const { return static_cast<int>(banks_from + run * bank_step); }
  // The tasks of the last panel count's runs: the run without battery, when
  // there is one, is a task of its own.
  int last_tasks() const {
    const int zero = banks_from == 0 && last_runs > 0 ? 1 : 0;
    return zero + (last_runs - zero + group - 1) / group;
  }
  // The first run of the last panel count's task t, and the one after its last.
  std::pair<int, int> last_range(int t) const {
    const int zero = banks_from == 0 ? 1 : 0;
    if (zero == 1 && t == 0) return {0, 1};
    const int begin = zero + (t - zero) * group;
    return {begin, std::min(begin + group, last_runs)};
  }
};

// One run formed on a pool thread: its rows end at the offsets given.
struct FormedRun {
  RunResult totals;
  int banks = 0;
  std::size_t summary_end = 0, csv_end = 0;
};

// The runs of a task and their rows, one after the other (a few blocks for
// the whole task, reused by the next task of the slot). `on_chains`: the
// runs are left to the sweep's thread.
struct RunsSlot {
  std::vector<FormedRun> runs;
  std::string summary, csv;
  double production = 0.0;
  bool on_chains = false;
};

struct NoScratch {};

// A year and its rows, formed on a pool thread.
struct YearSlot {
  RunResult totals;
  RunRows rows;
  int banks = 0;
};

// A group of bank runs of one panel count, formed on a pool thread.
struct BankGroupSlot {
  YearSlot years[kMaxYearLanes];
  int count = 0;
};

// Group `index` of the bank runs of the view's panel count.
void form_bank_group(const BankRunsView& view, int index, NoScratch&, BankGroupSlot& group) {
  const int first = index * view.group;
  group.count = std::min(view.group, view.runs - first);
  int banks[kMaxYearLanes];
  RunResult totals[kMaxYearLanes];
  for (int j = 0; j < group.count; ++j)
    banks[j] = static_cast<int>(view.from + (first + j) * view.step);
  bank_years(view.sim, view.digest, banks, group.count, view.with_needs, totals);
  for (int j = 0; j < group.count; ++j) {
    YearSlot& year = group.years[j];
    year.totals = totals[j];
    year.banks = banks[j];
    view.sim.form_run_rows(view.panels, banks[j], year.totals, view.production, year.rows);
  }
}

// The bank runs of task `index`: every bank count of a middle panel count on
// the thread's own digest, or a group of the last panel count's on its digest.
void form_panel_runs(const PanelRunsView& view, int index, ParallelSweep::PanelScratch& scratch,
                     RunsSlot& slot) {
  const simulation& sim = view.sim;
  std::vector<int>& banks = scratch.banks;
  banks.clear();
  slot.runs.clear();
  slot.summary.clear();
  slot.csv.clear();
  const YearDigest* digest = view.last.digest;
  bool with_needs = view.last.with_needs;
  int P = view.last_P;
  if (view.is_middle(index)) {
    P = static_cast<int>(view.first + index * view.step);
    slot.production = form_panel_digest(view.built, view.hours, static_cast<double>(P),
                                        view.pv_power, sim.site().battery.efficiency,
                                        scratch.digest);
    sim.for_each_bank_count([&](int b) { banks.push_back(b); });
    digest = &scratch.digest;
    with_needs = true;
  } else {
    const auto [first, end] = view.last_range(index - view.middle);
    for (int j = first; j < end; ++j) banks.push_back(view.bank_of_last(j));
    slot.production = view.last.production;
  }
  // Without a digest, and for the run without battery, the sweep's thread runs them.
  slot.on_chains = digest == nullptr || (!view.is_middle(index) && banks.front() == 0);
  if (slot.on_chains) return;
  scratch.totals.resize(banks.size());
  bank_years(sim, *digest, banks.data(), static_cast<int>(banks.size()), with_needs,
             scratch.totals.data());
  for (std::size_t i = 0; i < banks.size(); ++i) {
    sim.form_run_rows(P, banks[i], scratch.totals[i], slot.production, scratch.rows);
    slot.summary += scratch.rows.summary;
    slot.csv += scratch.rows.csv;
    slot.runs.push_back(FormedRun{scratch.totals[i], banks[i], slot.summary.size(), slot.csv.size()});
  }
}

}  // namespace

std::int64_t ParallelSweep::run_banks(int P, std::int64_t from, std::int64_t step,
                                      std::int64_t runs, CFile& summary, SummaryCsv& csv,
                                      bool& every_run_done) {
  YearRunner& runner = sim_.year_runner();
  const bool with_needs = runner.digest_runs_ready(sim_.site().battery.efficiency);
  constexpr int kWindow = 512;  // runs formed before their rows are written
  const int n = static_cast<int>(std::max<std::int64_t>(runs, 0));
  // As many runs to a task as give every thread one, a group of lanes at most.
  const int threads = pool_.threads();
  const int group = std::clamp((n + threads - 1) / threads, 1, std::max(year_lane_width(), 1));
  const int tasks = (n + group - 1) / group;
  std::vector<BankGroupSlot> slots(
      static_cast<std::size_t>(std::max(1, std::min(kWindow / group, tasks))));
  std::vector<NoScratch> scratch;
  const BankRunsView view{sim_,       *runner.bank_digest(),   P, from, step,
                          with_needs, sim_.pv_production_wh(), n, group};
  pool_.for_each_in_order<BankRunsView, NoScratch, BankGroupSlot>(
      view, scratch, slots, tasks, form_bank_group, [&](int, const BankGroupSlot& runs_formed) {
        for (int j = 0; j < runs_formed.count; ++j) {
          const YearSlot& year = runs_formed.years[j];
          if (!sim_.commit_bank_run(P, year.banks, year.totals, year.rows, summary, csv))
            every_run_done = false;
        }
      });
  return from + n * step;
}

bool ParallelSweep::run_panels(std::int64_t first, std::int64_t step, std::int64_t count,
                               CFile& summary, SummaryCsv& csv,
                               const std::function<LastPanel()>& meanwhile) {
  // The digest of the first panel count is the pool's while the sweep's
  // thread forms that of the last one in the runner. The sweep's last round:
  // the pool's threads end as they run out of work.
  std::swap(built_, *sim_.year_runner().bank_digest());
  pool_.retire();
  const SweepPlan& plan = sim_.options_.sweep;
  const int banks = static_cast<int>(std::max<std::int64_t>(sim_.bank_runs_per_panel_count(), 1));
  LastPanel last;
  const PanelRunsView view{sim_,
                           built_,
                           sim_.pv_hours(),
                           sim_.pv_power,
                           first,
                           step,
                           static_cast<int>(count),
                           static_cast<int>(sim_.last_panel_count()),
                           plan.banks_from,
                           plan.bank_step,
                           banks - 1,  // but the trace run
                           std::max(year_lane_width(), 1),
                           last};
  const int tasks = view.middle + view.last_tasks();
  // As many tasks formed ahead of the writing as keep about 8,192 rows in
  // memory, and two for each thread at least.
  const int window = std::min(tasks, std::max(2 * pool_.threads(), 8192 / banks));
  std::vector<RunsSlot> slots(static_cast<std::size_t>(std::max(window, 1)));
  bool every_run_done = true;
  RunRows rows;
  const auto commit = [&](int P, const RunsSlot& slot) {
    std::size_t summary_from = 0, csv_from = 0;
    for (const FormedRun& run : slot.runs) {
      rows.summary.assign(slot.summary, summary_from, run.summary_end - summary_from);
      rows.csv.assign(slot.csv, csv_from, run.csv_end - csv_from);
      summary_from = run.summary_end;
      csv_from = run.csv_end;
      if (!sim_.commit_digest_run(P, run.banks, run.totals, rows, summary, csv))
        every_run_done = false;
    }
  };
  pool_.for_each_in_order<PanelRunsView, PanelScratch, RunsSlot>(
      view, scratch_, slots, tasks, form_panel_runs,
      [&](int i, const RunsSlot& slot) {
        if (view.is_middle(i)) {
          commit(static_cast<int>(first + i * step), slot);
          sim_.set_pv_production_wh(slot.production);
          return;
        }
        sim_.set_pv_production_wh(last.production);
        if (!slot.on_chains) return commit(view.last_P, slot);
        const auto [from, end] = view.last_range(i - view.middle);
        for (int j = from; j < end; ++j)
          if (!sim_.run_bank_count(view.last_P, view.bank_of_last(j), summary, csv))
            every_run_done = false;
      },
      [&] { last = meanwhile(); }, view.middle);
  return every_run_done;
}

}  // namespace sitesim
