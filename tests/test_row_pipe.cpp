// Output formed on other threads: rows handed over in blocks, each block's
// text emitted in the order of the rows.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ground/row_pipe.h"

namespace sitesim::testing {
namespace {

// A block's text: the rows it formed.
struct Formed {
  std::vector<int> rows;
};

using Pipe = RowPipe<int, Formed>;
constexpr int kRows = static_cast<int>(Pipe::kBlockRows);

void emit_into(std::vector<int>& emitted, const Formed& text) {
  emitted.insert(emitted.end(), text.rows.begin(), text.rows.end());
}

void push_rows(Pipe& pipe, int count) {
  for (int k = 0; k < count; ++k) {
    pipe.next() = k;
    pipe.push();
  }
}

// Counts around the block size and the ring of blocks: several consumers
// (and the thread that pushes) form blocks at once; the texts are emitted in
// push order, whoever formed them, also with one thread or none.
TEST(RowPipe, EveryRowArrivesOnceInOrder) {
  for (const int threads : {0, 1, 3, 8}) {
    for (const int count : {0, 1, 511, 512, 513, 2047, 2048, 2049, 17520}) {
      std::vector<int> emitted;
      // One entry per consumer, and one for the thread that pushes; each
      // consumer forms one block at a time.
      std::vector<int> formed_by(static_cast<std::size_t>(threads) + 1, 0);
      Pipe pipe(
          [&](int consumer, const int* rows, std::size_t n, Formed& text) {
            ++formed_by.at(static_cast<std::size_t>(consumer));
            text.rows.assign(rows, rows + n);
          },
          [&](Formed& text) { emit_into(emitted, text); },
          [] { return std::make_unique<Formed>(); }, threads);
      push_rows(pipe, count);
      pipe.finish();
      ASSERT_EQ(emitted.size(), static_cast<std::size_t>(count)) << threads << " threads";
      for (int k = 0; k < count; ++k) ASSERT_EQ(emitted[k], k) << count << " rows, " << threads;
    }
  }
}

// A block that fails to form: every block before it is emitted, none after,
// and the failure is raised by finish(); also when the first block fails.
TEST(RowPipe, AFailedBlockKeepsTheBlocksBeforeItAndDropsTheRest) {
  for (const int threads : {0, 1, 3}) {
    for (const int failing : {0, 5}) {
      std::vector<int> emitted;
      Pipe pipe(
          [&](int, const int* rows, std::size_t n, Formed& text) {
            if (rows[0] == failing * kRows) throw std::runtime_error("disk");
            text.rows.assign(rows, rows + n);
          },
          [&](Formed& text) { emit_into(emitted, text); },
          [] { return std::make_unique<Formed>(); }, threads);
      push_rows(pipe, 20 * kRows);
      EXPECT_THROW(pipe.finish(), std::runtime_error);
      ASSERT_EQ(emitted.size(), static_cast<std::size_t>(failing * kRows)) << threads;
      for (std::size_t k = 0; k < emitted.size(); ++k) ASSERT_EQ(emitted[k], static_cast<int>(k));
    }
  }
}

// A run that fails half-way destroys the pipe with rows still in it: the
// full blocks are emitted, the partial one is dropped.
TEST(RowPipe, StopsWithoutFinish) {
  for (const int threads : {0, 1}) {
    std::vector<int> emitted;
    {
      Pipe pipe(
          [](int, const int* rows, std::size_t n, Formed& text) {
            text.rows.assign(rows, rows + n);
          },
          [&](Formed& text) { emit_into(emitted, text); },
          [] { return std::make_unique<Formed>(); }, threads);
      push_rows(pipe, kRows * 3 / 2);
    }
    EXPECT_EQ(emitted.size(), Pipe::kBlockRows) << threads;
  }
}

}  // namespace
}  // namespace sitesim::testing
