// The SG schedule, the traffic profiles and the PV reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "inputs/input_check.h"
#include "inputs/pv_file.h"
#include "support/site.h"

namespace sitesim::testing {
namespace {

TEST(PvReader, SlotsFromHourlyPower) {
  Inputs in;
  in.pv_watts = [](int hour) {
    return hour == 0 ? 1000.0 : hour == 30 ? 600.0 : hour == 31 ? 1000.0 : 0.0;
  };
  Site site(in);
  site.build_chains(1.0);
  EXPECT_DOUBLE_EQ(site.slot(0).RE_prod, 250.0);
  EXPECT_DOUBLE_EQ(site.slot(1).RE_prod, 500.0);
  site.build_chains(2.0);
  EXPECT_DOUBLE_EQ(site.slot(62).RE_prod, 800.0);  // hour 31 after 600 W, two panels
  EXPECT_DOUBLE_EQ(site.slot(63).RE_prod, 1000.0);
  EXPECT_EQ(site.sim.slot_cursor, nullptr);  // the micro builds walked the chain
}

TEST(PvReader, CalendarAndMacroConsumption) {
  Site site;
  site.sim.read_PVWatts_file("pv_watts_file.csv", site.matr, 1.0);
  EXPECT_EQ(site.sim.slot_cursor, site.sim.slot_head);
  int records = 0;
  int weekend_days = 0;
  for (const SlotRecord* r = site.sim.slot_head; r != nullptr; r = r->next) {
    EXPECT_EQ(r->day, records / 48 + 1);
    EXPECT_EQ(r->hh, records % 48);
    EXPECT_EQ(r->day_index, r->day);
    const bool weekend = (r->day - 2) % 7 == 0 || (r->day - 2) % 7 == 1;
    EXPECT_EQ(r->weekend, weekend ? 1 : 0) << "day " << r->day;
    if (r->hh == 0 && r->weekend == 1) ++weekend_days;
    EXPECT_DOUBLE_EQ(r->MB_cons, 336.0);  // 672 W at the load of 0.5, for half an hour
    EXPECT_EQ(r->RE_prod, 0.0);
    ++records;
  }
  EXPECT_EQ(records, kSlots);
  EXPECT_EQ(weekend_days, 104);
}

TEST(PvReader, FileEndingEarlyIsReportedWithTheCount) {
  const TempDir dir("pv-short");
  write_inputs(dir, {});
  const auto lines = read_lines(dir / "pv_watts_file.csv");
  std::string text;
  for (std::size_t i = 0; i < 19 + 100; ++i) text += lines[i] + "\n";
  write_text(dir / "pv_watts_file.csv", text);
  ScopedCwd cwd(dir);
  simulation sim;
  const TrafficMatrix matr(kSlotsPerDay, kTrafficCols);
  EXPECT_EXIT(run_as_program([&] { sim.read_PVWatts_file("pv_watts_file.csv", matr, 1.0); }),
              ::testing::ExitedWithCode(1),
              "pv_watts_file.csv ends after 100 of 8760 hourly values");
}

// Writes an input set into `dir` whose PV file has the power field of the
// first line for `hour` of the day (0..23) replaced by `field`.
void write_inputs_with_pv_field(const fs::path& dir, const Inputs& in, int hour,
                                const char* field) {
  write_inputs(dir, in);
  std::string text = read_text(dir / "pv_watts_file.csv");
  const std::string line =
      "\"1\",\"1\",\"" + std::to_string(hour) + "\",\"0\",\"0\",\"20\",\"20\",\"1\",\"0\",\"0\",\"";
  const std::size_t value = text.find(line) + line.size();
  text.replace(value, text.find('"', value) - value, field);
  write_text(dir / "pv_watts_file.csv", text);
}

TEST(PvReader, NonNumericFieldKeepsThePreviousPower) {
  Inputs in;
  in.pv_watts = [](int) { return 100.0; };
  const TempDir dir("pv-bad");
  write_inputs_with_pv_field(dir, in, 2, "x");
  ScopedCwd cwd(dir);
  simulation sim;
  TrafficMatrix matr(kSlotsPerDay, kTrafficCols);
  sim.read_PVWatts_file("pv_watts_file.csv", matr, 1.0);
  EXPECT_DOUBLE_EQ(sim.slot_head[4].RE_prod, 50.0);  // hour 2 uses hour 1's 100 W
  EXPECT_DOUBLE_EQ(sim.slot_head[5].RE_prod, 50.0);
  EXPECT_DOUBLE_EQ(sim.slot_head[7].RE_prod, 50.0);
}

TEST(PvReader, NonNumericFirstFieldRepeatsThePowerOfTheCallBefore) {
  // Each panel count reads the year again; a field that is no number keeps
  // the power last read, which for the first hour is the previous call's last.
  Inputs in;
  in.pv_watts = [](int hour) { return hour == kPvHours - 1 ? 700.0 : 100.0; };
  const TempDir dir("pv-bad-first");
  write_inputs_with_pv_field(dir, in, 0, "-");
  ScopedCwd cwd(dir);
  simulation sim;
  TrafficMatrix matr(kSlotsPerDay, kTrafficCols);
  sim.read_PVWatts_file("pv_watts_file.csv", matr, 1.0);
  EXPECT_EQ(sim.slot_head[1].RE_prod, 0.0);
  EXPECT_EQ(sim.pv_power, 700.0);
  sim.read_PVWatts_file("pv_watts_file.csv", matr, 2.0);
  EXPECT_EQ(sim.slot_head[0].RE_prod, 700.0 * 2.0 / 4.0);
  EXPECT_EQ(sim.slot_head[1].RE_prod, 2.0 * 700.0 / 2.0);
  EXPECT_EQ(sim.slot_head[3].RE_prod, 2.0 * 100.0 / 2.0);
}

// The walk the input check makes of the PV file's bytes gives the reader's
// year: the same steps, bit for bit, for whole and damaged files, and a file
// cut short reaches as many hours; asked for another path or another power
// to start from, or for a file it could not read whole, it has no walk and
// the reader reads the file itself.
TEST(PvReader, TheCheckWalksThePvFileAsTheReaderDoes) {
  struct Case {
    int hour;           // of the first day whose power field is replaced; -1: none
    const char* field;  // its new text
    int hours_kept;     // hourly lines kept; 0: all
  };
  const Case cases[] = {{-1, "", 0}, {2, "x", 0}, {0, "-", 0}, {5, "12.5x", 0}, {3, "1e3", 100}};
  Inputs in;
  in.pv_watts = [](int hour) { return 37.5 * (hour % 24); };
  const InputNames names = SiteModel{}.inputs;
  const auto same = [](const std::string& name) { return name; };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " at hour " + std::to_string(c.hour));
    const TempDir dir("pv-checked");
    write_inputs_with_pv_field(dir, in, c.hour < 0 ? 0 : c.hour, c.hour < 0 ? "0" : c.field);
    if (c.hours_kept > 0) {
      const auto lines = read_lines(dir / "pv_watts_file.csv");
      std::string text;
      for (int i = 0; i < 19 + c.hours_kept; ++i) text += lines[static_cast<std::size_t>(i)] + "\n";
      write_text(dir / "pv_watts_file.csv", text);
    }
    ScopedCwd cwd(dir);
    CheckedInputs checked;
    (void)check_inputs(names, same, &checked, 0.0);
    const auto walk = checked.pv_walk.take(names.pv_hourly, 0.0);
    ASSERT_NE(walk, nullptr);
    EXPECT_EQ(walk->values, c.hours_kept > 0 ? c.hours_kept : kPvHours);
    if (c.hours_kept > 0) continue;  // the reader's message: FileEndingEarlyIsReportedWithTheCount
    simulation sim;
    const TrafficMatrix matr(kSlotsPerDay, kTrafficCols);
    sim.read_PVWatts_file(names.pv_hourly.c_str(), matr, 3.0);
    double power = 0.0;
    int k = 0;
    replay_pv_steps(walk->hours.hours.get(), 3.0, power, [&](double re_prod, int, int, int, int) {
      EXPECT_EQ(std::memcmp(&re_prod, &sim.slot_head[k].RE_prod, sizeof re_prod), 0) << k;
      ++k;
    });
    EXPECT_EQ(k, kSlots);
    EXPECT_EQ(std::memcmp(&power, &sim.pv_power, sizeof power), 0);
  }
  const TempDir dir("pv-checked-not");
  write_inputs(dir, in);
  ScopedCwd cwd(dir);
  CheckedInputs checked;
  (void)check_inputs(names, same, &checked, 0.0);
  EXPECT_EQ(checked.pv_walk.take(names.pv_hourly, 1.0), nullptr);
  EXPECT_EQ(checked.pv_walk.take("other.csv", 0.0), nullptr);
  fs::remove(dir / "pv_watts_file.csv");
  fs::create_directory(dir / "pv_watts_file.csv");
  CheckedInputs of_directory;
  (void)check_inputs(names, same, &of_directory, 0.0);
  EXPECT_EQ(of_directory.pv_walk.take(names.pv_hourly, 0.0), nullptr);
}

