// End-to-end: hostile inputs and conditions that once gave wrong numbers
// without a word, hung, or lost a run (docs/reliability.md has a row for
// each). The real binary in a temporary directory with the example inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

const std::string kQ = "--seed 1 --banks 1 --panels 1 --evs 0 --wifi off --quiet";

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every file of the directory but the inputs and the runner's own, by name.
std::vector<std::string> outputs_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(".") && !name.ends_with(".toml") &&
        !fs::exists(fs::path(SITESIM_EXAMPLES_DIR) / name))
      names.push_back(name);
  }
  return names;
}

// ---- wrong numbers, silently ----

// A study that fails leaves no file of the study before it that it would
// have written whole; the report folder goes too. The appended files keep
// their rows, and the record says how many each held before the study.
TEST(Faults, StaleOutputsAreRemovedAtStart) {
  const TempDir dir("stale");
  copy_examples(dir);
  ASSERT_EQ(run_sitesim(dir, std::nullopt, kQ).status, 0);
  fs::create_directory(dir / "report");
  write_text(dir / "report" / "index.html", "an old report\n");
  const std::size_t price_rows = read_lines(dir / "energyprice.txt").size();
  fs::remove(dir / "sgmessages-a05.csv");  // the next study fails at once
  const RunOutput failed = run_sitesim(dir, std::nullopt, kQ);
  EXPECT_EQ(failed.status, 1);
  for (const char* name :
       {"summary.csv", "traffic_matrix.csv", "forecast_energy_consumption.csv",
        "forecast_energy_consumption_ROD.csv", "output_result.txt", "result_check.txt", "report"})
    EXPECT_FALSE(fs::exists(dir / name)) << name << " of the study before survives";
  EXPECT_EQ(read_lines(dir / "energyprice.txt").size(), price_rows);
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record.rows_before", "\"energyprice.txt\""),
            std::to_string(price_rows));
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record", "outcome"), "\"failed\"");
  // A folder named report that holds no report is the user's: it stays.
  fs::create_directory(dir / "report");
  write_text(dir / "report" / "notes.txt", "mine\n");
  (void)run_sitesim(dir, std::nullopt, kQ);
  EXPECT_TRUE(fs::exists(dir / "report" / "notes.txt"));
}

// Every kind of key on line 1, after a byte-order mark, is read as without it.
TEST(Faults, ByteOrderMarkDoesNotShiftTheFirstLine) {
  struct Case {
    const char* line;
    const char* section;
    const char* key;
    const char* recorded;  // "" when the file is refused
  };
  const Case cases[] = {
      {"site.battery.efficiency = 0.85", "site.battery", "efficiency", "0.85"},
      {"site.battery.step_limit_c_rate = 12.5", "site.battery", "step_limit_c_rate", "12.5"},
      {"site.households.households_per_cluster = 7", "site.households", "households_per_cluster",
       "7"},
      {"site.sleep.enabled = true", "site.sleep", "enabled", "true"},
      {"costs.currency = \"GBP\"", "costs", "currency", "\"GBP\""},
      {"site.households.accept_prob = [0.25, 0.5, 0.75, 1, 0]", "site.households", "accept_prob",
       "[0.25, 0.5, 0.75, 1.0, 0.0]"},
      {"site.micro_bs.traffic_scale = [1.5, 1, 1, 1, 1, 1]", "site.micro_bs", "traffic_scale",
       "[1.5, 1.0, 1.0, 1.0, 1.0, 1.0]"},
      {"site.battery.efficiency = 1.5", "", "", ""},
  };
  for (const Case& c : cases) {
    const TempDir dir("bom");
    copy_examples(dir);
    write_text(dir / "s.toml", std::string("\xEF\xBB\xBF") + c.line + "\n");
    const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml --summary-only " + kQ);
    if (*c.recorded == '\0') {
      EXPECT_EQ(out.status, 2) << c.line;
      EXPECT_TRUE(has(out.err, "s.toml:1: site.battery.efficiency: 1.5 is out of range"))
          << out.err;
      continue;
    }
    ASSERT_EQ(out.status, 0) << c.line << ": " << out.err;
    EXPECT_EQ(record_value(dir / "sitesim-study.toml", c.section, c.key), c.recorded) << c.line;
  }
}

