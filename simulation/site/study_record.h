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

namespace sitesim {

// The SHA-256 of a file's bytes in hex, or "" when it cannot be read.
std::string sha256_of_file(const std::string& path);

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

// Writes sitesim-study.toml in the working directory through a temporary
// file and a rename; false (reported on stderr, naming the file) on failure.
// `rows_before`: each appended file with the lines it held before the study.
bool write_study_record_file(const simulation& sim, const std::vector<InputFile>& inputs,
                             const std::string& started, int exit_status,
                             std::vector<std::pair<std::string, long long>> rows_before = {});

}  // namespace sitesim
