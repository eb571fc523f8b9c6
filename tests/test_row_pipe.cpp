// Output formed on a second thread: rows handed over in blocks.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ground/row_pipe.h"

namespace sitesim::testing {
namespace {

TEST(RowPipe, EveryRowArrivesOnceInOrder) {
  // Counts around the block size and the ring of blocks, on a second thread
  // and in the thread that pushes.
  for (const bool second_thread : {true, false}) {
    for (const int count : {0, 1, 511, 512, 513, 2047, 2048, 2049, 17520}) {
      std::vector<int> seen;
      RowPipe<int> pipe(
          [&](const int* rows, std::size_t n) { seen.insert(seen.end(), rows, rows + n); },
          second_thread);
      for (int k = 0; k < count; ++k) {
        pipe.next() = k;
        pipe.push();
      }
      pipe.finish();
      ASSERT_EQ(seen.size(), static_cast<std::size_t>(count));
      for (int k = 0; k < count; ++k) ASSERT_EQ(seen[k], k) << count << " rows, " << second_thread;
    }
  }
}

TEST(RowPipe, FailureOfTheConsumerIsRaisedByFinish) {
  int consumed = 0;
  RowPipe<int> pipe([&](const int*, std::size_t n) {
    consumed += static_cast<int>(n);
    throw std::runtime_error("disk");
  });
  for (int k = 0; k < static_cast<int>(RowPipe<int>::kBlockRows) * 6; ++k) {
    pipe.next() = k;
    pipe.push();
  }
  EXPECT_THROW(pipe.finish(), std::runtime_error);
  EXPECT_EQ(consumed, static_cast<int>(RowPipe<int>::kBlockRows));  // the rest is dropped
}

TEST(RowPipe, StopsWithoutFinish) {
  // A run that fails half-way destroys the pipe with rows still in it.
  int consumed = 0;
  {
    RowPipe<int> pipe([&](const int*, std::size_t n) { consumed += static_cast<int>(n); });
    for (int k = 0; k < static_cast<int>(RowPipe<int>::kBlockRows) * 3 / 2; ++k) {
      pipe.next() = k;
      pipe.push();
    }
  }
  EXPECT_EQ(consumed, static_cast<int>(RowPipe<int>::kBlockRows));  // the partial one is dropped
}

// A block's text: the rows it formed, and the consumer that formed them.
struct Formed {
  std::vector<int> rows;
};

// Several consumers form blocks at once; the texts are emitted in push
// order, whichever consumer formed them, also with fewer or no threads.
TEST(RowPipe, BlocksFormedOnSeveralThreadsAreEmittedInOrder) {
  for (const int threads : {0, 1, 3, 8}) {
    for (const int count : {0, 1, 512, 513, 5000, 17520}) {
      std::vector<int> emitted;
      std::vector<int> formed_by(static_cast<std::size_t>(threads > 0 ? threads : 1), 0);
      RowPipe<int, Formed> pipe(
          [&](int consumer, const int* rows, std::size_t n, Formed& text) {
            ++formed_by.at(static_cast<std::size_t>(consumer));  // one consumer, one entry
            text.rows.assign(rows, rows + n);
          },
          [&](Formed& text) { emitted.insert(emitted.end(), text.rows.begin(), text.rows.end()); },
          [] { return std::make_unique<Formed>(); }, threads);
      for (int k = 0; k < count; ++k) {
        pipe.next() = k;
        pipe.push();
      }
      pipe.finish();
      ASSERT_EQ(emitted.size(), static_cast<std::size_t>(count)) << threads << " threads";
      for (int k = 0; k < count; ++k) ASSERT_EQ(emitted[k], k) << count << " rows, " << threads;
    }
  }
}

// A block that fails to form: every block before it is emitted, none after,
// and the failure is raised by finish().
TEST(RowPipe, AFailedBlockKeepsTheBlocksBeforeItAndDropsTheRest) {
  constexpr int kRows = static_cast<int>(RowPipe<int, Formed>::kBlockRows);
  for (const int threads : {0, 3}) {
    std::vector<int> emitted;
    RowPipe<int, Formed> pipe(
        [&](int, const int* rows, std::size_t n, Formed& text) {
          if (rows[0] == 5 * kRows) throw std::runtime_error("disk");
          text.rows.assign(rows, rows + n);
        },
        [&](Formed& text) { emitted.insert(emitted.end(), text.rows.begin(), text.rows.end()); },
        [] { return std::make_unique<Formed>(); }, threads);
    for (int k = 0; k < 20 * kRows; ++k) {
      pipe.next() = k;
      pipe.push();
    }
    EXPECT_THROW(pipe.finish(), std::runtime_error);
    ASSERT_EQ(emitted.size(), 5u * static_cast<std::size_t>(kRows)) << threads << " threads";
    for (std::size_t k = 0; k < emitted.size(); ++k) ASSERT_EQ(emitted[k], static_cast<int>(k));
  }
}

}  // namespace
}  // namespace sitesim::testing
