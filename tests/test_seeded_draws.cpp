// The kept draws of rand() against a reseed before every draw.
#include <gtest/gtest.h>

#include <cstdlib>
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
  const std::pair<unsigned, int> calls[] = {{7, 3}, {7, 3}, {7, 9}, {8, 2}, {7, 1}, {7, 4}};
  for (const auto& [seed, count] : calls) {
    (void)std::rand();
    const int* got = draws.first(seed, static_cast<std::size_t>(count));
    const std::vector<int> want = reseeded(seed, count);
    EXPECT_EQ(std::vector<int>(got, got + count), want) << "seed " << seed << ", " << count;
  }
}

}  // namespace
}  // namespace sitesim
