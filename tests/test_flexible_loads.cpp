// Household classes and their reduction, the energy price, and the EV step.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/site.h"

namespace sitesim::testing {
namespace {

// Drives a simulation through single half-hour steps and through whole years, then checks the text
// rows it writes and the state it keeps. The household tests fix the random draw and the inputs,
// call the reduction once per step, and read the last row of each output file; what a step holds
// back stays in the simulation's pending arrays, so later steps on the same object see it. The
// price tests run one table of cases through a single simulation. The EV tests first build the
// yearly chains, then point the cursor at a slot, because charging takes its energy from that
// slot's record.
constexpr int kUp = 0, kDown = 1, kNull = 2;

// Five classes whose winter profile is 2 kW (1000 Wh a half hour), summer
// 1 kW with a 0.2 kW air-conditioning share; every draw gives `tenths`/10.
class Households {
 public:
  // The draw is fixed through a seed chosen for it, so tenths = 6 makes each class compare its
  // chance against 0.6.
  explicit Households(int tenths, double winter_kw = 2.0)
      : site_(inputs(winter_kw), quiet_options(seed_for_draw(tenths))), sim(site_.sim) {}
  float step(int day, int hh, int sg, double watts_diff = 50.0, double grid_cons = 0.0,
             double FE = 700.0) {
    // The reduction takes the slot before the day, the reverse of step's own order.
    const float result = sim.reduceEletricConsumption(hh, 0, day, sg, watts_diff, grid_cons, FE);
    // Closing the outputs gets buffered rows onto disk, since the tests read the files straight
    // after the step.
    sim.close_flexible_outputs();
    return result;
  }
  // Needs a file with at least one line, as back() on an empty vector is undefined. Call it only
  // after a step that writes the file.
  std::string last_row(const char* file) const { return read_lines(site_.dir() / file).back(); }
  std::vector<std::string> rows(const char* file) const { return read_lines(site_.dir() / file); }

 private:
  // Static because it runs in the initialiser list, before any member exists. The lambda captures
  // winter_kw by value, so it stays valid after this function returns.
  static Inputs inputs(double winter_kw) {
    Inputs in;
    in.winter = [=](int, int, bool) { return winter_kw; };
    return in;
  }
  // Has to stay declared above sim: members are initialised in declaration order, and sim is a
  // reference into this object.
  Site site_;

