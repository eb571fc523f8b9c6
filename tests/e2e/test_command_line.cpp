// End-to-end: the command line of a scripted study.
#include <gtest/gtest.h>

#include "support/study.h"

namespace sitesim::testing {
namespace {

struct AnswerCase {
  const char* options;
  // Answers to just those questions the options leave open, in the order they are asked.
  const char* typed_with_options;
  // Answers to all the questions the study asks, in order; the run with these gets no option but
  // the seed.
  const char* typed_alone;
};
// The questions come as banks, panels, EVs, the EV questions if there are EVs, then WiFi. The
// answer on smart charging decides which EV questions follow: with 1 the maximum charge, days and
// disconnect are asked before start, end and random charge; with 2, as in the last case, start
// comes next. There the options supply 1 EV, mode 2 and start 7, and the typed rest is 0, 1, 50,
// 9, 1, 0.
constexpr AnswerCase kAnswerCases[] = {
    {"--banks 2 --panels 1 --evs 0 --wifi on", "", "2\n1\n0\n1\n"},
    {"--banks 1 --wifi off", "2\n0\n", "1\n2\n0\n0\n"},
    {"--banks 1 --panels 1 --evs 2 --ev-max-energy 40.5 --smart-charging 1 --ev-max-charge 30 "
     "--ev-days 5 --ev-disconnect-low 0 --ev-start 18 --ev-end 6 --ev-random-charge 1 --wifi 1",
     "", "1 1 2 40.5 1 30 5 0 18 6 1 1\n"},
    {"--evs 1 --smart-charging 2 --ev-start 7", "0\n1\n50\n9\n1\n0\n",
     "0\n1\n1\n50\n2\n7\n9\n1\n0\n"},
};

TEST(CommandLine, OptionsAnswerLikeTypedAnswers) {
  for (const auto& c : kAnswerCases) {
    const TempDir with_options("cli-opt");
    const TempDir typed("cli-typed");
    copy_examples(with_options);
    copy_examples(typed);
    // Both runs take the same seed, so a difference in their files can come only from how the
    // answers were given.
    const RunOutput a =
        run_sitesim(with_options, c.typed_with_options, std::string("--seed 3 ") + c.options);
    const RunOutput b = run_sitesim(typed, c.typed_alone, "--seed 3");
    ASSERT_EQ(a.status, 0) << c.options << a.err;
    ASSERT_EQ(b.status, 0) << c.options << b.err;
    EXPECT_EQ(differing_files(with_options, typed), std::vector<std::string>{}) << c.options;
  }
}

TEST(CommandLine, FastFormattingPrintsWhatPrintfPrints) {
  // The first study covers EVs with random charging over 2 banks by 2 panels; the second has
  // neither banks nor EVs. Both answer all their questions by options, so the empty input is
  // enough.
  const char* const studies[] = {
      "--seed 7 --banks 2 --panels 2 --evs 3 --ev-max-energy 50 --smart-charging 1 "
      "--ev-max-charge 0 --ev-days 7 --ev-disconnect-low 0 --ev-start 20 --ev-end 8 "
      "--ev-random-charge 1 --wifi on",
      "--seed 5 --banks 0 --panels 1 --evs 0 --wifi off"};
  for (const char* study : studies) {
    const TempDir fast("fmt-fast");
    const TempDir reference("fmt-printf");
    copy_examples(fast);
    copy_examples(reference);
    ASSERT_EQ(run_sitesim(fast, "", study).status, 0);
    // The same study and seed again, with the reference formatting as the one difference, so
    // unequal files point to the formatting.
    ASSERT_EQ(run_sitesim(reference, "", std::string(study) + " --reference-formatting").status, 0);
    EXPECT_EQ(differing_files(fast, reference), std::vector<std::string>{}) << study;
  }
}

TEST(CommandLine, AnsweredPromptsShowTheirAnswer) {
  const TempDir dir("cli-echo");
  copy_examples(dir);
  // The panel count is the one question left open, so the typed 3 answers it. Its prompt therefore
  // ends after the equals sign in the expected text, while the others show the value of their
  // option.
  const RunOutput out = run_sitesim(dir, "3\n", "--banks 0 --evs 0 --wifi on --quiet");
  ASSERT_EQ(out.status, 0);
  EXPECT_TRUE(
      out.out.starts_with("\n BATTERY_BANK num (recommended=5) = 0\n"
                          "\n PV_PANEL num  (recommended=1)= "
                          "\n EVs num  (recommended=0)= 0\n"
                          "\n To Turn ON wifi enter 1. Otherwise press any keys to disable it = 1\n"
                          "\n WiFi is ON now. Press Enter!!!"))
      << out.out.substr(0, 300);
  EXPECT_EQ(read_lines(dir / "output_result.txt").size(), 4u);  // 3 panels typed, 0 banks
  // Quiet: no loader rows and no yearly lines; the closing messages stay.
  EXPECT_EQ(out.out.find("matr["), std::string::npos);
  EXPECT_EQ(out.out.find("consumption in one year"), std::string::npos);
  EXPECT_NE(out.out.find("\n simulation Finished \n"), std::string::npos);
}

// Besides malformed numbers the list holds values out of range (1e39 is above the largest float,
// about 3.4e38) and options that do not fit the study: EV options without EVs, and smart charging
// options while smart charging is off or not chosen.
constexpr const char* kUsageErrors[] = {
    "--banks 2.5",
    "--banks x",
    "--banks 99999999999",
    "--panels ''",
    "--evs 1 --ev-max-energy inf",
    "--evs 1 --ev-max-energy nan",
    "--evs 1 --ev-max-energy 1e39",
    "--evs 1 --ev-max-energy 5x",
    "--wifi maybe",
    "--ev-start 20",
    "--evs 0 --ev-end 3",
    "--evs 2 --ev-max-charge 10",
    "--evs 2 --smart-charging 0 --ev-days 3",
    "--seed -1",
    "--bogus",
    "--banks",
    "extra",
    "-C /nonexistent/sitesim-dir",
};

TEST(CommandLine, UsageErrorsStopBeforeAnything) {
  const TempDir dir("cli-usage");
  copy_examples(dir);
  // A marker in place of an earlier result: if it survives, the refused command neither removed
  // nor rewrote the file. That also lets all the cases share one directory.
  write_text(dir / "output_result.txt", "old");
  for (const char* args : kUsageErrors) {
    const RunOutput out = run_sitesim(dir, "", args);
    EXPECT_EQ(out.status, 2) << args;
    EXPECT_TRUE(out.err.starts_with("sitesim: ")) << args << ": " << out.err;
    // Empty output shows that the refusal came before the first prompt.
    EXPECT_EQ(out.out, "") << args;
    EXPECT_EQ(read_text(dir / "output_result.txt"), "old") << args;
  }
}

TEST(CommandLine, HelpAndVersion) {
  const TempDir dir("cli-help");
  RunOutput out = run_sitesim(dir, "", "--help");
  EXPECT_EQ(out.status, 0);
  for (const char* option :
       {"--banks", "--panels", "--evs", "--ev-max-energy", "--smart-charging", "--ev-max-charge",
        "--ev-days", "--ev-disconnect-low", "--ev-start", "--ev-end", "--ev-random-charge",
        "--wifi", "--dir", "--seed", "--no-wait", "--quiet", "--version"})
    EXPECT_NE(out.out.find(option), std::string::npos) << option;
  // Ties the help to the prompts: the first question is the number of battery banks, whose
  // recommended value is 5.
  EXPECT_NE(out.out.find("question 1, preset 5"), std::string::npos);
  out = run_sitesim(dir, "", "--version");
  EXPECT_EQ(out.status, 0);
  EXPECT_TRUE(out.out.starts_with("sitesim ")) << out.out;
}

TEST(CommandLine, WorkingDirectoryOption) {
  const TempDir study("cli-study");
  const TempDir elsewhere("cli-elsewhere");
  copy_examples(study);
  // The directory the program starts in has no inputs, so the run can succeed only by reading
  // those of the directory given with -C.
  const RunOutput out =
      run_sitesim(elsewhere, "", "--banks 1 --panels 1 --evs 0 --wifi off -C " + study.string());
  EXPECT_EQ(out.status, 0) << out.err;
  // The header and the row of the single run.
  EXPECT_EQ(read_lines(study / "output_result.txt").size(), 2u);
  EXPECT_FALSE(fs::exists(elsewhere / "output_result.txt"));
}

TEST(CommandLine, ClosedStandardInputNeverBlocks) {
  const TempDir dir("cli-closed");
  copy_examples(dir);
  // nullopt stands for no standard input at all, unlike the empty string other tests pass.
  RunOutput out = run_sitesim(dir, std::nullopt, "--quiet");
  EXPECT_EQ(out.status, 0) << out.err;  // every read fails: the presets, WiFi off
  // The header and 5 rows, from the presets of 5 banks and 1 panel.
  EXPECT_EQ(read_lines(dir / "output_result.txt").size(), 6u);
  out = run_sitesim(dir, std::nullopt, "--quiet --banks 1 --panels 1 --evs 0 --wifi on");
  EXPECT_EQ(out.status, 0) << out.err;
  // Without the option a failed read leaves WiFi off, so ON shows that the option's answer holds
  // when nothing can be read.
  EXPECT_EQ(Table(dir / "output_result.txt").at(0, "WiFi"), "ON");
}

}  // namespace
}  // namespace sitesim::testing
