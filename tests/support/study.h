// Test support: writes complete input sets into temporary directories, runs
// the real sitesim binary there, and reads its outputs back.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace sitesim::testing {

namespace fs = std::filesystem;

// A complete set of the nine input files, described by functions of time.
struct Inputs {
  // AC power of the PV file in W, hour 0..8759 of the year.
  std::function<double(int hour)> pv_watts = [](int) { return 0.0; };
  // SG code of step 0..17567, for the first `sg_count` steps.
  std::function<int(int step)> sg_code = [](int) { return 2; };
  int sg_count = 17568;
  // Business traffic profile (the one the sweep uses), per half hour.
  std::function<double(int hh)> weekday_load = [](int) { return 0.5; };
  std::function<double(int hh)> weekend_load = [](int) { return 0.5; };
  // Household profiles, kW of one household of class 0..4.
  std::function<double(int cls, int hh, bool weekend)> summer = [](int, int, bool) { return 1.0; };
  std::function<double(int cls, int hh, bool weekend)> winter = [](int, int, bool) { return 1.0; };
  std::function<double(int cls, int hh, bool weekend)> cond = [](int, int, bool) { return 0.2; };
};

void write_inputs(const fs::path& dir, const Inputs& inputs);
// Copies the realistic example inputs shipped with the project.
void copy_examples(const fs::path& dir);
void write_text(const fs::path& file, const std::string& text);

struct RunOutput {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs sitesim in `dir` with `answers` on standard input (closed when
// `answers` is nullopt); a run that hangs is killed after two minutes.
RunOutput run_sitesim(const fs::path& dir, const std::optional<std::string>& answers,
                      const std::string& args = "--seed 1");

// Runs `script` with bash in `dir`, with $SITESIM naming the binary and
// `answers` on standard input (closed when nullopt); the script's own
// output goes to RunOutput. For runs under limits (ulimit), with signals or
// with outputs redirected elsewhere; killed after two minutes.
RunOutput run_script(const fs::path& dir, const std::optional<std::string>& answers,
                     const std::string& script);

// Every file of a study directory but the runner's dot files, by name; the
// study record (sitesim-study.toml) without the second the study started,
// the one line in which two runs of the same study differ.
std::map<std::string, std::string> study_files(const fs::path& dir);
// The names of the files in which two study directories differ, or that
// only one of them has: a short message where a diff of whole outputs would
// take minutes to form.
std::vector<std::string> differing_files(const fs::path& a, const fs::path& b);

std::string read_text(const fs::path& file);
// A key's value in a section of a study record (or site file), as written
// and without its comment: a string keeps its quotes; "" when not there.
std::string record_value(const fs::path& file, const std::string& section, const std::string& key);
std::vector<std::string> read_lines(const fs::path& file);
std::vector<std::string> split(const std::string& line, char sep);

// An output file, its fields looked up by column name. A name that stands
// twice in the header (result_check.txt's SGmessage) is told apart by
// `occurrence`, 1 for the first. Separator: tab, or comma where the first
// line has no tab; blanks around a name are not part of it. The outputs
// without a header line (my_result_check.txt, the two price files, the EV
// file) take their column names from one table in study.cpp, by file name:
// there every line is a row, but for the EV file's empty first line.
class Table {
 public:
  explicit Table(const fs::path& file);
  std::size_t rows() const { return rows_.size(); }
  const std::vector<std::string>& header() const { return header_; }
  const std::vector<std::string>& row(std::size_t r) const { return rows_.at(r); }
  // The index of a column; throws when the header has no such name.
  std::size_t column(const std::string& name, int occurrence = 1) const;
  const std::string& at(std::size_t r, const std::string& name, int occurrence = 1) const {
    return rows_.at(r).at(column(name, occurrence));
  }
  double number(std::size_t r, const std::string& name, int occurrence = 1) const {
    return std::stod(at(r, name, occurrence));
  }

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path saved_;
};

// A seed whose first rand() after srand gives a household draw of
// (target_tenths / 10): target_tenths 1..10.
unsigned seed_for_draw(int target_tenths);

}  // namespace sitesim::testing
