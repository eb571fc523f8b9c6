// The year's energy balance, battery and SG scoring, on a site of constant
// traffic 0.5 (FE = 336 + 6 x 64.19 Wh) whose PV production each test sets.
// The built-in battery: a bank of 2400 Wh of which 0.7 can be used, so C =
// 1680 Wh a bank; a step limit of 0.1f x 2400 Wh / 2 a bank and half hour;
// a cycle is 2C of throughput.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "support/site.h"

namespace sitesim::testing {
namespace {

class EnergyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site.build_chains();
    FE = site.slot(0).MB_cons;
    for (int i = 0; i < kMicroBs; ++i) FE += site.micro(i, 0).cons;
  }
  void set_step(int k, int sg, double re_prod) {
    site.sim.sg_messages[k] = sg;
    site.slot(k).RE_prod = re_prod;
  }

  Site site;
  const double eta = site.sim.site().battery.efficiency;
  double FE = 0.0;
  static constexpr int kUp = 0, kDown = 1, kNull = 2;
};

TEST_F(EnergyTest, RunWithoutBattery) {
  set_step(0, kUp, 0.0);         // deficit: the grid draws exactly FE
  set_step(1, kDown, 0.0);       // deficit: draw equal to FE, no households
  set_step(2, kUp, FE + 100);    // surplus
  set_step(3, kDown, FE + 100);  // surplus
  set_step(4, kNull, FE + 100);  // surplus
  const RunResultPtr r = site.run_year(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Battcycles, 0.0);
  EXPECT_EQ(r->ack_UP, 0.0);
  EXPECT_EQ(r->nack_UP, 2.0);
  EXPECT_EQ(r->Penalty_nackUP, FE);  // only the surplus UP is penalised
  EXPECT_EQ(r->ack_DOWN, 1.0);
  EXPECT_EQ(r->reward_ackDOWN, FE);
  EXPECT_EQ(r->nack_DOWN, 1.0);
  EXPECT_EQ(r->penalty_nackDOWN, 0.0);
  EXPECT_EQ(site.slot(0).energ_grid, FE);
  EXPECT_EQ(site.slot(1).current_cons, FE);
  for (int k = 2; k <= 4; ++k) {
    EXPECT_EQ(site.slot(k).re_waste, site.slot(k).RE_prod - FE);
    EXPECT_EQ(site.slot(k).energ_grid, 0.0);
  }
  const SlotRecord& last = site.slot(kSlots - 1);
  EXPECT_EQ(last.count_waste, 3);
  EXPECT_EQ(last.count_grid, kSlots - 3);  // NULL steps drawing from the grid count too
  EXPECT_EQ(last.batt_charge, 0.0);
  EXPECT_EQ(site.sim.slot_cursor, nullptr);
}

TEST_F(EnergyTest, StepLimitIsSinglePrecision) {
  set_step(0, kDown, 0.0);
  const RunResultPtr r = site.run_year(5);
  ASSERT_TRUE(r);
  const double L = 600.0000089406967;  // 0.1f x 5 x 2400 Wh / 2
  EXPECT_DOUBLE_EQ(site.slot(0).batt_charge, 8400.0 - L);
  const double g = FE - L * eta;  // insufficient battery, the grid gives the rest
  EXPECT_DOUBLE_EQ(site.slot(0).energ_grid, g);
  EXPECT_EQ(site.slot(0).count_grid, 1);
  EXPECT_EQ(r->ack_DOWN, 1.0);
  EXPECT_DOUBLE_EQ(r->reward_ackDOWN, FE - g);
  EXPECT_DOUBLE_EQ(site.slot(0).batt_cycles, L / 16800.0);
}

