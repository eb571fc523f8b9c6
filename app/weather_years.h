// The program's driver of a study over several weather years: each year a
// child sitesim in years/NAME/ (run/years_study.h has the shared rules),
// several at once under --jobs; then the study's summary.csv, years.csv
// and record.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "model/simulation.h"
#include "run/weather_stage.h"
#include "run/years_study.h"

namespace sitesim {

// A study over several weather years, from the check of its weather files
// to its three files. When every year runs at once, each year starts before
// anything is written: it reads and checks its own weather file, tells the
// study how it read, makes its PV file and waits for the go, which comes
// once every year's file is usable and the study's directory is taken.
// Otherwise the study checks every file and makes the PV files itself, then
// starts the years.
class WeatherYearsStudy {
 public:
  // `argv` is the program's command line, run again for each year in the
  // directory the study was started in (the working directory until run).
  WeatherYearsStudy(int argc, char** argv, const CommandLine& command_line);
  // A year started and not given the go ends without writing anything; each is waited for.
  ~WeatherYearsStudy();
  WeatherYearsStudy(const WeatherYearsStudy&) = delete;
  WeatherYearsStudy& operator=(const WeatherYearsStudy&) = delete;

  // Every weather file checked before anything is written: 0, else the exit
  // status (2: a weather file or --p-level is unusable), reported.
  int check();

  // Runs the years from the study's directory (the working directory), in
  // `start_dir` (where the study was started), and writes the three files;
  // the exit status.
  int run(const std::string& start_dir);

 private:
  struct CheckingYear {
    pid_t pid = -1;
    int socket = -1;  // the study's end
  };
  bool start_checking_years();
  int take_verdicts();
  bool make_year_folders() const;
  bool run_started_years();
  bool start_and_run_years(const std::string& start_dir);
  std::function<void(std::size_t)> read_year();

  int argc_;
  char** argv_;
  const CommandLine& command_line_;
  const simulation study_;  // not run: its site, seed and sweep for the record
  std::vector<WeatherPvFile> made_;         // the PV files the study's own check made
  std::vector<std::string> weather_sha256_;  // each year's, as the years read them
  std::vector<CheckingYear> checking_;       // the years started before the check's end
  std::vector<YearFiles> finished_;          // each year's files, read once it is complete
};

// The study of one of several weather years that WeatherYearsStudy started
// before anything was written: reads and checks its weather file, tells the
// study on `command_line.weather_socket`, makes its PV file and waits for
// the go; then its console text goes to console.txt in its folder.
// Nullopt when the file is unusable or no go comes.
std::optional<WeatherPvFile> checked_weather_year(const CommandLine& command_line);

}  // namespace sitesim
