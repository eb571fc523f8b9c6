// Bank counts in SIMD lanes: every lane's year equals, bit for bit, the year
// the scalar loop runs on the same digest for the same battery.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "run/year_lanes.h"
#include "support/site.h"

namespace sitesim::testing {
namespace {

using energy_detail::Battery;

// A battery as manag_batt forms it: usable Wh, efficiency, nominal Wh.
struct BatteryCase {
  int usable;
  double efficiency;
  double nominal;
};

// The model's banks 1..8 (21,600 Wh each at 70 % depth), and the odd ones:
// no banks, a bank with no usable capacity, a tiny one, other efficiencies.
constexpr BatteryCase kBatteries[] = {
    {15120, 0.9, 21600},  {0, 0.0, 0},           {30240, 0.9, 43200},   {45360, 0.9, 64800},
    {0, 0.9, 10},         {60480, 0.9, 86400},   {7, 0.5, 7},           {75600, 0.9, 108000},
    {90720, 0.9, 129600}, {105840, 0.9, 151200}, {120960, 0.9, 172800}, {200000, 1.0, 250000},
    {3000000, 0.95, 4e6},
};

Battery battery_of(const simulation& sim, const BatteryCase& c) {
  return Battery{static_cast<double>(c.usable), c.efficiency,
                 static_cast<double>(sim.site().battery.step_limit_c_rate) * c.nominal / 2.0,
                 static_cast<double>(std::int64_t{2} * c.usable)};
}

// A field added to a year's results must be formed in the lanes too (and
// compared below): the sizes catch the addition.
static_assert(sizeof(YearSums) == 7 * sizeof(double) + 2 * sizeof(int) + sizeof(double));
static_assert(sizeof(RunResult) == 10 * sizeof(double) + sizeof(YearSums));

// Every field of a year, the doubles compared by their bytes. Two NaNs are
// the same whatever their signs: where a sum meets two NaNs the compiler
// picks the one it keeps, and the scalar loop's own choice differs between
// builds (the release build and the sanitizers' keep NaNs of other signs).
void expect_same_year(const RunResult& lanes, const RunResult& scalar, const std::string& what) {
  const auto same = [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
  };
  constexpr double RunResult::*kTotals[] = {&RunResult::total_cons, &RunResult::Battcycles,
                                            &RunResult::ack_UP,     &RunResult::Reward_ackUP,
                                            &RunResult::nack_UP,    &RunResult::Penalty_nackUP,
                                            &RunResult::ack_DOWN,   &RunResult::reward_ackDOWN,
                                            &RunResult::nack_DOWN,  &RunResult::penalty_nackDOWN};
  for (std::size_t i = 0; i < std::size(kTotals); ++i)
    EXPECT_TRUE(same(lanes.*kTotals[i], scalar.*kTotals[i]))
        << what << ", total " << i << ": " << lanes.*kTotals[i] << " vs " << scalar.*kTotals[i];
  constexpr double YearSums::*kSums[] = {
      &YearSums::energ_grid, &YearSums::re_waste,  &YearSums::cons_no_rod, &YearSums::cons_rod,
      &YearSums::offload,    &YearSums::ev_energy, &YearSums::battery_out};
  for (std::size_t i = 0; i < std::size(kSums); ++i)
    EXPECT_TRUE(same(lanes.sums.*kSums[i], scalar.sums.*kSums[i]))
        << what << ", sum " << i << ": " << lanes.sums.*kSums[i] << " vs " << scalar.sums.*kSums[i];
  EXPECT_EQ(lanes.sums.count_grid, scalar.sums.count_grid) << what;
  EXPECT_EQ(lanes.sums.count_waste, scalar.sums.count_waste) << what;
  EXPECT_EQ(lanes.sums.complete, scalar.sums.complete) << what;
}

// The input sets: sunny days and nights with every SG request; PV fields
// that read as NaN, infinities, huge and negative values; an SG file that
// ends early (the rest NULL, and codes other than 0, 1, 2).
struct LaneInputs {
  const char* name;
  std::optional<Inputs> inputs;  // none: the example inputs
};

std::vector<LaneInputs> lane_inputs() {
  Inputs sunny;
  sunny.pv_watts = [](int hour) {
    const int h = hour % 24;
    return h < 6 || h > 19 ? 0.0 : 900.0 + 37.0 * (hour % 11) - 60.0 * std::abs(h - 13);
  };
  sunny.sg_code = [](int k) {
    return (k * 7919 / 13) % 5 == 0 ? 0 : (k * 104729 / 7) % 6 == 0 ? 1 : 2;
  };
  sunny.weekday_load = [](int hh) { return hh < 14 ? 0.2 : 0.55 + 0.01 * hh; };
  sunny.weekend_load = [](int hh) { return 0.1 + 0.015 * hh; };
  Inputs bad_pv = sunny;
  bad_pv.pv_watts = [](int hour) {
    constexpr double kOdd[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               1e300,
                               -2500.0,
                               -std::numeric_limits<double>::quiet_NaN()};
    return hour % 97 < 6 ? kOdd[hour % 97] : 400.0 + 5.0 * (hour % 300);
  };
  // NaNs of both signs in turn, where the order of the operands of a sum
  // decides which one the result carries.
  Inputs nans = sunny;
  nans.pv_watts = [](int hour) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return hour % 7 == 2 ? nan : hour % 11 == 5 ? -nan : hour % 24 < 8 ? 0.0 : 700.0;
  };
  Inputs short_sg = sunny;
  short_sg.sg_count = 3001;
  short_sg.sg_code = [](int k) { return k % 3 == 0 ? 0 : k % 3 == 1 ? 1 : 7; };
  return {{"sunny", sunny},
          {"bad PV fields", bad_pv},
          {"NaNs", nans},
          {"short SG file", short_sg},
          {"examples", std::nullopt}};
}

TEST(YearLanes, EveryLaneIsTheScalarYearBitForBit) {
  if (year_lane_width() == 0) GTEST_SKIP() << "no AVX2 here (or SITESIM_SIMD=off)";
  for (const LaneInputs& set : lane_inputs()) {
    for (const bool wifi : {false, true}) {
      Site site = set.inputs ? Site(*set.inputs) : Site(ExampleInputs{});
      site.set_wifi(wifi);
      site.build_chains(2.0, true);
      site.sim.digest_year();
      std::vector<RunResult> scalar;
      std::vector<Battery> bats;
      for (const BatteryCase& c : kBatteries) {
        const RunResultPtr r = site.sim.manag_batt(c.usable, c.efficiency, c.nominal, 1, 2);
        ASSERT_TRUE(r);
        scalar.push_back(*r);
        bats.push_back(battery_of(site.sim, c));
      }
      const SiteModel& model = site.sim.site();
      // Every lane count, each battery in several lanes: from the front and
      // from every offset of the list.
      for (std::size_t from = 0; from + 1 < bats.size(); from += 3) {
        for (int n = 1; n <= kMaxYearLanes && from + n <= bats.size(); ++n) {
          RunResult years[kMaxYearLanes];
          year_lanes(site.sim.year_digest(), bats.data() + from, n, model.sg,
                     model.battery.sufficient_margin_wh, years);
          for (int i = 0; i < n; ++i)
            expect_same_year(years[i], scalar[from + i],
                             std::string(set.name) + (wifi ? ", WiFi on" : ", WiFi off") +
                                 ", battery " + std::to_string(from + i) + " in lane " +
                                 std::to_string(i) + " of " + std::to_string(n));
        }
      }
    }
  }
}

// Sets an environment variable for its lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The sweep's bank runs, in lanes and with SITESIM_SIMD=off (the scalar
// loop), each the year manag_batt runs for its bank count: a run without
// battery, groups of eight, a group cut short by another run without
// battery, bank counts with a step.
TEST(YearLanes, BankYearsWithAndWithoutLanes) {
  Site site(ExampleInputs{});
  site.set_wifi(true);
  site.build_chains(1.0, true);
  site.sim.digest_year();
  const std::vector<int> banks = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 0, 13, 17, 21, 25, 29, 33, 40};
  const int n = static_cast<int>(banks.size());
  std::vector<RunResult> lanes(banks.size()), scalar(banks.size());
  bank_years(site.sim, site.sim.year_digest(), banks.data(), n, false, lanes.data());
  {
    const ScopedEnv off("SITESIM_SIMD", "off");
    EXPECT_EQ(year_lane_width(), 0);
    bank_years(site.sim, site.sim.year_digest(), banks.data(), n, false, scalar.data());
  }
  for (std::size_t i = 0; i < banks.size(); ++i) {
    const RunResultPtr r = site.run_year(banks[i]);
    ASSERT_TRUE(r);
    expect_same_year(lanes[i], *r, std::to_string(banks[i]) + " banks in lanes");
    expect_same_year(scalar[i], *r, std::to_string(banks[i]) + " banks, SITESIM_SIMD=off");
  }
}

}  // namespace
}  // namespace sitesim::testing

