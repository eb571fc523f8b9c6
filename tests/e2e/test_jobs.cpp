// End-to-end: --jobs runs the bank runs of a sweep on several threads, and
// SIMD lanes several on one thread; neither changes a byte of any file, nor
// of the console text.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

// Every file of a study directory with the console text, the record without
// the second the study started.
std::map<std::string, std::string> everything(const fs::path& dir, const RunOutput& out) {
  std::map<std::string, std::string> files{{"(console)", out.out}, {"(stderr)", out.err}};
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    std::string text;
    for (const auto& line : read_lines(entry.path()))
      if (!line.starts_with("started = ")) text += line + "\n";
    files[name] = text;
  }
  return files;
}

TEST(Jobs, ThreadsChangeNoByte) {
  const char* const studies[] = {
      "--banks 7 --panels 3 --evs 0 --wifi on",
      "--banks 9 --panels 2 --evs 0 --wifi off",
      "--banks 0 --panels 3 --evs 0 --wifi on",
      // Middle panel counts on the pool while the last one's chains are built.
      "--banks 5 --panels 7 --evs 0 --wifi on",
      // One round: the first panel count's bank runs, the middle ones (the
      // last few cut in pieces), the last one's, its run without battery on
      // the sweep's thread; a sweep from the site without PV; two bank counts.
      "--banks 33 --panels 6 --evs 0 --wifi off",
      "--banks 40 --panels 6 --banks-from 0 --bank-step 3 --panels-from 0 --panel-step 2 --evs 0 "
      "--wifi on",
      "--banks 2 --panels 3 --evs 0 --wifi on",
      "--banks 3 --panels 2 --evs 2 --ev-max-energy 50 --smart-charging 0 --ev-start 20 "
      "--ev-end 8 --ev-random-charge 1 --wifi on",
  };
  for (const char* study : studies) {
    const TempDir one("jobs-1"), many("jobs-3");
    copy_examples(one);
    copy_examples(many);
    const RunOutput a = run_sitesim(one, std::nullopt, std::string("--seed 4 ") + study);
    const RunOutput b = run_sitesim(many, std::nullopt, std::string("--seed 4 --jobs 3 ") + study);
    ASSERT_EQ(a.status, 0) << study << a.err;
    ASSERT_EQ(b.status, 0) << study << b.err;
    EXPECT_EQ(everything(one, a), everything(many, b)) << study;
  }
}

// The bank runs in SIMD lanes and, with SITESIM_SIMD=off, in the scalar
// loop: sweeps whose bank counts fill whole groups of lanes, part of one and
// a lone one, on one thread and on several, without EVs and with them.
TEST(Jobs, SimdLanesChangeNoByte) {
  const char* const studies[] = {
      "--banks 19 --panels 3 --evs 0 --wifi on",
      "--banks 10 --panels 4 --evs 0 --wifi off --jobs 3",
      "--banks 40 --panels 1 --evs 0 --wifi on --jobs 2",
      "--banks 2 --panels 2 --evs 0 --wifi on",
      "--banks 40 --panels 3 --banks-from 0 --bank-step 3 --evs 0 --wifi on",
      "--banks 40 --panels 4 --banks-from 0 --bank-step 3 --evs 0 --wifi off --jobs 3",
      // With EVs the lanes read the EV pass of each panel count.
      "--banks 19 --panels 3 --evs 3 --ev-max-energy 50 --smart-charging 0 --ev-start 20 "
      "--ev-end 8 --ev-random-charge 1 --wifi on",
      "--banks 12 --panels 4 --banks-from 0 --bank-step 2 --evs 2 --ev-max-energy 40 "
      "--smart-charging 1 --ev-max-charge 30 --ev-days 4 --ev-disconnect-low 0 --ev-start 18 "
      "--ev-end 6 --ev-random-charge 0 --wifi off --jobs 3",
  };
  for (const char* study : studies) {
    const TempDir lanes("lanes"), scalar("scalar");
    copy_examples(lanes);
    copy_examples(scalar);
    const std::string args = std::string("--seed 4 ") + study;
    const RunOutput a = run_sitesim(lanes, std::nullopt, args);
    const RunOutput b =
        run_script(scalar, std::nullopt, "SITESIM_SIMD=off \"$SITESIM\" " + args + " <&-\n");
    ASSERT_EQ(a.status, 0) << study << a.err;
    ASSERT_EQ(b.status, 0) << study << b.err;
    EXPECT_EQ(everything(lanes, a), everything(scalar, b)) << study;
  }
}

TEST(Jobs, BadCountsAreUsageErrors) {
  const TempDir dir("jobs-bad");
  for (const char* jobs : {"-1", "x", "2.5", "100000"})
    EXPECT_EQ(run_sitesim(dir, std::nullopt, std::string("--jobs ") + jobs).status, 2) << jobs;
}

}  // namespace
}  // namespace sitesim::testing