TEST(SgSchedule, ShortFileFillsNullAndWarns) {
  Inputs in;
  in.sg_count = 100;
  in.sg_code = [](int k) { return k % 3; };
  Site site(in);
  EXPECT_EQ(site.sim.sg_messages[0], 0);
  EXPECT_EQ(site.sim.sg_messages[1], 1);
  EXPECT_EQ(site.sim.sg_messages[99], 0);
  EXPECT_EQ(site.sim.sg_messages[100], 2);
  EXPECT_EQ(site.sim.sg_messages[kSgCodes - 1], 2);
  ::testing::internal::CaptureStderr();
  (void)site.sim.read_sgmessage();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "sgmessages-a05.csv supplies 100 of 17568 SG codes"),
            std::string::npos);
}

TEST(SgSchedule, BlanksTabsAndCommas) {
  const TempDir dir("sg");
  ScopedCwd cwd(dir);
  simulation sim;
  write_text("sgmessages-a05.csv", "0 1\t5\n-1");
  CBuffer<int> codes = sim.read_sgmessage();
  EXPECT_EQ(codes[0], 0);
  EXPECT_EQ(codes[1], 1);
  EXPECT_EQ(codes[2], 5);
  EXPECT_EQ(codes[3], -1);
  EXPECT_EQ(codes[4], 2);
  write_text("sgmessages-a05.csv", "1,0,0\n");
  codes = sim.read_sgmessage();
  EXPECT_EQ(codes[0], 1);
  EXPECT_EQ(codes[1], 2);  // a comma stops the reading
}

