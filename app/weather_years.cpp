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
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ground/c_file.h"
#include "outputs/years_csv.h"
#include "weather_pv.h"

extern char** environ;

namespace sitesim {

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Writes `text` as `name` in the working directory; false (reported) on failure.
bool write_file(const std::string& name, const std::string& text) {
  try {
    CFile out(name, "w", name);
    if (!out) {
      std::fprintf(stderr, "sitesim: cannot write %s: %s\n", name.c_str(), std::strerror(errno));
      return false;
    }
    std::fwrite(text.data(), 1, text.size(), out.get());
    out.close();
    return true;
  } catch (const StudyExit&) {
    return false;
  }
}

// Starts year `index`: the same command line, in the directory it was
// started in, with the year's console text in years/NAME/console.txt.
pid_t start_year(int argc, char** argv, std::size_t index, const std::string& start_dir,
                 const std::string& console) {
  std::error_code error;
  const std::string self = fs::read_symlink("/proc/self/exe", error).string();
  std::vector<std::string> args(argv, argv + argc);
  args.push_back("--weather-year");
  args.push_back(std::to_string(index));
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

// The threads --jobs gives: one per core for 0.
std::size_t threads_of(int jobs) {
  return jobs == 0 ? std::max(1u, std::thread::hardware_concurrency())
                   : static_cast<std::size_t>(std::max(jobs, 1));
}

// How many years run at once: one for --jobs 1, else as many as it has threads.
std::size_t years_at_once(int jobs, std::size_t years) {
  return jobs == 1 ? 1 : std::min(threads_of(jobs), years);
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
               const std::string& start_dir) {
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
      pids[next] = start_year(argc, argv, next, start_dir, console.string());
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

int year_jobs(int jobs, std::size_t years) {
  if (jobs == 1) return 1;
  return static_cast<int>(std::max<std::size_t>(1, threads_of(jobs) / years_at_once(jobs, years)));
}

std::string weather_year_name(const PvModel& pv, std::size_t index) {
  return fs::path(pv.weather[index]).stem().string();
}

bool check_weather_years(const CommandLine& command_line) {
  const PvModel& pv = command_line.site.pv;
  const std::size_t n = pv.weather.size();
  if (command_line.p_level && !px_defined(*command_line.p_level, n)) {
    std::fprintf(stderr,
                 "sitesim: --p-level %g: not defined for %zu weather years (needs %g <= X <= "
                 "%g)\n",
                 *command_line.p_level, n, 100.0 / static_cast<double>(n),
                 100.0 - 100.0 / static_cast<double>(n));
    return false;
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < n; ++i) {
    if (!names.insert(weather_year_name(pv, i)).second) {
      std::fprintf(stderr, "sitesim: [pv] weather: two files named %s: each year needs its own\n",
                   weather_year_name(pv, i).c_str());
      return false;
    }
    if (!make_weather_pv(pv.weather[i], command_line.options.input_dir, pv)) return false;
  }
  return true;
}

int run_weather_years(int argc, char** argv, const CommandLine& command_line,
                      const std::string& start_dir) {
  const PvModel& pv = command_line.site.pv;
  std::error_code error;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    fs::create_directories(fs::path("years") / weather_year_name(pv, i), error);
    if (error) {
      std::fprintf(stderr, "sitesim: cannot make years/%s: %s\n",
                   weather_year_name(pv, i).c_str(), error.message().c_str());
      return 1;
    }
  }
  if (!run_years(argc, argv, command_line, start_dir)) return 1;
  std::vector<YearSummary> years;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    const std::string name = weather_year_name(pv, i);
    years.push_back({name, read_all(fs::path("years") / name / "summary.csv")});
  }
  std::string merged, table, problem;
  if (!merge_summaries(years, merged, problem) ||
      !years_table(years, command_line.p_level.value_or(90.0), table, problem)) {
    std::fprintf(stderr, "sitesim: %s\n", problem.c_str());
    return 1;
  }
  if (!write_file("summary.csv", merged) || !write_file("years.csv", table)) return 1;
  std::printf("sitesim: summary.csv and years.csv of %zu weather years written\n",
              pv.weather.size());
  return 0;
}

}  // namespace sitesim
