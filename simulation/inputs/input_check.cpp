#include "inputs/input_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "ground/spare_threads.h"
#include "inputs/pv_file.h"

namespace sitesim {

namespace {

constexpr int kListed = 5;  // problems of one kind listed per file before their count

std::string quoted(std::string_view text) {
  std::string q(1, '\'');
  q.append(text.substr(0, text.size() > 40 ? 37 : text.size()));
  if (text.size() > 40) q.append("...");
  q.push_back('\'');
  return q;
}

// The problems of one file, a few of each kind.
class FileReport {
 public:
  FileReport(std::string file, std::vector<InputProblem>& out)
      : file_(std::move(file)), out_(out) {}
  ~FileReport() {
    for (const Kind& kind : kinds_)
      if (kind.count > kListed)
        out_.push_back({file_, 0,
                        std::to_string(kind.count - kListed) + " more line" +
                            (kind.count - kListed == 1 ? "" : "s") + " like line " +
                            std::to_string(kind.first_line) + ": " + kind.name});
  }
  FileReport(const FileReport&) = delete;
  FileReport& operator=(const FileReport&) = delete;

  // A problem of kind `kind` (listed kListed times per file, then counted).
  void add(const std::string& kind, int line, const std::string& text) {
    for (Kind& k : kinds_) {
      if (k.name != kind) continue;
      if (++k.count <= kListed) out_.push_back({file_, line, text});
      return;
    }
    kinds_.push_back({kind, line, 1});
    out_.push_back({file_, line, text});
  }
  void add(int line, const std::string& text) { out_.push_back({file_, line, text}); }

