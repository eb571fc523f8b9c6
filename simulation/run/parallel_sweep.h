// The sweep on several threads (--jobs): the bank runs of a panel count on
// the year's digest, and the middle panel counts of a sweep without EVs, a
// task each on a digest of its thread. The pool's threads see the state only
// through a const view (WorkerPool's typed for_each_in_order); the sweep's
// thread commits the runs in their order: progress, rows, EV file.
#pragma once

#include <cstdint>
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
  // A pool of `threads` threads in all (fewer where a thread cannot start).
  ParallelSweep(simulation& sim, int threads) : sim_(sim), pool_(threads) {}

  // Runs bank counts 1..last of panel count P on the digest, committed in
  // order; returns the next bank count to run. `every_run_done` turns false
  // when a run has no result.
  std::int64_t run_banks(int P, std::int64_t last, CFile& summary, SummaryCsv& csv,
                         bool& every_run_done);
  // Runs panel counts first..last (no EVs), every bank count of each; false
  // when a run has no result.
  bool run_panels(std::int64_t first, std::int64_t last, CFile& summary, SummaryCsv& csv);

 private:
  simulation& sim_;
  WorkerPool pool_;
  std::vector<YearDigest> digests_;  // a digest per thread, for run_panels
};

}  // namespace sitesim
