// The site file: a TOML file that sets every constant of the site's model,
// the names of the nine input files, the study's console answers and seed,
// and the costs of the sizing report. Every key is optional; a key not given
// keeps its built-in value. One table of keys serves reading, the complete
// default file (--print-site) and the study record, which uses the same
// layout with every key written out and a [record] section of its own.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/questions.h"
#include "model/site_model.h"

namespace sitesim {

struct SiteFile {
  SiteModel model;
  Answers answers;               // [study], question 1..12 at index 0..11
  std::optional<unsigned> seed;  // [study] seed
  // [study] panels_from, panel_step, banks_from, bank_step (SweepPlan::kKeys).
  std::array<std::optional<int>, 4> sweep;
  std::string dir;               // the folder the input names are relative to
  // [record.input_sha256] of a study record: input key and checksum.
  std::vector<std::pair<std::string, std::string>> checksums;
  // The level besides P50 and P90 that the record of a study over several
  // weather years names (its --p-level).
  std::optional<double> p_level;
};

// Reads and checks a site file. On a problem returns nullopt with `error`
// set to the whole message ("sitesim: FILE:LINE: KEY: ..."), naming the
// file as `path` does.
std::optional<SiteFile> read_site_file(const std::string& path, std::string& error);
// The same for a site file's text, named `path` in messages, its input names
// relative to `dir` (empty: the working directory).
std::optional<SiteFile> read_site_text(std::string text, const std::string& path,
                                       const std::string& dir, std::string& error);

// The range of whole answers to `question` (1..12) that `value` is out of,
// as text, or nullopt: one rule for the site file and the command line.
std::optional<std::string> answer_out_of_range(int question, long long value);

// The answers of a study as it used them, for its record: question 1..12 at
// index 0..11, with the value each conversion left (unset: not asked).
struct UsedAnswers {
  std::array<std::optional<long long>, 12> whole;  // the "%d" questions, wifi as 0 or 1
  std::array<std::optional<float>, 12> number;     // questions 4 and 6
};

// One year of a study over several weather years, as the study's own
// record names it.
struct WeatherYearEntry {
  std::string name;            // NAME: the weather file's stem
  std::string weather;         // the weather file, relative to the record's folder
  std::string weather_sha256;  // of its bytes
  std::string folder;          // years/NAME, relative to the record's folder
  std::string record_sha256;   // of the year's own sitesim-study.toml
};

// What the record of a study over several weather years adds to [record].
struct YearsPart {
  std::vector<std::string> command_line;  // the program's arguments; empty: not from one
  std::vector<double> p_levels;           // the exceedance levels of years.csv
  std::vector<std::pair<std::string, std::string>> outputs;  // file, SHA-256
  std::vector<WeatherYearEntry> years;
};

// What a study record adds to the site's layout.
struct StudyRecord {
  UsedAnswers answers;
  unsigned seed = 0;
  SweepPlan sweep;
  std::string version;
  std::string started;  // UTC, ISO 8601
  int exit_status = 0;
  std::string outcome;  // complete, failed or interrupted
  long long runs_done = 0;
  long long runs_planned = 0;
  std::vector<std::pair<std::string, std::string>> checksums;  // input key, SHA-256 or ""
  std::string commit;  // of the build
  // Each file the study appends to, with the lines it held before the study.
  std::vector<std::pair<std::string, long long>> rows_before;
  std::optional<YearsPart> years;  // a study over several weather years
};

// Writes the complete default file of `model` (answers commented out).
void write_default_site_file(FILE* out, const SiteModel& model);
// Writes a study record: the model with every key (its input names as the
// record's folder reaches them), the answers used, the inputs' checksums and
// the [record] section.
void write_study_record(FILE* out, const SiteModel& model, const StudyRecord& record);

// Writes one TOML line per key of [inputs], [site.*] and [costs]: its dotted
// name, type and accepted range, as the reader checks it.
void write_site_key_ranges(FILE* out);

// What is wrong with a bank count (question 1) whose usable capacity an int
// cannot hold (a run's is one), or nullopt.
std::optional<std::string> too_many_banks(const Answers& answers, const BatteryModel& battery);

// The fields of [inputs] in `model`, in their order, by key.
std::vector<std::pair<const char*, std::string*>> input_fields(SiteModel& model);

}  // namespace sitesim
