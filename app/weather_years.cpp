#include "weather_years.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

#include "ground/interrupt.h"
#include "ground/written_text.h"
#include "run/worker_pool.h"
#include "run/years_study.h"
#include "site/study_record.h"

extern char** environ;

namespace sitesim {

namespace {

namespace fs = std::filesystem;

// The socket's number in a year started before the check's end.
constexpr int kYearSocket = 3;

// The command line of year `index`: the program's, the year's index,
// `extra`, and `seed` unless empty (the command line gives none: every year
// the same draws).
std::vector<std::string> year_arguments(int argc, char** argv, std::size_t index,
                                        const std::vector<std::string>& extra,
                                        const std::string& seed) {
  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--weather-year");
  args.push_back(std::to_string(index));
  args.insert(args.end(), extra.begin(), extra.end());
  if (!seed.empty()) {
    args.push_back("--seed");
    args.push_back(seed);
  }
  return args;
}

// Starts the program with `args` and `actions` (destroyed here) into
// `pid`; 0, or the error when it cannot start.
int spawn_year(std::vector<std::string> args, posix_spawn_file_actions_t& actions, pid_t& pid) {
  std::error_code error;
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  std::fflush(stdout);
  const int failed = error ? ENOENT
                           : posix_spawn(&pid, self.c_str(), &actions, nullptr, pointers.data(),
                                         environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) pid = -1;
  return failed;
}

// The report of a year that cannot start.
void cannot_start(std::size_t index, int error) {
  std::fprintf(stderr, "sitesim: cannot start weather year %zu: %s\n", index + 1,
               std::strerror(error));
}

// Starts year `index` once the check is over: the same command line, in the
// directory it was started in, with the year's console text in `console`,
// and the checksum of the weather file whose PV file is in its folder.
pid_t start_year(int argc, char** argv, std::size_t index, const std::string& start_dir,
                 const std::string& console, const std::string& seed,
                 const std::string& weather_sha256) {
  std::vector<std::string> extra;
  if (!weather_sha256.empty()) extra = {"--weather-sha256", weather_sha256};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, start_dir.c_str());
  pid_t pid = -1;
  if (const int failed = spawn_year(year_arguments(argc, argv, index, extra, seed), actions, pid))
    cannot_start(index, failed);
  return pid;
}

// Starts year `index` to check its weather file, in this directory, its
// console on /dev/null until the go, `socket` its end of the study's socket;
// 0, or the error when it cannot start.
int start_checking_year(int argc, char** argv, std::size_t index, const std::string& seed,
                        int socket, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The socket first: it may have taken fd 0 or 1 of a study started without them.
  posix_spawn_file_actions_adddup2(&actions, socket, kYearSocket);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::vector<std::string> extra{"--weather-socket", std::to_string(kYearSocket)};
  return spawn_year(year_arguments(argc, argv, index, extra, seed), actions, pid);
}

// Reports how year `year` ended; true when it is complete.
bool year_ended(const PvModel& pv, std::size_t year, int status) {
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const std::string name = weather_year_name(pv, year);
  std::printf("sitesim: weather year %zu of %zu (%s): %s\n", year + 1, pv.weather.size(),
              name.c_str(), code == 0 ? "complete" : "failed");
  if (code != 0)
    std::fprintf(stderr, "sitesim: weather year %s ended with status %d: see years/%s/\n",
                 name.c_str(), code, name.c_str());
  return code == 0;
}

// How the years run: `at_once` at a time, each started by `start`, and
// `complete` called with each year that ends complete.
struct YearsRun {
  std::size_t at_once;
  std::function<pid_t(std::size_t)> start;
  std::function<void(std::size_t)> complete;
};

// Runs the years from `next` on (those before it started, -1 for one that
// could not start) as `how` says; true when each ended with status 0. A year
// that cannot start stops the starting of more; those running are waited for.
bool run_years(const PvModel& pv, const YearsRun& how, std::vector<pid_t>& pids,
               std::size_t next) {
  const std::size_t n = pids.size();
  std::size_t running = static_cast<std::size_t>(
      std::count_if(pids.begin(), pids.begin() + static_cast<std::ptrdiff_t>(next),
                    [](pid_t pid) { return pid > 0; }));
  bool every_year_done = running == next;
  while (true) {
    while (every_year_done && running < how.at_once && next < n) {
      pids[next] = how.start(next);
      if (pids[next] < 0) every_year_done = false;
      else ++running;
      ++next;
    }
    if (running == 0) break;
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0) return false;
    const auto year = static_cast<std::size_t>(std::find(pids.begin(), pids.end(), pid) - pids.begin());
    if (year == n) continue;
    --running;
    pids[year] = -1;
    if (year_ended(pv, year, status)) how.complete(year);
    else every_year_done = false;
  }
  return every_year_done && next == n;
}

