// The fresh state, the conversion helpers and the file-status query.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "ground/numeric.h"
#include "model/simulation.h"
#include "support/study.h"

namespace sitesim::testing {
namespace {

// Checks three independent basics: the values a new simulation starts with, the conversion of
// doubles to int, and the query whether a path exists. The first reads a const object before
// anything is loaded, the second runs through a table, and the third works in a temporary
// directory that goes away with the test.
TEST(SimulationState, FreshStateIsZeroExceptTheSwitches) {
  const simulation sim;
  EXPECT_EQ(sim.slot_head, nullptr);
  EXPECT_EQ(sim.slot_tail, nullptr);
  EXPECT_EQ(sim.slot_cursor, nullptr);
  for (const auto* head : sim.micro_head) EXPECT_EQ(head, nullptr);
  EXPECT_EQ(sim.sg_messages, nullptr);
  EXPECT_EQ(sim.rod_enabled, 1);
  EXPECT_EQ(sim.wifi_enabled, 1);
  EXPECT_TRUE(sim.evs.empty());
  EXPECT_EQ(sim.num_batt_banks, 0);
  EXPECT_EQ(sim.num_PV_panels, 0);
  EXPECT_EQ(sim.num_EVs, 0);
  EXPECT_EQ(sim.wifi_status[0], '\0');
  EXPECT_EQ(sim.pv_power, 0.0);
  for (int k = 0; k < kClasses; ++k) {
    EXPECT_EQ(sim.pending_reduction[k], 0.0f);
    EXPECT_EQ(sim.pending_slots[k], 0.0f);
    EXPECT_EQ(sim.cons_classes[k].accept_prob, 0.0f);
    EXPECT_EQ(sim.cons_classes[k].reduction_slots, 0);
    EXPECT_EQ(sim.cons_classes[k].cond_we[47], 0.0f);
  }
}

struct TruncCase {
  double value;
  int expected;
};
// A plain cast of NaN or of a value outside the int range is undefined in C++. Here NaN gives 0
// and the rest stop at the nearest limit, so 1e10 becomes INT_MAX, while -2.9 drops its fraction
// towards zero.
const TruncCase kTruncCases[] = {
    {2.9, 2},
    {-2.9, -2},
    {50.7, 50},
    {0.5, 0},
    {NAN, 0},
    {1e10, INT_MAX},
    {-1e10, INT_MIN},
    {INFINITY, INT_MAX},
    {-INFINITY, INT_MIN},
    {2147483647.0, INT_MAX},
    {-2147483648.0, INT_MIN},
};

TEST(Numeric, TruncationWithoutUndefinedBehaviour) {
  for (const auto& c : kTruncCases) EXPECT_EQ(to_int_truncated(c.value), c.expected) << c.value;
}

TEST(FileExists, AsksTheFileStatus) {
  const TempDir dir("exists");
  write_text(dir / "here.txt", "x");
  EXPECT_TRUE(file_exists((dir / "here.txt").string()));
  // A directory counts as existing too.
  EXPECT_TRUE(file_exists(dir.string()));
  EXPECT_FALSE(file_exists((dir / "missing.txt").string()));
}

}  // namespace
}  // namespace sitesim::testing
