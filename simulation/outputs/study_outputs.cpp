#include "outputs/study_outputs.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "ground/c_file.h"

namespace sitesim {

namespace fs = std::filesystem;

void remove_whole_outputs() {
  std::error_code ignored;
  for (const StudyOutput& output : kStudyOutputs)
    if (!output.appended && std::string_view(output.name) != "sitesim-study.toml")
      fs::remove(output.name, ignored);
  // Only a folder that holds a report: a folder of the user's own stays.
  if (fs::exists(fs::path(kReportFolder) / "index.html", ignored))
    fs::remove_all(kReportFolder, ignored);
}

std::vector<std::pair<std::string, long long>> appended_rows() {
  std::vector<std::pair<std::string, long long>> rows;
  for (const StudyOutput& output : kStudyOutputs) {
    if (!output.appended) continue;
    long long lines = 0;
    const CFile file(output.name, "rb");
    if (file) {
      char buffer[65536];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
        for (std::size_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
    }
    rows.emplace_back(output.name, lines);
  }
  return rows;
}

std::optional<std::string> output_at(const std::string& path) {
  std::error_code error;
  const fs::path input = fs::weakly_canonical(fs::absolute(path), error);
  if (error) return std::nullopt;
  for (const StudyOutput& output : kStudyOutputs) {
    std::error_code failed;
    const fs::path file = fs::weakly_canonical(fs::absolute(output.name), failed);
    if (!failed && (file == input || fs::equivalent(file, input, failed))) return output.name;
  }
  const fs::path report = fs::weakly_canonical(fs::absolute(kReportFolder), error);
  if (!error) {
    const auto [end, at] = std::mismatch(report.begin(), report.end(), input.begin(), input.end());
    if (end == report.end()) return std::string(kReportFolder) + "/";
  }
  return std::nullopt;
}

}  // namespace sitesim
