/*
 * Walks the table of study outputs to delete the files written whole, to count the lines of the
 * appended ones, and to tell whether a path names an output. For the last, the OutputPlaces
 * constructor resolves the outputs once, and output_at() compares each queried path with them by
 * canonical path, by file identity and by position under the report folder. A path that cannot be
 * made canonical is left out or matches nothing.
 */
#include "outputs/study_outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "ground/c_file.h"

namespace sitesim {

namespace fs = std::filesystem;

void remove_whole_outputs(const std::string& dir) {
  std::error_code ignored;
  for (const StudyOutput& output : kStudyOutputs)
    if (!output.appended && std::string_view(output.name) != "sitesim-study.toml")
      fs::remove(output_path(dir, output.name), ignored);
  // Only a folder that holds a report: a folder of the user's own stays.
  const fs::path report = output_path(dir, kReportFolder);
  if (fs::exists(report / "index.html", ignored)) fs::remove_all(report, ignored);
}

std::vector<std::pair<std::string, long long>> appended_rows(const std::string& dir) {
  std::vector<std::pair<std::string, long long>> rows;
  for (const StudyOutput& output : kStudyOutputs) {
    if (!output.appended) continue;
    // Counts line feeds, so a last line without one is not counted: "a\nb" gives 1.
    long long lines = 0;
    const CFile file(output_path(dir, output.name), "rb", output.name);
    if (file) {
      char buffer[65536];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    rows.emplace_back(output.name, lines);
  }
  return rows;
}

// A path's canonical form (as far as it exists) and what stat finds there.
struct OutputPlaces::Place {
  const char* name = nullptr;
  fs::path path;
  bool found = false;  // stat found a file that is no FIFO, socket or device
  struct stat status {};

  explicit Place(const fs::path& canonical, const char* output_name = nullptr)
      : name(output_name), path(canonical) {
    // Anything else can match by its path only, since same_file() needs found on both sides.
    found =
        stat(path.c_str(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode));
  }
  // One file, as std::filesystem::equivalent finds it.
  bool same_file(const Place& other) const {
    // Catches a hard link to an output, whose path differs.
    return found && other.found && status.st_dev == other.status.st_dev &&
           status.st_ino == other.status.st_ino;
  }
};

OutputPlaces::OutputPlaces() {
  for (const StudyOutput& output : kStudyOutputs) {
    std::error_code failed;
    // The weak form also accepts an output that does not exist yet.
    const fs::path file = fs::weakly_canonical(fs::absolute(output.name), failed);
    if (!failed) outputs_.emplace_back(file, output.name);
  }
  std::error_code error;
  const fs::path report = fs::weakly_canonical(fs::absolute(kReportFolder), error);
  if (!error) report_ = report.string();
}

// Defined here because destroying the vector needs the complete Place.
OutputPlaces::~OutputPlaces() = default;

std::optional<std::string> OutputPlaces::output_at(const std::string& path) const {
  std::error_code error;
  const fs::path canonical = fs::weakly_canonical(fs::absolute(path), error);
  if (error) return std::nullopt;
  const Place input(canonical);
  for (const Place& output : outputs_)
    if (output.path == input.path || output.same_file(input)) return std::string(output.name);
  if (report_) {
    const fs::path report(*report_);
    // Compares whole path components, so report/a.txt matches but report2/a.txt does not; the
    // folder itself matches too.
    const auto [end, at] =
        std::mismatch(report.begin(), report.end(), input.path.begin(), input.path.end());
    if (end == report.end()) return std::string(kReportFolder) + "/";
  }
  return std::nullopt;
}

std::optional<std::string> output_at(const std::string& path) {
  return OutputPlaces().output_at(path);
}

}  // namespace sitesim