// The bytes the other end of `socket` sends until it shuts its side; false
// when a signal ends the study first.
bool read_to_end(int socket, std::string& text) {
  char buffer[4096];
  while (true) {
    const ssize_t n = read(socket, buffer, sizeof buffer);
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) return true;
    else if (interrupt_signal() != 0) return false;
  }
}

// Sends `text` on `socket`; false when it cannot.
bool send_all(int socket, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno != EINTR || interrupt_signal() != 0)) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the study gives the go on `socket` (it closes it instead when a
// year's weather file is unusable or the study cannot go on).
bool go_given(int socket) {
  while (interrupt_signal() == 0) {
    char go = 0;
    const ssize_t n = read(socket, &go, 1);
    if (n == 1) return go == 'g';
    if (n == 0 || errno != EINTR) return false;
  }
  return false;
}

// The console text from here on into `path`; false, reported, when it cannot be opened.
bool console_into(const std::string& path) {
  std::fflush(stdout);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 || dup2(fd, 1) < 0) {
    std::fprintf(stderr, "sitesim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  return true;
}

}  // namespace

WeatherYearsStudy::WeatherYearsStudy(int argc, char** argv, const CommandLine& command_line)
    : argc_(argc),
      argv_(argv),
      command_line_(command_line),
      // The seed every year takes (without --seed, the clock's, once).
      study_(command_line.options, command_line.site) {}

WeatherYearsStudy::~WeatherYearsStudy() {
  for (CheckingYear& year : checking_)
    if (year.socket >= 0) close(year.socket);
  for (CheckingYear& year : checking_)
    while (year.pid > 0 && waitpid(year.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

int WeatherYearsStudy::check() {
  const PvModel& pv = command_line_.site.pv;
  const std::size_t n = pv.weather.size();
  if (!p_level_defined(command_line_.p_level, n)) return 2;
  // Years that would all run at once start now, each checking its own file.
  if (years_at_once(command_line_.options.jobs, n) == n && n <= kMostPvFilesHeld &&
      weather_names_distinct(pv)) {
    if (!start_checking_years()) return 1;
    const int status = take_verdicts();
    // Stopped before anything is written: every year ends on its own.
    return status == 0 && interrupt_signal() != 0 ? 128 + interrupt_signal() : status;
  }
  const bool hold = n <= kMostPvFilesHeld;
  if (!check_weather_years(pv, command_line_.options.input_dir, command_line_.p_level,
                           command_line_.options.jobs, stderr, hold ? &made_ : nullptr))
    return 2;
  for (const WeatherPvFile& file : made_) weather_sha256_.push_back(file.weather_sha256);
  return 0;
}

bool WeatherYearsStudy::start_checking_years() {
  const std::string seed = command_line_.options.seed ? "" : std::to_string(study_.seed());
  const std::size_t n = command_line_.site.pv.weather.size();
  std::vector<int> year_ends;
  const auto close_year_ends = [&] {
    for (const int end : year_ends) close(end);
  };
  for (std::size_t i = 0; i < n; ++i) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      cannot_start(i, errno);
      close_year_ends();
      return false;
    }
    // The year's end moves to kYearSocket; dup2 onto itself would keep it close-on-exec.
    if (ends[1] == kYearSocket) {
      const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kYearSocket + 1);
      close(ends[1]);
      ends[1] = moved;
    }
    checking_.push_back({-1, ends[0]});
    if (ends[1] < 0) {
      cannot_start(i, errno);
      close_year_ends();
      return false;
    }
    year_ends.push_back(ends[1]);
  }
  // Started side by side: a start waits until the new process runs, which
  // on a busy machine took milliseconds a year one after the other.
  std::vector<int> failures(n, 0);
  constexpr std::size_t kMostThreads = 16;
  WorkerPool pool(static_cast<int>(std::min(n, kMostThreads)));
  pool.for_each(static_cast<int>(n), [&](int year, int) {
    const auto i = static_cast<std::size_t>(year);
    failures[i] = start_checking_year(argc_, argv_, i, seed, year_ends[i], checking_[i].pid);
  });
  close_year_ends();
  for (std::size_t i = 0; i < n; ++i)
    if (failures[i] != 0) {
      cannot_start(i, failures[i]);
      return false;
    }
  return true;
}

// Each year's word on its weather file, in their order: "1" and the
// file's SHA-256, or "0", a line end, then what reading it said. The
// messages are given as one check after the other would give them, up to
// the first unusable file.
int WeatherYearsStudy::take_verdicts() {
  const PvModel& pv = command_line_.site.pv;
  for (std::size_t i = 0; i < checking_.size(); ++i) {
    std::string verdict;
    if (!read_to_end(checking_[i].socket, verdict)) return 128 + interrupt_signal();
    const std::size_t end = verdict.find('\n');
    const bool usable = verdict.starts_with('1') && end == 65;
    if (end == std::string::npos || (!usable && !verdict.starts_with("0\n"))) {
      std::fprintf(stderr, "sitesim: weather year %zu of %zu (%s) ended before its weather "
                   "file was checked\n", i + 1, pv.weather.size(), weather_year_name(pv, i).c_str());
      return 1;
    }
    std::fwrite(verdict.data() + end + 1, 1, verdict.size() - end - 1, stderr);
    if (!usable) return 2;
    weather_sha256_.push_back(verdict.substr(1, 64));
  }
  return 0;
}

// Each year's folder, with the PV file the study's check made for it.
bool WeatherYearsStudy::make_year_folders() const {
  const PvModel& pv = command_line_.site.pv;
  std::error_code error;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    // Each year's PV file, made once by the check, into the year's folder:
    // the year reads it there instead of reading its weather file again.
    const fs::path folder = fs::path("years") / weather_year_name(pv, i);
    fs::create_directories(folder, error);
    if (error) {
      std::fprintf(stderr, "sitesim: cannot make years/%s: %s\n",
                   weather_year_name(pv, i).c_str(), error.message().c_str());
      return false;
    }
    if (i < made_.size() && !write_weather_pv(made_[i], folder.string())) return false;
  }
  return true;
}