 public:
  simulation& sim;
};

// With 2 kW the slot holds 1000 Wh per class, and a DOWN that nobody accepts leaves all five at
// 1000 with a reduction of +0.
TEST(HouseholdReduction, WinterDownWithoutAcceptance) {
  Households h(10);  // a draw of 1.0 passes no class
  EXPECT_EQ(h.step(10, 5, kDown), 0.0f);
  EXPECT_EQ(h.last_row("elconsumption_management.txt"),
            "10\t5\t1\t1000.000000\t1000.000000\t1000.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(h.last_row("elconsumption_amountreduction.txt"),
            "10\t5\t1\t+0.000000\t+0.000000\t+0.000000\t+0.000000\t+0.000000");
  EXPECT_EQ(h.rows("elconsumption_nomanagement.txt").size(), 1u);  // header only on day 1, slot 0
}

// Expected acceptance for one draw. There is no field for class2 because it accepts at none of the
// draws; the test fills in false for it.
struct DrawCase {
  int tenths;
  bool class1, class3, class4, class5;
};
// A draw equal to a class's chance still accepts, so the answers flip just after 1, 4, 6 and 9
// tenths, for class5, class4, class1 and class3. The 9 is the delicate one: 0.9 as a float is
// about 0.89999998, less than the double 0.9, so comparing a double draw with a float chance would
// refuse class3.
constexpr DrawCase kDrawCases[] = {
    {1, true, true, true, true},      {2, true, true, true, false},
    {4, true, true, true, false},     {6, true, true, false, false},
    {7, false, true, false, false},   {9, false, true, false, false},
    {10, false, false, false, false},
};

TEST(HouseholdReduction, DrawsCompareInSinglePrecision) {
  for (const auto& c : kDrawCases) {
    // A new object for each draw, so nothing held back in one case is still pending in the next.
    Households h(c.tenths);
    h.step(10, 5, kDown);
    const bool accepted[] = {c.class1, false, c.class3, c.class4, c.class5};
    // An accepted reduction is 35 % of the slot's 1000 Wh, hence 350; a class that refuses has
    // nothing pending.
    for (int k = 0; k < kClasses; ++k)
      EXPECT_EQ(h.sim.pending_reduction[k], accepted[k] ? 350.0f : 0.0f)
          << "draw " << c.tenths << "/10, class" << k + 1;
  }
}

// The 350 Wh held back at slot 5 (1000 - 350 = 650) is added to the next slot on UP: 1000 + 350 =
// 1350. The UP comes before the 4 and 2 hold-back steps have run out, so it ends the hold-back
// early and clears both the amount and the count.
TEST(HouseholdReduction, AcceptedReductionComesBackOnUp) {
  Households h(6);  // class1 (0.6) and class3 (0.9) accept
  h.step(10, 5, kDown);
  EXPECT_EQ(h.last_row("elconsumption_management.txt"),
            "10\t5\t1\t650.000000\t1000.000000\t650.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(h.last_row("elconsumption_amountreduction.txt"),
            "10\t5\t1\t-350.000000\t+0.000000\t-350.000000\t+0.000000\t+0.000000");
  EXPECT_EQ(h.sim.pending_slots[0], 4.0f);
  EXPECT_EQ(h.sim.pending_slots[2], 2.0f);
  h.step(10, 6, kUp);
  EXPECT_EQ(h.last_row("elconsumption_management.txt"),
            "10\t6\t0\t1350.000000\t1000.000000\t1350.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(h.last_row("elconsumption_amountreduction.txt"),
            "10\t6\t0\t+350.000000\t+0.000000\t+350.000000\t+0.000000\t+0.000000");
  EXPECT_EQ(h.sim.pending_reduction[0], 0.0f);
  EXPECT_EQ(h.sim.pending_slots[0], 0.0f);
}

TEST(HouseholdReduction, HoldBackCountsDownThenGivesBack) {
  Households h(6);
  h.step(10, 5, kDown);  // step t: class1 holds back for 4 steps, class3 for 2
  // No UP among these signals, so the energy can only return through the countdown. The DOWN in
  // second place falls while class1 and class3 still hold energy back.
  const int sg_after[] = {kNull, kDown, kNull, kNull, kNull};
  std::vector<std::string> rows;
  // i = 0 is step t + 1, so rows[i] belongs to slot 6 + i. A class with n hold-back steps returns
  // its energy in t + n + 1: class3 with 2 at slot 8, class1 with 4 at slot 10.
  for (int i = 0; i < 5; ++i) {
    h.step(10, 6 + i, sg_after[i]);
    rows.push_back(h.last_row("elconsumption_management.txt"));
  }
  // class3 comes back in t + 3, class1 in t + 5; the DOWN at t + 2 accepts nothing new.
  EXPECT_EQ(rows[1], "10\t7\t1\t1000.000000\t1000.000000\t1000.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(rows[2], "10\t8\t2\t1000.000000\t1000.000000\t1350.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(rows[3], "10\t9\t2\t1000.000000\t1000.000000\t1000.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(rows[4], "10\t10\t2\t1350.000000\t1000.000000\t1000.000000\t1000.000000\t1000.000000");
  EXPECT_EQ(h.last_row("elconsumption_amountreduction.txt"),
            "10\t10\t2\t+350.000000\t+0.000000\t+0.000000\t+0.000000\t+0.000000");
}

// In the year's last slot a DOWN is handled as an UP: the unmanaged row still shows signal 1, the
// managed row shows 0. Otherwise the 350 Wh held back at slot 46 would have no later slot to
// return in. The deficit of 5000 leads to no cluster reduction either.
TEST(HouseholdReduction, LastStepOfTheYearGivesEverythingBack) {
  Households h(6);
  h.step(365, 46, kDown, 50.0);
  h.step(365, 47, kDown, -5000.0, 0.0, 700.0);
  EXPECT_EQ(h.last_row("elconsumption_nomanagement.txt").substr(0, 9), "365\t47\t1\t");
  EXPECT_EQ(h.last_row("elconsumption_management.txt"),
            "365\t47\t0\t1350.000000\t1000.000000\t1350.000000\t1000.000000\t1000.000000");
  EXPECT_FALSE(fs::exists("elconsumption_reducedforcluster.txt"));
  for (int k = 0; k < kClasses; ++k) EXPECT_EQ(h.sim.pending_reduction[k], 0.0f);
}

TEST(HouseholdReduction, ClusterReductionIsCappedByTheNeed) {
  Households h(1, 0.4);  // 200 Wh per household; every class with a chance accepts
  // The deficit of 100 is above the FE of 50, so households also give energy to the cluster, but
  // no more than the 100 needed. In the cluster row class1 supplies all of it and the other
  // classes show +0.
  const float result = h.step(10, 5, kDown, -100.0, 0.0, 50.0);
  EXPECT_EQ(result, 100.0f);
  EXPECT_EQ(h.last_row("elconsumption_reducedforcluster.txt"),
            "10\t5\t1\t50.000000\t-100.000000\t+0.000000\t+100.000000\t+0.000000\t+0.000000\t"
            "+0.000000\t+0.000000\t+100.000000\t1\t1");
  // class1: 35 % held back, then 6.25 for the cluster.
  EXPECT_EQ(split(h.last_row("elconsumption_management.txt"), '\t')[3], "123.750000");
}

// Same deficit of 100, but FE is now 500, so the cluster gets nothing. The row is written all the
// same, with zero amounts and both closing flags at 0.
TEST(HouseholdReduction, DeficitBelowTheForecastGivesNothing) {
  Households h(1, 0.4);
  EXPECT_EQ(h.step(10, 5, kDown, -100.0, 0.0, 500.0), 0.0f);
  EXPECT_EQ(h.last_row("elconsumption_reducedforcluster.txt"),
            "10\t5\t1\t500.000000\t-100.000000\t+0.000000\t+0.000000\t+0.000000\t+0.000000\t"
            "+0.000000\t+0.000000\t+0.000000\t0\t0");
}

TEST(HouseholdReduction, SummerCutsAirConditioningExceptClass2) {
  Households h(10);
  // A draw of 1.0 rules out acceptance, so this cut doesn't depend on it. Summer use is 500 Wh a
  // slot, of which 0.2 kW of cooling is 100 Wh; 7 Wh of that is cut, leaving 493.
  h.step(180, 20, kDown);
  EXPECT_EQ(h.last_row("elconsumption_management.txt"),
            "180\t20\t1\t493.000000\t500.000000\t493.000000\t493.000000\t493.000000");
  EXPECT_EQ(h.last_row("elconsumption_amountreduction.txt"),
            "180\t20\t1\t-7.000000\t+0.000000\t-7.000000\t-7.000000\t-7.000000");
}

TEST(HouseholdClasses, MissingFilesLeaveClassesUnset) {
  // Keeps its own loaded classes for the comparison at the end, while fresh starts with none.
  Households h(10);
  simulation fresh(quiet_options());
  ::testing::internal::CaptureStdout();
  // Reading stops at the first file that can't be opened. The summer file is found here, yet its
  // values are not kept without the winter one, and of the two conditioning files only the first
  // is reported.
  fresh.read_consumption_classes("Summer_class.txt", "no_winter.txt");
  fresh.read_consumptionconditioning_classes("no_fest.txt", "no_fer.txt");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Unable to open file no_winter.txtUnable to open file no_fest.txt");
  for (const auto& c : fresh.cons_classes) {
    EXPECT_EQ(c.accept_prob, 0.0f);
    EXPECT_EQ(c.summer_wd[0], 0.0f);
  }
  EXPECT_EQ(h.sim.cons_classes[0].cond_wd[0], 0.2f);
  const HouseholdModel& model = h.sim.site().households;
  // Chances and hold-back steps come from the site model rather than from the class files, and are
  // set once the classes load.
  for (int k = 0; k < kClasses; ++k) {
    EXPECT_EQ(h.sim.cons_classes[k].accept_prob, model.accept_prob[k]) << "class" << k + 1;
    EXPECT_EQ(h.sim.cons_classes[k].reduction_slots, model.reduction_slots[k]) << "class" << k + 1;
  }
}

// The reader skips exactly ten words and then takes numbers. With eleven, the leftover k is no
// number and everything stays 0. With nine, the first 1 is taken as the tenth word, so the values
// start at 2.
TEST(HouseholdClasses, HeaderMustBeTenWords) {
  const TempDir dir("classes");
  ScopedCwd cwd(dir);
  std::string rows;
  for (int hh = 0; hh < 48; ++hh) rows += "1 2\n3 4 5 6 7 8 9 10\n";  // any white space
  write_text("ten.txt", "a b c d e f g h i j\n" + rows);
  write_text("eleven.txt", "a b c d e f g h i j k\n" + rows);
  write_text("nine.txt", "a b c d e f g h i\n" + rows);
  // The winter file is the good one in each case, so the summer header is the only thing that
  // varies.
  const auto load = [](const char* summer) {
    auto sim = std::make_unique<simulation>();
    ::testing::internal::CaptureStdout();
    sim->read_consumption_classes(summer, "ten.txt");
    ::testing::internal::GetCapturedStdout();
    return sim;
  };
  const auto ten = load("ten.txt");
  EXPECT_EQ(ten->cons_classes[0].summer_wd[0], 1.0f);
  EXPECT_EQ(ten->cons_classes[4].summer_we[47], 10.0f);
  EXPECT_EQ(load("eleven.txt")->cons_classes[0].summer_wd[0], 0.0f);
  const auto nine = load("nine.txt");
  EXPECT_EQ(nine->cons_classes[0].summer_wd[0], 2.0f);  // one column early
  EXPECT_EQ(nine->cons_classes[0].accept_prob, nine->site().households.accept_prob[0]);
}

// One call of the price computation with the two lines it should write, kept as text so that the
// six decimals are compared too.
struct PriceCase {
  int sg;
  double FE, energ_grid;
  float from_household;
  const char* price;
  const char* nohouse;
};
// The figures fit 37 per million of energ_grid. On DOWN, a shortfall against FE costs 60 per
// million: half a million gives 18.5 - 30 = -11.5. The nohouse price adds the household share back
// to the grid energy, so 5e5 + 5e5 meets FE and gives 37. Signal 3 is no known code and prices at
// 0.
constexpr PriceCase kPriceCases[] = {
    {0, 1e6, 2e6, 0.0f, "50.000000", "50.000000"},
    {0, 2e6, 1e6, 0.0f, "49.000000", "49.000000"},
    {1, 1e6, 0.0, 0.0f, "-60.000000", "-60.000000"},
    {1, 1e6, 3e6, 0.0f, "171.000000", "171.000000"},
    {2, 123.0, 5e5, 0.0f, "18.500000", "18.500000"},
    {3, 1e6, 5e5, 0.0f, "0.000000", "0.000000"},
    {1, 1e6, 5e5, 5e5f, "-11.500000", "37.000000"},
    {2, 1e6, 5e5, 5e5f, "18.500000", "37.000000"},  // without households: a DOWN price
};

TEST(EnergyPrice, WorkedCases) {
  const TempDir dir("price");
  ScopedCwd cwd(dir);
  simulation sim;
  for (const auto& c : kPriceCases)
    sim.compute_finalprice(c.sg, c.FE, c.energ_grid, c.from_household);
  // Both files are read back below, so they have to be closed first.
  sim.close_flexible_outputs();
  const auto price = read_lines("energyprice.txt");
  const auto nohouse = read_lines("energyprice_nohouse.txt");
  // Neither file has a header, so line i belongs to case i.
  ASSERT_EQ(price.size(), std::size(kPriceCases));
  for (std::size_t i = 0; i < price.size(); ++i) {
    EXPECT_EQ(price[i], kPriceCases[i].price) << "case " << i;
    EXPECT_EQ(nohouse[i], kPriceCases[i].nohouse) << "case " << i;
  }
}

// One EV of capacity 48 without random starting charge, on built chains. The cursor must be set by
// hand, because building the chains leaves it past their end.
class EvStep : public ::testing::Test {
 protected:
  void SetUp() override {
    site.build_chains();
    site.sim.evs_current_charge_random = 0;
    site.add_evs(1, 48.0f);
    site.sim.slot_cursor = &site.slot(0);
  }
  Site site;
};

// An EV charges in portions of a twelfth of its capacity, here 4. From empty it takes 48, but the
// portion that fills it isn't moved between the records, so they change by 44. With 10 available
// two portions fit, and the remaining 2 is too little for a third. The second call shows that an
// EV filled before starts over.
TEST_F(EvStep, PortionsMovedUntilTheFillingOne) {
  const double mb = site.slot(0).MB_cons;
  site.slot(0).RE_prod = 1000.0;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 48.0f);
  EXPECT_EQ(site.slot(0).MB_cons, mb + 44.0);
  EXPECT_EQ(site.slot(0).RE_prod, 956.0);
  site.slot(0).RE_prod = 10.0;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 8.0f);
  EXPECT_EQ(site.slot(0).RE_prod, 2.0);
  site.slot(0).RE_prod = 0.0;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 0.0f);
}

// Equal start and end hours mean an empty charging window, not a whole day.
TEST_F(EvStep, EqualChargingHoursChargeNothing) {
  site.sim.evs[0].start_charging_time = site.sim.evs[0].end_charging_time = 8;
  site.slot(0).RE_prod = 1000.0;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 0.0f);
  EXPECT_EQ(site.slot(0).RE_prod, 1000.0);
}

