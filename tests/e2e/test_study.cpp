// End-to-end: the real sitesim binary in a temporary directory, on the
// example inputs or on generated ones, with answers on standard input.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>

#include "support/study.h"

namespace sitesim::testing {
namespace {

class Study : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir("e2e"); }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  RunOutput examples(const std::string& answers, const std::string& args = "--seed 1") {
    copy_examples(dir);
    return run_sitesim(dir, answers, args);
  }
  std::vector<std::string> lines(const char* name) const { return read_lines(dir / name); }
  std::vector<std::string> row(const char* name, std::size_t index) const {
    return split(lines(name).at(index), '\t');
  }
  fs::path dir;
};

// Digits, a point and exactly two decimals, as "%.2f" prints them.
bool two_decimals(const std::string& text) {
  const auto point = text.find('.');
  if (point == std::string::npos || point == 0 || text.size() != point + 3) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

constexpr const char* kPrompts =
    "\n BATTERY_BANK num (recommended=5) = "
    "\n PV_PANEL num  (recommended=1)= "
    "\n EVs num  (recommended=0)= "
    "\n To Turn ON wifi enter 1. Otherwise press any keys to disable it = "
    "\n WiFi is ON now. Press Enter!!!"
    "\nSuccessfully SG Message array is created.";

TEST_F(Study, DefaultStudyWritesEveryFileInItsShape) {
  const RunOutput out = examples("5\n1\n0\n1\n");
  ASSERT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_EQ(out.out.substr(0, std::string(kPrompts).size()), kPrompts);
  EXPECT_TRUE(out.out.ends_with(
      "\n successfully written to file \"result_check.txt\""
      "\n successfully written to file \"result_check_small.txt\""
      "\n successfully written to file \"my_result_check.txt\""
      "\n successfully written to file \"evs_energy_consumption.txt\""
      "\n simulation Finished \n\n Enter key to exit"));
  EXPECT_NE(out.out.find("\n consumption in one year          = "), std::string::npos);
  EXPECT_NE(out.out.find("\n consumed cycles in one year      = "), std::string::npos);
  EXPECT_EQ(out.err, "");

  const auto summary = lines("output_result.txt");
  ASSERT_EQ(summary.size(), 6u);
  for (const auto& line : summary) EXPECT_EQ(split(line, '\t').size(), 30u);
  EXPECT_EQ(split(summary[0], '\t')[29], "TotalMicro_offload");
  EXPECT_EQ(lines("traffic_matrix.csv").size(), 49u);
  EXPECT_EQ(lines("traffic_matrix.csv")[48].substr(0, 10), "Hour = 48,");
  for (const char* forecast : {"forecast_energy_consumption.csv", "forecast_energy_consumption_ROD.csv"}) {
    const auto f = lines(forecast);
    ASSERT_EQ(f.size(), 17521u);
    EXPECT_EQ(f[1].substr(0, 8), "0.0,1,0,");
    EXPECT_EQ(f[48].substr(0, 10), "23.5,1,47,");
    EXPECT_EQ(f[49].substr(0, 8), "0.0,2,0,");
  }
  const auto check = lines("result_check.txt");
  ASSERT_EQ(check.size(), 17521u);
  EXPECT_EQ(split(check[0], '\t').size(), 58u);
  EXPECT_EQ(split(check[17520], '\t').size(), 58u);
  EXPECT_EQ(split(lines("result_check_small.txt").at(1), '\t').size(), 11u);
  const auto mine = lines("my_result_check.txt");
  ASSERT_EQ(mine.size(), 17520u);
  EXPECT_EQ(mine[0].substr(0, 4), "1\t0\t");
  EXPECT_EQ(split(mine[0], '\t')[8], "0.000000");  // no EVs
  EXPECT_EQ(fs::file_size(dir / "evs_energy_consumption.txt"), 0u);
  EXPECT_EQ(lines("energyprice.txt").size(), 17520u);
  EXPECT_EQ(lines("elconsumption_management.txt").size(), 17521u);
}

// Rules that hold in every row of the trace, checked over the example year.
TEST_F(Study, TraceRowsAreConsistent) {
  ASSERT_EQ(examples("3\n1\n0\n0\n").status, 0);
  const auto check = lines("result_check.txt");
  const auto small = lines("result_check_small.txt");
  int ups = 0, downs = 0, surplus_ups = 0, household_steps = 0;
  for (std::size_t i = 1; i < check.size(); ++i) {
    const auto c = split(check[i], '\t');
    const auto s = split(small[i], '\t');
    const double watts_diff = std::stod(c[33]);
    const bool deficit = watts_diff < 0;
    EXPECT_EQ(c[38], deficit ? "1" : "0");
    EXPECT_EQ(c[42], "0");               // Grid<0
    EXPECT_EQ(c[24], c[8]);              // WiFi off: Reduced_cons equals FE
    EXPECT_EQ(c[18], "0.000000");        // offload_mB1
    EXPECT_EQ(c[9], c[17]);              // MB_cons twice
    if (!deficit)
      for (int col : {39, 40, 41, 53, 54, 55, 56}) EXPECT_EQ(c[col], "0") << "row " << i;
    else
      EXPECT_EQ(std::stoi(c[39]) + std::stoi(c[40]), 1) << "row " << i;
    const int up = std::stoi(c[43]), down = std::stoi(c[44]), null = std::stoi(c[45]);
    EXPECT_EQ(up + down + null, 1) << "row " << i;
    EXPECT_EQ(c[6], up ? "UP" : down ? "DOWN" : "NULL");
    if (up) {
      EXPECT_EQ(std::stoi(c[46]) + std::stoi(c[47]), 1) << "row " << i;
    }
    if (down) {
      EXPECT_EQ(std::stoi(c[48]) + std::stoi(c[49]), 1) << "row " << i;
    }
    if (up && !deficit) {
      ++surplus_ups;
      EXPECT_EQ(c[47], "1");
      EXPECT_EQ(c[50] + c[51] + c[52], "000");
    }
    ups += up;
    downs += down;
    if (std::stod(c[34]) > 0) ++household_steps;
    EXPECT_EQ(s[0], c[0]);
    EXPECT_EQ(s[2], c[6]);
    EXPECT_EQ(s[10], c[57]);
  }
  EXPECT_EQ(ups, 882);  // the example schedule's UP and DOWN steps
  EXPECT_EQ(downs, 833);
  EXPECT_GT(surplus_ups, 0);
  EXPECT_GT(household_steps, 0);
}

TEST_F(Study, SweepOrderAndSummaryColumns) {
  ASSERT_EQ(examples("3\n2\n0\n1\n").status, 0);
  const auto summary = lines("output_result.txt");
  ASSERT_EQ(summary.size(), 7u);
  const char* const order[][2] = {{"1.000000", "1.000000"}, {"1.000000", "2.000000"},
                                  {"1.000000", "3.000000"}, {"2.000000", "1.000000"},
                                  {"2.000000", "2.000000"}, {"2.000000", "3.000000"}};
  for (std::size_t r = 0; r < 6; ++r) {
    const auto f = split(summary[r + 1], '\t');
    EXPECT_EQ(f[0], order[r][0]);
    EXPECT_EQ(f[1], order[r][1]);
    EXPECT_EQ(f[2], "ON");
    EXPECT_EQ(f[3], "1.000000");
    EXPECT_EQ(f[9], "0.370000");
    EXPECT_EQ(f[26], "ON");
    EXPECT_TRUE(two_decimals(f[13])) << f[13];
    EXPECT_EQ(f[15].size(), 6u);  // %6.2lf: padded on the left
    EXPECT_TRUE(two_decimals(f[15].substr(f[15].find_first_not_of(' ')))) << f[15];
    EXPECT_NEAR(std::stod(f[12]), std::stoi(f[11]) / 17520.0, 5e-7);
    EXPECT_LT(std::stod(f[28]), std::stod(f[27]));  // offload lowers the consumption
  }
  // Trace files belong to the last run only: 2 panels, 3 banks.
  EXPECT_EQ(row("result_check.txt", 1)[2], "2");
  EXPECT_EQ(row("result_check.txt", 1)[3], "3");
  EXPECT_EQ(lines("result_check.txt").size(), 17521u);
}

TEST_F(Study, RunWithoutBanks) {
  ASSERT_EQ(examples("0\n1\n0\n0\n").status, 0);
  const auto f = row("output_result.txt", 1);
  EXPECT_EQ(f[1], "0.000000");
  EXPECT_EQ(f[17], "0.000000");  // no cycles
  EXPECT_EQ(f[26], "OFF");
  EXPECT_EQ(f[28], "0.000000");
  EXPECT_EQ(f[29], "0.000000");
  EXPECT_EQ(row("result_check.txt", 1)[3], "0");
  EXPECT_EQ(row("my_result_check.txt", 0)[2], "0.000000");
}

TEST_F(Study, NineBanksHold15120) {
  ASSERT_EQ(examples("9\n1\n0\n0\n").status, 0);
  EXPECT_EQ(row("my_result_check.txt", 0)[2], "15120.000000");
}

TEST_F(Study, NoRunsLeaveOnlyTheHeader) {
  RunOutput out = examples("5\n0\n0\n0\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 1u);
  EXPECT_NE(out.out.find("\n successfully written to file \"result_check.txt\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "forecast_energy_consumption.csv"));  // no chain was built
  // Negative banks: no run, but the chains, the sleep and the forecast files.
  out = examples("-1\n1\n0\n0\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "result_check.txt"));
  EXPECT_EQ(lines("forecast_energy_consumption_ROD.csv").size(), 17521u);
}

TEST_F(Study, OddConsoleAnswers) {
  RunOutput out = examples("x\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 6u);  // 5 banks, 1 panel
  EXPECT_EQ(row("output_result.txt", 1)[26], "OFF");
  EXPECT_EQ(out.out.find("EVs Max Energy"), std::string::npos);

  out = examples("1\n1\n2.5\n");  // 2 EVs; question 4 reads the .5 left over
  ASSERT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("\n EVs current charge random \n(Note:"), std::string::npos);
  const std::string evs = read_text(dir / "evs_energy_consumption.txt");
  EXPECT_EQ(evs.substr(0, 1), "\n");
  EXPECT_NE(evs.back(), '\n');
  EXPECT_EQ(lines("evs_energy_consumption.txt").size(), 17521u);  // the empty first line
  // maxEnergy 0.5 in 12 portions; the EV energy of the last step
  EXPECT_EQ(split(lines("my_result_check.txt").back(), '\t')[8], "0.000000");
}

TEST_F(Study, WifiAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "ON"}, {"0", "OFF"}, {"2", "OFF"}, {"n", "OFF"}};
  for (const auto& [answer, status] : cases) {
    const RunOutput out = examples(std::string("1\n1\n0\n") + answer + "\n");
    EXPECT_EQ(row("output_result.txt", 1)[26], status) << answer;
    EXPECT_NE(out.out.find(std::string("\n WiFi is ") + status), std::string::npos);
  }
}

TEST_F(Study, MissingInputsEndTheProgram) {
  const std::pair<const char*, const char*> cases[] = {
      {"sgmessages-a05.csv", "Unable to open file sgmessage"},
      {"prof_cons_RM.txt", "Unable to open file prof_cons_RM.txt"},
      {"prof_cons_RM_voice_video.dat", "Unable to open file prof_cons_RM_voice_video.dat"},
      {"prof_bus_MI.txt", "Unable to open file prof_bus_MI.txt"},
      {"pv_watts_file.csv", "Unable to open file pv_watts_file.csv"},
  };
  for (const auto& [file, message] : cases) {
    copy_examples(dir);
    write_text(dir / "output_result.txt", "old");
    fs::remove(dir / file);
    const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n");
    EXPECT_EQ(out.status, 1) << file;
    EXPECT_TRUE(out.out.ends_with(message)) << file << ": " << out.out.substr(out.out.size() - 80);
    // The old summary is removed at start; the PV file is read after the new one is opened.
    if (std::string(file) == "pv_watts_file.csv")
      EXPECT_EQ(lines("output_result.txt").size(), 1u);
    else
      EXPECT_FALSE(fs::exists(dir / "output_result.txt")) << file;
  }
}

TEST_F(Study, DirectoryInPlaceOfAnInput) {
  const std::pair<const char*, int> cases[] = {
      {"sgmessages-a05.csv", 1}, {"prof_bus_MI.txt", 1}, {"pv_watts_file.csv", 1},
      {"Winter_class.txt", 0}};  // household files are optional: a warning, and on
  for (const auto& [file, status] : cases) {
    copy_examples(dir);
    fs::remove(dir / file);
    fs::create_directory(dir / file);
    const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n", "--quiet");
    EXPECT_EQ(out.status, status) << file;
    EXPECT_NE(out.err.find(std::string("reading ") + file + " failed: Is a directory"), std::string::npos)
        << file << ": " << out.err;
    fs::remove_all(dir / file);
  }
}

TEST_F(Study, MissingHouseholdFilesAreReportedAndTheRunGoesOn) {
  copy_examples(dir);
  fs::remove(dir / "Winter_class.txt");
  fs::remove(dir / "Classes_Cond_fer.txt");
  const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("Unable to open file Winter_class.txtUnable to open file Classes_Cond_fer.txt"),
            std::string::npos);
  for (std::size_t i = 1; i < 200; ++i)
    EXPECT_EQ(split(lines("result_check_small.txt")[i], '\t')[6], "0.000000");
}

TEST_F(Study, SummaryThatCannotBeOpened) {
  copy_examples(dir);
  fs::create_directory(dir / "output_result.txt");
  write_text(dir / "output_result.txt" / "keep", "x");
  const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.out.ends_with("Unable to open file output_result.txt"));
}

TEST_F(Study, BadInputFilesNeverCrash) {
  Inputs in;
  in.sg_count = 50;  // the rest of the year is NULL
  write_inputs(dir, in);
  write_text(dir / "prof_cons_RM.txt", "1 0.5 x\n");
  RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.err.find("sgmessages-a05.csv supplies 50 of 17568 SG codes"), std::string::npos);
  EXPECT_EQ(lines("result_check.txt").size(), 17521u);
  EXPECT_EQ(row("result_check.txt", 17520)[6], "NULL");

  const auto pv = lines("pv_watts_file.csv");
  std::string cut;
  for (std::size_t i = 0; i < 500; ++i) cut += pv[i] + "\n";
  write_text(dir / "pv_watts_file.csv", cut);
  out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("pv_watts_file.csv ends after 481 of 8760 hourly values"), std::string::npos)
      << out.err;
  write_text(dir / "pv_watts_file.csv", "");
  out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("pv_watts_file.csv ends after 0 of 8760"), std::string::npos);
}