// The years started by the check given the go (a year that cannot take it
// ends and fails), then waited for.
bool WeatherYearsStudy::run_started_years() {
  std::vector<pid_t> pids;
  for (CheckingYear& year : checking_) {
    send_all(year.socket, "g");
    close(year.socket);
    year.socket = -1;
    pids.push_back(year.pid);
  }
  const bool done = run_years(command_line_.site.pv,
                              {pids.size(), [](std::size_t) { return pid_t{-1}; }, read_year()},
                              pids, pids.size());
  for (std::size_t i = 0; i < pids.size(); ++i) checking_[i].pid = pids[i];
  return done;
}

bool WeatherYearsStudy::start_and_run_years(const std::string& start_dir) {
  const PvModel& pv = command_line_.site.pv;
  const std::string seed = command_line_.options.seed ? "" : std::to_string(study_.seed());
  std::vector<pid_t> pids(pv.weather.size(), -1);
  const auto start = [&](std::size_t i) {
    // Opened before the year's study moves to start_dir: relative to here.
    const fs::path console = fs::path("years") / weather_year_name(pv, i) / "console.txt";
    return start_year(argc_, argv_, i, start_dir, console.string(), seed,
                      i < made_.size() ? made_[i].weather_sha256 : "");
  };
  return run_years(pv, {years_at_once(command_line_.options.jobs, pids.size()), start, read_year()},
                   pids, 0);
}

std::function<void(std::size_t)> WeatherYearsStudy::read_year() {
  // The files of a year read as soon as it is complete, while others run.
  finished_.resize(command_line_.site.pv.weather.size());
  return [this](std::size_t year) {
    read_year_files(command_line_.site.pv, year, "", finished_[year]);
  };
}

int WeatherYearsStudy::run(const std::string& start_dir) {
  const std::string started = utc_now();
  if (!make_year_folders()) return 1;
  if (!(checking_.empty() ? start_and_run_years(start_dir) : run_started_years())) return 1;
  YearsRecordRequest request{&study_, command_line_.options.answers, started,
                             std::vector<std::string>(argv_, argv_ + argc_), command_line_.p_level};
  request.weather_sha256 = weather_sha256_;
  if (!write_years_outputs(request, "", std::move(finished_))) return 1;
  std::printf("sitesim: summary.csv and years.csv of %zu weather years written\n",
              command_line_.site.pv.weather.size());
  return 0;
}

std::optional<WeatherPvFile> checked_weather_year(const CommandLine& command_line) {
  const int socket = *command_line.weather_socket;
  const PvModel& pv = command_line.site.pv;
  const std::string& weather = pv.weather.front();
  std::optional<WeatherRead> read;
  const std::string report = written_text(
      [&](FILE* out) { read = read_weather_file(weather, command_line.options.input_dir, out); });
  const std::string sum = read ? sha256_of_text(read->bytes) : "";
  const bool told = send_all(socket, (read ? "1" + sum : "0") + "\n" + report) &&
                    shutdown(socket, SHUT_WR) == 0;
  if (!read || !told) return std::nullopt;
  // Made while the other years' files are checked: the chain cannot fail.
  std::optional<WeatherPvFile> file = weather_pv_of(*read, weather, pv, sum);
  read.reset();
  const bool go = go_given(socket);
  close(socket);
  if (!go || !console_into(*command_line.directory + "/console.txt")) return std::nullopt;
  return file;
}

}  // namespace sitesim