// Charging is refused when day % 7 is above the number of days. For 5 days, day 13 gives 6 and is
// refused, while day 7 gives 0 and charges. A setting of 0 switches the gate off, otherwise day 6
// would fail it.
TEST_F(EvStep, DaysInWeekGate) {
  site.sim.smartCharging = 1;
  site.sim.smartCharging_maxEnergy = 100.0;
  struct Case {
    int days, day;
    bool charges;
  };
  const Case cases[] = {{5, 6, false}, {5, 13, false}, {5, 7, true},  {5, 5, true}, {7, 6, true},
                        {0, 6, true},  {1, 1, true},   {1, 2, false}, {1, 7, true}, {1, 8, true}};
  for (const auto& c : cases) {
    site.sim.smartCharging_daysInWeekCharging = c.days;
    // Refilled for each case, since a charging case takes 44 out of the slot.
    site.slot(0).RE_prod = 1000.0;
    EXPECT_EQ(site.sim.write_evs_consumption(2, c.day), c.charges ? 48.0f : 0.0f)
        << "days " << c.days << " day " << c.day;
  }
  site.sim.smartCharging = 0;  // the gate needs smart charging
  site.sim.smartCharging_daysInWeekCharging = 1;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 2), 48.0f);
}

TEST_F(EvStep, SmartLimitOfZeroChargesOnlyEmptyEvs) {
  site.sim.evs.clear();
  for (int i = 0; i < 3; ++i) site.add_evs(1, 1.5f);  // whole part 1: every drawn charge is 0
  site.sim.evs_current_charge_random = 1;
  site.sim.smartCharging = 1;
  site.sim.smartCharging_maxEnergy = 0.0;
  site.slot(0).RE_prod = 1000.0;
  // One portion each: after it the charge is above the limit.
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 3 * 0.125f);
  site.sim.evs.clear();
  site.add_evs(1, 50.0f);
  site.sim.evs[0].current_charge = 0.0f;
  site.sim.evs_current_charge_random = 0;
  // Charging goes on while the charge is not above the limit. A charge of 0 passes a limit of 0
  // for one portion (1.5 / 12 = 0.125) but not a limit of -1.
  site.sim.smartCharging_maxEnergy = -1.0;  // a charge of 0 is above the limit
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 0.0f);
}

