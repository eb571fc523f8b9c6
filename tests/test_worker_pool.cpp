// WorkerPool: every index runs once, on several threads, round after round;
// the first failure reaches the caller and the pool stays usable.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "simulation/worker_pool.h"

namespace sitesim {
namespace {

TEST(WorkerPool, EveryIndexOnceInEveryRound) {
  for (const int threads : {1, 2, 5}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (const int count : {0, 1, 7, 1000}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
      pool.for_each(count, [&](int i, int) { ++runs[static_cast<std::size_t>(i)]; });
      for (int i = 0; i < count; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)], 1) << i;
    }
  }
}

TEST(WorkerPool, UsesMoreThanOneThread) {
  WorkerPool pool(3);
  std::mutex mutex;
  std::vector<std::thread::id> seen;
  pool.for_each(300, [&](int, int thread) {
    EXPECT_GE(thread, 0);
    EXPECT_LT(thread, 3);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex);
    if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
      seen.push_back(std::this_thread::get_id());
  });
  EXPECT_GT(seen.size(), 1u);
}

TEST(WorkerPool, FirstFailureReachesTheCaller) {
  WorkerPool pool(3);
  std::atomic<int> ran{0};
  EXPECT_THROW(pool.for_each(1000,
                             [&](int i, int) {
                               ++ran;
                               if (i == 10) throw std::runtime_error("task 10");
                               std::this_thread::sleep_for(std::chrono::microseconds(100));
                             }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000);  // the others stopped taking work
  std::atomic<int> after{0};
  pool.for_each(50, [&](int, int) { ++after; });
  EXPECT_EQ(after, 50);
}

}  // namespace
}  // namespace sitesim