 private:
  struct Kind {
    std::string name;
    int first_line;
    int count;
  };
  std::string file_;
  std::vector<InputProblem>& out_;
  std::vector<Kind> kinds_;
};

// Reads what is left of `fd` onto `bytes`: the size the file gave in one
// read, then until its end. A directory reads as no bytes, as its readers
// meet it; false (errno set) on any other failed read.
bool read_rest(int fd, std::size_t size, std::string& bytes) {
  bytes.resize(size);
  std::size_t have = 0;
  char more[16384];
  for (;;) {
    const bool into_bytes = have < bytes.size();
    char* const to = into_bytes ? bytes.data() + have : more;
    const ssize_t n = read(fd, to, into_bytes ? bytes.size() - have : sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EISDIR) return false;
    if (n <= 0) break;
    if (!into_bytes) bytes.append(more, static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return true;
}

// A file's bytes, or a problem that says the study cannot read it;
// `as_loaded` (when given) tells whether these are the bytes a reader of
// the study meets: a regular file of 1 byte to 64 MiB (the most the PV
// reader takes whole; a directory reads as no bytes here, as a failed read there).
std::optional<std::string> contents(const std::string& path, FileReport& report,
                                    const char* without, bool* as_loaded = nullptr) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report.add(0, std::string("cannot be opened (") + std::strerror(errno) + "): " + without);
    return std::nullopt;
  }
  struct stat status {};
  const bool sized = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0;
  if (as_loaded != nullptr)
    *as_loaded = sized && static_cast<std::size_t>(status.st_size) <= kMostWholePvBytes;
  std::string bytes;
  const bool read_whole =
      read_rest(fd, sized ? static_cast<std::size_t>(status.st_size) : 0, bytes);
  const int read_error = errno;
  close(fd);
  if (!read_whole) {
    report.add(0, std::string("cannot be read (") + std::strerror(read_error) + "): " + without);
    return std::nullopt;
  }
  return bytes;
}

// The lines of a text (without their line ends), as views into it.
std::vector<std::string_view> lines_of(const std::string& text) {
  std::vector<std::string_view> lines;
  const std::string_view all(text);
  lines.reserve(static_cast<std::size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool is_blank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// Calls on_field for each field of a line separated by white space, as C's
// scanf sees them, while it returns true.
template <class OnField>
void for_each_field(std::string_view line, OnField&& on_field) {
  for (std::size_t at = 0; at < line.size();) {
    while (at < line.size() && is_blank(line[at])) ++at;
    std::size_t end = at;
    while (end < line.size() && !is_blank(line[end])) ++end;
    if (end > at && !on_field(line.substr(at, end - at))) return;
    at = end;
  }
}
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for_each_field(line, [&](std::string_view field) {
    fields.push_back(field);
    return true;
  });
  return fields;
}

// Digits with at most one point among them, the form of nearly every field:
// a number that needs no conversion to tell.
bool is_plain_decimal(std::string_view field) {
  bool digit = false, point = false;
  for (const char ch : field) {
    if (ch >= '0' && ch <= '9')
      digit = true;
    else if (ch != '.' || std::exchange(point, true))
      return false;
  }
  return digit;
}

// The whole field is a number as "%lf" or "%f" reads one.
bool is_number(std::string_view field) {
  if (field.empty() || field.size() > 64) return false;
  if (is_plain_decimal(field)) return true;
  char text[72];
  std::memcpy(text, field.data(), field.size());
  text[field.size()] = '\0';
  char* end = nullptr;
  std::strtod(text, &end);
  return end != text && *end == '\0';
}
bool is_whole(std::string_view field) {
  std::size_t at = field[0] == '-' || field[0] == '+' ? 1 : 0;
  if (at == field.size()) return false;
  for (; at < field.size(); ++at)
    if (field[at] < '0' || field[at] > '9') return false;
  return true;
}

void check_sg(const std::string& text, FileReport& report) {
  const auto lines = lines_of(text);
  int codes = 0;
  constexpr int kCodes = 366 * 48;
  constexpr int kSteps = 365 * 48;
  bool stop = false;
  for (std::size_t l = 0; l < lines.size() && !stop; ++l) {
    const int line = static_cast<int>(l) + 1;
    for_each_field(lines[l], [&](std::string_view field) {
      if (codes == kCodes) {
        report.add(line, "codes after the 17568th are not read");
        return !(stop = true);
      }
      if (!is_whole(field)) {
        report.add(line, quoted(field) +
                             " is not a whole number: the study reads no SG code "
                             "from here on, and steps " +
                             std::to_string(codes) + " to 17519 are NULL steps");
        return !(stop = true);
      }
      // The code as "%d" reads it ("+1" and "002" too).
      long long code = 0;
      for (const char ch : field.substr(field[0] == '-' || field[0] == '+' ? 1 : 0))
        code = code < 1000 ? code * 10 + (ch - '0') : code;
      const bool known = code <= 2 && (field[0] != '-' || code == 0);
      if (!known && codes < kSteps)
        report.add("code", line,
                   "code " + std::string(field) +
                       " is neither 0 (UP), 1 (DOWN) "
                       "nor 2 (NULL): step " +
                       std::to_string(codes) + " is a NULL step");
      ++codes;
      return true;
    });
  }
  if (codes < kSteps)
    report.add(0, "gives " + std::to_string(codes) + " SG codes of the year's 17520: steps " +
                      std::to_string(codes) + " to 17519 are NULL steps");
}

// A profile of 48 rows of `columns` numbers, read in order as "%lf" or "%f"
// reads them, whatever the lines: a row with a number too few or too many
// shifts every value after it.
void check_rows(const std::string& text, FileReport& report, int columns, const char* layout,
                bool header) {
  const auto lines = lines_of(text);
  std::size_t first = 0;
  if (header) {
    const auto words = fields_of(lines.empty() ? std::string_view() : lines[0]);
    if (words.size() != 10)
      report.add(1, "the header has " + std::to_string(words.size()) +
                        " words (expected 10, one per column): the reader skips ten words, so "
                        "every value is read from another column");
    first = 1;
  }
  int rows = 0, numbers = 0;
  for (std::size_t l = first; l < lines.size() && rows < 48; ++l) {
    const auto fields = fields_of(lines[l]);
    if (fields.empty()) continue;
    const int line = static_cast<int>(l) + 1;
    ++rows;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!is_number(fields[f])) {
        report.add(line, "field " + std::to_string(f + 1) + " " + quoted(fields[f]) +
                             " is not a number: the reader stops here, and every value after "
                             "it stays 0");
        return;
      }
    }
    numbers += static_cast<int>(fields.size());
    if (static_cast<int>(fields.size()) != columns)
      report.add("fields", line,
                 std::to_string(fields.size()) + " fields (expected " + std::to_string(columns) +
                     ": " + layout +
                     "): the reader takes the numbers in order, so the values "
                     "after them land in other columns");
  }
  if (numbers < 48 * columns)
    report.add(0, "gives " + std::to_string(numbers) + " of " + std::to_string(48 * columns) +
                      " numbers (48 rows of " + std::to_string(columns) +
                      "): the values not given stay 0");
}

// Quote marks of a line, the walk's landmarks.
int quotes_of(std::string_view line) {
  return static_cast<int>(std::count(line.begin(), line.end(), '"'));
}

// The fields of a line of quoted CSV fields.
std::vector<std::string_view> quoted_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; (at = line.find('"', at)) != std::string_view::npos;) {
    const std::size_t end = line.find('"', at + 1);
    if (end == std::string_view::npos) break;
    fields.push_back(line.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return fields;
}

// The 11th of a line's 11 quoted fields.
std::string_view last_quoted_field(std::string_view line) {
  const std::size_t close = line.rfind('"');
  const std::size_t open = close == 0 ? std::string_view::npos : line.rfind('"', close - 1);
  return open == std::string_view::npos ? std::string_view()
                                        : line.substr(open + 1, close - open - 1);
}

// What the walk's "%lf" makes of an AC power that is no plain number: the
// number at its start, or none, and then the power of the hour before.
std::string power_problem(std::string_view power, int hour) {
  const std::string field(power);
  double value = 0.0;
  const std::string what = "the AC power " + quoted(power) + " of hour " + std::to_string(hour);
  if (std::sscanf(field.c_str(), "%lf", &value) == 1) {
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.17g", value);
    return what + " is no plain number: the number at its start, " + shown + ", is used";
  }
  return what + " is no number: the power of the hour before is used";
}

void check_pv_layout(const std::vector<std::string_view>& lines, FileReport& report) {
  if (lines.size() < 19) {
    report.add(0, "has " + std::to_string(lines.size()) +
                      " lines: the 18 lines of the preamble "
                      "and the header are not all there, and the study finds no hourly value");
    return;
  }
  const std::string_view header = lines[18];
  const auto header_fields = quoted_fields(header);
  if (quotes_of(header) == 0)
    report.add(19,
               "the header's fields are not quoted (expected 11 quoted fields, the last "
               "\"AC System Output (W)\"): the walk counts quote marks");
  else if (!header_fields.empty() && is_number(header_fields[0]))
    report.add(19,
               "holds data where the header belongs (a header line missing, or a preamble "
               "of 17 lines): every hourly value is read an hour late");
  else if (quotes_of(header) != 22)
    report.add(19, "the header has " + std::to_string(quotes_of(header) / 2) +
                       " quoted fields (expected 11): every hourly value is read from another "
                       "field");
  int hours = 0;
  for (std::size_t l = 19; l < lines.size(); ++l) {
    const int line = static_cast<int>(l) + 1;
    if (hours == kPvHours) {
      report.add(line, "lines after the 8760th hour are not read");
      break;
    }
    ++hours;
    const int q = quotes_of(lines[l]);
    if (q == 0 && lines[l].find(',') != std::string::npos) {
      report.add("unquoted", line,
                 "its fields are not quoted (expected 11 quoted fields): the "
                 "walk counts quote marks, so it finds no value here");
    } else if (q != 22) {
      report.add("columns", line,
                 std::to_string(q / 2) +
                     " quoted fields (expected 11, the "
                     "11th the AC power in W): the values after this line are "
                     "read from other fields");
    } else if (const std::string_view power = last_quoted_field(lines[l]); !is_number(power)) {
      report.add("power", line, power_problem(power, hours - 1));
    }
  }
  if (hours < kPvHours)
    report.add(0, "has " + std::to_string(hours) +
                      " hourly lines of the year's 8760: the "
                      "study stops");
}

// The walk of a PV file's bytes, as the study's reader walks a file it
// reads whole.
std::unique_ptr<PvFileWalk> walk_pv_text(const std::string& path, const std::string& text,
                                         double pv_power) {
  auto walk = std::make_unique<PvFileWalk>();
  walk->path = path;
  walk->start_power = pv_power;
  walk->values = walk_whole_pv(text.data(), text.size(), pv_power, walk->hours);
  return walk;
}

}  // namespace

