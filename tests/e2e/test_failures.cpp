// End-to-end: the real binary under failures (memory, disk and stack limits,
// signals, a second study in the same directory, a full console, an output
// that cannot be opened in the middle of the trace run). Every failure ends
// with a non-zero status and names what failed, and every file keeps whole
// rows: exactly those of the steps done.
#include <gtest/gtest.h>

#include <string>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every line of the file ends with a line feed and has `fields` fields.
void expect_whole_rows(const fs::path& file, std::size_t fields) {
  const std::string text = read_text(file);
  ASSERT_TRUE(text.empty() || text.back() == '\n') << file;
  for (const auto& line : read_lines(file)) ASSERT_EQ(split(line, '\t').size(), fields) << file;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under a tight address-space limit the study fails somewhere, at a
// different place for each limit; wherever a guard catches the failure, it
// is reported once with its count and the status is 1; nothing crashes.
TEST(Failures, MemoryLimitsNeverCrashAndCaughtFailuresAreFailures) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  int caught = 0;
  for (int kib = 12000; kib <= 20000; kib += 200) {
    const TempDir dir("memory");
    copy_examples(dir);
    const RunOutput out = run_script(
        dir, "1 1 0 1\n", "ulimit -v " + std::to_string(kib) + "; \"$SITESIM\" --seed 2");
    ASSERT_LE(out.status, 1) << kib << " KiB: " << out.err;
    const std::size_t failed = count_of(out.out, "Failed in function=");
    if (failed == 0) continue;
    ++caught;
    EXPECT_EQ(out.status, 1) << kib << " KiB";
    EXPECT_LE(failed, 2u) << kib << " KiB: reported once per failing method";
    // A method's failure is counted on stderr; the driver's own reports its exception.
    const bool driver =
        out.out.find("Failed in function=simulation::Do_Work, exp=") != std::string::npos;
    if (!driver) {
      EXPECT_NE(out.err.find(" failed "), std::string::npos) << kib << " KiB: " << out.err;
    }
  }
  EXPECT_GT(caught, 0) << "no limit in the range made a guard catch a failure";
}

// A file-size limit that only the summaries reach (the forecast files are
// smaller): the sweep stops at once and names the summary whose write failed.
TEST(Failures, FullDiskStopsTheSweepAtOnceNamingTheSummary) {
  const TempDir dir("full-disk");
  copy_examples(dir);
  const RunOutput out =
      run_script(dir, "1000 100 0 1\n",
                 "trap '' XFSZ; ulimit -f 4096; \"$SITESIM\" --seed 1 --quiet > /dev/null");
  EXPECT_EQ(out.status, 1);
  const bool named = out.err.find("sitesim: writing output_result.txt failed: File too large") !=
                         std::string::npos ||
                     out.err.find("sitesim: writing summary.csv failed: File too large") !=
                         std::string::npos;
  EXPECT_TRUE(named) << out.err;
  // Stopped within a stream buffer of the limit, not at the end of 100,000 runs.
  EXPECT_LE(fs::file_size(dir / "output_result.txt"), 4096u * 1024u);
  EXPECT_LT(Table(dir / "output_result.txt").rows(), 20000u);  // of 100,000
  EXPECT_FALSE(fs::exists(dir / "result_check.txt"));
}

// The key wait's terminal probe must not replace the reason of the failed write.
TEST(Failures, ConsoleOnAFullDeviceKeepsTheReasonOfTheWrite) {
  const TempDir dir("dev-full");
  copy_examples(dir);
  const RunOutput out = run_script(dir, "1 1 0 1\n", "\"$SITESIM\" --seed 1 > /dev/full");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("writing the console output failed: No space left on device"),
            std::string::npos)
      << out.err;
}

TEST(Failures, SeedsOfTheWholeUnsignedRange) {
  const TempDir dir("seeds");
  copy_examples(dir);
  for (const char* seed : {"2147483648", "4294967295"}) {
    const RunOutput out = run_sitesim(dir, "",
                                      std::string("--quiet --banks 1 --panels 1 --evs 1 "
                                                  "--ev-max-energy 50 --ev-start 20 "
                                                  "--ev-end 8 --ev-random-charge 1 "
                                                  "--smart-charging 0 --wifi on --seed ") +
                                          seed);
    EXPECT_EQ(out.status, 0) << seed << ": " << out.err;
  }
  for (const char* seed : {"4294967296", "-1", "+3", "3.0"})
    EXPECT_EQ(run_sitesim(dir, "", std::string("--seed ") + seed).status, 2) << seed;
}

TEST(Failures, SmallStack) {
  const TempDir dir("stack");
  copy_examples(dir);
  const RunOutput out = run_script(dir, "1 1 1 50 0 20 8 1 1\n",
                                   "ulimit -s 256; \"$SITESIM\" --seed 1 --quiet > /dev/null");
  EXPECT_EQ(out.status, 0) << out.err;
}

// SIGINT and SIGTERM stop the sweep at a step boundary: the summary holds the
// rows of the runs done, whole, and the message counts them.
TEST(Failures, SignalsStopAtAStepBoundary) {
  for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    const TempDir dir("signal");
    copy_examples(dir);
    const RunOutput out =
        run_script(dir, "2000 50 0 1\n",
                   "\"$SITESIM\" --seed 1 --quiet < .answers > /dev/null 2> .study-err & pid=$!\n"
                   "until [ \"$(wc -l < output_result.txt 2>/dev/null || echo 0)\" -gt 20 ]; do "
                   "sleep 0.02; done\n"
                   "kill -" +
                       std::string(signal) + " $pid; wait $pid; echo $? > .status\n");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(std::stoi(read_text(dir / ".status")), status) << signal;
    const std::string err = read_text(dir / ".study-err");
    const std::size_t rows = read_lines(dir / "output_result.txt").size() - 1;
    EXPECT_NE(err.find("sitesim: interrupted after " + std::to_string(rows) + " of 100000 runs"),
              std::string::npos)
        << signal << ": " << err;
    expect_whole_rows(dir / "output_result.txt", 30);
  }
}

