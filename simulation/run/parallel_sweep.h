// The sweep on several threads (--jobs): the bank runs of a panel count on
// the year's digest, and the middle panel counts of a sweep without EVs, a
// task each on a digest of its thread. The pool's threads see the state only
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

  // Runs `runs` bank counts of panel count P on the runner's bank digest
  // (with EVs: the EV pass's), from `from` in steps of `step`, committed in
  // order; returns the next bank count to run. `every_run_done` turns false
  // when a run has no result.
  std::int64_t run_banks(int P, std::int64_t from, std::int64_t step, std::int64_t runs,
                         CFile& summary, SummaryCsv& csv, bool& every_run_done);
  // Runs `count` panel counts from `first` in steps of `step` (no EVs), every
  // bank count of each; false when a run has no result. `meanwhile` runs on
  // the sweep's thread while the pool's threads form the first of them: it
  // may change the state but for what they read (the digest, the PV hours).
  bool run_panels(std::int64_t first, std::int64_t step, std::int64_t count, CFile& summary,
                  SummaryCsv& csv, const std::function<void()>& meanwhile);

 private:
  // A worker's own memory: its digest, its rows and the heap it allocates from.
  static constexpr std::size_t kWorkerBytes = std::size_t{16} << 20;

  simulation& sim_;
  WorkerPool pool_;
  std::vector<YearDigest> digests_;  // a digest per thread, for run_panels
};

}  // namespace sitesim