// Where the directory cannot be locked the study is refused, naming the
// reason; --no-lock runs it. flock fails with ENOLCK through a preload.
TEST(Faults, LockThatCannotBeTakenRefusesUnlessNoLock) {
  const TempDir dir("no-lock");
  copy_examples(dir);
  const std::string preload =
      std::string("LD_PRELOAD=") + SITESIM_FLOCK_FAILS + " ASAN_OPTIONS=verify_asan_link_order=0 ";
  const RunOutput refused =
      run_script(dir, std::nullopt, preload + "\"$SITESIM\" " + kQ + " > /dev/null");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(has(refused.err, "cannot lock the study directory")) << refused.err;
  EXPECT_TRUE(has(refused.err, "No locks available")) << refused.err;
  EXPECT_TRUE(has(refused.err, "--no-lock")) << refused.err;
  EXPECT_TRUE(outputs_in(dir).empty());
  const RunOutput unlocked =
      run_script(dir, std::nullopt, preload + "\"$SITESIM\" --no-lock " + kQ + " > /dev/null");
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
}

// An input that is one of the study's outputs is refused before anything
// is written: the file stays as it was.
TEST(Faults, InputNamedLikeAnOutputIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"sg_schedule", "summary.csv"},
      {"pv_hourly", "output_result.txt"},
      {"summer_classes", "energyprice.txt"},
      {"traffic_bus", "./traffic_matrix.csv"},
      {"aircon_weekday", "sub/../elconsumption_management.txt"},
      {"winter_classes", "report/index.html"},
  };
  for (const auto& [key, name] : cases) {
    const TempDir dir("input-output");
    copy_examples(dir);
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "report");
    write_text(dir / name, "kept\n");
    write_text(dir / "s.toml", std::string("inputs.") + key + " = \"" + name + "\"\n");
    const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml " + kQ);
    EXPECT_EQ(out.status, 2) << key;
    EXPECT_TRUE(
        has(out.err, std::string("inputs.") + key + " = \"" + name + "\" is the study's output"))
        << out.err;
    EXPECT_EQ(read_text(dir / name), "kept\n") << name;
    EXPECT_FALSE(fs::exists(dir / "sitesim-study.toml")) << key;
    EXPECT_EQ(fs::exists(dir / "output_result.txt"), std::string(name) == "output_result.txt");
  }
  // Another name of an output's file: a hard link, a symbolic link.
  for (const bool hard : {true, false}) {
    const TempDir dir("input-output-link");
    copy_examples(dir);
    write_text(dir / "summary.csv", "kept\n");
    if (hard)
      fs::create_hard_link(dir / "summary.csv", dir / "mine.csv");
    else
      fs::create_symlink("summary.csv", dir / "mine.csv");
    write_text(dir / "s.toml", "inputs.sg_schedule = \"mine.csv\"\n");
    const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml " + kQ);
    EXPECT_EQ(out.status, 2) << hard;
    EXPECT_TRUE(has(out.err, "inputs.sg_schedule = \"mine.csv\" is the study's output summary.csv"))
        << out.err;
    EXPECT_EQ(read_text(dir / "summary.csv"), "kept\n");
  }
}

// A site file that is a directory or an endless device is refused.
TEST(Faults, SiteFileThatIsNoFileIsRefused) {
  const TempDir dir("site-dir");
  copy_examples(dir);
  const std::pair<const char*, const char*> cases[] = {
      {"--site .", "cannot read site file .: Is a directory"},
      {"--site . --check", "cannot read site file .: Is a directory"},
      {"--site /dev/zero", "cannot read site file /dev/zero: larger than 16 MiB"},
  };
  for (const auto& [args, message] : cases) {
    const RunOutput out = run_sitesim(dir, std::nullopt, std::string(args) + " " + kQ);
    EXPECT_EQ(out.status, 2) << args;
    EXPECT_TRUE(has(out.err, message)) << args << ": " << out.err;
  }
}