std::string without_start_time(const fs::path& record) {
  std::string text;
  for (const auto& line : read_lines(record))
    if (!line.starts_with("started = ")) text += line + "\n";
  return text;
}

TEST_F(Study, SeededEvStudiesAreIdentical) {
  const std::string answers = "5 1 3 50 1 0 7 0 20 8 1 1\n";
  const fs::path other = make_temp_dir("e2e-twin");
  copy_examples(other);
  ASSERT_EQ(examples(answers, "--seed 7").status, 0);
  ASSERT_EQ(run_sitesim(other, answers, "--seed 7").status, 0);
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename();
    if (name.string().starts_with(".")) continue;
    if (name == "sitesim-study.toml")  // the same but for the second the study started
      EXPECT_EQ(without_start_time(entry.path()), without_start_time(other / name));
    else
      EXPECT_EQ(read_text(entry.path()), read_text(other / name)) << name;
    ++compared;
  }
  EXPECT_EQ(compared, 9 + 16);  // the inputs, every output and the study record
  EXPECT_EQ(lines("evs_energy_consumption.txt").size(), 5u * 17520u + 1u);
  fs::remove_all(other);
}

// Peak memory of a study, in KiB, measured by GNU time.
long peak_kib(const fs::path& dir, const std::string& answers) {
  write_text(dir / ".answers", answers);
  const std::string cmd = "cd '" + dir.string() + "' && /usr/bin/time -f %M -o .peak " +
                          SITESIM_BINARY + " --quiet < .answers > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::stol(read_text(dir / ".peak"));
}

