// The program's driver of a study over several weather years: each year a
// child sitesim in years/NAME/ (run/years_study.h has the shared rules),
// several at once under --jobs; then the study's summary.csv, years.csv
// and record.
#pragma once

#include <string>
#include <vector>

#include "command_line.h"
#include "run/weather_stage.h"

namespace sitesim {

// The years checked before anything runs (status 2 on a problem, reported),
// each year's PV file made in `made` (empty for very many years).
bool check_weather_years(const CommandLine& command_line, std::vector<WeatherPvFile>& made);

// Runs the years from the study's directory (the working directory) and
// writes the three files; the exit status. `argv` is the program's command
// line, run again in `start_dir` (where it was started) for each year,
// which reads the PV file `made` holds for it, written into its folder here
// (without one, the year makes it from its weather file).
int run_weather_years(int argc, char** argv, const CommandLine& command_line,
                      const std::string& start_dir, const std::vector<WeatherPvFile>& made);

}  // namespace sitesim
