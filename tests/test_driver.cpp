// The fresh state, the conversion helpers, the file-status query, and the
// options of a study run inside another program: an output folder of its
// own, in memory, without the console, stopped by its caller.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <set>

#include "ground/numeric.h"
#include "model/simulation.h"
#include "support/quiet_options.h"
#include "support/study.h"

namespace sitesim::testing {
namespace {

TEST(SimulationState, FreshStateIsZeroExceptTheSwitches) {
  const simulation sim;
  EXPECT_EQ(sim.slot_head, nullptr);
  EXPECT_EQ(sim.slot_tail, nullptr);
  EXPECT_EQ(sim.slot_cursor, nullptr);
  for (const auto* head : sim.micro_head) EXPECT_EQ(head, nullptr);
  EXPECT_EQ(sim.sg_messages, nullptr);
  EXPECT_EQ(sim.rod_enabled, 1);
  EXPECT_EQ(sim.wifi_enabled, 1);
  EXPECT_TRUE(sim.evs.empty());
  EXPECT_EQ(sim.num_batt_banks, 0);
  EXPECT_EQ(sim.num_PV_panels, 0);
  EXPECT_EQ(sim.num_EVs, 0);
  EXPECT_EQ(sim.wifi_status[0], '\0');
  EXPECT_EQ(sim.pv_power, 0.0);
  for (int k = 0; k < kClasses; ++k) {
    EXPECT_EQ(sim.pending_reduction[k], 0.0f);
    EXPECT_EQ(sim.pending_slots[k], 0.0f);
    EXPECT_EQ(sim.cons_classes[k].accept_prob, 0.0f);
    EXPECT_EQ(sim.cons_classes[k].reduction_slots, 0);
    EXPECT_EQ(sim.cons_classes[k].cond_we[47], 0.0f);
  }
}

struct TruncCase {
  double value;
  int expected;
};
const TruncCase kTruncCases[] = {
    {2.9, 2},
    {-2.9, -2},
    {50.7, 50},
    {0.5, 0},
    {NAN, 0},
    {1e10, INT_MAX},
    {-1e10, INT_MIN},
    {INFINITY, INT_MAX},
    {-INFINITY, INT_MIN},
    {2147483647.0, INT_MAX},
    {-2147483648.0, INT_MIN},
};

TEST(Numeric, TruncationWithoutUndefinedBehaviour) {
  for (const auto& c : kTruncCases) EXPECT_EQ(to_int_truncated(c.value), c.expected) << c.value;
}

TEST(FileExists, AsksTheFileStatus) {
  const TempDir dir("exists");
  write_text(dir / "here.txt", "x");
  EXPECT_TRUE(file_exists((dir / "here.txt").string()));
  EXPECT_TRUE(file_exists(dir.string()));
  EXPECT_FALSE(file_exists((dir / "missing.txt").string()));
}

// A study of 2 panels x 2 banks on the example inputs in `inputs`, run from
// an empty working directory that holds only a file of its own.
struct EmbeddedStudy {
  TempDir inputs{"embedded-inputs"}, here{"embedded-cwd"};
  std::atomic<int> stop{0};

  EmbeddedStudy() {
    copy_examples(inputs);
    write_text(here / "output_result.txt", "not the study's\n");
  }
  RunOptions options() {
    RunOptions o = quiet_options(3);
    for (const auto& [q, text] : {std::pair{0, "2"}, {1, "2"}, {2, "0"}, {11, "1"}})
      o.answers[static_cast<std::size_t>(q)] = Answer{text, text};
    o.input_dir = inputs.string();
    o.console = false;
    o.stop = &stop;
    return o;
  }
  std::set<std::string> files_here() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(here.path()))
      names.insert(entry.path().filename().string());
    return names;
  }
};

TEST(StudyOptions, InMemoryAndInAFolderOfItsOwnGiveTheSameSummaryAndTouchNothingElse) {
  EmbeddedStudy study;
  const ScopedCwd cwd(study.here);
  RunOptions in_memory = study.options();
  in_memory.in_memory = true;
  simulation first(std::move(in_memory));
  ASSERT_EQ(first.Do_Work(), 0);
  const TempDir out("embedded-out");
  RunOptions in_folder = study.options();
  in_folder.output_dir = out.string();
  in_folder.summary_only = true;
  simulation second(std::move(in_folder));
  ASSERT_EQ(second.Do_Work(), 0);
  EXPECT_EQ(first.summary_csv_text(), read_text(out / "summary.csv"));
  EXPECT_NE(first.summary_csv_text().find("\n,2,2,"), std::string::npos);  // the last run's row
  EXPECT_TRUE(fs::exists(out / "output_result.txt"));
  // Neither wrote to, nor removed from, the working directory.
  EXPECT_EQ(study.files_here(), std::set<std::string>{"output_result.txt"});
  EXPECT_EQ(read_text(study.here / "output_result.txt"), "not the study's\n");
}

TEST(StudyOptions, TheCallersFlagStopsTheStudyAndTheSignalsStayAsTheyWere) {
  EmbeddedStudy study;
  const ScopedCwd cwd(study.here);
  struct sigaction before {};
  sigaction(SIGINT, nullptr, &before);
  RunOptions options = study.options();
  options.in_memory = true;
  study.stop = SIGINT;
  simulation sim(std::move(options));
  EXPECT_EQ(sim.Do_Work(), 128 + SIGINT);
  EXPECT_EQ(sim.runs_done(), 0);
  struct sigaction after {};
  sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(StudyOptions, WithoutTheConsoleAnUnansweredQuestionEndsTheStudy) {
  EmbeddedStudy study;
  const ScopedCwd cwd(study.here);
  RunOptions options = study.options();
  options.in_memory = true;
  options.answers[11].reset();  // WiFi
  simulation sim(std::move(options));
  EXPECT_EQ(sim.Do_Work(), 2);
}

}  // namespace
}  // namespace sitesim::testing
