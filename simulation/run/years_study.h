// A study over several weather years ([pv] weather = [...]): the whole sweep
// once per weather file, each year a study of its own in years/NAME/ (NAME
// the weather file's stem); then, in the study's directory, summary.csv of
// every year with a weather column, years.csv of the statistics over the
// years, and the study's own record naming each year. The rules the program
// and the Python module share: the years' names and checks, their threads,
// and the three files.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "model/simulation.h"
#include "outputs/years_csv.h"
#include "run/weather_stage.h"
#include "site/study_record.h"

namespace sitesim {

// The name of weather year `index` of the site (its file's stem).
std::string weather_year_name(const PvModel& pv, std::size_t index);

// Whether `p_level` is defined for `years` years (or none is given); when
// not, the refusal is reported on `report`.
bool p_level_defined(std::optional<double> p_level, std::size_t years, FILE* report = stderr);

// Whether every weather year of the site has a name of its own.
bool weather_names_distinct(const PvModel& pv);

// The most years whose PV files the check makes and holds (a megabyte a
// year) until every year is checked, for the years to take; beyond it each
// year makes its own.
inline constexpr std::size_t kMostPvFilesHeld = 100;

// The years checked before anything runs: every weather file read and
// usable (on the threads of --jobs `jobs`), names distinct, `p_level`
// defined for the years' count. A problem is reported on `report` and gives
// false. With `made`, each year's PV file is made too, in their order.
bool check_weather_years(const PvModel& pv, const std::string& input_dir,
                         std::optional<double> p_level, int jobs, FILE* report = stderr,
                         std::vector<WeatherPvFile>* made = nullptr);

// How many years run at once under --jobs `jobs`: one for 1, else as many
// as it has threads (one per core for 0).
std::size_t years_at_once(int jobs, std::size_t years);
// The threads of one year's study when `years` years run under --jobs `jobs`.
int year_jobs(int jobs, std::size_t years);

// The exceedance levels of years.csv: 50, 90 and `p_level` when it is neither.
std::vector<double> p_levels_of(std::optional<double> p_level);

// summary.csv and years.csv of the study from its years' summaries.
struct YearsTables {
  std::string summary;
  std::string years;
  // Their SHA-256 as years_tables forms them; empty: taken by years_record.
  std::string summary_sha256 = {};
  std::string years_sha256 = {};
};
// False, with `problem` set, when the years' summaries do not fit together.
bool years_tables(const std::vector<YearSummary>& years, std::optional<double> p_level,
                  YearsTables& tables, std::string& problem);

// What the study's record needs besides its years' records.
struct YearsRecordRequest {
  const simulation* study;          // the site, answers and seed of the study, not run
  Answers answers;                  // the answers given in advance
  std::string started;              // UTC, ISO 8601
  std::vector<std::string> command_line;  // empty: not run from a command line
  std::optional<double> p_level;
  // Each year's weather file's SHA-256 as its check read it; empty: read again.
  std::vector<std::string> weather_sha256 = {};
};
// The study's record from its years' records and its two tables' texts.
std::string years_record(const YearsRecordRequest& request,
                         const std::vector<std::string>& year_records, const YearsTables& tables);

// A year's summary.csv and sitesim-study.toml, read once it is complete.
struct YearFiles {
  YearSummary summary;
  std::string record;
  bool read = false;
};
// Reads the two files of year `index` in `dir` (empty: the working
// directory) into `files`; on a failure nothing is reported and `files`
// stays unread (write_years_outputs reads it again and reports it).
void read_year_files(const PvModel& pv, std::size_t index, const std::string& dir,
                     YearFiles& files);

// The study in `dir` (empty: the working directory) once its years there are
// complete: reads each years/NAME/summary.csv and sitesim-study.toml (but
// those `read` holds), writes summary.csv, years.csv and sitesim-study.toml
// into `dir`. False, reported on stderr naming the file, when one cannot be
// read or written.
bool write_years_outputs(const YearsRecordRequest& request, const std::string& dir,
                         std::vector<YearFiles> read = {});

}  // namespace sitesim
