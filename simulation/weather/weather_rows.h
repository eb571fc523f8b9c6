// The rows of a weather file as its reader found them, before the year is
// checked and placed in time, and the field helpers the four readers share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "weather/weather_file.h"
#include "weather/weather_text.h"

namespace sitesim::weather {

// How a row's stamp names its time.
enum class Stamp {
  kHourEndingLocal,  // EPW, TMY3: the hour that ends at the stamp
  kHourStartingUtc,  // PVGIS: the hour that starts at the stamp
  kInstantLocal,     // PSM3: the instant of the stamp
};

struct RawRow {
  std::size_t line;
  int year, month, day, hour, minute;
  Sample sample;
};

struct ParsedFile {
  WeatherFormat format;
  Location location;
  Stamp stamp;
  double tz_hours = 0.0;
  int steps_per_hour = 1;
  std::vector<RawRow> rows;
};

// The file's format from its first lines, its location and its rows as
// written; throws a WeatherError on a file no reader takes or a bad field.
ParsedFile parse_weather(const WeatherText& text);
// The same by the reader of `format`.
ParsedFile parse_weather_as(WeatherFormat format, const WeatherText& text);

namespace fields {

using Fields = std::vector<std::string_view>;

inline std::string_view field_at(const Fields& f, std::size_t index, std::size_t line, const char* what) {
  if (index >= f.size())
    throw WeatherError{line, "no field " + std::to_string(index + 1) + " (" + what + ")"};
  return f[index];
}

inline double number_at(const Fields& f, std::size_t index, std::size_t line, const char* what) {
  const std::string_view text = field_at(f, index, line, what);
  if (const auto v = number_of(text)) return *v;
  throw WeatherError{line, std::string(what) + ": " + shown_field(text) + " is not a number"};
}

inline int whole_at(const Fields& f, std::size_t index, std::size_t line, const char* what) {
  const std::string_view text = field_at(f, index, line, what);
  if (const auto v = whole_of(text)) return *v;
  throw WeatherError{line, std::string(what) + ": " + shown_field(text) + " is not a whole number"};
}

// A coordinate of the location: a number in [min, max], or "missing location".
inline double location_value(std::optional<double> value, double min, double max, std::size_t line,
                      const char* what) {
  if (!value || *value < min || *value > max)
    throw WeatherError{line, std::string("missing location: no ") + what + " (a number in " +
                                 std::to_string(static_cast<int>(min)) + ".." +
                                 std::to_string(static_cast<int>(max)) + ")"};
  return *value;
}
inline std::optional<double> number_in(const Fields& f, std::size_t index) {
  return index < f.size() ? number_of(f[index]) : std::nullopt;
}

// The column of `name` in a header line.
inline std::size_t column_of(const Fields& header, std::string_view name, std::size_t line) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (trimmed(header[i]) == name) return i;
  throw WeatherError{line, "no column \"" + std::string(name) + "\""};
}

}  // namespace fields

}  // namespace sitesim::weather
