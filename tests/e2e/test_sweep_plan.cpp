// End-to-end: what a sizing study sweeps and what each configuration is.
// Every bank run of a panel count is the year it names, whatever ran before
// it (with [site.ev] carry_over = true the EV charging adds up instead); the
// sweep starts and steps where the options or the site file say; a NaN PV
// field is charged from as the EV rule reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

constexpr const char* kQuiet = "--quiet --no-wait ";

// The (panels, banks) of every summary.csv row, and one column's values.
std::vector<std::pair<int, int>> configurations(const Table& csv) {
  std::vector<std::pair<int, int>> runs;
  for (std::size_t r = 0; r < csv.rows(); ++r)
    runs.emplace_back(std::stoi(csv.at(r, "panels")), std::stoi(csv.at(r, "banks")));
  return runs;
}

TEST(IndependentBankRuns, EveryBankRunOfAPanelCountHasTheSameConsumption) {
  // Three EVs of 5 kWh: their charging moves much of the PV into the macro BS.
  for (const bool carry_over : {false, true}) {
    TempDir dir("independent");
    copy_examples(dir.path());
    write_text(dir.path() / "site.toml",
               std::string("[site.ev]\ncarry_over = ") + (carry_over ? "true" : "false") + "\n");
    const RunOutput run = run_sitesim(
        dir.path(), std::nullopt,
        std::string(kQuiet) +
            "--seed 3 --site site.toml --banks 4 --panels 2 --evs 3 --ev-max-energy 5000 "
            "--wifi off --summary-only");
    ASSERT_EQ(run.status, 0) << run.err;
    const Table csv(dir.path() / "summary.csv");
    ASSERT_EQ(csv.rows(), 8u);
    for (std::size_t panel = 0; panel < 2; ++panel) {
      std::set<std::string> consumption;
      for (std::size_t b = 0; b < 4; ++b)
        consumption.insert(csv.at(panel * 4 + b, "consumption_no_rod_kwh"));
      if (carry_over) {
        EXPECT_GT(consumption.size(), 1u) << "the EV energy adds up run after run";
      } else {
        EXPECT_EQ(consumption.size(), 1u) << "panel count " << panel + 1;
      }
    }
  }
}

TEST(IndependentBankRuns, ThreadsGiveTheSameFilesWithEvs) {
  TempDir one("jobs1"), four("jobs4");
  for (const TempDir* dir : {&one, &four}) copy_examples(dir->path());
  const std::string args = std::string(kQuiet) +
                           "--seed 5 --banks 6 --panels 3 --evs 3 --ev-max-energy 60 "
                           "--ev-random-charge 1 --wifi on";
  ASSERT_EQ(run_sitesim(one.path(), std::nullopt, args + " --jobs 1").status, 0);
  ASSERT_EQ(run_sitesim(four.path(), std::nullopt, args + " --jobs 4").status, 0);
  EXPECT_EQ(differing_files(one.path(), four.path()), std::vector<std::string>{});
}

TEST(SweepPlan, StartsAndStepsAsTheOptionsSay) {
  TempDir dir("plan");
  copy_examples(dir.path());
  const RunOutput run = run_sitesim(dir.path(), std::nullopt,
                                    std::string(kQuiet) +
                                        "--seed 2 --panels 4 --panels-from 0 --panel-step 2 "
                                        "--banks 7 --banks-from 0 --bank-step 3 --wifi on");
  ASSERT_EQ(run.status, 0) << run.err;
  const Table csv(dir.path() / "summary.csv");
  const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 3}, {0, 6}, {2, 0}, {2, 3},
                                                     {2, 6}, {4, 0}, {4, 3}, {4, 6}};
  EXPECT_EQ(configurations(csv), expected);
  // No PV, no production; no banks, no battery.
  EXPECT_EQ(csv.at(0, "pv_production_kwh"), "0");
  EXPECT_EQ(csv.at(0, "battery_cycles"), "0");
  // The trace run is the sweep's last run.
  const Table trace(dir.path() / "result_check.txt");
  EXPECT_EQ(trace.at(0, "#PV"), "4");
  EXPECT_EQ(trace.at(0, "BatteryBank"), "6");
}

TEST(SweepPlan, SiteFileKeysThreadsAndTheRecordAgree) {
  TempDir by_options("options"), by_site("site"), threads("threads"), again("again");
  for (const TempDir* dir : {&by_options, &by_site, &threads}) copy_examples(dir->path());
  const std::string study = std::string(kQuiet) + "--seed 4 --panels 7 --banks 5 --wifi off ";
  ASSERT_EQ(run_sitesim(by_options.path(), std::nullopt,
                        study + "--panels-from 1 --panel-step 3 --banks-from 2 --bank-step 2")
                .status,
            0);
  write_text(by_site.path() / "site.toml",
             "[study]\npanels_from = 1\npanel_step = 3\nbanks_from = 2\nbank_step = 2\n");
  ASSERT_EQ(run_sitesim(by_site.path(), std::nullopt, study + "--site site.toml").status, 0);
  ASSERT_EQ(run_sitesim(threads.path(), std::nullopt,
                        study + "--panels-from 1 --panel-step 3 --banks-from 2 --bank-step 2 "
                                "--jobs 3")
                .status,
            0);
  EXPECT_EQ(differing_files(by_options.path(), threads.path()), std::vector<std::string>{});
  EXPECT_EQ(read_text(by_options.path() / "summary.csv"),
            read_text(by_site.path() / "summary.csv"));
  const std::vector<std::pair<int, int>> expected = {{1, 2}, {1, 4}, {4, 2},
                                                     {4, 4}, {7, 2}, {7, 4}};
  EXPECT_EQ(configurations(Table(by_options.path() / "summary.csv")), expected);
  // The record runs the same sweep again.
  const RunOutput rerun = run_sitesim(
      again.path(), std::nullopt,
      "--quiet --no-wait --site " + (by_options.path() / "sitesim-study.toml").string());
  ASSERT_EQ(rerun.status, 0) << rerun.err;
  EXPECT_EQ(read_text(again.path() / "summary.csv"), read_text(by_options.path() / "summary.csv"));
}

