// Each group of the site's constants, changed from the built-in site, against
// a value worked out by hand for one step (on a site of constant traffic
// load, no PV unless a test sets it).
#include <gtest/gtest.h>

#include <string>

#include "support/site.h"

namespace sitesim::testing {
namespace {

constexpr int kUp = 0, kDown = 1;

Inputs constant_load(double load) {
  Inputs in;
  in.weekday_load = in.weekend_load = [=](int) { return load; };
  return in;
}

double site_consumption(Site& site, int k) {
  double FE = site.slot(k).MB_cons;
  for (int i = 0; i < kMicroBs; ++i) FE += site.micro(i, k).cons;
  return FE;
}

TEST(SiteModelRules, PowerTableAndTrafficScales) {
  SiteModel model;
  model.macro_bs.power = {4.0, 100.0, 10.0, 3.0};
  model.macro_bs.traffic_scale = 2.0;
  model.micro_bs.power = {1.0, 50.0, 5.0, 2.0};
  model.micro_bs.traffic_scale[2] = 0.5;
  Site site(constant_load(0.5), quiet_options(), model);
  site.build_chains();
  EXPECT_EQ(site.slot(0).MB_cons, (3.0 * 0.5 * 2.0 * 10.0 + 100.0) * 4.0 / 2.0);  // 260
  EXPECT_EQ(site.micro(2, 0).cons, (2.0 * 0.5 * 0.5 * 5.0 + 50.0) * 1.0 / 2.0);   // 26.25
  EXPECT_EQ(site.micro(2, 0).traffic, 0.25);
  EXPECT_EQ(site.micro(0, 0).cons, (2.0 * 0.5 * 1.0 * 5.0 + 50.0) / 2.0);
}

// At load 0.3 the macro BS takes 302.4 Wh and each sleeping micro BS adds
// 0.3 x 336 / 2 = 50.4 below the 420 Wh limit: two of them sleep.
TEST(SiteModelRules, SleepThresholdAndSleepingConsumption) {
  struct Case {
    double threshold;
    int sleep_cons;
    int asleep;
  };
  for (const Case c : {Case{0.37, 0, 2}, Case{0.25, 0, 0}, Case{0.37, 3, 2}}) {
    SiteModel model;
    model.sleep.traffic_threshold = c.threshold;
    model.sleep.sleep_cons_wh = c.sleep_cons;
    Site site(constant_load(0.3), quiet_options(), model);
    site.build_chains(1.0, true);
    int asleep = 0;
    for (int i = 0; i < kMicroBs; ++i)
      if (site.micro(i, 0).cons == c.sleep_cons) ++asleep;
    EXPECT_EQ(asleep, c.asleep) << c.threshold;
    EXPECT_NEAR(site.slot(0).MB_cons, 302.4 + 50.4 * c.asleep, 1e-9) << c.threshold;
  }
  SiteModel off;
  off.sleep.enabled = false;
  EXPECT_EQ(simulation(quiet_options(), off).rod_enabled, 0);
}

// Two banks of 1000 Wh, half usable, efficiency 0.9, rate 0.2: C = 1000 and
// the step limit L = 0.2f x 2000 / 2 = 200.00000298023224.
TEST(SiteModelRules, BatteryBankCapacityDepthEfficiencyAndStepLimit) {
  SiteModel model;
  model.battery = {1000, 0.5, 0.9, 0.2f, 1e-10};
  Site site(constant_load(0.5), quiet_options(), model);
  site.build_chains();
  site.sim.sg_messages[0] = kDown;
  const double FE = site_consumption(site, 0);
  ASSERT_TRUE(site.run_year(2));
  const double L = 200.00000298023224;
  EXPECT_EQ(static_cast<double>(0.2f) * 2000.0 / 2.0, L);
  EXPECT_DOUBLE_EQ(site.slot(0).batt_charge, 1000.0 - L);
  EXPECT_DOUBLE_EQ(site.slot(0).energ_grid, FE - L * 0.9);
}

TEST(SiteModelRules, WifiBudget) {
  SiteModel model;
  model.wifi.budget = 1.2;  // loads of 0.5: two micro BSs fit, the third no longer
  Site site(constant_load(0.5), quiet_options(), model);
  site.set_wifi(true);
  site.build_chains();
  site.sim.sg_messages[0] = kDown;
  ASSERT_TRUE(site.run_year(0));
  for (int i = 0; i < kMicroBs; ++i)
    EXPECT_EQ(site.micro(i, 0).transload, i < 2 ? 0.5 : 0.0) << "mB" << i + 1;
}

// A surplus on UP is penalised with FE, on DOWN rewarded with FE: each by its weight.
TEST(SiteModelRules, SgScoreWeights) {
  SiteModel model;
  model.sg.penalty_nack_up = 3.0;
  model.sg.reward_ack_down = 0.5;
  Site site(constant_load(0.5), quiet_options(), model);
  site.build_chains();
  const double FE = site_consumption(site, 0);
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = FE + 100.0;
  site.sim.sg_messages[0] = kUp;
  site.sim.sg_messages[1] = kDown;
  const RunResultPtr r = site.run_year(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Penalty_nackUP, 3.0 * FE);
  EXPECT_EQ(r->reward_ackDOWN, 0.5 * FE);
}

// Every class accepts (probability 1); winter day 1: 1 kW is 500 Wh, half of
// it held back. Summer from day 1 on: the 0.2 kW (100 Wh) air-conditioning
// share loses its 10 % cut first (not in class 2, which the built-in cut
// leaves out), and the other 400 Wh are held back by half.
TEST(SiteModelRules, HouseholdHoldbackAndAirConditioningCut) {
  for (const bool summer : {false, true}) {
    SiteModel model;
    model.households.accept_prob = {1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
    model.households.holdback_percent = 50.0f;
    model.households.ac_cut_percent = 10.0f;
    if (summer) model.households.summer_first_day = 1;
    Site site(Inputs{}, quiet_options(), model);
    site.sim.reduceEletricConsumption(0, 0, 1, kDown, 50.0, 0.0, 700.0);
    site.sim.close_flexible_outputs();
    EXPECT_EQ(site.sim.pending_reduction[0], summer ? 200.0f : 250.0f) << summer;
    EXPECT_EQ(site.sim.pending_slots[0], static_cast<float>(model.households.reduction_slots[0]));
    const std::string row = read_lines(site.dir() / "elconsumption_amountreduction.txt").back();
    EXPECT_EQ(row,
              summer ? "1\t0\t1\t-210.000000\t-200.000000\t-210.000000\t-210.000000\t-210.000000"
                     : "1\t0\t1\t-250.000000\t-250.000000\t-250.000000\t-250.000000\t-250.000000");
  }
}

TEST(SiteModelRules, PriceTariff) {
  SiteModel model;
  model.price.tariff_per_mwh = 40.0;
  model.price.down_over_surcharge_per_mwh = 10.0;
  Site site(Inputs{}, quiet_options(), model);
  site.sim.compute_finalprice(2, 0.0, 1000000.0, 0.0f);      // NULL: 40 x 1 MWh
  site.sim.compute_finalprice(kDown, 0.0, 1000000.0, 0.0f);  // DOWN above F: + 10 x 1
  site.sim.close_flexible_outputs();
  const auto prices = read_lines(site.dir() / "energyprice.txt");
  ASSERT_EQ(prices.size(), 2u);
  EXPECT_EQ(prices[0], "40.000000");
  EXPECT_EQ(prices[1], "50.000000");
}

// Smart charging on three days of each cycle: day 9 is day 2 of a 7-day
// cycle (charges) and day 4 of a 5-day one (does not).
TEST(SiteModelRules, EvChargingDaysCycle) {
  for (const int cycle : {7, 5}) {
    SiteModel model;
    model.ev.cycle_days = cycle;
    Site site(Inputs{}, quiet_options(), model);
    site.build_chains();
    site.sim.smartCharging = 1;
    site.sim.smartCharging_maxEnergy = 100.0;
    site.sim.smartCharging_daysInWeekCharging = 3;
    site.add_evs(1, 48.0f);
    site.sim.slot_cursor = &site.slot(0);
    site.slot(0).RE_prod = 1000.0;
    EXPECT_EQ(site.sim.write_evs_consumption(2, 9) > 0.0f, cycle == 7) << cycle;
  }
}

}  // namespace
}  // namespace sitesim::testing
