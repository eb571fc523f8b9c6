// The kept draws of rand() against a reseed before every draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "model/seeded_draws.h"

namespace sitesim {
namespace {

TEST(SeededDraws, SameValuesAsAReseedBeforeEveryDraw) {
  const auto reseeded = [](unsigned seed, int count) {
    std::srand(seed);
    std::vector<int> values(static_cast<std::size_t>(count));
    for (int& v : values) v = std::rand();
    return values;
  };
  SeededDraws draws;
  // Kept values, a longer run of the same seed, another seed, a shorter
  // run, and draws of others in between: each is what a reseed would give.
  // Seeds 0 (which the library takes as 1) and the largest, and a long run.
  const std::pair<unsigned, int> calls[] = {{7, 3}, {7, 3}, {7, 9},          {8, 2},
                                            {7, 1}, {7, 4}, {0, 5},          {1, 5},
                                            {4294967295u, 1000}, {1700000000u, 64}};
  for (const auto& [seed, count] : calls) {
    (void)std::rand();
    const int* got = draws.first(seed, static_cast<std::size_t>(count));
    const std::vector<int> want = reseeded(seed, count);
    EXPECT_EQ(std::vector<int>(got, got + count), want) << "seed " << seed << ", " << count;
  }
}

// Studies on several threads each draw their own values: nobody else's
// reseed comes between a reseed and its draws.
TEST(SeededDraws, ThreadsDrawTheirOwnValues) {
  SeededDraws alone;
  const std::vector<int> want(alone.first(11, 500), alone.first(11, 500) + 500);
  std::vector<std::vector<int>> got(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&got, t] {
      for (int round = 0; round < 200; ++round) {
        SeededDraws draws;
        (void)draws.first(static_cast<unsigned>(round + 100 * t), 3);  // another seed between
        const int* values = draws.first(11, 500);
        got[t].assign(values, values + 500);
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<int>& values : got) EXPECT_EQ(values, want);
}

}  // namespace
}  // namespace sitesim
