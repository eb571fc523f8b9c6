// A study over several weather years ([pv] weather = [...]): the whole sweep
// once per weather file, each year a study of its own in years/NAME/ (NAME
// the weather file's stem), run as a child sitesim, several at once under
// --jobs; then summary.csv with a weather column and years.csv of the
// statistics over the years, in the study's directory.
#pragma once

#include <string>

#include "command_line.h"

namespace sitesim {

// The years' names, checked before anything runs: every weather file read
// and usable, names distinct, --p-level defined for the years' count. A
// problem is reported on stderr and gives false (status 2).
bool check_weather_years(const CommandLine& command_line);

// Runs the years from the study's directory (the working directory) and
// writes the two files; the exit status. `argv` is the program's command
// line, run again in `start_dir` (where it was started) for each year.
int run_weather_years(int argc, char** argv, const CommandLine& command_line,
                      const std::string& start_dir);

// The threads of one year's study when `years` years run under --jobs `jobs`.
int year_jobs(int jobs, std::size_t years);

// The name of weather year `index` of the site (its file's stem).
std::string weather_year_name(const PvModel& pv, std::size_t index);

}  // namespace sitesim