TEST_F(EnergyTest, SufficientBatteryOverflowAndFullBattery) {
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = FE;  // w = 0 everywhere
  set_step(0, kDown, FE - 100.0 * eta);  // the battery gives 100, delivers 100 x eta
  set_step(1, kNull, FE + 1000.0);       // 1000 x eta stored would pass C: overflow
  set_step(2, kNull, FE + 10.0);         // battery full: the whole surplus is waste
  const RunResultPtr r = site.run_year(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(site.slot(0).energ_grid, 0.0);
  EXPECT_NEAR(site.slot(0).current_cons, 100.0, 1e-9);
  EXPECT_NEAR(site.slot(0).batt_charge, 8300.0, 1e-9);
  EXPECT_EQ(r->ack_DOWN, 1.0);
  EXPECT_EQ(r->reward_ackDOWN, FE);
  EXPECT_EQ(site.slot(0).count_grid, 0);
  EXPECT_NEAR(site.slot(1).re_waste, (1000.0 * eta - 100.0) / eta, 1e-6);  // what passed C
  EXPECT_EQ(site.slot(1).batt_charge, 8400.0);  // exactly C after an overflow
  EXPECT_NEAR(site.slot(2).re_waste, 10.0, 1e-9);
  EXPECT_EQ(site.slot(3).re_waste, 0.0);  // w = 0 with a full battery: a waste step
  EXPECT_EQ(site.slot(3).count_waste, 3);
  EXPECT_NEAR(r->Battcycles, 100.0 / 16800.0 + 100.0 / 16800.0, 1e-12);
}

TEST_F(EnergyTest, UpRequestsChargeFromTheGrid) {
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = FE;
  set_step(0, kUp, 0.0);                 // full battery: the grid draws just the deficit
  set_step(1, kNull, FE - 100.0 * eta);  // battery gives 100
  set_step(2, kUp, 0.0);                 // fills the 100 back through the grid
  const RunResultPtr r = site.run_year(5);
  ASSERT_TRUE(r);
  EXPECT_EQ(site.slot(0).energ_grid, FE);
  EXPECT_EQ(site.slot(0).batt_charge, 8400.0);
  const double charge = site.slot(1).batt_charge;
  const double G = FE + (8400.0 - charge) / eta;
  EXPECT_DOUBLE_EQ(site.slot(2).energ_grid, G);
  EXPECT_NEAR(site.slot(2).batt_charge, 8400.0, 1e-9);
  EXPECT_EQ(r->nack_UP, 1.0);  // step 0: draw equal to FE, no penalty
  EXPECT_EQ(r->Penalty_nackUP, 0.0);
  EXPECT_EQ(r->ack_UP, 1.0);
  EXPECT_DOUBLE_EQ(r->Reward_ackUP, G - FE);
}

TEST_F(EnergyTest, EmptyBatteryLeavesTheGridAlone) {
  // One bank: 1680 Wh, drained by 120 Wh steps, then exactly empty.
  const RunResultPtr r = site.run_year(1);
  ASSERT_TRUE(r);
  int first_empty = -1;
  for (int k = 0; k < 40 && first_empty < 0; ++k)
    if (site.slot(k).batt_charge == 0.0) first_empty = k;
  ASSERT_EQ(first_empty, 13);  // 13 full steps of L, then the 119.99998 left
  EXPECT_EQ(site.slot(14).energ_grid, FE);
  EXPECT_EQ(site.slot(14).current_cons, FE);
  EXPECT_EQ(site.slot(14).batt_cycles, site.slot(13).batt_cycles);
  EXPECT_NEAR(r->Battcycles, 1680.0 / 3360.0, 1e-12);
}

TEST_F(EnergyTest, HugeBankCountsNeitherOverflowNorMisbehave) {
  // INT_MAX banks: the usable capacity is clamped to the int range, the
  // nominal capacity and the cycle divisor are formed in 64 bits.
  const RunResultPtr r = site.run_year(INT_MAX);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::isfinite(r->Battcycles));
  EXPECT_GT(r->Battcycles, 0.0);
  EXPECT_DOUBLE_EQ(site.slot(0).batt_charge, 2147483647.0 - FE / eta);  // the step limit is huge
}