// The random starting charge is drawn below the capacity's whole part. For 0.5 that part is 0 and
// leaves nothing to draw from, so the EV starts at 0 and takes its full 0.5.
TEST_F(EvStep, WholePartOfZeroStartsEmpty) {
  site.sim.evs.clear();
  site.add_evs(1, 0.5f);
  site.sim.evs_current_charge_random = 1;
  site.slot(0).RE_prod = 1000.0;
  EXPECT_EQ(site.sim.write_evs_consumption(2, 1), 0.5f);
}

TEST_F(EvStep, DisconnectInLowEnergyChargesOnlyOnUpAndTheRowRepeats) {
  site.sim.smartCharging = 1;
  site.sim.smartCharging_maxEnergy = 100.0;
  site.sim.smartCharging_disconnectInLowEnergy = 1;
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = 1000.0;
  site.sim.sg_messages[1] = kUp;
  const double mb_null_step = site.slot(2).MB_cons;
  ASSERT_TRUE(site.run_year(1));
  const auto rows = read_lines(site.dir() / "evs_energy_consumption.txt");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSlots) + 1);  // the empty first line
  EXPECT_EQ(rows[1], "1\t0.000000");                             // before the first call
  EXPECT_EQ(rows[2], "1\t48.000000");                            // the UP step charges
  EXPECT_EQ(rows[3], "1\t48.000000");                            // a NULL step repeats it
  EXPECT_EQ(rows.back(), "365\t48.000000");
  EXPECT_EQ(site.slot(2).MB_cons, mb_null_step);  // and moves nothing
}

