// Program entry: reads the command line, moves to the study's directory,
// locks it and runs one study there.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>

#include "command_line.h"
#include "ground/interrupt.h"
#include "inputs/input_check.h"
#include "inputs/input_snapshot.h"
#include "inputs/pv_file.h"
#include "model/simulation.h"
#include "outputs/study_outputs.h"
#include "print_schema.h"
#include "run/input_checksums.h"
#include "run/weather_stage.h"
#include "run/years_study.h"
#include "site/site_file.h"
#include "site/study_record.h"
#include "study_lock.h"
#include "weather_years.h"

extern char** environ;

namespace {

// Runs sitesim-report, found beside this executable, on the study
// directory from the directory sitesim was started in, so that the path it
// prints works there; returns its exit status.
int build_report(const sitesim::CommandLine& command_line) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string tool = (self.parent_path() / "sitesim-report").string();
  std::string study = ".";
  if (command_line.directory) {
    if (chdir(command_line.caller_dir.c_str()) == 0)
      study = *command_line.directory;
    else
      study = std::filesystem::current_path(error).string();
  }
  char* const args[] = {const_cast<char*>(tool.c_str()), study.data(), nullptr};
  std::fflush(stdout);
  pid_t pid = 0;
  if (error || posix_spawn(&pid, tool.c_str(), nullptr, nullptr, args, environ) != 0) {
    std::fprintf(stderr, "sitesim: cannot run %s\n", tool.c_str());
    return 1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int print_site() {
  sitesim::write_default_site_file(stdout, sitesim::SiteModel{});
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the site file failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// --print-pv: the PV file a study of the site reads, on standard output.
int print_pv(const sitesim::CommandLine& command_line) {
  const sitesim::PvModel& pv = command_line.site.pv;
  std::string text;
  if (pv.weather.size() > 1) {
    std::fprintf(stderr,
                 "sitesim: --print-pv: [pv] weather names %zu files; a site file naming one "
                 "prints its PV file\n",
                 pv.weather.size());
    return 2;
  }
  if (!pv.weather.empty()) {
    const auto file = sitesim::make_weather_pv(pv.weather[0], command_line.options.input_dir, pv);
    if (!file) return 2;
    text = file->text;
  } else {
    const sitesim::simulation sim(command_line.options, command_line.site);
    const std::string path = sim.source_path(command_line.site.inputs.pv_hourly);
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (!in || in.bad()) {
      std::fprintf(stderr, "sitesim: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    text = bytes.str();
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the PV file failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

// --check of the [pv] weather files: read as a study reads them, their
// warnings and faults on standard output; false when one is unusable.
bool check_weather(const sitesim::CommandLine& command_line) {
  const sitesim::PvModel& pv = command_line.site.pv;
  bool usable = true;
  for (const std::string& weather : pv.weather) {
    if (sitesim::make_weather_pv(weather, command_line.options.input_dir, pv, stdout))
      std::printf("sitesim: weather file %s is as a study reads it\n", weather.c_str());
    else
      usable = false;
  }
  return usable;
}

// The nine inputs of `sim`, read once; null (the reason on stderr) when one
// cannot be read as a study uses it (an endless device). `sim` reads them
// from it from now on.
std::unique_ptr<sitesim::InputSnapshot> read_inputs(sitesim::simulation& sim) {
  sitesim::SiteModel model = sim.site();
  std::vector<std::string> paths;
  for (const auto& field : sitesim::input_fields(model))
    paths.push_back(sim.source_path(*field.second));
  auto snapshot = std::make_unique<sitesim::InputSnapshot>(paths);
  if (snapshot->error()) {
    std::fprintf(stderr, "%s\n", snapshot->error()->c_str());
    return nullptr;
  }
  sim.read_inputs_from(snapshot.get());
  return snapshot;
}

// --check: the problems of the inputs on standard output.
int check(const sitesim::CommandLine& command_line) {
  sitesim::simulation sim(command_line.options, command_line.site);
  const auto snapshot = read_inputs(sim);
  if (!snapshot) return 1;
  const auto problems = sitesim::check_inputs(
      sim.site().inputs, [&](const std::string& name) { return sim.input_path(name); });
  for (const sitesim::InputProblem& problem : problems)
    std::printf("sitesim: %s\n", problem.message().c_str());
  if (problems.empty())
    std::printf("sitesim: the nine inputs are as a study reads them\n");
  else
    std::printf("sitesim: %zu problem%s in the inputs\n", problems.size(),
                problems.size() == 1 ? "" : "s");
  const bool weather_usable = check_weather(command_line);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return 1;
  return problems.empty() && weather_usable ? 0 : 1;
}

// The study directory as the user named it, for messages.
std::string study_directory(const sitesim::CommandLine& command_line) {
  if (command_line.directory) return *command_line.directory;
  std::error_code error;
  const auto here = std::filesystem::current_path(error);
  return error ? std::string(".") : here.string();
}

// An input that is one of the study's outputs would be overwritten, removed
// or appended to: refused before anything is written.
bool inputs_are_not_outputs(const sitesim::simulation& sim) {
  sitesim::SiteModel model = sim.site();
  const sitesim::OutputPlaces outputs;
  for (const auto& [key, name] : sitesim::input_fields(model)) {
    if (const auto output = outputs.output_at(sim.source_path(*name))) {
      std::fprintf(stderr,
                   "sitesim: inputs.%s = \"%s\" is the study's output %s, which the study "
                   "writes: name another file\n",
                   key, name->c_str(), output->c_str());
      return false;
    }
  }
  return true;
}

// A study from a weather file reads the PV file it makes in its directory.
bool use_weather_pv(const sitesim::WeatherPvFile& file, sitesim::SiteModel& site) {
  if (!file.in_place && !sitesim::write_weather_pv(file)) return false;
  std::error_code ignored;
  site.inputs.pv_hourly = (std::filesystem::current_path(ignored) / file.name).string();
  return true;
}

// The end of a study whose files are closed and whose failures are
// reported, its threads joined: the state's memory (the chains, 8 MB) is
// left to the exit, which gives it back at once, where freeing it block by
// block unmaps each block and interrupts every core the study's threads ran
// on (a millisecond of a short study). The exit flushes the console as a
// return from main does.
[[noreturn]] void end_study_process(int status) { std::exit(status); }

int run_study(sitesim::CommandLine& command_line,
              const std::optional<sitesim::WeatherPvFile>& weather_pv) {
  const std::string started = sitesim::utc_now();
  if (weather_pv && !use_weather_pv(*weather_pv, command_line.site)) return 1;
  sitesim::simulation sim(std::move(command_line.options), std::move(command_line.site));
  if (!inputs_are_not_outputs(sim)) return 2;
  const auto snapshot = read_inputs(sim);
  if (!snapshot) return 1;
  // The checksums are summed while the study runs, but for a study run
  // again from its record, whose inputs are checked against it first.
  sitesim::InputChecksums checksums(sim);
  std::vector<sitesim::InputFile> inputs;
  const auto take_checksums = [&] {
    inputs = checksums.take();
    if (weather_pv)
      inputs.push_back({"weather", weather_pv->weather_path, weather_pv->weather_sha256});
  };
  if (!command_line.recorded_checksums.empty()) {
    take_checksums();
    sitesim::warn_changed_inputs(inputs, command_line.recorded_checksums);
  }
  auto rows_before = sitesim::appended_rows();
  int status = sim.Do_Work();
  if (command_line.recorded_checksums.empty()) take_checksums();
  // The console text is an output too: a failed write is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the console output failed: %s\n", std::strerror(errno));
    if (status == 0) status = 1;
  }
  if (!sitesim::write_study_record_file(sim, inputs, started, status, std::move(rows_before)) &&
      status == 0)
    status = 1;
  if (command_line.report && status == 0) {
    std::printf("\n");
    status = build_report(command_line) == 0 ? 0 : 1;
  }
  end_study_process(status);
}

// Moves to the study directory, making it (not its parents) when it does not exist.
bool enter_directory(sitesim::CommandLine& command_line) {
  if (!command_line.directory) return true;
  std::error_code error;
  command_line.caller_dir = std::filesystem::current_path(error).string();
  const char* const dir = command_line.directory->c_str();
  if (chdir(dir) == 0) return true;
  if (errno == ENOENT && mkdir(dir, 0777) == 0 && chdir(dir) == 0) return true;
  std::fprintf(stderr, "sitesim: cannot work in directory '%s': %s\n", dir, std::strerror(errno));
  return false;
}

// The lock of the study directory; false, with the reason, when another
// study holds it or it cannot be taken (unless --no-lock).
bool lock_directory(const sitesim::CommandLine& command_line, sitesim::StudyLock& lock) {
  if (command_line.no_lock) return true;
  const int failure = lock.take();
  if (failure == 0) return true;
  const std::string dir = study_directory(command_line);
  if (failure == EWOULDBLOCK)
    std::fprintf(stderr, "sitesim: another study is running in %s\n", dir.c_str());
  else
    std::fprintf(stderr,
                 "sitesim: cannot lock the study directory %s: %s; a second study there could "
                 "run at the same time and mix their files (--no-lock runs without the lock)\n",
                 dir.c_str(), std::strerror(failure));
  return false;
}

// The study of one of several weather years reads its own weather file and
// works in years/NAME/ of the study's directory; with the years running
// side by side, each on one thread.
bool take_weather_year(sitesim::CommandLine& command_line) {
  sitesim::PvModel& pv = command_line.site.pv;
  const auto index = static_cast<std::size_t>(*command_line.weather_year);
  if (*command_line.weather_year < 0 || index >= pv.weather.size()) {
    std::fprintf(stderr, "sitesim: --weather-year %d: no such weather year\n",
                 *command_line.weather_year);
    return false;
  }
  command_line.directory = (command_line.directory ? *command_line.directory + "/" : "") +
                           "years/" + sitesim::weather_year_name(pv, index);
  command_line.options.jobs = sitesim::year_jobs(command_line.options.jobs, pv.weather.size());
  pv.weather = {pv.weather[index]};
  // The year makes its own PV file: the study's record names the site's.
  std::erase_if(command_line.recorded_checksums,
                [](const auto& sum) { return sum.first == "pv_hourly"; });
  return true;
}

// kwp_per_panel with the PV file of [inputs] needs the file's DC size: a
// file without one is refused before anything is written.
bool panel_step_known(const sitesim::CommandLine& command_line) {
  const sitesim::SiteModel& site = command_line.site;
  if (site.pv.kwp_per_panel <= 0.0 || !site.pv.weather.empty()) return true;
  const std::string& name = site.inputs.pv_hourly;
  const std::string& dir = command_line.options.input_dir;
  const std::string path = dir.empty() || name.starts_with('/') ? name : dir + "/" + name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  const std::string text = bytes.str();
  // An unreadable file is the study's to report, as without [pv].
  if (!in || sitesim::pv_dc_size_kw(text.data(), text.size()) > 0.0) return true;
  std::fprintf(stderr,
               "sitesim: %s: [pv] kwp_per_panel needs the file's \"DC System Size (kW)\" line\n",
               path.c_str());
  return false;
}

// The PV file of a year of several, which the study of the years made in
// the year's folder; nullopt for any other study.
std::optional<sitesim::WeatherPvFile> year_pv_file(const sitesim::CommandLine& command_line) {
  if (!command_line.weather_year || !command_line.weather_sha256) return std::nullopt;
  const std::string& weather = command_line.site.pv.weather.front();
  return sitesim::WeatherPvFile{sitesim::weather_path(weather, command_line.options.input_dir),
                                *command_line.weather_sha256, sitesim::pv_file_name(weather), "",
                                true};
}

// Several weather years: checked, then run from the study's directory.
int several_years(int argc, char** argv, sitesim::CommandLine& command_line) {
  sitesim::WeatherYearsStudy years(argc, argv, command_line);
  if (const int checked = years.check(); checked != 0) return checked;
  std::error_code error;
  const std::string start = std::filesystem::current_path(error).string();
  if (!enter_directory(command_line)) return 2;
  sitesim::StudyLock lock;
  if (!lock_directory(command_line, lock)) return 1;
  const int status = years.run(start);
  if (sitesim::interrupt_signal() != 0) return 128 + sitesim::interrupt_signal();
  // Each year built its own page (it ran with --report too); then the years' page.
  if (command_line.report && status == 0) {
    std::printf("\n");
    return build_report(command_line) == 0 ? 0 : 1;
  }
  return status;
}

// --check: the inputs' problems, and the weather files'.
int run_check(sitesim::CommandLine& command_line) {
  if (!enter_directory(command_line)) return 2;
  int status = 1;
  try {
    status = check(command_line);
  } catch (const std::bad_alloc&) {
    std::fflush(stdout);
    std::fputs("sitesim: out of memory while checking the inputs\n", stderr);
  }
  return sitesim::interrupt_signal() != 0 ? 128 + sitesim::interrupt_signal() : status;
}

}  // namespace

int main(int argc, char** argv) {
  sitesim::CommandLine command_line = sitesim::parse_command_line(argc, argv);
  if (command_line.exit_status) return *command_line.exit_status;
  if (command_line.print_site) return print_site();
  if (command_line.print_schema) return sitesim::print_schema();
  if (command_line.print_pv) return print_pv(command_line);
  // Before anything else the study does, so that a signal at any time after
  // the command line ends it with its record.
  const sitesim::InterruptHandler interrupts(false);
  if (command_line.check) return run_check(command_line);
  if (command_line.weather_year && !take_weather_year(command_line)) return 2;
  if (command_line.site.pv.weather.size() > 1) return several_years(argc, argv, command_line);
  // The weather is read and checked before anything is written.
  if (!panel_step_known(command_line)) return 2;
  std::optional<sitesim::WeatherPvFile> weather_pv;
  if (const sitesim::PvModel& pv = command_line.site.pv; !pv.weather.empty()) {
    weather_pv = command_line.weather_socket ? sitesim::checked_weather_year(command_line)
                                             : year_pv_file(command_line);
    if (!weather_pv && !command_line.weather_socket)
      weather_pv = sitesim::make_weather_pv(pv.weather[0], command_line.options.input_dir, pv);
    if (!weather_pv) return 2;
  }
  if (!enter_directory(command_line)) return 2;
  sitesim::StudyLock lock;
  if (!lock_directory(command_line, lock)) return 1;
  try {
    return run_study(command_line, weather_pv);
  } catch (const std::bad_alloc&) {
    // Only the state's own set-up can get here: every method guards its body.
    std::fputs("ERROR. out of memory\n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
