// BS power model, micro-BS consumption and micro-BS sleep, against the
// published worked values.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "support/site.h"

namespace sitesim::testing {
namespace {

// Checks the power of a base station, the half-hourly energy of the micro BSs and the sleep rule
// that moves their traffic to the macro BS. The power tests call a bare simulation; the others put
// load functions in Inputs, build a Site and read its slot and micro records. Each build writes
// the records anew, so a value to be compared across two builds is copied out before the second.
struct PowerCase {
  int bs_type;
  double load, scale, watts;
};
// The watts are linear in load times scale. Type 1 gives 504 + 336 x load, so 0.5 makes 672; type
// 2 gives 112 + 32.76 x load, so 0.5 at scale 2 makes 144.76. A load of 1.2 is not cut to 1: type
// 1 then gives 907.2.
constexpr PowerCase kPowerCases[] = {
    {1, 0.0, 1.0, 504.0},  {1, 0.5, 1.0, 672.0},     {1, 1.0, 1.0, 840.0},
    {2, 0.0, 1.0, 112.0},  {2, 0.37, 1.0, 124.1212}, {2, 1.0, 1.0, 144.76},
    {2, 0.5, 2.0, 144.76}, {1, 1.2, 1.0, 907.2},     {2, 1.2, 1.0, 151.312},
};

TEST(BsPowerModel, MatchesTheTable) {
  simulation sim;
  for (const auto& c : kPowerCases)
    EXPECT_NEAR(sim.define_cell_parameter(c.bs_type, c.load, c.scale), c.watts, 1e-9)
        << "type " << c.bs_type << " load " << c.load << " scale " << c.scale;
}

TEST(BsPowerModel, UnknownTypeReportsAndGivesZero) {
  simulation sim;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sim.define_cell_parameter(3, 0.5, 1.0), 0.0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "5. Errore nel tipo della BS\n");
}

// The built-in site with mB6 carrying twice its traffic.
SiteModel heavier_mb6() {
  SiteModel model;
  model.micro_bs.traffic_scale[5] = 2.0;
  return model;
}

TEST(MicroConsumption, FollowsTrafficAndScale) {
  Inputs in;
  in.weekday_load = [](int) { return 0.5; };
  in.weekend_load = [](int) { return 0.25; };
  Site site(in, quiet_options(), heavier_mb6());
  site.build_chains();
  // Day 1 is a weekday, day 2 a weekend day.
  EXPECT_DOUBLE_EQ(site.micro(0, 0).traffic, 0.5);
  // 112 + 32.76 x 0.5 = 128.38 W, which over half an hour is 64.19 Wh.
  EXPECT_NEAR(site.micro(0, 0).cons, 64.19, 1e-9);
  // A day has 48 slots, so slot 48 is the first half hour of day 2.
  EXPECT_DOUBLE_EQ(site.micro(0, 48).traffic, 0.25);
  EXPECT_DOUBLE_EQ(site.micro(5, 0).traffic, 1.0);
  EXPECT_NEAR(site.micro(5, 0).cons, 72.38, 1e-9);
  const MicroSlotRecord& last = site.micro(0, kSlots - 1);
  EXPECT_EQ(last.day, 365);
  EXPECT_EQ(last.hh, 47);
  EXPECT_EQ(last.next, nullptr);
  EXPECT_EQ(site.sim.slot_cursor, nullptr);
}

// The six chains filled on six threads hold what six manag_micro calls
// build, record by record, linked in order beside the slot chain.
TEST(MicroConsumption, ChainsOnThreadsAreTheChainsInTurn) {
  Inputs in;
  in.weekday_load = [](int hh) { return 0.1 + 0.017 * hh; };
  in.weekend_load = [](int hh) { return 0.6 - 0.009 * hh; };
  Site site(in, quiet_options(), heavier_mb6());
  site.build_chains();
  // Copies by value, since the second build works on the same simulation. Their next pointers
  // belong to the first build and are not compared.
  std::vector<MicroSlotRecord> in_turn;
  for (int i = 0; i < kMicroBs; ++i)
    for (int k = 0; k < kSlots; ++k) in_turn.push_back(site.micro(i, k));
  site.sim.build_micro_chains(site.matr);
  for (int i = 0; i < kMicroBs; ++i) {
    const MicroSlotRecord* rec = site.sim.micro_head[i];
    for (int k = 0; k < kSlots; ++k, rec = rec->next) {
      ASSERT_NE(rec, nullptr) << "mB" << i + 1 << " ends at " << k;
      const MicroSlotRecord& old = in_turn[static_cast<std::size_t>(i * kSlots + k)];
      // Comparing bytes is stricter than ==, which takes 0.0 and -0.0 as equal.
      EXPECT_EQ(std::memcmp(&rec->cons, &old.cons, sizeof old.cons), 0) << i << " " << k;
      EXPECT_EQ(std::memcmp(&rec->traffic, &old.traffic, sizeof old.traffic), 0) << i << " " << k;
      EXPECT_EQ((std::array{rec->day, rec->hh, rec->weekend}),
                (std::array{old.day, old.hh, old.weekend}));
      EXPECT_EQ(rec->cons_after_wifi, 0.0);
      EXPECT_EQ(rec->transload, 0.0);
    }
    EXPECT_EQ(rec, nullptr) << "mB" << i + 1;
  }
  EXPECT_EQ(site.sim.slot_cursor, nullptr);
}

struct SleepCase {
  double traffic;
  double mb_before, mb_after;
  int sleeping;  // mB1..mB<sleeping> sleep, the rest keep their consumption
};
// The macro BS uses (504 + 336 x load) / 2 Wh a slot. At 0.2 that is 285.6; three sleepers raise
// its load to 0.8 and its energy to 386.4, and a fourth would bring the load to 1.0.
constexpr SleepCase kSleepCases[] = {
    {0.1, 268.8, 369.6, 6},
    {0.2, 285.6, 386.4, 3},
    {0.36, 312.48, 372.96, 1},
    // At the threshold (0.37 on the built-in site) no micro BS sleeps.
    {SleepModel{}.traffic_threshold, 314.16, 314.16, 0},
};

TEST(MicroSleep, WorkedSlots) {
  for (const auto& c : kSleepCases) {
    Inputs in;
    in.weekday_load = [&](int) { return c.traffic; };
    Site site(in);
    site.build_chains();
    EXPECT_NEAR(site.slot(0).MB_cons, c.mb_before, 1e-9);
    const double awake = site.micro(0, 0).cons;
    site.build_chains(1.0, true);
    EXPECT_NEAR(site.slot(0).MB_cons, c.mb_after, 1e-9) << "traffic " << c.traffic;
    for (int i = 0; i < kMicroBs; ++i)
      EXPECT_EQ(site.micro(i, 0).cons, i < c.sleeping ? 0.0 : awake)
          << "traffic " << c.traffic << " mB" << i + 1;
    EXPECT_DOUBLE_EQ(site.micro(0, 0).traffic, c.traffic);  // traffic is kept
    EXPECT_EQ(site.sim.slot_cursor, nullptr);
  }
}

TEST(MicroSleep, HeavierMicroStaysAwake) {
  Inputs in;
  in.weekday_load = [](int) { return 0.3; };
  Site site(in, quiet_options(), heavier_mb6());
  site.build_chains(1.0, true);
  EXPECT_EQ(site.micro(0, 0).cons, 0.0);
  EXPECT_EQ(site.micro(1, 0).cons, 0.0);
  EXPECT_NEAR(site.micro(2, 0).cons, 60.914, 1e-9);  // the macro limit keeps mB3 awake
  // mB6 carries 2 x 0.3 = 0.6, above the threshold of 0.37: (112 + 32.76 x 0.6) / 2 = 65.828 Wh.
  EXPECT_NEAR(site.micro(5, 0).cons, 65.828, 1e-9);
}

}  // namespace
}  // namespace sitesim::testing
