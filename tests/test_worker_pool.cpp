// WorkerPool: every index runs once, on several threads, round after round;
// in-order rounds write in order within their window; the first failure
// reaches the caller and the pool stays usable; indices after `meanwhile`
// wait for it; a retired pool's workers end after its last round.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "run/worker_pool.h"

namespace sitesim {
namespace {

// Puts a WorkerPool through its rounds and checks what each one left in the counters, vectors and
// slots that the task lambdas capture by reference. Counters that several threads may change are
// atomics and lists they share are guarded by a mutex, while the writers of in-order rounds fill
// plain vectors, because writes come one after another. The final checks rest on a round's tasks
// being over when the call returns. Where a round is made to fail, the same pool then runs a small
// round, which shows that nothing of the failure lingers.
TEST(WorkerPool, EveryIndexOnceInEveryRound) {
  for (const int threads : {1, 2, 5}) {
    WorkerPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    // Count 0 must return without calling the task, as any index would be outside the empty
    // vector; count 1 leaves most threads of the larger pools without work.
    for (const int count : {0, 1, 7, 1000}) {
      // Sized at construction, because atomics can be neither copied nor moved; the elements start
      // at zero.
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
    // Without the sleep one thread could take all 300 indices before another wakes; alone it would
    // need at least 60 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard lock(mutex);
    // Real thread ids are compared, not the number passed to the task, so the check does not rest
    // on the pool's own numbering.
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
                               // Stretches the round to at least 33 ms over three threads, so that
                               // indices are left to skip when index 10 fails; instant tasks could
                               // all have run by then.
                               std::this_thread::sleep_for(std::chrono::microseconds(100));
                             }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 1000);  // the others stopped taking work
  std::atomic<int> after{0};
  pool.for_each(50, [&](int, int) { ++after; });
  EXPECT_EQ(after, 50);
}

TEST(WorkerPool, InOrderWritesEveryIndexInOrderWithinTheWindow) {
  for (const int threads : {1, 2, 5})
    for (const int window : {1, 3, 64}) {
      WorkerPool pool(threads);
      for (const int count : {0, 1, 200}) {
        // No index equals -1, so a write that comes before its index was formed shows up.
        std::vector<int> slots(static_cast<std::size_t>(window), -1);
        std::atomic<int> written{0}, too_far{0};
        std::vector<int> order;
        pool.for_each_in_order(
            count, window,
            [&](int i, int) {
              // With window 3 and indices 0 and 1 written, index 4 may be formed but 5 may not, as
              // 5 >= 2 + 3.
              if (i >= written.load() + window) ++too_far;
              // Sleeps of 0 to 120 µs make later indices overtake earlier ones: index 6 sleeps 120
              // µs, index 7 not at all.
              std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 20));
              // Indices a window apart share a slot: with window 3, index 3 overwrites slot 0 and
              // so must wait until index 0 is written.
              slots[static_cast<std::size_t>(i % window)] = i;
            },
            [&](int i) {
              EXPECT_EQ(slots[static_cast<std::size_t>(i % window)], i);  // its slot not reused
              order.push_back(i);
              // Raised inside the writer, before the pool can count this write as done, so a task
              // that this write lets in already sees the new value and is not taken for one too
              // far.
              written = i + 1;
            });
        EXPECT_EQ(too_far, 0) << threads << " threads, window " << window;
        // Ends the test on a wrong size, since the loop below reads order up to count.
        ASSERT_EQ(order.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
      }
    }
}

TEST(WorkerPool, InOrderFailuresOfFormingAndWritingReachTheCaller) {
  WorkerPool pool(4);
  const auto idle = [](int, int) { std::this_thread::sleep_for(std::chrono::microseconds(50)); };
  std::vector<int> written;
  EXPECT_THROW(pool.for_each_in_order(
                   500, 8,
                   [&](int i, int) {
                     if (i == 40) throw std::runtime_error("form 40");
                     idle(i, 0);
                   },
                   [&](int i) { written.push_back(i); }),
               std::runtime_error);
  // Index 40 is never formed, so at most 0 to 39 are written; fewer is allowed, as the failure may
  // end the round while formed indices still wait for their write.
  EXPECT_LE(written.size(), 40u);  // nothing after the failed index
  EXPECT_THROW(pool.for_each_in_order(500, 8, idle,
                                      [](int i) {
                                        // The window stops moving here: with 30 indices written
                                        // and window 8, nothing past index 37 can be formed, and
                                        // the call must still return with 462 indices left.
                                        if (i == 30) throw std::runtime_error("write 30");
                                      }),
               std::runtime_error);
  std::atomic<int> after{0};
  pool.for_each_in_order(50, 4, idle, [&](int) { ++after; });
  EXPECT_EQ(after, 50);
}

// `meanwhile` runs once on the caller, before the first write, while the
// workers form; its failure reaches the caller like a task's.
TEST(WorkerPool, InOrderRunsMeanwhileOnTheCallerFirst) {
  for (const int threads : {1, 4}) {
    WorkerPool pool(threads);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> formed{0};
    int runs = 0, formed_meanwhile = 0;
    std::vector<int> order;
    pool.for_each_in_order(
        100, 16, [&](int, int) { ++formed; },
        [&](int i) {
          EXPECT_EQ(runs, 1);
          order.push_back(i);
        },
        [&] {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          EXPECT_TRUE(order.empty());
          ++runs;
          // Bounded, so that idle workers lead to a failed check below and not to a hang. With one
          // thread nobody else could form an index while the caller is in here, so the wait is
          // skipped.
          for (int waited = 0; threads > 1 && formed.load() == 0 && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          formed_meanwhile = formed.load();
        });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(order.size(), 100u);
    if (threads > 1) {
      EXPECT_GT(formed_meanwhile, 0) << "the workers waited for the caller";
    }
    EXPECT_THROW(
        pool.for_each_in_order(
            100, 16, [](int, int) {}, [](int) {}, [] { throw std::runtime_error("meanwhile"); }),
        std::runtime_error);
    std::atomic<int> after{0};
    pool.for_each_in_order(
        50, 4, [](int, int) {}, [&](int) { ++after; });
    EXPECT_EQ(after, 50);
  }
}

// The indices from after_meanwhile on read what meanwhile leaves: none is
// formed before it returns, while those before it are formed meanwhile.
TEST(WorkerPool, InOrderIndicesAfterMeanwhileWaitForIt) {
  for (const int threads : {1, 4}) {
    WorkerPool pool(threads);
    std::atomic<bool> left{false};
    std::atomic<int> early{0}, too_early{0};
    // The window equals the count and holds nothing back, so only the last argument, 30, can keep
    // indices 30 to 39 waiting.
    pool.for_each_in_order(
        40, 40,
        [&](int i, int) {
          if (i < 30) ++early;
          if (i >= 30 && !left.load()) ++too_early;
        },
        [](int) {},
        [&] {
          // Once 0 to 29 are formed the workers have nothing else to do, and the further 5 ms give
          // them time to take index 30 too early before left is set.
          for (int waited = 0; threads > 1 && early.load() < 30 && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          left = true;
        },
        30);
    EXPECT_EQ(too_early, 0);
    EXPECT_EQ(early, 30);
  }
}

// After retire() the next round is the workers' last: each calls at_end once
// as it ends, and a round after it runs on the caller alone.
TEST(WorkerPool, RetiredWorkersEndAfterTheirLastRound) {
  WorkerPool pool(4);
  std::mutex mutex;
  std::vector<int> ended;
  pool.retire([&](int thread) {
    const std::lock_guard lock(mutex);
    ended.push_back(thread);
  });
  std::atomic<int> formed{0};
  pool.for_each_in_order(
      200, 16, [&](int, int) { ++formed; }, [](int) {});
  EXPECT_EQ(formed, 200);
  EXPECT_EQ(pool.threads(), 1);
  const std::thread::id caller = std::this_thread::get_id();
  int after = 0;
  pool.for_each(20, [&](int, int thread) {
    EXPECT_EQ(thread, 0);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++after;
  });
  EXPECT_EQ(after, 20);
  // The workers may still be ending when the round has returned, so the list is polled for about
  // two seconds. The lock is given up before each sleep, or at_end could not add to the list.
  for (int waited = 0; waited < 2000; ++waited) {
    {
      const std::lock_guard lock(mutex);
      if (ended.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::lock_guard lock(mutex);
  std::sort(ended.begin(), ended.end());
  // The caller is thread 0 of the four, which leaves workers 1 to 3; they may end in any order,
  // hence the sort.
  EXPECT_EQ(ended, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace sitesim
