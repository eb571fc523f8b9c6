// End-to-end: a study with a site file, the study record and its re-run.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

// The outputs of a study directory by name, the record without its start time.
std::map<std::string, std::string> outputs_of(const fs::path& dir) {
  // The re-run's directory holds no copies of these nine inputs, since it reads those of the first
  // study, so leaving them out keeps the maps to what the program wrote.
  static const std::set<std::string> kInputs = {
      "sgmessages-a05.csv", "prof_cons_RM.txt",     "prof_cons_RM_voice_video.dat",
      "prof_bus_MI.txt",    "pv_watts_file.csv",    "Summer_class.txt",
      "Winter_class.txt",   "Classes_Cond_fer.txt", "Classes_Cond_fest.txt"};
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || kInputs.count(name) != 0 || entry.is_directory()) continue;
    std::string text;
    for (const auto& line : read_lines(entry.path()))
      if (!(name == "sitesim-study.toml" && line.starts_with("started = "))) text += line + "\n";
    files[name] = text;
  }
  return files;
}

// A study's record runs it again elsewhere and gives the same files, for a
// seeded EV study and for one seeded by the clock.
TEST(StudyRecord, RunsTheSameStudyAgain) {
  // Without --seed the program picks the seed itself, so the re-run can match only if the record
  // kept the picked one.
  for (const char* seed : {"--seed 7 ", ""}) {
    const TempDir first("record"), again("record-again");
    copy_examples(first);
    const RunOutput out = run_sitesim(first, "2 2 3 50 1 0 7 0 20 8 1 1\n", seed);
    ASSERT_EQ(out.status, 0) << out.err;
    const fs::path record = first / "sitesim-study.toml";
    // record_value gives the value as it is written in the TOML file, so strings are compared with
    // their quotes and the energy 50 as 50.0.
    EXPECT_EQ(record_value(record, "record", "outcome"), "\"complete\"");
    EXPECT_EQ(record_value(record, "study", "num_EVs"), "3");
    EXPECT_EQ(record_value(record, "study", "maxEnergy"), "50.0");
    EXPECT_NE(record_value(record, "study", "seed"), "");
    // No answers go in and no inputs are copied to the second directory, so the record alone has
    // to supply every answer and the way to each input.
    const RunOutput rerun =
        run_sitesim(again, std::nullopt, "--site " + record.string() + " --quiet");
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    EXPECT_EQ(rerun.err, "");
    auto expected = outputs_of(first);
    auto produced = outputs_of(again);
    // The record of the re-run reaches the inputs in the first study's folder.
    expected.erase("sitesim-study.toml");
    produced.erase("sitesim-study.toml");
    EXPECT_EQ(produced, expected) << "seed " << seed;
    // The record was taken out of the comparison above, so its seed is checked on its own.
    EXPECT_EQ(record_value(again / "sitesim-study.toml", "study", "seed"),
              record_value(record, "study", "seed"));
  }
}

TEST(StudyRecord, ChangedInputsAreNamedOnARerun) {
  const TempDir first("record-changed"), again("record-changed-again");
  copy_examples(first);
  ASSERT_EQ(run_sitesim(first, "1 1 0 1\n", "--seed 2 --quiet").status, 0);
  // One more line end changes the bytes of the file but leaves the study able to run: the re-run
  // has to warn about it and still end with 0.
  write_text(first / "prof_bus_MI.txt", read_text(first / "prof_bus_MI.txt") + "\n");
  const RunOutput out =
      run_sitesim(again, std::nullopt, "--site " + (first / "sitesim-study.toml").string());
  EXPECT_EQ(out.status, 0);
  EXPECT_NE(out.err.find("warning: " + (first / "prof_bus_MI.txt").string() + " differs"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("pv_watts_file.csv"), std::string::npos);
}

TEST(StudyRecord, FailedAndInterruptedStudiesHaveTheirOutcome) {
  const TempDir dir("record-failed");
  copy_examples(dir);
  // The study gets its answers and then fails on the missing input, so the record has to be
  // written on the failure path too, with the exit status the process returned.
  fs::remove(dir / "prof_bus_MI.txt");
  EXPECT_EQ(run_sitesim(dir, "1 1 0 1\n", "--seed 2 --quiet").status, 1);
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record", "outcome"), "\"failed\"");
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record", "exit_status"), "1");
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record.input_sha256", "traffic_bus"), "\"\"");
}