// The summary row's consumption without RoD is that of the records as the
// run leaves them, with the energy the EVs moved into MB_cons; total_cons was
// summed before the moves.
// With carry-over the EV step's moves stay in the records: the summary row
// counts the energy moved, and each bank run adds its own to the runs' before.
class EvStepCarryOver : public ::testing::Test {
 protected:
  EvStepCarryOver() : site(Inputs{}, quiet_options(), carry_over()) {
    site.build_chains();
    site.sim.evs_current_charge_random = 0;
    site.add_evs(1, 48.0f);
  }
  // Static so that the constructor can pass its result to site before the fixture's members exist.
  static SiteModel carry_over() {
    SiteModel model;
    model.ev.carry_over = true;
    return model;
  }
  Site site;
};

TEST_F(EvStepCarryOver, SummaryRowCountsTheEnergyTheEvsMoved) {
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = 1000.0;
  const RunResultPtr r = site.run_year(1);
  ASSERT_TRUE(r);
  double after_run = 0.0;
  for (int k = 0; k < kSlots; ++k) {
    // Each slot is summed first and then added to the total. The result is compared as text with
    // six decimals, and floating-point sums can differ in the last digits when the order changes.
    double step = site.slot(k).MB_cons;
    for (int i = 0; i < kMicroBs; ++i) step += site.micro(i, k).cons;
    after_run += step;
  }
  char expected[64];
  std::snprintf(expected, sizeof expected, "%f", after_run);
  const std::string row = summary_row(site.sim, *r, 1.0f, 1);
  EXPECT_EQ(summary_field(row, "Totalcons_noROD"), expected);
  // total_cons lacks the moved energy: 44 in each of 17520 slots, 770880 in all.
  EXPECT_NEAR(after_run - r->total_cons, 44.0 * kSlots, 1e-3);
}

