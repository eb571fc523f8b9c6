// The weather stage of a study with [pv] weather: the weather file read and
// checked before anything is written, run through the PV chain of the
// site's [pv] system, laid out as the examples' hourly PV files; the program
// and the Python module make a study's PV file here.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "model/site_model.h"
#include "weather/weather_file.h"

namespace sitesim {

struct WeatherPvFile {
  std::string weather_path;    // the weather file, absolute
  std::string weather_sha256;  // of its bytes
  std::string name;            // the PV file's name: the weather file's stem + ".pv.csv"
  std::string text;            // the whole PV file
  // Already in the study's directory: a year of a study over several, whose
  // PV file that study made.
  bool in_place = false;
};

// The PV file's name of weather file `weather`: its stem + ".pv.csv".
std::string pv_file_name(const std::string& weather);

// The weather file `weather` names, relative to `dir` unless absolute, as an absolute path.
std::string weather_path(const std::string& weather, const std::string& dir);

// A weather file read and checked.
struct WeatherRead {
  weather::WeatherYear year;
  std::string path;   // absolute
  std::string bytes;  // as read
};

// Reads `weather` (relative to `dir` unless absolute) and checks it, as
// make_weather_pv does, without the PV chain.
std::optional<WeatherRead> read_weather_file(const std::string& weather, const std::string& dir,
                                             FILE* report = stderr);

// The PV file of weather file `weather` (as the site names it), read and
// checked, whose bytes have SHA-256 `weather_sha256`.
WeatherPvFile weather_pv_of(const WeatherRead& read, const std::string& weather, const PvModel& pv,
                            std::string weather_sha256);

// Reads `weather` (relative to `dir` unless absolute) and makes its PV file.
// Warnings and notes go to `report`; an unusable file is reported there
// (naming the file, the line and the fault) and gives nullopt.
std::optional<WeatherPvFile> make_weather_pv(const std::string& weather, const std::string& dir,
                                             const PvModel& pv, FILE* report = stderr);

// Writes `text` to `path`, named `path` in messages; false, reported on
// stderr naming the file, when the open or a write fails.
bool write_whole_file(const std::string& path, const std::string& text);

// Writes the PV file under its name into `dir` (empty: the working directory).
bool write_weather_pv(const WeatherPvFile& file, const std::string& dir = "");

}  // namespace sitesim
