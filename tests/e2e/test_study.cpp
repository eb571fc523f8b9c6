// End-to-end: the real sitesim binary in a temporary directory, on the
// example inputs or on generated ones, with answers on standard input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>

#include "model/site_model.h"
#include "support/study.h"

namespace sitesim::testing {
namespace {

// gtest builds a new fixture for each test, so every test has a directory of its own, but runs
// within one test share it: a later run finds the outputs of the earlier one.
class Study : public ::testing::Test {
 protected:
  // Copies the inputs again before each run, which brings back any that was removed. The fixed
  // default seed keeps the clock out of the results.
  RunOutput examples(const std::string& answers, const std::string& args = "--seed 1") {
    copy_examples(dir);
    return run_sitesim(dir, answers, args);
  }
  std::vector<std::string> lines(const char* name) const { return read_lines(dir / name); }
  Table table(const char* name) const { return Table(dir / name); }
  const TempDir dir{"e2e"};
};

// A number as "%f" prints it.
std::string printed(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

// Digits, a point and exactly two decimals, as "%.2f" prints them.
bool two_decimals(const std::string& text) {
  // The length ties the point's place to two digits after it: in 12.34 the point is at 2 and the
  // size is 5 = 2 + 3, while 1.234 has its point at 1 and fails. A sign, a space or a leading
  // point fails as well, so padded fields have to be trimmed first.
  const auto point = text.find('.');
  if (point == std::string::npos || point == 0 || text.size() != point + 3) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != point && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The prompts follow one another directly because answers read from standard input are not echoed.
// With 0 EVs the EV questions are left out, so this text fits only studies without EVs and with
// WiFi on.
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
  EXPECT_TRUE(
      out.out.ends_with("\n successfully written to file \"result_check.txt\""
                        "\n successfully written to file \"result_check_small.txt\""
                        "\n successfully written to file \"my_result_check.txt\""
                        "\n successfully written to file \"evs_energy_consumption.txt\""
                        "\n simulation Finished \n\n Enter key to exit"));
  EXPECT_NE(out.out.find("\n consumption in one year          = "), std::string::npos);
  EXPECT_NE(out.out.find("\n consumed cycles in one year      = "), std::string::npos);
  EXPECT_EQ(out.err, "");

  const Table summary = table("output_result.txt");
  ASSERT_EQ(summary.rows(), 5u);
  EXPECT_EQ(summary.header().size(), 30u);
  for (std::size_t r = 0; r < summary.rows(); ++r) EXPECT_EQ(summary.row(r).size(), 30u);
  EXPECT_EQ(summary.header().back(), "TotalMicro_offload");
  const Table traffic = table("traffic_matrix.csv");
  EXPECT_EQ(traffic.rows(), 48u);
  EXPECT_EQ(traffic.at(47, "Hour of the day"), "Hour = 48");
  for (const char* forecast :
       {"forecast_energy_consumption.csv", "forecast_energy_consumption_ROD.csv"}) {
    const Table f = table(forecast);
    // A year of 365 days at 48 half-hour steps is 17520 rows. Row r has the hour (r mod 48) / 2,
    // so row 47 is 23.5 on day 1, and row 48 goes back to 0.0 on day 2.
    ASSERT_EQ(f.rows(), 17520u);
    const auto when = [&](std::size_t r) {
      return f.at(r, "Hour of the day") + " " + f.at(r, "Day") + " " + f.at(r, "Hours");
    };
    EXPECT_EQ(when(0), "0.0 1 0");
    EXPECT_EQ(when(47), "23.5 1 47");
    EXPECT_EQ(when(48), "0.0 2 0");
  }
  const Table check = table("result_check.txt");
  ASSERT_EQ(check.rows(), 17520u);
  EXPECT_EQ(check.header().size(), 58u);
  EXPECT_EQ(check.row(17519).size(), 58u);
  EXPECT_EQ(table("result_check_small.txt").row(0).size(), 11u);
  const Table mine = table("my_result_check.txt");
  ASSERT_EQ(mine.rows(), 17520u);
  EXPECT_EQ(mine.at(0, "day"), "1");
  EXPECT_EQ(mine.at(0, "hh"), "0");
  EXPECT_EQ(mine.at(0, "ev_energy"), "0.000000");  // no EVs
  EXPECT_EQ(fs::file_size(dir / "evs_energy_consumption.txt"), 0u);
  EXPECT_EQ(lines("energyprice.txt").size(), 17520u);
  EXPECT_EQ(lines("elconsumption_management.txt").size(), 17521u);
}

// Rules that hold in every row of the trace, checked over the example year.
TEST_F(Study, TraceRowsAreConsistent) {
  // WiFi stays off so that nothing is offloaded, which lets the loop demand a zero offload and a
  // Reduced_cons equal to FE in every row.
  ASSERT_EQ(examples("3\n1\n0\n0\n").status, 0);
  const Table check = table("result_check.txt");
  const Table small = table("result_check_small.txt");
  ASSERT_EQ(small.rows(), check.rows());
  int ups = 0, downs = 0, surplus_ups = 0, household_steps = 0;
  for (std::size_t i = 0; i < check.rows(); ++i) {
    // The first SGmessage column is the request's name, the second its code.
    const auto c = [&](const char* name) -> const std::string& { return check.at(i, name); };
    const auto flag = [&](const char* name) { return std::stoi(c(name)); };
    const auto s = [&](const char* name) -> const std::string& { return small.at(i, name); };
    const double watts_diff = std::stod(c("watts_diff"));
    // Below zero the step is a deficit and exactly one of the two battery state flags is set; at
    // zero or above it is not, and every battery and grid column listed here has to be 0.
    const bool deficit = watts_diff < 0;
    EXPECT_EQ(c("negative_wattsdiff"), deficit ? "1" : "0");
    EXPECT_EQ(c("Grid<0"), "0");
    EXPECT_EQ(c("Reduced_cons"), c("FE"));  // WiFi off
    EXPECT_EQ(c("offload_mB1"), "0.000000");
    EXPECT_EQ(c("MB_cons"), c("MB_Consumo"));
    if (!deficit)
      for (const char* name : {"empty_batt", "not_empty_batt", "Grid>0", "Batt_Insuff", "Batt_Suff",
                               "Grid", "Battery"})
        EXPECT_EQ(c(name), "0") << "row " << i + 1 << " " << name;
    else
      EXPECT_EQ(flag("empty_batt") + flag("not_empty_batt"), 1) << "row " << i + 1;
    const int up = flag("UP"), down = flag("Down"), null = flag("Null");
    // As the flags are 0 or 1, a sum of 1 means that exactly one is set: each step carries one
    // request, and an UP or DOWN is either acknowledged or refused, not both.
    EXPECT_EQ(up + down + null, 1) << "row " << i + 1;
    EXPECT_EQ(c("SGmessage"), up ? "UP" : down ? "DOWN" : "NULL");
    if (up) {
      EXPECT_EQ(flag("Ack_UP") + flag("Nack_UP"), 1) << "row " << i + 1;
    }
    if (down) {
      EXPECT_EQ(flag("Ack_DOWN") + flag("Nack_Down"), 1) << "row " << i + 1;
    }
    // An UP request in a step without deficit has to be refused, with no comparison of CC and FE
    // flagged: the three flags joined in one text read 000.
    if (up && !deficit) {
      ++surplus_ups;
      EXPECT_EQ(c("Nack_UP"), "1");
      EXPECT_EQ(c("CC>FE") + c("CC==FE") + c("CC<FE"), "000");
    }
    ups += up;
    downs += down;
    if (std::stod(c("FromHousehold")) > 0) ++household_steps;
    EXPECT_EQ(s("day"), c("day"));
    EXPECT_EQ(s("SGmessage"), c("SGmessage"));
    EXPECT_EQ(s("energ_grid"), c("energ_grid"));
  }
  EXPECT_EQ(ups, 882);  // the example schedule's UP and DOWN steps
  EXPECT_EQ(downs, 833);
  // The rules for an UP in surplus would pass unseen if no row reached them, so the count shows
  // that such rows occur.
  EXPECT_GT(surplus_ups, 0);
  EXPECT_GT(household_steps, 0);
}

TEST_F(Study, SweepOrderAndSummaryColumns) {
  ASSERT_EQ(examples("3\n2\n0\n1\n").status, 0);
  const Table summary = table("output_result.txt");
  ASSERT_EQ(summary.rows(), 6u);
  // The sweep goes through the bank counts 1 to 3 for one panel count before it takes the next: 2
  // x 3 = 6 runs.
  const char* const order[][2] = {{"1.000000", "1.000000"}, {"1.000000", "2.000000"},
                                  {"1.000000", "3.000000"}, {"2.000000", "1.000000"},
                                  {"2.000000", "2.000000"}, {"2.000000", "3.000000"}};
  const SiteModel site;  // the built-in one, with the example inputs
  for (std::size_t r = 0; r < 6; ++r) {
    const auto f = [&](const char* name) -> const std::string& { return summary.at(r, name); };
    EXPECT_EQ(f("num_PV"), order[r][0]);
    EXPECT_EQ(f("BatteryBank"), order[r][1]);
    EXPECT_EQ(f("RoD"), "ON");
    EXPECT_EQ(f("vet_cost[1]"), printed(site.micro_bs.traffic_scale[0]));
    EXPECT_EQ(f("rho"), printed(site.sleep.traffic_threshold));
    EXPECT_EQ(f("WiFi"), "ON");
    EXPECT_TRUE(two_decimals(f("TotEnergyfromSG"))) << f("TotEnergyfromSG");
    const std::string& waste_share = f("P_REwaste");
    EXPECT_EQ(waste_share.size(), 6u);  // %6.2lf: padded on the left
    EXPECT_TRUE(two_decimals(waste_share.substr(waste_share.find_first_not_of(' '))))
        << waste_share;
    // The share is printed with six decimals, so it may be off by half of the last one, 5e-7. One
    // step in 17520 is 0.00005708 and would be printed as 0.000057.
    EXPECT_NEAR(std::stod(f("P_fromSG")), std::stoi(f("#energyfromSG")) / 17520.0, 5e-7);
    // The offload lowers the consumption.
    EXPECT_LT(std::stod(f("Totalcons_ROD")), std::stod(f("Totalcons_noROD")));
  }
  // Trace files belong to the last run only: 2 panels, 3 banks.
  const Table check = table("result_check.txt");
  EXPECT_EQ(check.at(0, "#PV"), "2");
  EXPECT_EQ(check.at(0, "BatteryBank"), "3");
  EXPECT_EQ(check.rows(), 17520u);
}

TEST_F(Study, RunWithoutBanks) {
  // A bank count of 0 still makes one run, without a battery, while the sweep for a count above 0
  // starts at 1. With WiFi off the ROD and offload totals are 0 as well.
  ASSERT_EQ(examples("0\n1\n0\n0\n").status, 0);
  const Table summary = table("output_result.txt");
  EXPECT_EQ(summary.at(0, "BatteryBank"), "0.000000");
  EXPECT_EQ(summary.at(0, "#Battcycles"), "0.000000");
  EXPECT_EQ(summary.at(0, "WiFi"), "OFF");
  EXPECT_EQ(summary.at(0, "Totalcons_ROD"), "0.000000");
  EXPECT_EQ(summary.at(0, "TotalMicro_offload"), "0.000000");
  EXPECT_EQ(table("result_check.txt").at(0, "BatteryBank"), "0");
  EXPECT_EQ(table("my_result_check.txt").at(0, "pre_battcharge"), "0.000000");
}

TEST_F(Study, NineBanksHold15120) {
  ASSERT_EQ(examples("9\n1\n0\n0\n").status, 0);
  // 9 x (2400 Wh x 0.7), the bracket first: 9 x 2400 x 0.7 would truncate to 15119.
  EXPECT_EQ(table("my_result_check.txt").at(0, "pre_battcharge"), "15120.000000");
}

TEST_F(Study, NoRunsLeaveOnlyTheHeader) {
  RunOutput out = examples("5\n0\n0\n0\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 1u);
  EXPECT_NE(out.out.find("\n successfully written to file \"result_check.txt\""),
            std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "forecast_energy_consumption.csv"));  // no chain was built
  // Negative banks: no run, but the chains, the sleep and the forecast files.
  out = examples("-1\n1\n0\n0\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "result_check.txt"));
  EXPECT_EQ(lines("forecast_energy_consumption_ROD.csv").size(), 17521u);
}

TEST_F(Study, OddConsoleAnswers) {
  // The first answer cannot be read as a number, and every question then takes its default: 5
  // banks, 1 panel, no EVs and WiFi off.
  RunOutput out = examples("x\n");
  ASSERT_EQ(out.status, 0);
  EXPECT_EQ(lines("output_result.txt").size(), 6u);  // 5 banks, 1 panel
  EXPECT_EQ(table("output_result.txt").at(0, "WiFi"), "OFF");
  EXPECT_EQ(out.out.find("EVs Max Energy"), std::string::npos);

  // The integer read stops at the point: 2 becomes the EV count and the .5 left over the maximum
  // energy. The input then ends, and the questions that follow are still printed.
  out = examples("1\n1\n2.5\n");  // 2 EVs; question 4 reads the .5 left over
  ASSERT_EQ(out.status, 0);
  EXPECT_NE(out.out.find("\n EVs current charge random \n(Note:"), std::string::npos);
  const std::string evs = read_text(dir / "evs_energy_consumption.txt");
  // Each row is preceded by its line end instead of followed by it, so the file starts with an
  // empty line and ends without a line end: 1 + 17520 lines for the one run.
  EXPECT_EQ(evs.substr(0, 1), "\n");
  EXPECT_NE(evs.back(), '\n');
  EXPECT_EQ(lines("evs_energy_consumption.txt").size(), 17521u);  // the empty first line
  // maxEnergy 0.5 in 12 portions; the EV energy of the last step
  const Table mine = table("my_result_check.txt");
  EXPECT_EQ(mine.at(mine.rows() - 1, "ev_energy"), "0.000000");
}

TEST_F(Study, WifiAnswers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1", "ON"}, {"0", "OFF"}, {"2", "OFF"}, {"n", "OFF"}};
  for (const auto& [answer, status] : cases) {
    const RunOutput out = examples(std::string("1\n1\n0\n") + answer + "\n");
    EXPECT_EQ(table("output_result.txt").at(0, "WiFi"), status) << answer;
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
      {"sgmessages-a05.csv", 1},
      {"prof_bus_MI.txt", 1},
      {"pv_watts_file.csv", 1},
      {"Winter_class.txt", 0}};  // household files are optional: a warning, and on
  for (const auto& [file, status] : cases) {
    copy_examples(dir);
    // On Linux a directory can be opened for reading and only the read fails, so this reaches the
    // read error rather than the "Unable to open" message of a missing file. The file has to go
    // first, since create_directory does not replace it.
    fs::remove(dir / file);
    fs::create_directory(dir / file);
    const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n", "--quiet");
    EXPECT_EQ(out.status, status) << file;
    EXPECT_NE(out.err.find(std::string("reading ") + file + " failed: Is a directory"),
              std::string::npos)
        << file << ": " << out.err;
    // A file cannot be copied over a directory, so it has to be gone before the next case copies
    // the examples.
    fs::remove_all(dir / file);
  }
}

TEST_F(Study, MissingHouseholdFilesAreReportedAndTheRunGoesOn) {
  copy_examples(dir);
  fs::remove(dir / "Winter_class.txt");
  fs::remove(dir / "Classes_Cond_fer.txt");
  const RunOutput out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(
      out.out.find("Unable to open file Winter_class.txtUnable to open file Classes_Cond_fer.txt"),
      std::string::npos);
  const Table small = table("result_check_small.txt");
  for (std::size_t r = 0; r < 199; ++r) EXPECT_EQ(small.at(r, "FromHousehold"), "0.000000");
}

TEST_F(Study, SummaryThatCannotBeOpened) {
  copy_examples(dir);
  fs::create_directory(dir / "output_result.txt");
  // A file inside keeps the directory from being removed: the program clears the old summary at
  // the start, and an empty directory could be deleted just as a file is.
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
  // The program asks for 17568 codes, 48 more than the year has steps; with 50 supplied it warns
  // and goes on, and the last row is NULL.
  EXPECT_NE(out.err.find("sgmessages-a05.csv supplies 50 of 17568 SG codes"), std::string::npos);
  const Table check = table("result_check.txt");
  EXPECT_EQ(check.rows(), 17520u);
  EXPECT_EQ(check.at(17519, "SGmessage"), "NULL");

  // 500 lines are kept and 481 values are counted, so 19 lines stand before the first value. The
  // year needs 8760 hourly values, two steps to each, and too few end the study, unlike too few SG
  // codes.
  const auto pv = lines("pv_watts_file.csv");
  std::string cut;
  for (std::size_t i = 0; i < 500; ++i) cut += pv[i] + "\n";
  write_text(dir / "pv_watts_file.csv", cut);
  out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("pv_watts_file.csv ends after 481 of 8760 hourly values"),
            std::string::npos)
      << out.err;
  write_text(dir / "pv_watts_file.csv", "");
  out = run_sitesim(dir, "1\n1\n0\n0\n");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("pv_watts_file.csv ends after 0 of 8760"), std::string::npos);
}

TEST_F(Study, SeededEvStudiesAreIdentical) {
  const std::string answers = "5 1 3 50 1 0 7 0 20 8 1 1\n";
  const TempDir other("e2e-twin");
  copy_examples(other);
  ASSERT_EQ(examples(answers, "--seed 7").status, 0);
  ASSERT_EQ(run_sitesim(other, answers, "--seed 7").status, 0);
  EXPECT_EQ(differing_files(dir, other), std::vector<std::string>{});
  EXPECT_EQ(study_files(dir).size(), 9u + 16u);  // the inputs, every output and the study record
  // This file collects the EV rows of all five runs, 5 x 17520 lines after the empty first one,
  // while the trace files keep the last run only.
  EXPECT_EQ(lines("evs_energy_consumption.txt").size(), 5u * 17520u + 1u);
}

// Peak memory of a study, in KiB, measured by GNU time.
long peak_kib(const fs::path& dir, const std::string& answers) {
  write_text(dir / ".answers", answers);
  // GNU time writes its figure to a file of its own, since both streams of the study are thrown
  // away. It passes on the study's exit status, so a failed run gives -1, which the caller rules
  // out before it compares.
  const std::string cmd = "cd '" + dir.string() + "' && /usr/bin/time -f %M -o .peak " +
                          SITESIM_BINARY + " --quiet < .answers > /dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::stol(read_text(dir / ".peak"));
}

TEST_F(Study, MemoryDoesNotGrowWithTheNumberOfRuns) {
  copy_examples(dir);
  // 10 banks x 2 panels are 20 runs, 1500 x 2 are 3000. The 2048 KiB allowed for 2980 more runs
  // come to about 700 bytes a run, so keeping even one trace for each run would go far beyond it.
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
  const std::string cmd = "cd '" + dir.string() +
                          "' && bash -c 'trap \"\" XFSZ; ulimit -f 1000; exec " + SITESIM_BINARY +
                          " --quiet < .answers > .stdout 2> .stderr'";
  // An ignored signal stays ignored across exec, so a write past the limit returns an error
  // instead of killing the program. exec also puts the program in the place of bash, so the status
  // read here is its own; system returns a wait status, from which WEXITSTATUS takes the exit
  // code.
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 1);
  EXPECT_NE(read_text(dir / ".stderr")
                .find("writing forecast_energy_consumption.csv failed: File too large"),
            std::string::npos)
      << read_text(dir / ".stderr");
  // Writes to /dev/full fail for lack of space, so here it is the console output that fails,
  // without the file-size limit of the first run. Standard error goes to a file and still carries
  // the message.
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
