// Program entry: reads the command line, moves to the study's directory,
// locks it and runs one study there.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "command_line.h"
#include "inputs/input_check.h"
#include "model/simulation.h"
#include "print_schema.h"
#include "site/site_file.h"
#include "study_lock.h"
#include "site/study_record.h"

extern char** environ;

namespace {

// Runs sitesim-report, found beside this executable, on the working
// directory, named by its absolute path so that the report's messages name
// it wherever the user started sitesim (-C DIR); returns its exit status.
int build_report() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string tool = (self.parent_path() / "sitesim-report").string();
  std::error_code no_cwd;
  const std::string here = std::filesystem::current_path(no_cwd).string();
  const char* study = no_cwd ? "." : here.c_str();
  char* const args[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(study), nullptr};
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

// --check: the problems of the inputs on standard output.
int check(const sitesim::CommandLine& command_line) {
  const sitesim::simulation sim(command_line.options, command_line.site);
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

int run_study(sitesim::CommandLine& command_line) {
  const std::string started = sitesim::utc_now();
  sitesim::simulation sim(std::move(command_line.options), std::move(command_line.site));
  const std::vector<sitesim::InputFile> inputs = sitesim::study_inputs(sim);
  sitesim::warn_changed_inputs(inputs, command_line.recorded_checksums);
  int status = sim.Do_Work();
  // The console text is an output too: a failed write is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the console output failed: %s\n", std::strerror(errno));
    if (status == 0) status = 1;
  }
  if (!sitesim::write_study_record_file(sim, inputs, started, status) && status == 0) status = 1;
  if (command_line.report && status == 0) {
    std::printf("\n");
    return build_report() == 0 ? 0 : 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  sitesim::CommandLine command_line = sitesim::parse_command_line(argc, argv);
  if (command_line.exit_status) return *command_line.exit_status;
  if (command_line.print_site) return print_site();
  if (command_line.print_schema) return sitesim::print_schema();
  if (command_line.directory && chdir(command_line.directory->c_str()) != 0) {
    std::fprintf(stderr, "sitesim: cannot work in directory '%s': %s\n",
                 command_line.directory->c_str(), std::strerror(errno));
    return 2;
  }
  if (command_line.check) return check(command_line);
  sitesim::StudyLock lock;
  if (!lock.take()) {
    std::fprintf(stderr, "sitesim: another study is running in %s\n",
                 study_directory(command_line).c_str());
    return 1;
  }
  try {
    return run_study(command_line);
  } catch (const std::bad_alloc&) {
    // Only the state's own set-up can get here: every method guards its body.
    std::fputs("ERROR. out of memory\n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