// Options answer before the file; the file's answers echo like options'.
TEST(SiteFileStudy, AnswersFromTheFileAndTheCommandLine) {
  const TempDir dir("site-answers");
  copy_examples(dir);
  write_text(dir / "site.toml",
             "[study]\nnum_batt_banks = 3\nnum_PV_panels = 1\nnum_EVs = 0\nwifi_enabled = true\n"
             "seed = 9\n");
  RunOutput out = run_sitesim(dir, std::nullopt, "--site site.toml --quiet");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(out.out.starts_with("\n BATTERY_BANK num (recommended=5) = 3\n"));
  // The file says true, yet the echo is 1, the answer a user would type at that prompt.
  EXPECT_NE(out.out.find("disable it = 1\n\n WiFi is ON now."), std::string::npos);
  EXPECT_EQ(Table(dir / "output_result.txt").rows(), 3u);
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "study", "seed"), "9");
  // The same directory is used again: --banks 1 wins over the file's 3 and --seed 4 over its 9,
  // while panels, EVs and WiFi still come from the file. One row also shows that the first run's
  // three are gone.
  out = run_sitesim(dir, std::nullopt, "--site site.toml --quiet --banks 1 --seed 4");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(Table(dir / "output_result.txt").rows(), 1u);
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "study", "seed"), "4");
}

TEST(SiteFileStudy, BadFileStopsBeforeAnything) {
  const TempDir dir("site-bad");
  copy_examples(dir);
  // A study that gets going removes the old summary, so this text surviving, with no prompt
  // printed and no record written, shows that the site file is checked first.
  write_text(dir / "output_result.txt", "old");
  write_text(dir / "site.toml", "[site.battery]\nefficiency = 0\n");
  const RunOutput out = run_sitesim(dir, "1 1 0 1\n", "--site site.toml");
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.err,
            "sitesim: site.toml:2: site.battery.efficiency: 0 is out of range (expected float64, "
            "0 < value <= 1)\n");
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(read_text(dir / "output_result.txt"), "old");
  EXPECT_FALSE(fs::exists(dir / "sitesim-study.toml"));
}

// Characters of U+00A1..U+049A where the parser looks for white space (its
// table of non-ASCII white space misses them) are syntax errors, each named
// where it stands; in a comment they are text.
TEST(SiteFileStudy, NonAsciiCharactersWhereWhiteSpaceMayStand) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"efficiency = 0.9\u00a1",
       "site.toml:2:17: Error while parsing floating-point: expected decimal digit, saw "
       "'\u00a1'"},
      {"efficiency\u00a1= 0.9", "site.toml:2:11: Error while parsing key-value pair: expected '=', "
                              "saw '\u00a1'"},
      {"efficiency =\u0400 0.9",
       "site.toml:2:13: Error while parsing value: could not determine value type"},
      {"\u049aefficiency = 0.9",
       "site.toml:2:1: Error while parsing root table: expected keys, tables, whitespace or "
       "comments, saw '\u049a'"},
  };
  const TempDir dir("site-non-ascii");
  copy_examples(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_text(dir / "site.toml", std::string("[site.battery]\n") + c.line + "\n");
    const RunOutput out = run_sitesim(dir, "1 1 0 1\n", "--site site.toml --summary-only");
    EXPECT_EQ(out.status, 2);
    EXPECT_EQ(out.err, std::string("sitesim: ") + c.error + "\n");
    EXPECT_FALSE(fs::exists(dir / "sitesim-study.toml"));
  }
  write_text(dir / "site.toml", "[site.battery]\nefficiency = 0.9 # \u00a1 \u00e9 \u0400\n");
  EXPECT_EQ(run_sitesim(dir, "1 1 0 1\n", "--site site.toml --summary-only --quiet").status, 0);
}