TEST_F(EnergyTest, WifiOffloadOnDownSteps) {
  site.set_wifi(true);
  set_step(0, kDown, 0.0);
  const RunResultPtr r = site.run_year(0);
  ASSERT_TRUE(r);
  // Loads of 0.5 each: mB1 fits in 0.6, the rest no longer do.
  EXPECT_EQ(site.micro(0, 0).cons_after_wifi, 0.0);
  EXPECT_EQ(site.micro(0, 0).transload, 0.5);
  EXPECT_EQ(site.micro(1, 0).cons_after_wifi, site.micro(1, 0).cons);
  EXPECT_EQ(site.micro(1, 0).transload, 0.0);
  EXPECT_EQ(site.micro(0, 1).cons_after_wifi, site.micro(0, 1).cons);  // NULL step
  const double left = site.micro(1, 0).cons * 5;
  EXPECT_NEAR(site.slot(0).energ_grid, site.slot(0).MB_cons + left, 1e-9);
  EXPECT_EQ(r->ack_DOWN, 1.0);  // the offload brought the draw below FE
}

struct OffloadCase {
  double cons[kMicroBs], traffic[kMicroBs];
  bool offloaded[kMicroBs];
};
const OffloadCase kOffloadCases[] = {
    {{10, 10, 10, 10, 10, 10},
     {0.5, 0.2, 0.05, 0.5, 0.5, 0.5},
     {true, false, true, false, false, false}},
    // A load equal to what is left does not fit; 0.6 - 0.5 leaves just under 0.1.
    {{10, 10, 10, 10, 10, 10},
     {0.6, 0.5, 0.1, 0.05, 0.5, 0.5},
     {false, true, false, true, false, false}},
    {{0, 10, 10, 10, 10, 10},
     {0.1, 0.3, 0.3, 0.1, 0.1, 0.1},
     {false, true, false, true, true, false}},
};

TEST(WifiOffload, WholeMicroBsWhileTheyFit) {
  simulation sim;
  for (const auto& c : kOffloadCases) {
    double cons[kMicroBs], transload[kMicroBs];
    std::copy(std::begin(c.cons), std::end(c.cons), cons);
    std::fill(std::begin(transload), std::end(transload), -1.0);
    const double left = sim.wifi_off_load(cons, transload, c.traffic);
    double expected_left = 0.0;
    for (int i = 0; i < kMicroBs; ++i) {
      EXPECT_EQ(cons[i], c.offloaded[i] ? 0.0 : c.cons[i]) << "mB" << i + 1;
      EXPECT_EQ(transload[i], c.offloaded[i] ? c.traffic[i] : -1.0) << "mB" << i + 1;
      expected_left += cons[i];
    }
    EXPECT_EQ(left, expected_left);
  }
}

TEST(SgFlags, GridServedRequests) {
  simulation sim;
  int up = 0, down = 0, grid = 0, batt = 1, count = 3;
  sim.set_flags_up(&up, &grid, &batt, &count);
  EXPECT_EQ((std::array{up, grid, batt, count}), (std::array{1, 1, 0, 4}));
  sim.set_flags_down(&down, &grid, &batt, &count, 1);
  EXPECT_EQ((std::array{down, grid, batt, count}), (std::array{1, 1, 1, 5}));
  sim.set_flags_down(&down, &grid, &batt, &count, 0);
  EXPECT_EQ(batt, 0);
}

