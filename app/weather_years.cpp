#include "weather_years.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "run/years_study.h"
#include "site/study_record.h"

extern char** environ;

namespace sitesim {

namespace {

namespace fs = std::filesystem;

// Starts year `index`: the same command line, in the directory it was
// started in, with the year's console text in years/NAME/console.txt, and
// `seed` unless empty (the command line gives none: every year the same draws), and
// the checksum of the weather file whose PV file is in its folder.
pid_t start_year(int argc, char** argv, std::size_t index, const std::string& start_dir,
                 const std::string& console, const std::string& seed,
                 const std::string& weather_sha256) {
  std::error_code error;
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--weather-year");
  args.push_back(std::to_string(index));
  if (!weather_sha256.empty()) {
    args.push_back("--weather-sha256");
    args.push_back(weather_sha256);
  }
  if (!seed.empty()) {
    args.push_back("--seed");
    args.push_back(seed);
  }
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, start_dir.c_str());
  pid_t pid = 0;
  std::fflush(stdout);
  const int failed = error ? ENOENT
                           : posix_spawn(&pid, self.c_str(), &actions, nullptr, pointers.data(),
                                         environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    std::fprintf(stderr, "sitesim: cannot start weather year %zu: %s\n", index + 1,
                 std::strerror(failed));
    return -1;
  }
  return pid;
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

// Runs every year; true when each ended with status 0. A year that cannot
// start stops the starting of more; those running are waited for.
bool run_years(int argc, char** argv, const CommandLine& command_line,
               const std::string& start_dir, unsigned seed, const std::vector<WeatherPvFile>& made) {
  const std::string drawn = command_line.options.seed ? "" : std::to_string(seed);
  const PvModel& pv = command_line.site.pv;
  const std::size_t n = pv.weather.size();
  const std::size_t at_once = years_at_once(command_line.options.jobs, n);
  std::vector<pid_t> pids(n, -1);
  std::size_t next = 0, running = 0;
  bool every_year_done = true;
  while (true) {
    while (every_year_done && running < at_once && next < n) {
      // Opened before the year's study moves to start_dir: relative to here.
      const fs::path console = fs::path("years") / weather_year_name(pv, next) / "console.txt";
      pids[next] = start_year(argc, argv, next, start_dir, console.string(), drawn,
                               next < made.size() ? made[next].weather_sha256 : "");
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
    if (!year_ended(pv, year, status)) every_year_done = false;
  }
  return every_year_done && next == n;
}

}  // namespace

bool check_weather_years(const CommandLine& command_line, std::vector<WeatherPvFile>& made) {
  const bool hold = command_line.site.pv.weather.size() <= kMostPvFilesHeld;
  return check_weather_years(command_line.site.pv, command_line.options.input_dir,
                             command_line.p_level, command_line.options.jobs, stderr,
                             hold ? &made : nullptr);
}

int run_weather_years(int argc, char** argv, const CommandLine& command_line,
                      const std::string& start_dir, const std::vector<WeatherPvFile>& made) {
  const std::string started = utc_now();
  const PvModel& pv = command_line.site.pv;
  std::error_code error;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    // Each year's PV file, made once by the check, into the year's folder:
    // the year reads it there instead of reading its weather file again.
    const fs::path folder = fs::path("years") / weather_year_name(pv, i);
    fs::create_directories(folder, error);
    if (error) {
      std::fprintf(stderr, "sitesim: cannot make years/%s: %s\n",
                   weather_year_name(pv, i).c_str(), error.message().c_str());
      return 1;
    }
    if (i < made.size() && !write_weather_pv(made[i], folder.string())) return 1;
  }
  // The study itself, not run: its site, seed and sweep for the record, and
  // the seed every year takes (without --seed, the clock's, once).
  const simulation study(command_line.options, command_line.site);
  if (!run_years(argc, argv, command_line, start_dir, study.seed(), made)) return 1;
  YearsRecordRequest request{&study, command_line.options.answers, started,
                             std::vector<std::string>(argv, argv + argc), command_line.p_level};
  for (const WeatherPvFile& file : made) request.weather_sha256.push_back(file.weather_sha256);
  if (!write_years_outputs(request, "")) return 1;
  std::printf("sitesim: summary.csv and years.csv of %zu weather years written\n",
              pv.weather.size());
  return 0;
}

}  // namespace sitesim
