// A weather year through the PV chain: the hourly series of one panel step
// (kwp_per_panel of DC peak power), and the hourly PV file that a study
// reads, in the examples' layout: 18 preamble lines (the location, the
// system, the weather file and its SHA-256), the column names, then 8760
// rows of 11 quoted fields, the last the AC power in W.
#pragma once

#include <string>
#include <vector>

#include "model/site_model.h"
#include "weather/weather_file.h"

namespace sitesim::weather {

// One model hour: the weather's means over its rows and the system's output.
struct PvHourValues {
  double beam = 0, diffuse = 0, temp_air = 0, wind_speed = 0;
  double poa = 0, temp_cell = 0, dc_w = 0, ac_w = 0;
};

// The year's kYearHours hours, model hour 0 (1 January 0:00 local) first.
std::vector<PvHourValues> pv_series(const WeatherYear& year, const PvModel& pv);

// The weather file as the PV file's preamble names it.
struct WeatherSource {
  std::string name;    // the file's name
  std::string sha256;  // of its bytes, hex
};

// The whole PV file.
std::string pv_file_text(const WeatherYear& year, const PvModel& pv,
                         const std::vector<PvHourValues>& series, const WeatherSource& source);

}  // namespace sitesim::weather