// Inputs are found beside the site file and named as it names them.
TEST(SiteFileStudy, InputsRelativeToTheSiteFile) {
  const TempDir dir("site-inputs");
  // The program runs in study, the site file is in site and the inputs are in site/data, so a path
  // resolved against the working directory would find nothing.
  fs::create_directories(dir / "site" / "data");
  fs::create_directory(dir / "study");
  copy_examples(dir / "site" / "data");
  // The PV file gets a name other than the usual one, so it is found only through the pv_hourly
  // key.
  fs::rename(dir / "site" / "data" / "pv_watts_file.csv", dir / "site" / "data" / "pv.csv");
  write_text(
      dir / "site" / "a.toml",
      "[inputs]\nsg_schedule = \"data/sgmessages-a05.csv\"\n"
      "traffic_cons = \"data/prof_cons_RM.txt\"\n"
      "traffic_voice_video = \"data/prof_cons_RM_voice_video.dat\"\n"
      "traffic_bus = \"data/prof_bus_MI.txt\"\npv_hourly = \"data/pv.csv\"\n"
      "summer_classes = \"data/Summer_class.txt\"\nwinter_classes = \"data/Winter_class.txt\"\n"
      "aircon_weekday = \"data/Classes_Cond_fer.txt\"\n"
      "aircon_holiday = \"data/Classes_Cond_fest.txt\"\n");
  RunOutput out = run_sitesim(dir / "study", "1 1 0 1\n", "--site ../site/a.toml --seed 1 --quiet");
  ASSERT_EQ(out.status, 0) << out.err;
  // The record names the input as seen from the study directory, where the record itself lies,
  // while the message further down keeps the site file's own spelling.
  EXPECT_EQ(record_value(dir / "study" / "sitesim-study.toml", "inputs", "pv_hourly"),
            "\"../site/data/pv.csv\"");
  fs::remove(dir / "site" / "data" / "prof_bus_MI.txt");
  out = run_sitesim(dir / "study", "1 1 0 1\n", "--site ../site/a.toml --seed 1 --quiet");
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.out.find("Unable to open file data/prof_bus_MI.txt"), std::string::npos);
}

// The printed default file is the one docs/site-file.md shows, and every
// shipped site runs.
TEST(SiteFileStudy, DefaultFileAndShippedSites) {
  const TempDir dir("site-shipped");
  const RunOutput printed = run_sitesim(dir, std::nullopt, "--print-site");
  ASSERT_EQ(printed.status, 0);
  const std::string doc =
      read_text(fs::path(SITESIM_EXAMPLES_DIR) / ".." / "docs" / "site-file.md");
  const std::string fence = "```toml\n# Site file of the built-in site";
  const auto start = doc.find(fence);
  ASSERT_NE(start, std::string::npos);
  // The body starts right after the fence line, so the file's first comment is part of what is
  // compared. The match is exact up to the closing fence: a change to the printed default needs
  // the same change in the document.
  const auto body = start + std::string("```toml\n").size();
  EXPECT_EQ(doc.substr(body, doc.find("```", body) - body), printed.out);
  int sites = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(SITESIM_EXAMPLES_DIR) / "sites")) {
    if (entry.path().extension() != ".toml") continue;
    // No example inputs are copied here, so each shipped site has to reach its inputs by itself.
    const TempDir study("site-example");
    const RunOutput out = run_sitesim(
        study, std::nullopt,
        "--site " + entry.path().string() + " --banks 2 --panels 1 --evs 0 --wifi on --quiet");
    EXPECT_EQ(out.status, 0) << entry.path() << out.err;
    EXPECT_EQ(Table(study / "output_result.txt").rows(), 2u) << entry.path();
    ++sites;
  }
  // An empty folder would pass the loop without a single run; the count catches that.
  EXPECT_GE(sites, 3);
}

}  // namespace
}  // namespace sitesim::testing