// A bank run on the digest gives the result and the summary row of the same
// run step by step through the chains: a year of sunny days and nights, every
// kind of SG request, micro BSs asleep at low load, WiFi off and on.
TEST(DigestRun, SameResultsAndSummaryRowsAsTheChains) {
  Inputs in;
  in.pv_watts = [](int hour) {
    const int h = hour % 24;
    return h < 6 || h > 19 ? 0.0 : 900.0 + 37.0 * (hour % 11) - 60.0 * std::abs(h - 13);
  };
  in.sg_code = [](int k) {
    return (k * 7919 / 13) % 5 == 0 ? 0 : (k * 104729 / 7) % 6 == 0 ? 1 : 2;
  };
  in.weekday_load = [](int hh) { return hh < 14 ? 0.2 : 0.55 + 0.01 * hh; };
  in.weekend_load = [](int hh) { return 0.1 + 0.015 * hh; };
  for (const bool wifi : {false, true}) {
    Site site(in);
    site.set_wifi(wifi);
    site.build_chains(2.0, true);
    const auto run_and_row = [&](int banks, RunResult& result) {
      const RunResultPtr r = site.run_year(banks, 2);
      if (!r) return std::string("no result");
      result = *r;
      return summary_row(site.sim, *r, 2.0f, banks);
    };
    for (const int banks : {0, 1, 2, 5, 40}) {
      RunResult on_chains{}, on_digest{};
      const std::string chain_row = run_and_row(banks, on_chains);
      site.sim.digest_year();
      const std::string digest_row = run_and_row(banks, on_digest);
      EXPECT_EQ(std::memcmp(&on_chains, &on_digest, sizeof on_chains), 0) << banks << " banks";
      EXPECT_EQ(digest_row, chain_row) << banks << " banks, WiFi " << wifi;
      EXPECT_NE(chain_row.find(wifi ? "\tON\t" : "\tOFF\t"), std::string::npos);
      site.build_chains(2.0, true);  // drops the digest: the next run goes through the chains again
    }
  }
}

TEST(DigestRun, AnotherPanelCountFromTheDigestMatchesItsOwnChains) {
  Inputs in;
  in.pv_watts = [](int hour) { return hour % 24 < 7 ? 0.0 : 300.0 + 41.0 * (hour % 13); };
  in.sg_code = [](int k) { return k % 7 == 0 ? 0 : k % 5 == 0 ? 1 : 2; };
  in.weekday_load = [](int hh) { return 0.15 + 0.012 * hh; };
  for (const bool wifi : {false, true}) {
    Site site(in);
    site.set_wifi(wifi);
    const auto build = [&](double panels) {
      site.build_chains(panels, true);
      site.sim.digest_year();
    };
    const auto rows = [&] {
      std::string text;
      for (const int banks : {0, 2, 7}) {
        const RunResultPtr r = site.run_year(banks, 3);
        text += r ? summary_row(site.sim, *r, 3.0f, banks) : "no result\n";
      }
      return text;
    };
    build(1.0);
    ASSERT_TRUE(site.sim.digest_for_panels(3.0));
    const double carried = site.sim.pv_power;
    const std::string from_digest = rows();
    build(3.0);
    EXPECT_EQ(site.sim.pv_power, carried);
    EXPECT_EQ(from_digest, rows()) << "WiFi " << wifi;
  }
}

TEST(DigestRun, AnotherPanelCountNeedsADigestOfABuild) {
  Site site;
  EXPECT_FALSE(site.sim.digest_for_panels(2.0));
  site.build_chains(1.0);  // chains without their digest
  EXPECT_FALSE(site.sim.digest_for_panels(2.0));
}

}  // namespace
}  // namespace sitesim::testing

