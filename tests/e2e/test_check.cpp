// End-to-end: sitesim --check on the bad inputs a study meets, and the same
// findings as warnings of a study.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

// The example inputs with one file changed.
struct BadInput {
  // Printed with a failed expectation, since the loop over the table has no other way to say which
  // input it was on.
  const char* what;
  // Gets a directory that already holds a copy of the example inputs and damages it in place.
  std::function<void(const fs::path&)> change;
  // Searched for right after the prefix "sitesim: ", so it must begin where the line's own text
  // begins but may stop before its end.
  const char* finding;  // a part of the report's line
};

std::string pv_with_line(const fs::path& dir, int line, const std::string& text) {
  auto lines = read_lines(dir / "pv_watts_file.csv");
  lines.at(static_cast<std::size_t>(line - 1)) = text;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const BadInput kBadInputs[] = {
    {"missing SG schedule", [](const fs::path& d) { fs::remove(d / "sgmessages-a05.csv"); },
     "sgmessages-a05.csv: cannot be opened (No such file or directory): the study stops"},
    {"empty SG schedule", [](const fs::path& d) { write_text(d / "sgmessages-a05.csv", ""); },
     "sgmessages-a05.csv: gives 0 SG codes of the year's 17520: steps 0 to 17519 are NULL steps"},
    {"SG codes with commas",
     [](const fs::path& d) { write_text(d / "sgmessages-a05.csv", "0\n1,2\n"); },
     "sgmessages-a05.csv:2: '1,2' is not a whole number: the study reads no SG code from here "
     "on, and steps 1 to 17519 are NULL steps"},
    {"an SG code out of range",
     [](const fs::path& d) {
       write_text(d / "sgmessages-a05.csv", "7\n" + read_text(d / "sgmessages-a05.csv"));
     },
     "sgmessages-a05.csv:1: code 7 is neither 0 (UP), 1 (DOWN) nor 2 (NULL): step 0 is a NULL "
     "step"},
    {"empty PV file", [](const fs::path& d) { write_text(d / "pv_watts_file.csv", ""); },
     "pv_watts_file.csv: has 0 lines"},
    {"truncated PV file",
     [](const fs::path& d) {
       auto lines = read_lines(d / "pv_watts_file.csv");
       std::string text;
       // 1000 lines less the 19 up to and including the header leave the 981 hourly lines of the
       // finding. The index is not checked, so the example file must have at least 1000 lines.
       for (std::size_t i = 0; i < 1000; ++i) text += lines[i] + "\n";
       write_text(d / "pv_watts_file.csv", text);
     },
     "pv_watts_file.csv: has 981 hourly lines of the year's 8760: the study stops"},
    {"a PV power that is no number",
     [](const fs::path& d) {
       // Just the eleventh field, the AC power, is bad; the row keeps its eleven quoted fields, so
       // the report is about the number and not about the row's shape.
       write_text(d / "pv_watts_file.csv",
                  pv_with_line(
                      d, 25, "\"1\",\"1\",\"5\",\"0\",\"0\",\"9\",\"1\",\"0\",\"9\",\"0\",\"x\""));
     },
     "pv_watts_file.csv:25: the AC power 'x' of hour 5 is no number: the power of the hour "
     "before is used"},
    // Digits with a point are told apart from other forms without a conversion.
    {"a PV power of two points",
     [](const fs::path& d) {
       // The longest start that reads as a number is 1.2, and the report must quote it as the
       // value used.
       write_text(
           d / "pv_watts_file.csv",
           pv_with_line(d, 25,
                        "\"1\",\"1\",\"5\",\"0\",\"0\",\"9\",\"1\",\"0\",\"9\",\"0\",\"1.2.3\""));
     },
     "pv_watts_file.csv:25: the AC power '1.2.3' of hour 5 is no plain number: the number at "
     "its start, 1.2, is used"},
    {"a PV power that is a point",
     [](const fs::path& d) {
       // A lone point has no digit on either side, so unlike 1.2.3 it has no number at its start
       // to fall back on.
       write_text(d / "pv_watts_file.csv",
                  pv_with_line(
                      d, 25, "\"1\",\"1\",\"5\",\"0\",\"0\",\"9\",\"1\",\"0\",\"9\",\"0\",\".\""));
     },
     "pv_watts_file.csv:25: the AC power '.' of hour 5 is no number"},
    {"unquoted PV fields",
     [](const fs::path& d) {
       // The row has all eleven values, so the missing quotes are its one fault.
       write_text(d / "pv_watts_file.csv", pv_with_line(d, 30, "1,1,10,0,0,9,1,0,9,0,0"));
     },
     "pv_watts_file.csv:30: its fields are not quoted"},
    {"too few PV columns",
     [](const fs::path& d) {
       write_text(d / "pv_watts_file.csv", pv_with_line(d, 40, "\"1\",\"2\",\"20\",\"0\""));
     },
     "pv_watts_file.csv:40: 4 quoted fields (expected 11, the 11th the AC power in W)"},
    {"PV header missing",
     [](const fs::path& d) {
       auto lines = read_lines(d / "pv_watts_file.csv");
       lines.erase(lines.begin() + 18);
       std::string text;
       for (const auto& l : lines) text += l + "\n";
       write_text(d / "pv_watts_file.csv", text);
     },
     "pv_watts_file.csv:19: holds data where the header belongs"},
    {"empty traffic profile", [](const fs::path& d) { write_text(d / "prof_bus_MI.txt", ""); },
     "prof_bus_MI.txt: gives 0 of 144 numbers (48 rows of 3): the values not given stay 0"},
    {"a traffic profile that is a folder",
     [](const fs::path& d) {
       // The file has to go first, because create_directory() does not replace a regular file. The
       // expected finding equals that of an empty profile, as a folder yields no numbers.
       fs::remove(d / "prof_bus_MI.txt");
       fs::create_directory(d / "prof_bus_MI.txt");
     },
     "prof_bus_MI.txt: gives 0 of 144 numbers (48 rows of 3): the values not given stay 0"},
    {"a traffic row too short",
     [](const fs::path& d) {
       write_text(d / "prof_bus_MI.txt", "1\t0.5\n" + read_text(d / "prof_bus_MI.txt"));
     },
     "prof_bus_MI.txt:1: 2 fields (expected 3: an index, the weekday load, the weekend load)"},
    {"a class header of 9 words",
     [](const fs::path& d) {
       auto text = read_text(d / "Summer_class.txt");
       // Cuts the first word together with its tab, which leaves 9 of the 10. Without a tab find()
       // gives npos, npos + 1 wraps to 0 and nothing is erased, so the case depends on a header
       // separated by tabs.
       text.erase(0, text.find('\t') + 1);
       write_text(d / "Summer_class.txt", text);
     },
     "Summer_class.txt:1: the header has 9 words (expected 10, one per column)"},
    {"missing class file", [](const fs::path& d) { fs::remove(d / "Classes_Cond_fest.txt"); },
     "Classes_Cond_fest.txt: cannot be opened (No such file or directory): the study reports it "
     "and goes on"},
};

// Each case starts from a fresh copy of the inputs, so no damage carries over to the next, and the
// checks are EXPECTs, so one wrong case does not hide those after it.
TEST(Check, NamesEveryBadInputWithWhatTheStudyDoes) {
  for (const BadInput& bad : kBadInputs) {
    const TempDir dir("check");
    copy_examples(dir);
    bad.change(dir);
    const RunOutput out = run_sitesim(dir, std::nullopt, "--check");
    EXPECT_EQ(out.status, 1) << bad.what;
    EXPECT_NE(out.out.find(std::string("sitesim: ") + bad.finding), std::string::npos)
        << bad.what << ":\n"
        << out.out;
    EXPECT_FALSE(fs::exists(dir / "output_result.txt")) << bad.what;  // nothing runs
  }
}

// The files are checked side by side, their problems listed in the files' order.
TEST(Check, ProblemsOfSeveralFilesInTheFilesOrder) {
  const TempDir dir("check-order");
  copy_examples(dir);
  write_text(dir / "sgmessages-a05.csv", "7\n" + read_text(dir / "sgmessages-a05.csv"));
  write_text(dir / "prof_bus_MI.txt", "");
  write_text(dir / "pv_watts_file.csv", pv_with_line(dir, 30, "1,1,10,0,0,9,1,0,9,0,0"));
  write_text(dir / "Summer_class.txt", "");
  const RunOutput out = run_sitesim(dir, std::nullopt, "--check");
  EXPECT_EQ(out.status, 1);
  std::size_t at = 0;
  for (const char* file : {"sgmessages-a05.csv:1:", "prof_bus_MI.txt:", "pv_watts_file.csv:30:",
                           "Summer_class.txt:"}) {
    // Searching on from the previous match is what tests the order: a file listed too early is not
    // found from there.
    const std::size_t found = out.out.find(std::string("sitesim: ") + file, at);
    ASSERT_NE(found, std::string::npos) << file << " after " << at << ":\n" << out.out;
    at = found;
  }
}

TEST(Check, CleanInputsAndTheSiteFilesInputs) {
  const TempDir dir("check-clean");
  copy_examples(dir);
  RunOutput out = run_sitesim(dir, std::nullopt, "--check");
  EXPECT_EQ(out.status, 0) << out.out;
  // The whole output is compared, so one finding more fails the test even if the status stays 0.
  EXPECT_EQ(out.out, "sitesim: the nine inputs are as a study reads them\n");
  const fs::path sites = fs::path(SITESIM_EXAMPLES_DIR) / "sites";
  out = run_sitesim(dir, std::nullopt, "--check --site " + (sites / "weymouth.toml").string());
  EXPECT_EQ(out.status, 0) << out.out;
}

// A study warns of the same findings once, before it loads its inputs, and
// runs as it always did.
TEST(Check, AStudyWarnsOnceOfWhatTheCheckFinds) {
  const TempDir dir("check-study");
  copy_examples(dir);
  write_text(dir / "sgmessages-a05.csv", "7\n" + read_text(dir / "sgmessages-a05.csv"));
  // The answers are 3 banks, 2 panels, no EVs and WiFi on. The warning must appear in spite of
  // --quiet.
  const RunOutput out = run_sitesim(dir, "3 2 0 1\n", "--seed 1 --quiet");
  EXPECT_EQ(out.status, 0) << out.err;
  const std::string warning =
      "sitesim: warning: sgmessages-a05.csv:1: code 7 is neither 0 (UP), 1 (DOWN) nor 2 (NULL)";
  const auto at = out.err.find(warning);
  EXPECT_NE(at, std::string::npos) << out.err;
  // The search resumes one character after the first match, so a hit here is a second warning.
  EXPECT_EQ(out.err.find(warning, at + 1), std::string::npos) << "warned more than once";
  // 3 banks times 2 panels make 6 runs with one row each: the bad code did not shorten the sweep.
  EXPECT_EQ(Table(dir / "output_result.txt").rows(), 6u);
}

}  // namespace
}  // namespace sitesim::testing