std::string InputProblem::message() const {
  std::string m = file;
  if (line != 0) m.append(":").append(std::to_string(line));
  return m.append(": ").append(text);
}

void PendingPvWalk::start(const std::string& name, const std::string& path, bool walk,
                          double pv_power) {
  try {
    if (!spare_threads_allowed()) throw std::runtime_error("no spare threads");
    thread_ = std::thread([=, this] { run(name, path, walk, pv_power); });
  } catch (const std::exception&) {  // no thread, or no memory for its state
    run(name, path, walk, pv_power);
  }
}

void PendingPvWalk::run(const std::string& name, const std::string& path, bool walk,
                        double pv_power) noexcept {
  std::optional<std::string> text;
  bool as_loaded = false;
  try {
    FileReport report(name, problems_);
    text = contents(path, report, "the study stops", &as_loaded);
    if (text) check_pv_layout(lines_of(*text), report);
  } catch (...) {
    check_failure_ = std::current_exception();
  }
  {
    const std::lock_guard lock(mutex_);
    check_done_ = true;
  }
  checked_.notify_all();
  if (!walk || !text || !as_loaded) return;
  try {
    walk_ = walk_pv_text(path, *text, pv_power);
  } catch (...) {
    walk_failure_ = std::current_exception();
  }
}