namespace sitesim::testing {
namespace {

// Bank runs with EVs on the EV digest give what the same runs give step by
// step through the chains: results, EV rows, the fleet, and (with
// carry-over) the PV and macro-BS consumption the EV step carries over the
// runs, taken back into the chains by the next run on them; without it every
// run starts from the records as built. PV of every size: none, too little
// for a portion, enough for some EVs, to spare.
TEST(EvDigestRun, SameAsTheChains) {
  struct Fleet {
    int smart, days, disconnect, random;
    float max_energy, smart_limit;
    int start, end;
  };
  const Fleet fleets[] = {{0, 7, 0, 1, 50.0f, 0.0f, 20, 8},
                          {1, 4, 0, 1, 40.0f, 30.0f, 18, 6},
                          {1, 7, 1, 0, 60.0f, 100.0f, 22, 6},
                          {0, 7, 0, 1, 7.5f, 0.0f, 8, 20}};
  Inputs in;
  in.pv_watts = [](int hour) {
    return hour % 24 < 6 ? 0.0 : 3.0 * (hour % 97) + (hour % 5) * 0.25;
  };
  in.sg_code = [](int k) { return k % 7 == 0 ? 0 : k % 5 == 0 ? 1 : 2; };
  for (const bool carry_over : {false, true})
    for (const Fleet& f : fleets) {
      for (const bool wifi : {false, true}) {
        std::vector<std::string> outcome[2];
        for (const bool on_digest : {false, true}) {
          SiteModel model;
          model.ev.carry_over = carry_over;
          Site site(in, quiet_options(), model);
          site.set_wifi(wifi);
          site.build_chains(2.0, true);
          simulation& sim = site.sim;
          sim.num_EVs = 3;
          sim.smartCharging = f.smart;
          sim.smartCharging_daysInWeekCharging = f.days;
          sim.smartCharging_disconnectInLowEnergy = f.disconnect;
          sim.smartCharging_maxEnergy = f.smart_limit;
          sim.evs_current_charge_random = f.random;
          for (int i = 0; i < 3; ++i) {
            simulation::EV_Device ev;
            ev.maxEnergy = f.max_energy;
            ev.start_charging_time = f.start;
            ev.end_charging_time = f.end;
            sim.evs.push_back(ev);
          }
          if (on_digest) sim.ev_digest_year();
          for (const int banks : {1, 3, 4}) {
            const RunResultPtr r = site.run_year(banks, 2);
            ASSERT_TRUE(r);
            outcome[on_digest].push_back(summary_row(sim, *r, 2.0f, banks));
            std::string fleet;
            for (const auto& ev : sim.evs)
              fleet += std::to_string(ev.current_charge) + (ev.charged ? "+" : "-");
            outcome[on_digest].push_back(fleet);
          }
          site.make_trace_run(2, 5);  // on the chains: they take the EV changes back
          ASSERT_TRUE(site.run_year(5, 2));
          sim.close_evs_output();
          outcome[on_digest].push_back(read_text(site.dir() / "evs_energy_consumption.txt"));
          std::string records;
          for (int k = 0; k < kSlots; k += 97)
            records +=
                std::to_string(site.slot(k).RE_prod) + " " + std::to_string(site.slot(k).MB_cons);
          outcome[on_digest].push_back(records);
        }
        ASSERT_EQ(outcome[1], outcome[0])
            << "fleet " << (&f - fleets) << ", WiFi " << wifi << ", carry-over " << carry_over;
      }
    }
}

// A rebuild of the chains for another panel count changes only their PV
// production: the EV digest of the build before, with the rebuilt chains'
// production, gives the bank runs (and their EV energy) what a walk of the
// rebuilt chains gives. PV too little for a portion, enough for some EVs, to
// spare; WiFi on and off.
TEST(EvDigestRun, ARebuildForAnotherPanelCountMatchesAWalkOfIt) {
  Inputs in;
  in.pv_watts = [](int hour) { return hour % 24 < 7 ? 0.0 : 2.0 + 9.0 * (hour % 11); };
  in.sg_code = [](int k) { return k % 7 == 0 ? 0 : k % 5 == 0 ? 1 : 2; };
  for (const bool wifi : {false, true}) {
    Site site(in);
    site.set_wifi(wifi);
    site.build_chains(1.0, true);
    site.sim.evs_current_charge_random = 1;
    site.add_evs(3, 50.0f);
    site.sim.ev_digest_year();
    const auto rows = [&] {
      std::string text;
      for (const int banks : {1, 2, 7}) {
        const RunResultPtr r = site.run_year(banks, 3);
        text += r ? summary_row(site.sim, *r, 3.0f, banks) : "no result\n";
      }
      return text;
    };
    site.build_chains(3.0, true);
    site.sim.ev_digest_of_rebuild();
    const std::string rebuilt = rows();
    site.sim.ev_digest_year();
    EXPECT_EQ(rebuilt, rows()) << "WiFi " << wifi;
  }
}

}  // namespace
}  // namespace sitesim::testing
