// The sweep on several threads (--jobs): the bank runs of a panel count on
// the year's digest, and the middle panel counts of a sweep without EVs, a
// task each on a digest of its thread, with the last panel count's bank runs
// in groups after them. The pool's threads see the state only
// through a const view (WorkerPool's typed for_each_in_order); the sweep's
// thread commits the runs in their order: progress, rows, EV file.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "ground/c_file.h"
#include "run/worker_pool.h"
#include "run/year_digest.h"

namespace sitesim {

class simulation;
class CFile;
class SummaryCsv;
struct RoundTask;  // parallel_sweep.cpp: a task of run_round
struct RunsSlot;   // the runs a task formed

class ParallelSweep {
 public:
  // A pool of `threads` threads in all (fewer where a thread, or the memory
  // a worker needs, cannot be had).
  ParallelSweep(simulation& sim, int threads) : sim_(sim), pool_(threads, kWorkerBytes) {}
  ParallelSweep(const ParallelSweep&) = delete;
  ParallelSweep& operator=(const ParallelSweep&) = delete;

  // Runs `runs` bank counts of panel count P on the runner's bank digest
  // (with EVs: the EV pass's), from `from` in steps of `step`, committed in
  // order; returns the next bank count to run. `every_run_done` turns false
  // when a run has no result.
  std::int64_t run_banks(int P, std::int64_t from, std::int64_t step, std::int64_t runs,
                         CFile& summary, SummaryCsv& csv, bool& every_run_done);
  // What the bank runs of a panel count built on the sweep's thread read:
  // its digest (null when none could be formed), whether its needs are
  // formed, its PV output.
  struct PanelRuns {
    const YearDigest* digest = nullptr;
    bool with_needs = false;
    double production = 0.0;
  };
  // The rest of a sweep without EVs in one round, the pool's last, committed
  // in order: the first panel count's bank runs from its run `first_from` on
  // the runner's bank digest (`first`: its needs and PV output), the middle
  // panel counts on digests of their threads, then the last panel count's
  // runs but its trace run, on the digest that `meanwhile` returns; false
  // when a run has no result. `meanwhile` runs on the sweep's thread while
  // the pool's threads form the others: it may change the state but for what
  // they read (the PV hours and the first panel count's digest, which the
  // pool takes from the runner). The last panel count's run without battery,
  // and its runs where `meanwhile` leaves no digest, are run on the sweep's
  // thread in their turn.
  bool run_round(int first_from, const PanelRuns& first, CFile& summary, SummaryCsv& csv,
                 const std::function<PanelRuns()>& meanwhile);
  // Makes the next round the pool's threads' last: they end after it.
  void retire() { pool_.retire(); }

  // A thread's own digest and room for the rows of one run, for run_round.
  struct PanelScratch {
    YearDigest digest;
    RunRows rows;
    std::vector<int> banks;
    std::vector<RunResult> totals;
  };

 private:
  // A worker's own memory: its digest, its rows and the heap it allocates from.
  static constexpr std::size_t kWorkerBytes = std::size_t{16} << 20;

  // The tasks of run_round; `gate`: the first of the last panel count's.
  std::vector<RoundTask> round_tasks(int first_from, int* gate) const;
  // Commits the runs formed in `slot` (rows copied out through `rows`).
  bool commit_formed(int P, const RunsSlot& slot, RunRows& rows, CFile& summary,
                     SummaryCsv& csv);

  simulation& sim_;
  std::vector<PanelScratch> scratch_;  // one per thread, for run_round
  YearDigest built_;                   // the first panel count's, taken from the runner
  WorkerPool pool_;                    // joined first: its workers free their scratch
};

}  // namespace sitesim