std::vector<InputProblem> PendingPvWalk::problems() {
  std::unique_lock lock(mutex_);
  checked_.wait(lock, [this] { return check_done_; });
  if (check_failure_) std::rethrow_exception(std::exchange(check_failure_, nullptr));
  return std::move(problems_);
}

std::unique_ptr<PvFileWalk> PendingPvWalk::take(const std::string& path, double pv_power) {
  join();
  if (walk_failure_) std::rethrow_exception(std::exchange(walk_failure_, nullptr));
  if (!walk_ || walk_->path != path || walk_->start_power != pv_power) return nullptr;
  return std::move(walk_);
}

void CheckedBytes::keep(const std::string& path, std::string bytes) {
  files_.emplace_back(path, std::move(bytes));
}

const std::string* CheckedBytes::find(const std::string& path) const {
  for (const auto& [read_path, bytes] : files_)
    if (read_path == path) return &bytes;
  return nullptr;
}

std::vector<InputProblem> check_inputs(
    const InputNames& in, const std::function<std::string(const std::string&)>& path_of,
    CheckedInputs* for_load, double pv_power) {
  std::vector<InputProblem> problems;
  // Each file read once, checked, and its bytes kept for the readers.
  const auto file = [&](const std::string& name, const char* without, auto&& check) {
    FileReport report(name, problems);
    const std::string path = path_of(name);
    bool as_loaded = false;
    std::optional<std::string> text = contents(path, report, without, &as_loaded);
    if (!text) return;
    check(*text, report);
    if (for_load != nullptr && as_loaded) for_load->bytes.keep(path, std::move(*text));
  };
  // The PV file, the longest, on a thread of its own while this one checks
  // the four before it; its problems keep their place in the list.
  PendingPvWalk check_only;
  PendingPvWalk& pv = for_load != nullptr ? for_load->pv_walk : check_only;
  pv.start(in.pv_hourly, path_of(in.pv_hourly), for_load != nullptr, pv_power);
  constexpr const char* kStops = "the study stops";
  file(in.sg_schedule, kStops, [](const std::string& t, FileReport& r) { check_sg(t, r); });
  constexpr const char* kLoads = "an index, the weekday load, the weekend load";
  file(in.traffic_cons, kStops,
       [&](const std::string& t, FileReport& r) { check_rows(t, r, 3, kLoads, false); });
  file(in.traffic_voice_video, kStops, [](const std::string& t, FileReport& r) {
    check_rows(t, r, 5, "an index, weekday voice and data, weekend voice and data", false);
  });
  file(in.traffic_bus, kStops,
       [&](const std::string& t, FileReport& r) { check_rows(t, r, 3, kLoads, false); });
  const std::vector<InputProblem> pv_problems = pv.problems();
  problems.insert(problems.end(), pv_problems.begin(), pv_problems.end());
  constexpr const char* kNoHouseholds =
      "the study reports it and goes on, its households without these profiles";
  for (const std::string* name : {&in.summer_classes, &in.winter_classes})
    file(*name, kNoHouseholds, [&](const std::string& t, FileReport& r) {
      check_rows(t, r, 10, "weekday and weekend kW of each of the five classes", true);
    });
  for (const std::string* name : {&in.aircon_weekday, &in.aircon_holiday})
    file(*name, kNoHouseholds, [&](const std::string& t, FileReport& r) {
      check_rows(t, r, 5, "the air-conditioning kW of each of the five classes", false);
    });
  return problems;
}

}  // namespace sitesim