namespace sitesim::testing {
namespace {

// A copy of `digest` with the needs of `eta` formed by form_step_needs.
YearDigest digest_with_needs(const YearDigest& digest, double eta) {
  YearDigest copy;
  copy.steps = c_alloc_zeroed<StepDigest>(static_cast<std::size_t>(digest.count));
  std::memcpy(copy.steps.get(), digest.steps.get(),
              sizeof(StepDigest) * static_cast<std::size_t>(digest.count));
  copy.count = digest.count;
  copy.total_cons = digest.total_cons;
  copy.sums = digest.sums;
  copy.formed = digest.formed;
  form_step_needs(copy.steps.get(), copy.count, eta);
  copy.need_eta = eta;
  return copy;
}

// The needs formed several at a time are the scalar division's, bit for
// bit, on NaNs, infinities and huge values, for every length of the tail;
// and the lanes reading them give the scalar years.
TEST(YearLanes, NeedsFormedAtOnceAreTheScalarNeeds) {
  for (const LaneInputs& set : lane_inputs()) {
    Site site = set.inputs ? Site(*set.inputs) : Site(ExampleInputs{});
    site.build_chains(2.0, true);
    site.sim.digest_year();
    const YearDigest& digest = site.sim.year_digest();
    for (const double eta : {0.85, 0.9, 0.5, 1.0, 1e-300}) {
      for (const int cut : {0, 1, 2, 3}) {
        const int count = digest.count - cut;
        std::vector<StepDigest> steps(digest.steps.get(), digest.steps.get() + count);
        form_step_needs(steps.data(), count, eta);
        for (int k = 0; k < count; ++k) {
          const double scalar = -digest.steps[k].watts_diff / eta;
          ASSERT_EQ(std::memcmp(&steps[static_cast<std::size_t>(k)].need, &scalar, sizeof scalar),
                    0)
              << set.name << ", eta " << eta << ", step " << k;
        }
      }
    }
  }
}

TEST(YearLanes, BankYearsOnTheDigestsNeeds) {
  for (const LaneInputs& set : lane_inputs()) {
    Site site = set.inputs ? Site(*set.inputs) : Site(ExampleInputs{});
    site.set_wifi(true);
    site.build_chains(1.0, true);
    site.sim.digest_year();
    const YearDigest digest =
        digest_with_needs(site.sim.year_digest(), site.sim.site().battery.efficiency);
    const std::vector<int> banks = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12};
    const int n = static_cast<int>(banks.size());
    std::vector<RunResult> lanes(banks.size());
    bank_years(site.sim, digest, banks.data(), n, true, lanes.data());
    for (std::size_t i = 0; i < banks.size(); ++i) {
      const RunResultPtr r = site.run_year(banks[i]);
      ASSERT_TRUE(r);
      expect_same_year(
          lanes[i], *r,
          std::string(set.name) + ", " + std::to_string(banks[i]) + " banks on the digest's needs");
    }
  }
}

}  // namespace
}  // namespace sitesim::testing
