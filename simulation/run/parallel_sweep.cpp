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

// A task of a round: runs `begin` to `end` (in the order of the bank counts)
// of panel count P, on the first panel count's digest, on a digest of the
// thread's own, or on the last panel count's.
struct RoundTask {
  enum Digest { kFirst, kOwn, kLast } digest;
  int P;
  int begin, end;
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

// What a round reads: its tasks, the first panel count's digest (the
// consumption of every one) and the PV hours, and what the sweep's thread
// leaves in `last` before the last panel count's tasks start.
struct RoundView {
  const simulation& sim;
  const std::vector<RoundTask>& tasks;
  const YearDigest& built;
  const PvHours& hours;
  double pv_power;  // where every replay starts
  std::int64_t banks_from, bank_step;
  ParallelSweep::PanelRuns first;
  const ParallelSweep::PanelRuns& last;

  int bank_of(int run) const { return static_cast<int>(banks_from + run * bank_step); }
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

// The bank runs of task `index`; the last panel count's run without battery,
// and every run without a digest, are left to the sweep's thread.
void form_round_task(const RoundView& view, int index, ParallelSweep::PanelScratch& scratch,
                     RunsSlot& slot) {
  const simulation& sim = view.sim;
  const RoundTask& task = view.tasks[static_cast<std::size_t>(index)];
  slot.runs.clear();
  slot.summary.clear();
  slot.csv.clear();
  // The last panel count's is read only by its tasks, which start after the
  // sweep's thread left it.
  ParallelSweep::PanelRuns on{&scratch.digest, true, 0.0};
  if (task.digest == RoundTask::kOwn)
    on.production = form_panel_digest(view.built, view.hours, static_cast<double>(task.P),
                                      view.pv_power, sim.site().battery.efficiency, scratch.digest);
  else
    on = task.digest == RoundTask::kFirst ? view.first : view.last;
  const YearDigest* const digest = on.digest;
  slot.production = on.production;
  std::vector<int>& banks = scratch.banks;
  banks.clear();
  for (int j = task.begin; j < task.end; ++j) banks.push_back(view.bank_of(j));
  slot.on_chains = digest == nullptr || (task.digest == RoundTask::kLast && banks.front() == 0);
  if (slot.on_chains) return;
  scratch.totals.resize(banks.size());
  bank_years(sim, *digest, banks.data(), static_cast<int>(banks.size()), on.with_needs,
             scratch.totals.data());
  for (std::size_t i = 0; i < banks.size(); ++i) {
    sim.form_run_rows(task.P, banks[i], scratch.totals[i], slot.production, scratch.rows);
    slot.summary += scratch.rows.summary;
    slot.csv += scratch.rows.csv;
    slot.runs.push_back(FormedRun{scratch.totals[i], banks[i], slot.summary.size(), slot.csv.size()});
  }
}

// Tasks of `size` runs at most for runs `begin` to `end` of panel count P.
void add_tasks(std::vector<RoundTask>& tasks, RoundTask::Digest digest, int P, int begin, int end,
               int size) {
  for (int j = begin; j < end; j += size) tasks.push_back({digest, P, j, std::min(j + size, end)});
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

std::vector<RoundTask> ParallelSweep::round_tasks(int first_from, int* gate) const {
  const SweepPlan& plan = sim_.options_.sweep;
  const int banks = static_cast<int>(sim_.bank_runs_per_panel_count());
  const int lanes = std::max(year_lane_width(), 1);
  const std::int64_t last = sim_.last_panel_count();
  std::vector<RoundTask> tasks;
  add_tasks(tasks, RoundTask::kFirst, static_cast<int>(plan.panels_from), first_from, banks, lanes);
  // A middle panel count is a task (its digest formed once); the last ones
  // that the threads take are cut in four, so that the round ends together.
  const int threads = pool_.threads();
  const int quarter = (banks / 4 + lanes - 1) / lanes * lanes;
  for (std::int64_t p = plan.panels_from + plan.panel_step; p < last; p += plan.panel_step) {
    const bool cut = (last - p) / plan.panel_step <= threads && quarter > 0;
    add_tasks(tasks, RoundTask::kOwn, static_cast<int>(p), 0, banks, cut ? quarter : banks);
  }
  *gate = static_cast<int>(tasks.size());
  // The last panel count's runs but the trace run; that without battery alone.
  const int zero = plan.banks_from == 0 ? 1 : 0;
  add_tasks(tasks, RoundTask::kLast, static_cast<int>(last), 0, zero, 1);
  add_tasks(tasks, RoundTask::kLast, static_cast<int>(last), zero, banks - 1, lanes);
  return tasks;
}

bool ParallelSweep::run_round(int first_from, const PanelRuns& first, CFile& summary,
                              SummaryCsv& csv, const std::function<PanelRuns()>& meanwhile) {
  // The digest of the first panel count is the pool's while the sweep's
  // thread forms that of the last one in the runner. The sweep's last round:
  // the pool's threads end as they run out of work.
  std::swap(built_, *sim_.year_runner().bank_digest());
  int gate = 0;
  const std::vector<RoundTask> tasks = round_tasks(first_from, &gate);
  // A worker's digest is a block of its own: freed on its thread as it ends,
  // beside the round's last tasks (their pages cost 1-5 ms to give back).
  if (scratch_.size() < static_cast<std::size_t>(pool_.threads()))
    scratch_.resize(static_cast<std::size_t>(pool_.threads()));
  pool_.retire([this](int thread) { scratch_[static_cast<std::size_t>(thread)] = PanelScratch(); });
  const SweepPlan& plan = sim_.options_.sweep;
  PanelRuns last;
  const RoundView view{sim_,
                       tasks,
                       built_,
                       sim_.pv_hours(),
                       sim_.pv_power,
                       plan.banks_from,
                       plan.bank_step,
                       PanelRuns{&built_, first.with_needs, first.production},
                       last};
  // As many tasks formed ahead of the writing as keep about 8,192 rows in
  // memory, and two for each thread at least.
  const int banks = static_cast<int>(std::max<std::int64_t>(sim_.bank_runs_per_panel_count(), 1));
  const int count = static_cast<int>(tasks.size());
  const int window = std::max(1, std::min(count, std::max(2 * pool_.threads(), 8192 / banks)));
  std::vector<RunsSlot> slots(static_cast<std::size_t>(window));
  bool every_run_done = true;
  RunRows rows;
  pool_.for_each_in_order<RoundView, PanelScratch, RunsSlot>(
      view, scratch_, slots, count, form_round_task,
      [&](int i, const RunsSlot& slot) {
        const RoundTask& task = tasks[static_cast<std::size_t>(i)];
        sim_.set_pv_production_wh(slot.production);
        for (int j = task.begin; slot.on_chains && j < task.end; ++j)
          if (!sim_.run_bank_count(task.P, view.bank_of(j), summary, csv)) every_run_done = false;
        if (!commit_formed(task.P, slot, rows, summary, csv)) every_run_done = false;
      },
      [&] { last = meanwhile(); }, gate);
  return every_run_done;
}

bool ParallelSweep::commit_formed(int P, const RunsSlot& slot, RunRows& rows, CFile& summary,
                                  SummaryCsv& csv) {
  bool every_run_done = true;
  std::size_t summary_from = 0, csv_from = 0;
  for (const FormedRun& run : slot.runs) {
    rows.summary.assign(slot.summary, summary_from, run.summary_end - summary_from);
    rows.csv.assign(slot.csv, csv_from, run.csv_end - csv_from);
    summary_from = run.summary_end;
    csv_from = run.csv_end;
    if (!sim_.commit_digest_run(P, run.banks, run.totals, rows, summary, csv))
      every_run_done = false;
  }
  return every_run_done;
}

}  // namespace sitesim
