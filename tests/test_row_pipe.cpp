// Output formed on a second thread: rows handed over in blocks.
#include <gtest/gtest.h>

#include <cstddef>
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
  for (int k = 0; k < 3000; ++k) {
    pipe.next() = k;
    pipe.push();
  }
  EXPECT_THROW(pipe.finish(), std::runtime_error);
  EXPECT_EQ(consumed, 512);  // the blocks after the failing one are dropped
}

TEST(RowPipe, StopsWithoutFinish) {
  // A run that fails half-way destroys the pipe with rows still in it.
  int consumed = 0;
  {
    RowPipe<int> pipe([&](const int*, std::size_t n) { consumed += static_cast<int>(n); });
    for (int k = 0; k < 1000; ++k) {
      pipe.next() = k;
      pipe.push();
    }
  }
  EXPECT_EQ(consumed, 512);  // the full block; the partial one is dropped
}

}  // namespace
}  // namespace sitesim::testing
