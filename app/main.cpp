// Program entry: reads the command line, moves to the study's directory,
// locks it and runs one study there.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

#include "command_line.h"
#include "ground/interrupt.h"
#include "inputs/input_check.h"
#include "inputs/input_snapshot.h"
#include "model/simulation.h"
#include "outputs/study_outputs.h"
#include "print_schema.h"
#include "site/site_file.h"
#include "study_lock.h"
#include "site/study_record.h"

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

// The nine inputs of `sim`, read once; null (the reason on stderr) when one
// cannot be read as a study uses it (an endless device). `sim` reads them
// from it from now on.
std::unique_ptr<sitesim::InputSnapshot> read_inputs(sitesim::simulation& sim) {
  sitesim::SiteModel model = sim.site();
  std::vector<std::string> paths;
  for (const auto& field : sitesim::input_fields(model)) paths.push_back(sim.source_path(*field.second));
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
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return 1;
  return problems.empty() ? 0 : 1;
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
  for (const auto& [key, name] : sitesim::input_fields(model)) {
    if (const auto output = sitesim::output_at(sim.source_path(*name))) {
      std::fprintf(stderr,
                   "sitesim: inputs.%s = \"%s\" is the study's output %s, which the study "
                   "writes: name another file\n",
                   key, name->c_str(), output->c_str());
      return false;
    }
  }
  return true;
}

int run_study(sitesim::CommandLine& command_line) {
  const std::string started = sitesim::utc_now();
  sitesim::simulation sim(std::move(command_line.options), std::move(command_line.site));
  if (!inputs_are_not_outputs(sim)) return 2;
  const auto snapshot = read_inputs(sim);
  if (!snapshot) return 1;
  const std::vector<sitesim::InputFile> inputs = sitesim::study_inputs(sim);
  sitesim::warn_changed_inputs(inputs, command_line.recorded_checksums);
  auto rows_before = sitesim::appended_rows();
  int status = sim.Do_Work();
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
    return build_report(command_line) == 0 ? 0 : 1;
  }
  return status;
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

}  // namespace

int main(int argc, char** argv) {
  sitesim::CommandLine command_line = sitesim::parse_command_line(argc, argv);
  if (command_line.exit_status) return *command_line.exit_status;
  if (command_line.print_site) return print_site();
  if (command_line.print_schema) return sitesim::print_schema();
  // Before anything else the study does, so that a signal at any time after
  // the command line ends it with its record.
  const sitesim::InterruptHandler interrupts(false);
  if (!enter_directory(command_line)) return 2;
  if (command_line.check) {
    int status = 1;
    try {
      status = check(command_line);
    } catch (const std::bad_alloc&) {
      std::fflush(stdout);
      std::fputs("sitesim: out of memory while checking the inputs\n", stderr);
    }
    return sitesim::interrupt_signal() != 0 ? 128 + sitesim::interrupt_signal() : status;
  }
  sitesim::StudyLock lock;
  if (!lock_directory(command_line, lock)) return 1;
  try {
    return run_study(command_line);
  } catch (const std::bad_alloc&) {
    // Only the state's own set-up can get here: every method guards its body.
    std::fputs("ERROR. out of memory\n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
