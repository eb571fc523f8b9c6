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
  // What the last panel count's bank runs read: its digest (null when none
  // could be formed), whether its needs are formed, its PV output.
  struct LastPanel {
    const YearDigest* digest = nullptr;
    bool with_needs = false;
    double production = 0.0;
  };
  // Runs `count` panel counts from `first` in steps of `step` (no EVs), every
  // bank count of each, then the last panel count's bank runs but its trace
  // run, on the digest that `meanwhile` leaves; false when a run has no
  // result; the pool's last round. `meanwhile` runs on the sweep's thread while the pool's threads
  // form the middle ones: it may change the state but for what they read (the
  // PV hours and the digest of the first panel count, which the pool takes
  // from the runner). A run without battery of the last panel count, and
  // each of its runs where `meanwhile` leaves no digest, is run on the
  // sweep's thread in its turn.
  bool run_panels(std::int64_t first, std::int64_t step, std::int64_t count, CFile& summary,
                  SummaryCsv& csv, const std::function<LastPanel()>& meanwhile);
  // Makes the next round the pool's threads' last: they end after it.
  void retire() { pool_.retire(); }

  // A thread's own digest and room for the rows of one run, for run_panels.
  struct PanelScratch {
    YearDigest digest;
    RunRows rows;
    std::vector<int> banks;
    std::vector<RunResult> totals;
  };

 private:
  // A worker's own memory: its digest, its rows and the heap it allocates from.
  static constexpr std::size_t kWorkerBytes = std::size_t{16} << 20;

  simulation& sim_;
  WorkerPool pool_;
  std::vector<PanelScratch> scratch_;  // one per thread, for run_panels
  YearDigest built_;                   // the first panel count's, taken from the runner
};

}  // namespace sitesim
