// Weather files of a location: EPW, TMY3, PVGIS TMY CSV and NSRDB PSM3 (30 or
// 60 minutes), told apart by their first lines, never by their names. A file
// read is one year of samples, each with the UTC time at which the sun's
// position is taken and the model hour (0..8759, local standard time of a
// 365-day year) whose PV power it feeds, with its share of that hour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weather/pv_chain.h"

namespace sitesim::weather {

inline constexpr int kYearHours = 8760;

enum class WeatherFormat { kEpw, kTmy3, kPvgis, kPsm3 };

// The format's name as messages and the PV file's preamble show it.
const char* format_name(WeatherFormat format);

struct Location {
  std::string name;
  double latitude_deg = 0.0;
  double longitude_deg = 0.0;  // east > 0
  double elevation_m = 0.0;
};

struct WeatherRow {
  Sample sample;
  std::int64_t sun_utc_minutes;  // since 1970-01-01 00:00 UTC
  int hour;                      // model hour 0..8759
  double share;                  // of that hour: 1, or 0.5 for 30-minute rows
};

struct WeatherYear {
  WeatherFormat format;
  Location location;
  std::vector<WeatherRow> rows;  // kYearHours, or twice that for 30-minute rows
};

// What reading a weather file said besides its year: warnings and notes,
// each a whole line naming the file ("sitesim: warning: FILE:LINE: ...").
struct WeatherMessages {
  std::vector<std::string> lines;
  std::string error;  // "sitesim: FILE:LINE: ..." when the file cannot be used
};

// Reads a weather file's bytes; `name` is the file as messages name it.
// nullopt with `messages.error` set when the file cannot be used.
std::optional<WeatherYear> read_weather(std::string_view text, const std::string& name,
                                        WeatherMessages& messages);

// The same with the format given, not told from the first lines (the fuzz
// targets drive each reader this way).
std::optional<WeatherYear> read_weather_as(WeatherFormat format, std::string_view text,
                                           const std::string& name, WeatherMessages& messages);

}  // namespace sitesim::weather
