// The hourly PV file a study makes from its weather file: the weather read
// and checked before anything is written, run through the PV chain of the
// site's [pv] system, laid out as the examples' PV files.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "model/site_model.h"

namespace sitesim {

struct WeatherPvFile {
  std::string weather_path;    // the weather file, absolute
  std::string weather_sha256;  // of its bytes
  std::string name;            // the PV file's name: the weather file's stem + ".pv.csv"
  std::string text;            // the whole PV file
};

// Reads `weather` (relative to `dir` unless absolute) and makes its PV file.
// Warnings and notes go to `report`; an unusable file is reported there
// (naming the file, the line and the fault) and gives nullopt.
std::optional<WeatherPvFile> make_weather_pv(const std::string& weather, const std::string& dir,
                                             const PvModel& pv, FILE* report = stderr);

// Writes the PV file into the working directory under its name; false,
// reported on stderr naming the file, when a write fails.
bool write_weather_pv(const WeatherPvFile& file);

}  // namespace sitesim