TEST(TrafficProfiles, RowsDropTheirFirstNumber) {
  const TempDir dir("traffic");
  ScopedCwd cwd(dir);
  write_text("profile.txt", "3 0.8\n0.6 4 0.1 0.2");
  RunOptions options;
  simulation sim(options);
  ::testing::internal::CaptureStdout();
  TrafficMatrix matr = sim.openfile_cons("profile.txt", 48, 6);
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(matr[0][0], 0.8);
  EXPECT_EQ(matr[0][3], 0.6);
  EXPECT_EQ(matr[1][0], 0.1);
  EXPECT_EQ(matr[1][3], 0.2);
  EXPECT_EQ(matr[2][0], 0.0);  // no value reached it
  EXPECT_EQ(console.substr(0, 52), "\n 0. matr[0][1] = 0.800000\n 0. matr[0][3] = 0.600000");
}

TEST(TrafficProfiles, BadTokenLeavesTheRestZero) {
  const TempDir dir("traffic-bad");
  ScopedCwd cwd(dir);
  write_text("profile.txt", "1 0.5 0.4\n2 x 0.3\n3 0.2 0.1\n");
  simulation sim(quiet_options());
  TrafficMatrix matr = sim.openfile_cons("profile.txt", 48, 6);
  EXPECT_EQ(matr[0][0], 0.5);
  EXPECT_EQ(matr[1][0], 0.0);
  EXPECT_EQ(matr[2][3], 0.0);
}

}  // namespace
}  // namespace sitesim::testing