TEST(SweepPlan, BadStartsAndStepsAreUsageErrors) {
  struct Case {
    const char* args;
    const char* message;
  };
  const Case cases[] = {
      {"--panel-step 0", "--panel-step takes a whole number from 1 to 16777215, not '0'"},
      {"--panels-from -1", "--panels-from takes a whole number from 0 to 16777215, not '-1'"},
      {"--bank-step x", "--bank-step takes a whole number from 1 to 2147483646, not 'x'"},
      {"--banks-from 2.5", "--banks-from takes a whole number from 0 to 2147483646, not '2.5'"},
  };
  for (const Case& c : cases) {
    TempDir dir("bad");
    const RunOutput run = run_sitesim(dir.path(), std::nullopt, std::string("--seed 1 ") + c.args);
    EXPECT_EQ(run.status, 2) << c.args;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir.path() / "output_result.txt")) << c.args;
  }
  TempDir dir("bad_key");
  write_text(dir.path() / "site.toml", "[study]\npanel_step = 0\n");
  const RunOutput run = run_sitesim(dir.path(), std::nullopt, "--site site.toml");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("site.toml:2: study.panel_step: 0 is out of range"), std::string::npos)
      << run.err;
}

// A NaN PV field: the EV rule skips an EV only where RE_prod <= the portion,
// which a NaN is not, so every run charges there (the bank runs on the EV
// digest as the trace run on the chains).
TEST(EvStepOnBadPv, ANanProductionIsChargedFromInEveryRun) {
  for (const bool carry_over : {false, true}) {
    TempDir dir("nan_pv");
    copy_examples(dir.path());
    // Day 364, hour 12: the 11th field of data line 24 * 363 + 12 (after 18
    // preamble lines and the header).
    std::vector<std::string> lines = read_lines(dir.path() / "pv_watts_file.csv");
    std::string& line = lines.at(18 + 1 + 24 * 363 + 12);
    const std::size_t last_field = line.rfind(",\"");
    line = line.substr(0, last_field) + ",\"-nan\"";
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_text(dir.path() / "pv_watts_file.csv", text);
    if (carry_over) write_text(dir.path() / "site.toml", "[site.ev]\ncarry_over = true\n");
    const RunOutput run =
        run_sitesim(dir.path(), "2 1 1 48 0 20 8 0 0\n",
                    std::string("--seed 1 --no-wait") + (carry_over ? " --site site.toml" : ""));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> ev = read_lines(dir.path() / "evs_energy_consumption.txt");
    // The first bank run's rows of that hour, as the trace run's.
    for (const std::size_t row : {17450u, 17451u, 17452u}) {
      EXPECT_EQ(ev.at(row - 1), "364\t48.000000") << "first run, row " << row;
      EXPECT_EQ(ev.at(17520 + row - 1), "364\t48.000000") << "trace run, row " << row;
    }
    if (carry_over) {
      EXPECT_EQ(Table(dir.path() / "output_result.txt").at(1, "total_cons"), "10572729.170500");
    }
  }
}

}  // namespace
}  // namespace sitesim::testing

namespace sitesim::testing {
namespace {

// PV sized in kWp: with [pv] kwp_per_panel = 1 a sweep from 0 to 20 panels
// is 0..20 kWp in 1 kWp steps of the example PV file (a 10 kWp system).
TEST(SweepPlan, PvInKilowattSteps) {
  TempDir dir("kwp");
  copy_examples(dir.path());
  write_text(dir.path() / "site.toml", "[pv]\nkwp_per_panel = 1.0\n");
  const RunOutput run = run_sitesim(dir.path(), std::nullopt,
                                    "--quiet --no-wait --seed 1 --site site.toml --panels-from 0 "
                                    "--panels 20 --banks 1 --evs 0 --wifi off --summary-only");
  ASSERT_EQ(run.status, 0) << run.err;
  const Table csv(dir.path() / "summary.csv");
  ASSERT_EQ(csv.rows(), 21u);
  const double one_kwp = csv.number(1, "pv_production_kwh");
  for (std::size_t r = 0; r < csv.rows(); ++r) {
    EXPECT_EQ(csv.number(r, "pv_peak_kwp"), static_cast<double>(r));
    EXPECT_NEAR(csv.number(r, "pv_production_kwh"), one_kwp * static_cast<double>(r),
                1e-6 * one_kwp * static_cast<double>(r) + 1e-6);
  }
  // A 10 kWp design of 1 kWp steps is the PV file's own system.
  TempDir whole("whole");
  copy_examples(whole.path());
  ASSERT_EQ(run_sitesim(whole.path(), std::nullopt,
                        "--quiet --no-wait --seed 1 --panels 1 --banks 1 --evs 0 --wifi off "
                        "--summary-only")
                .status,
            0);
  EXPECT_NEAR(csv.number(10, "pv_production_kwh"),
              Table(whole.path() / "summary.csv").number(0, "pv_production_kwh"), 1e-3);
}

}  // namespace
}  // namespace sitesim::testing
