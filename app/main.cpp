// Program entry: reads the command line, moves to the study's directory and
// runs one study there.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "command_line.h"
#include "simulation/simulation.h"

int main(int argc, char** argv) {
  sitesim::CommandLine command_line = sitesim::parse_command_line(argc, argv);
  if (command_line.exit_status) return *command_line.exit_status;
  if (command_line.directory && chdir(command_line.directory->c_str()) != 0) {
    std::fprintf(stderr, "sitesim: cannot work in directory '%s': %s\n",
                 command_line.directory->c_str(), std::strerror(errno));
    return 2;
  }
  sitesim::simulation sim(std::move(command_line.options));
  const int status = sim.Do_Work();
  // The console text is an output too: a failed write is not a success.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the console output failed: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}