// A file that says it is a study record must be one, whole; [record] holds
// only the keys a record writes.
TEST(Faults, StudyRecordMustBeWhole) {
  const TempDir dir("record");
  copy_examples(dir);
  ASSERT_EQ(run_sitesim(dir, std::nullopt, kQ + " --summary-only").status, 0);
  const std::string record = read_text(dir / "sitesim-study.toml");
  const auto cut_before = [&](const std::string& part) {
    return record.substr(0, record.rfind(part));
  };
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = record;
    return text.replace(text.rfind(from), from.size(), to);
  };
  const std::pair<std::string, const char*> cases[] = {
      {cut_before("[record]"), "a study record, but not whole: record.program is missing"},
      {cut_before("aircon_holiday = \""),
       "a study record, but not whole: record.input_sha256.aircon_holiday is missing"},
      {replaced("[record.input_sha256]", "[record.input_sha25]"),
       "record.input_sha25: unknown key"},
      {replaced("runs_done =", "runs_don ="), "record.runs_don: unknown key"},
      {replaced("pv_hourly = \"", "pv_hourl = \""), "record.input_sha256.pv_hourl: unknown key"},
      {"[record]\nprogram = \"sitesim\"\n", "a study record, but not whole: record.version"},
  };
  for (const auto& [text, message] : cases) {
    write_text(dir / "edited.toml", text);
    const RunOutput out = run_sitesim(dir, std::nullopt, "--site edited.toml --check");
    EXPECT_EQ(out.status, 2) << message;
    EXPECT_TRUE(has(out.err, message)) << out.err;
  }
  write_text(dir / "whole.toml", record);
  EXPECT_EQ(run_sitesim(dir, std::nullopt, "--site whole.toml --check").status, 0);
}

// A float of more than 128 characters is read as a shorter text is: exactly.
TEST(Faults, LongFloatsAreReadExactly) {
  const std::string zeros(130, '0');
  struct Case {
    std::string line;
    const char* section;
    const char* key;
    const char* recorded;  // "" when refused
  };
  const Case cases[] = {
      {"site.battery.efficiency = 0.85" + zeros, "site.battery", "efficiency", "0.85"},
      {"site.battery.efficiency = 0.8" + zeros + "1", "site.battery", "efficiency", "0.8"},
      {"site.battery.efficiency = 8" + zeros + "e-131", "site.battery", "efficiency", "0.8"},
      {"site.battery.efficiency = 0.8_5" + zeros, "site.battery", "efficiency", "0.85"},
      {"site.households.accept_prob = [0.25" + zeros + ", 0.5, 0.7" + zeros + "5, 1, 0]",
       "site.households", "accept_prob", "[0.25, 0.5, 0.7, 1.0, 0.0]"},
      {"site.battery.efficiency = 1.5" + zeros, "", "", ""},
      {"site.battery.efficiency = 0.8" + zeros + ".5", "", "", ""},
  };
  for (const Case& c : cases) {
    const TempDir dir("long-float");
    copy_examples(dir);
    write_text(dir / "s.toml", c.line + "\n");
    const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml --summary-only " + kQ);
    if (*c.recorded == '\0') {
      EXPECT_EQ(out.status, 2) << c.line;
      EXPECT_FALSE(has(out.err, "exceeds length limit")) << out.err;
      continue;
    }
    ASSERT_EQ(out.status, 0) << c.line << ": " << out.err;
    EXPECT_EQ(record_value(dir / "sitesim-study.toml", c.section, c.key), c.recorded) << c.line;
  }
}

// The warning of a PV field that is no plain number says what the study uses.
TEST(Faults, PvWarningSaysWhatIsUsed) {
  const std::pair<const char*, const char*> cases[] = {
      {"1e3x", "is no plain number: the number at its start, 1000, is used"},
      {"12.5.1", "is no plain number: the number at its start, 12.5, is used"},
      {"x", "is no number: the power of the hour before is used"},
  };
  for (const auto& [field, message] : cases) {
    const TempDir dir("pv-field");
    copy_examples(dir);
    std::vector<std::string> lines = read_lines(dir / "pv_watts_file.csv");
    std::string& hour = lines.at(19 + 12);  // hour 12 of day 1
    hour = hour.substr(0, hour.rfind(",\"") + 2) + field + "\"";
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_text(dir / "pv_watts_file.csv", text);
    const RunOutput out = run_sitesim(dir, std::nullopt, "--check");
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(has(out.out, std::string("pv_watts_file.csv:32: the AC power '") + field +
                                 "' of hour 12 " + message))
        << out.out;
  }
}

// ---- hangs, crashes and lost runs ----

