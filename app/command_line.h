// The command line of sitesim: options that answer the console questions in
// advance, the working directory, and the switches of a scripted run.
#pragma once

#include <optional>
#include <string>

#include "simulation/simulation.h"

namespace sitesim {

struct CommandLine {
  RunOptions options;
  std::optional<std::string> directory;  // -C DIR
  bool report = false;                    // run sitesim-report on the study afterwards
  std::optional<int> exit_status;        // set when the program ends here (help, version, usage error)
};

// Parses and checks the whole command line; a usage error is reported on
// stderr and gives exit status 2, before anything is removed or written.
CommandLine parse_command_line(int argc, char** argv);

}  // namespace sitesim