TEST_F(Study, MemoryDoesNotGrowWithTheNumberOfRuns) {
  copy_examples(dir);
  const long few = peak_kib(dir, "10\n2\n0\n0\n");
  const long many = peak_kib(dir, "1500\n2\n0\n0\n");
  ASSERT_GT(few, 0);
  ASSERT_GT(many, 0);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer holds freed blocks in quarantine: allow for that.
  const long margin = 16384;
#else
  const long margin = 2048;
#endif
  EXPECT_LT(many, few + margin) << few << " KiB for 20 runs, " << many << " KiB for 3000";
  EXPECT_EQ(lines("output_result.txt").size(), 3001u);
}

TEST_F(Study, FailedWritesAreFailures) {
  copy_examples(dir);
  write_text(dir / ".answers", "1\n1\n0\n0\n");
  // A file-size limit of 1 MB with SIGXFSZ ignored: writes past it fail.
  const std::string cmd = "cd '" + dir.string() + "' && bash -c 'trap \"\" XFSZ; ulimit -f 1000; exec " +
                          SITESIM_BINARY + " --quiet < .answers > .stdout 2> .stderr'";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_NE(read_text(dir / ".stderr").find("writing forecast_energy_consumption.csv failed: File too large"),
            std::string::npos)
      << read_text(dir / ".stderr");
  const RunOutput out = [&] {
    const std::string full = "cd '" + dir.string() + "' && " + SITESIM_BINARY +
                             " --quiet < .answers > /dev/full 2> .stderr";
    RunOutput o;
    o.status = WEXITSTATUS(std::system(full.c_str()));
    o.err = read_text(dir / ".stderr");
    return o;
  }();
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("writing the console output failed"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace sitesim::testing