// A signal while the study waits for its first answer ends it with its
// record, as one during the sweep does.
TEST(Faults, EarlySignalWritesTheRecord) {
  for (const auto& [signal, status] : {std::pair{"TERM", 143}, std::pair{"INT", 130}}) {
    const TempDir dir("early-signal");
    copy_examples(dir);
    const RunOutput out =
        run_script(dir, std::nullopt,
                   "mkfifo .in\n"
                   "\"$SITESIM\" --seed 1 < .in > /dev/null 2> .study-err & pid=$!\n"
                   "exec 3> .in\n"
                   "until [ \"$(readlink /proc/$pid/exe)\" = \"$SITESIM\" ]; do sleep 0.01; done\n"
                   "sleep 0.3; kill -" +
                       std::string(signal) + " $pid; wait $pid; echo $? > .status\n");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(std::stoi(read_text(dir / ".status")), status) << signal;
    EXPECT_TRUE(has(read_text(dir / ".study-err"), "sitesim: interrupted after 0 of "))
        << read_text(dir / ".study-err");
    EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record", "outcome"), "\"interrupted\"")
        << signal;
  }
}

// An input that is an endless device is refused, for a study and --check,
// with a message and status 1 (no hang, no unbounded memory); a pipe fed
// once is read once: the study runs and its record has the checksum of
// the bytes that came through it.
TEST(Faults, NonRegularInputsAreReadOnceAndBounded) {
  for (const char* device : {"/dev/zero", "/dev/urandom"}) {
    for (const char* key : {"pv_hourly", "sg_schedule", "summer_classes"}) {
      for (const char* mode : {"", "--check"}) {
        const TempDir dir("device");
        copy_examples(dir);
        write_text(dir / "s.toml", std::string("inputs.") + key + " = \"" + device + "\"\n");
        const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml " + kQ + " " + mode);
        EXPECT_EQ(out.status, 1) << device << " " << key << " " << mode;
        EXPECT_TRUE(has(out.err, std::string("sitesim: ") + device + ": more than 64 MiB"))
            << out.err;
      }
    }
  }
  const TempDir dir("fifo");
  copy_examples(dir);
  const RunOutput out = run_script(dir, std::nullopt,
                                   "mv sgmessages-a05.csv sg.csv; mkfifo sgmessages-a05.csv\n"
                                   "cat sg.csv > sgmessages-a05.csv &\n"
                                   "\"$SITESIM\" " +
                                       kQ +
                                       " > /dev/null; echo $? > .status\n"
                                       "sha256sum sg.csv | cut -d' ' -f1 > .sum\n");
  EXPECT_EQ(read_text(dir / ".status"), "0\n") << out.err;
  EXPECT_FALSE(has(out.err, "supplies 0 of")) << out.err;
  std::string quoted_sum = read_text(dir / ".sum");  // its line end becomes the closing quote
  quoted_sum.back() = '"';
  quoted_sum.insert(quoted_sum.begin(), '"');
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record.input_sha256", "sg_schedule"),
            quoted_sum);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Under a memory limit that one thread fits in, --jobs 16 runs on as many
// threads as fit, with the files of --jobs 1.
TEST(Faults, JobsUnderAMemoryLimitFallBackToFewerThreads) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  const TempDir one("jobs-1"), many("jobs-16");
  const std::string study = "--seed 3 --banks 50 --panels 20 --evs 0 --wifi on --quiet";
  for (const fs::path& dir : {one.path(), many.path()}) copy_examples(dir);
  ASSERT_EQ(
      run_script(one, std::nullopt, "ulimit -v 100000; \"$SITESIM\" --jobs 1 " + study + " > .out")
          .status,
      0);
  const RunOutput out = run_script(many, std::nullopt,
                                   "ulimit -v 100000; \"$SITESIM\" --jobs 16 " + study + " > .out");
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_FALSE(has(read_text(many / ".out"), "out of memory"));
  EXPECT_EQ(differing_files(one, many), std::vector<std::string>{});
}

// The EV step keeps nothing per charging portion: 2 x 10^8 portions a step
// run under a limit of 500 MB (they took 1.07 GB, and the run was lost).
TEST(Faults, EvChargingPortionsTakeNoMemory) {
  if (kSanitized) GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
  const TempDir dir("portions");
  copy_examples(dir);
  const RunOutput out = run_script(dir, "1 1 2 3e9 0 0 100000000 1 1\n",
                                   "ulimit -v 500000; \"$SITESIM\" --seed 5 --quiet > .out");
  EXPECT_EQ(out.status, 0) << out.err << read_text(dir / ".out");
  EXPECT_EQ(Table(dir / "output_result.txt").rows(), 1u);
}

