// The command line of sitesim: options that answer the console questions in
// advance, the working directory, and the switches of a scripted run.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/simulation.h"

namespace sitesim {

struct CommandLine {
  RunOptions options;
  SiteModel site;                        // the built-in site, or the site file's
  std::optional<std::string> site_file;  // --site FILE
  // The input checksums a study record names, by input key.
  std::vector<std::pair<std::string, std::string>> recorded_checksums;
  std::optional<std::string> directory;  // -C DIR
  std::string caller_dir;                // the working directory before -C DIR
  bool no_lock = false;                  // run without the study directory's lock
  bool report = false;                   // run sitesim-report on the study afterwards
  bool print_site = false;               // write the default site file and end
  bool print_pv = false;                 // write the site's hourly PV file and end
  bool print_schema = false;             // write the columns and key ranges and end
  bool check = false;                    // check the inputs and end
  std::optional<double> p_level;         // --p-level: years.csv's exceedance level
  std::optional<int> weather_year;       // set in the study of one of several weather years
  // With weather_year: the SHA-256 of its weather file, whose PV file the
  // study of the years made in the year's folder.
  std::optional<std::string> weather_sha256;
  // With weather_year: the socket on which the year tells the study of the
  // years how its weather file read, then waits for the go to write.
  std::optional<int> weather_socket;
  std::array<bool, 4> sweep_given{};     // the sweep options given, in SweepPlan's order
  std::optional<int> exit_status;  // set when the program ends here (help, version, usage error)
};

// Parses and checks the whole command line, and reads the site file it
// names: its answers fill in those the options leave open. A usage error
// (status 2) or a bad site file (status 2) is reported on stderr before
// anything is removed or written.
CommandLine parse_command_line(int argc, char** argv);

}  // namespace sitesim