TEST_F(EvStepCarryOver, ChargedEnergyAddsUpOverTheBankRuns) {
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = 1000.0;
  const double mb = site.slot(0).MB_cons;
  ASSERT_TRUE(site.run_year(1));
  EXPECT_EQ(site.slot(0).MB_cons, mb + 44.0);
  EXPECT_EQ(site.slot(0).RE_prod, 956.0);
  ASSERT_TRUE(site.run_year(2));
  EXPECT_EQ(site.slot(0).MB_cons, mb + 88.0);  // the second run moves another 44
  EXPECT_EQ(site.slot(0).RE_prod, 912.0);
}

// Without it every bank run starts from the records as built: the same
// consumption whatever the runs before, on the chains and on the EV digest.
TEST_F(EvStep, EachBankRunStartsFromTheRecordsAsBuilt) {
  for (int k = 0; k < kSlots; ++k) site.slot(k).RE_prod = 1000.0;
  const double mb = site.slot(0).MB_cons;
  // The chains have to be tested first, as the digest built for the second pass stays in place for
  // the rest of the test.
  for (const bool on_digest : {false, true}) {
    if (on_digest) site.sim.ev_digest_year();
    const RunResultPtr first = site.run_year(1);
    const RunResultPtr second = site.run_year(2);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sums.cons_no_rod, second->sums.cons_no_rod) << on_digest;
    EXPECT_EQ(first->sums.ev_energy, second->sums.ev_energy) << on_digest;
    // The records themselves must also be back at their built values, not just the sums equal.
    EXPECT_EQ(site.slot(0).MB_cons, mb) << on_digest;
    EXPECT_EQ(site.slot(0).RE_prod, 1000.0) << on_digest;
  }
}

}  // namespace
}  // namespace sitesim::testing