// One rule for the panel count on the command line and in the site file;
// -C makes the directory it names, not its parents.
TEST(Faults, HugeSweepsAndNewDirectories) {
  const TempDir dir("huge");
  copy_examples(dir);
  const RunOutput option =
      run_sitesim(dir, std::nullopt, "--seed 1 --banks 1 --evs 0 --wifi off --panels 16777216");
  EXPECT_EQ(option.status, 2);
  EXPECT_TRUE(has(option.err, "--panels takes a whole number, -2147483648 <= value <= 16777215"))
      << option.err;
  write_text(dir / "s.toml", "[study]\nnum_PV_panels = 16777216\n");
  EXPECT_EQ(run_sitesim(dir, std::nullopt, "--site s.toml --check").status, 2);
  EXPECT_TRUE(outputs_in(dir).empty());

  // A sweep of days says so at once, where no bar shows it.
  const RunOutput days =
      run_script(dir, std::nullopt,
                 "\"$SITESIM\" --seed 1 --banks 1000 --panels 16777215 --evs 0 --wifi off --quiet "
                 "--summary-only > /dev/null 2> .err & pid=$!\n"
                 "until grep -q 'this study takes about' .err; do sleep 0.05; done\n"
                 "kill -INT $pid; wait $pid; echo $? > .status\n");
  EXPECT_EQ(read_text(dir / ".status"), "130\n") << days.err;
  EXPECT_TRUE(has(read_text(dir / ".err"),
                  "sitesim: 16777215000 runs; by the first run this "
                  "study takes about "))
      << read_text(dir / ".err");

  const RunOutput made = run_sitesim(dir, std::nullopt, "-C new --check");
  EXPECT_TRUE(fs::is_directory(dir / "new")) << made.err;
  const RunOutput parents = run_sitesim(dir, std::nullopt, "-C a/b " + kQ);
  EXPECT_EQ(parents.status, 2);
  EXPECT_TRUE(has(parents.err, "cannot work in directory 'a/b': No such file or directory"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_TRUE(has(run_sitesim(dir, std::nullopt, "--help").out, "made when it does not exist"));
}

// ---- what the docs say ----

TEST(Faults, VersionAndRecordNameTheCommit) {
  const TempDir dir("version");
  copy_examples(dir);
  const RunOutput version = run_sitesim(dir, std::nullopt, "--version");
  EXPECT_EQ(version.status, 0);
  // The first line as before; the commit on the second.
  EXPECT_TRUE(version.out.starts_with("sitesim " SITESIM_VERSION "\ncommit ")) << version.out;
  const std::string commit = split(version.out, '\n').at(1).substr(7);
  EXPECT_GE(commit.size(), 7u) << version.out;
  ASSERT_EQ(run_sitesim(dir, std::nullopt, kQ + " --summary-only").status, 0);
  EXPECT_EQ(record_value(dir / "sitesim-study.toml", "record", "commit"), "\"" + commit + "\"");
  const std::string help = run_sitesim(dir, std::nullopt, "--help").out;
  EXPECT_TRUE(has(help, "\"successfully written\" lines included")) << help;
}

// sitesim -C DIR --report names the page by a path that works from where
// sitesim was started.
TEST(Faults, ReportPathWorksFromTheCallersDirectory) {
  const TempDir dir("report-path");
  fs::create_directory(dir / "rep");
  copy_examples(dir / "rep");
  const RunOutput out = run_sitesim(dir, std::nullopt, "-C rep --report " + kQ);
  ASSERT_EQ(out.status, 0) << out.err;
  const std::size_t at = out.out.rfind(" figures in ");
  ASSERT_NE(at, std::string::npos) << out.out;
  std::string page = out.out.substr(at + 12);
  page = page.substr(0, page.find('\n'));
  EXPECT_EQ(page, "rep/report/index.html");
  EXPECT_TRUE(fs::exists(dir / page)) << page;
}

}  // namespace
}  // namespace sitesim::testing
