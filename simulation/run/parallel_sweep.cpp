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

// What the middle panel counts read: the digest of a build and the PV hours.
struct PanelRunsView {
  const simulation& sim;
  const YearDigest& built;
  const PvHours& hours;
  double pv_power;  // where every replay starts
  std::int64_t first, step;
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

// A panel count's years and rows, formed on a pool thread.
struct PanelSlot {
  std::vector<YearSlot> years;
  double production = 0.0;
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

// Every bank run of panel count `index` of the view, on the thread's own digest.
void form_panel_runs(const PanelRunsView& view, int index, YearDigest& digest, PanelSlot& panel) {
  const simulation& sim = view.sim;
  const int P = static_cast<int>(view.first + index * view.step);
  panel.production = form_panel_digest(view.built, view.hours, static_cast<double>(P),
                                       view.pv_power, sim.site().battery.efficiency, digest);
  std::vector<int> banks;
  sim.for_each_bank_count([&](int b) { banks.push_back(b); });
  std::vector<RunResult> totals(banks.size());
  bank_years(sim, digest, banks.data(), static_cast<int>(banks.size()), true, totals.data());
  panel.years.clear();
  for (std::size_t i = 0; i < banks.size(); ++i) {
    YearSlot& year = panel.years.emplace_back();
    year.totals = totals[i];
    year.banks = banks[i];
    sim.form_run_rows(P, banks[i], year.totals, panel.production, year.rows);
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
                               const std::function<void()>& meanwhile) {
  const int n = static_cast<int>(count);
  const int banks = static_cast<int>(std::max<std::int64_t>(sim_.bank_runs_per_panel_count(), 1));
  // As many panel counts formed ahead of the writing as keep about 8,192 rows
  // in memory, and two for each thread at least.
  const int window = static_cast<int>(
      std::min<std::int64_t>(n, std::max<std::int64_t>(2 * pool_.threads(), 8192 / banks)));
  std::vector<PanelSlot> slots(static_cast<std::size_t>(window));
  const PanelRunsView view{sim_, sim_.year_runner().digest(), sim_.pv_hours(), sim_.pv_power, first,
                           step};
  bool every_run_done = true;
  pool_.for_each_in_order<PanelRunsView, YearDigest, PanelSlot>(
      view, digests_, slots, n, form_panel_runs,
      [&](int i, const PanelSlot& panel) {
        const int P = static_cast<int>(first + i * step);
        for (const YearSlot& year : panel.years)
          if (!sim_.commit_digest_run(P, year.banks, year.totals, year.rows, summary, csv))
            every_run_done = false;
        sim_.set_pv_production_wh(panel.production);
      },
      meanwhile);
  return every_run_done;
}

}  // namespace sitesim
