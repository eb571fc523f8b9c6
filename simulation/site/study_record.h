// The study record, sitesim-study.toml: every study writes it into its
// directory when it ends (also when it ends with an error), atomically: the
// answers and seed it used, the complete site, the inputs with the SHA-256
// of their bytes, the program version, start time and exit status. Given to
// --site it runs the same study again.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/simulation.h"
#include "site/site_file.h"

namespace sitesim {

// The SHA-256 of a file's bytes in hex, or "" when it cannot be read.
std::string sha256_of_file(const std::string& path);
// The SHA-256 of `bytes` in hex.
std::string sha256_of_text(const std::string& bytes);

// The nine inputs of a study: key, path opened, checksum.
struct InputFile {
  std::string key;
  std::string path;
  std::string sha256;
};
std::vector<InputFile> study_inputs(const simulation& sim);

// Warns on stderr, naming the file, for each input whose bytes differ from
// the record's checksum.
void warn_changed_inputs(const std::vector<InputFile>& inputs,
                         const std::vector<std::pair<std::string, std::string>>& recorded);

// The current time, UTC, as ISO 8601.
std::string utc_now();

// The study record's text of a study that ended with `exit_status`.
std::string study_record_text(const simulation& sim, const std::vector<InputFile>& inputs,
                              const std::string& started, int exit_status,
                              std::vector<std::pair<std::string, long long>> rows_before = {});

// Writes sitesim-study.toml in the study's output folder through a temporary
// file and a rename; false (reported on stderr, naming the file) on failure.
// `rows_before`: each appended file with the lines it held before the study.
bool write_study_record_file(const simulation& sim, const std::vector<InputFile>& inputs,
                             const std::string& started, int exit_status,
                             std::vector<std::pair<std::string, long long>> rows_before = {});

// The record of a study over several weather years, complete: the site, the
// answers and seed of `sim` (the study's own, not run), its nine `inputs`,
// and `part` (its years named and placed, their own records' texts in
// `year_records`, in the same order) completed with each year's weather
// file, its checksum (unless given), its record's checksum and its runs.
std::string years_record_text(const simulation& sim, const std::vector<InputFile>& inputs,
                              const Answers& answers, const std::string& started,
                              const std::vector<std::string>& year_records, YearsPart part);

// Writes `text` as sitesim-study.toml in `dir` (empty: the working
// directory) as the study record is written; false, reported, on failure.
bool write_record_text(const std::string& dir, const std::string& text);

}  // namespace sitesim