TEST(Failures, SecondStudyInTheSameDirectoryRefuses) {
  const TempDir dir("lock");
  copy_examples(dir);
  const RunOutput out = run_script(
      dir, "2000 50 0 1\n",
      "\"$SITESIM\" --seed 1 --quiet < .answers > /dev/null 2>&1 & pid=$!\n"
      "until [ -s output_result.txt ]; do sleep 0.02; done\n"
      "\"$SITESIM\" --seed 1 --quiet --banks 1 --panels 1 --evs 0 --wifi on; echo $? > .status\n"
      "kill $pid; wait $pid\n");
  EXPECT_EQ(std::stoi(read_text(dir / ".status")), 1);
  EXPECT_NE(out.err.find("sitesim: another study is running in "), std::string::npos) << out.err;
  EXPECT_EQ(out.out, "");  // the second study wrote nothing, asked nothing
}

// The cluster file cannot be opened at the first cluster reduction (step 17
// of this study): the study ends with status 1 and every file holds the rows
// of the steps before it, whole; the two written earlier in that step too.
TEST(Failures, ExitInTheTraceRunKeepsEveryRowFormed) {
  const TempDir dir("trace-exit");
  copy_examples(dir);
  fs::create_directory(dir / "elconsumption_reducedforcluster.txt");
  const RunOutput out = run_sitesim(dir, "1 1 0 0\n", "--seed 2 --no-wait");
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.out.ends_with("Unable to open file elconsumption_reducedforcluster.txt"));
  const std::size_t steps = 17;
  EXPECT_EQ(read_lines(dir / "result_check.txt").size(), steps + 1);
  EXPECT_EQ(read_lines(dir / "result_check_small.txt").size(), steps + 1);
  EXPECT_EQ(read_lines(dir / "my_result_check.txt").size(), steps);
  EXPECT_EQ(read_lines(dir / "energyprice.txt").size(), steps);
  EXPECT_EQ(read_lines(dir / "energyprice_nohouse.txt").size(), steps);
  EXPECT_EQ(read_lines(dir / "elconsumption_management.txt").size(), steps + 1);
  EXPECT_EQ(read_lines(dir / "elconsumption_nomanagement.txt").size(), steps + 2);
  expect_whole_rows(dir / "result_check.txt", 58);
  expect_whole_rows(dir / "result_check_small.txt", 11);
  expect_whole_rows(dir / "my_result_check.txt", 9);
  expect_whole_rows(dir / "elconsumption_nomanagement.txt", 8);
}

// A file-size limit that result_check.txt reaches in the middle of the year
// (its rows are formed on several threads and written block by block): the
// study names it and ends with status 1; it holds the limit's bytes of the
// whole file, and every other file of the trace run is the same as without a
// limit, so that no block is lost, doubled or out of order.
TEST(Failures, FileSizeLimitInTheTraceRunKeepsEveryFileInOrder) {
  const TempDir whole("trace-whole"), limited("trace-limited");
  copy_examples(whole);
  copy_examples(limited);
  ASSERT_EQ(run_sitesim(whole, "1 1 0 1\n", "--seed 4 --quiet --no-wait").status, 0);
  const RunOutput out =
      run_script(limited, "1 1 0 1\n",
                 "trap '' XFSZ; ulimit -f 4096; \"$SITESIM\" --seed 4 --quiet --no-wait > /dev/null");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("sitesim: writing result_check.txt failed: File too large"),
            std::string::npos)
      << out.err;
  const std::string check = read_text(limited / "result_check.txt");
  EXPECT_EQ(check.size(), 4096u * 1024u);
  EXPECT_TRUE(read_text(whole / "result_check.txt").starts_with(check));
  for (const char* name : {"result_check_small.txt", "my_result_check.txt",
                           "elconsumption_nomanagement.txt", "elconsumption_management.txt",
                           "elconsumption_amountreduction.txt",
                           "elconsumption_reducedforcluster.txt", "energyprice.txt",
                           "energyprice_nohouse.txt", "forecast_energy_consumption.csv"})
    EXPECT_EQ(read_text(limited / name), read_text(whole / name)) << name;
}

TEST(Failures, ByteOrderMarkInATrafficProfileWarns) {
  const TempDir dir("bom");
  copy_examples(dir);
  write_text(dir / "prof_bus_MI.txt", "\xEF\xBB\xBF" + read_text(dir / "prof_bus_MI.txt"));
  const RunOutput out = run_sitesim(dir, "1 1 0 1\n", "--seed 1 --quiet");
  EXPECT_EQ(out.status, 0);
  // The input check names the line and the field, the reader the count.
  EXPECT_NE(out.err.find("sitesim: warning: prof_bus_MI.txt:1: field 1 '\xEF\xBB\xBF"
                         "1' is not a "
                         "number"),
            std::string::npos)
      << out.err;
  EXPECT_NE(out.err.find("sitesim: warning: prof_bus_MI.txt supplies 0 of 144 values"),
            std::string::npos)
      << out.err;
}

}  // namespace
}  // namespace sitesim::testing
