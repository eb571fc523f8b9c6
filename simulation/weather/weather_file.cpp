// The four readers of weather files and the time rules they share. Each
// reader gives the file's location, its time rule and its rows as written;
// one assembly then checks the year (every hour once, in order, 29 February
// dropped) and places each row in time.
#include "weather/weather_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "weather/weather_rows.h"

namespace sitesim::weather {

namespace {

constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_days(int year, int month) {
  return month == 2 && is_leap(year) ? 29 : kMonthDays[static_cast<std::size_t>(month - 1)];
}

// Day 1..365 of a date in a year of 365 days (29 February excluded).
int day_of_365(int month, int day) {
  int doy = day;
  for (int m = 1; m < month; ++m) doy += kMonthDays[static_cast<std::size_t>(m - 1)];
  return doy;
}

// ---- the year ----

std::string slot_text(int slot, int steps_per_hour) {
  const int hour_of_year = slot / steps_per_hour;
  int day = hour_of_year / 24 + 1, month = 1;
  while (day > kMonthDays[static_cast<std::size_t>(month - 1)])
    day -= kMonthDays[static_cast<std::size_t>(month++ - 1)];
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d", month, day, hour_of_year % 24,
                (slot % steps_per_hour) * 60 / steps_per_hour);
  return text;
}

// The row's place in its file's year: 0 .. 8760 x steps - 1.
int slot_of(const RawRow& r, const ParsedFile& p) {
  const bool ending = p.stamp == Stamp::kHourEndingLocal;
  const int max_hour = ending ? 24 : 23;
  if (r.month < 1 || r.month > 12 || r.day < 1 || r.day > month_days(r.year, r.month) ||
      r.hour < (ending ? 1 : 0) || r.hour > max_hour || r.minute < 0 || r.minute > 59)
    throw WeatherError{r.line, "not a date and hour: " + std::to_string(r.year) + "-" +
                                   std::to_string(r.month) + "-" + std::to_string(r.day) +
                                   " hour " + std::to_string(r.hour) + ":" +
                                   std::to_string(r.minute)};
  const int hour = ending ? r.hour - 1 : r.hour;
  const int step = p.steps_per_hour == 1 ? 0 : r.minute * p.steps_per_hour / 60;
  if (p.steps_per_hour > 1 && r.minute % (60 / p.steps_per_hour) != 0)
    throw WeatherError{r.line, "minute " + std::to_string(r.minute) + " is not on the file's " +
                                   std::to_string(60 / p.steps_per_hour) + "-minute steps"};
  return ((day_of_365(r.month, r.day) - 1) * 24 + hour) * p.steps_per_hour + step;
}

// The UTC minute at which the sun's position is taken for a row: the middle
// of the hour a stamp ends or starts, or the instant of a 30-minute stamp.
std::int64_t sun_minutes(const RawRow& r, const ParsedFile& p) {
  int offset = 0;
  if (p.stamp == Stamp::kHourEndingLocal) offset = -30;
  if (p.stamp == Stamp::kHourStartingUtc) offset = 30;
  if (p.stamp == Stamp::kInstantLocal && p.steps_per_hour == 1) offset = 30;
  const auto tz = static_cast<std::int64_t>(std::lround(p.tz_hours * 60.0));
  const std::int64_t day =
      days_from_civil(r.year, static_cast<unsigned>(r.month), static_cast<unsigned>(r.day));
  return day * 1440 + r.hour * 60 + r.minute + offset - tz;
}

// The model hour a slot feeds.
int model_hour(int slot, const ParsedFile& p) {
  const int hour = slot / p.steps_per_hour;
  if (p.stamp != Stamp::kHourStartingUtc) return hour;
  const int shift = static_cast<int>(std::lround(p.location.longitude_deg / 15.0));
  return ((hour + shift) % kYearHours + kYearHours) % kYearHours;
}

// Values outside a plausible range: the first such value and how many. A
// value below `floor` is read as `floor`; the warning says so.
struct OutOfRange {
  OutOfRange(double low, double high, double least, const char* units, const char* note)
      : min(low), max(high), floor(least), unit(units), below(note) {}
  double min, max, floor;
  const char* unit;
  const char* below;  // what the warning says of a value below floor
  std::size_t count = 0, line = 0;
  std::string first;
  void check(double& value, const char* what, std::size_t at) {
    if (value >= min && value <= max) return;
    if (count++ == 0) {
      line = at;
      char text[64];
      std::snprintf(text, sizeof text, "%s %g %s", what, value, unit);
      first = text;
    }
    if (value < floor) value = floor;
  }
  // The warning, or "" when every value was in range.
  std::string warning(const std::string& name) const {
    if (count == 0) return "";
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g %s", min, max, unit);
    return "sitesim: warning: " + name + ":" + std::to_string(line) + ": " + first +
           " is outside " + range + " (" + std::to_string(count) + " such values in the file" +
           below + ")";
  }
};

}  // namespace

namespace {

// Drops 29 February (with a note) and checks that the rows hold every step
// of the year once, in order.
std::vector<int> checked_slots(ParsedFile& p, const std::string& name,
                               WeatherMessages& messages) {
  const auto leap_day = [](const RawRow& r) { return r.month == 2 && r.day == 29; };
  const auto dropped = std::count_if(p.rows.begin(), p.rows.end(), leap_day);
  if (dropped > 0) {
    std::erase_if(p.rows, leap_day);
    messages.lines.push_back("sitesim: note: " + name + ": 29 February dropped (" +
                             std::to_string(dropped) + " rows): the year has 365 days");
  }
  const int steps = kYearHours * p.steps_per_hour;
  std::vector<int> slots;
  slots.reserve(p.rows.size());
  for (const RawRow& r : p.rows) {
    const int slot = slot_of(r, p);
    const int expected = static_cast<int>(slots.size());
    if (expected == steps) throw WeatherError{r.line, "a row after the year's last hour"};
    if (slot > expected)
      throw WeatherError{r.line, "gap: no row for " + slot_text(expected, p.steps_per_hour) +
                                     " before this one (" + slot_text(slot, p.steps_per_hour) + ")"};
    if (slot < expected)
      throw WeatherError{r.line, "repeated stamp: " + slot_text(slot, p.steps_per_hour) +
                                     " again, or out of order (expected " +
                                     slot_text(expected, p.steps_per_hour) + ")"};
    slots.push_back(slot);
  }
  if (static_cast<int>(slots.size()) < steps)
    throw WeatherError{p.rows.empty() ? 0 : p.rows.back().line,
                       std::to_string(slots.size() / static_cast<std::size_t>(p.steps_per_hour)) +
                           " hours, fewer than 8760: nothing after " +
                           (slots.empty() ? std::string("the header")
                                          : slot_text(slots.back(), p.steps_per_hour))};
  return slots;
}

WeatherYear placed_in_time(ParsedFile& p, const std::vector<int>& slots, const std::string& name,
                           WeatherMessages& messages) {
  WeatherYear year{p.format, p.location, {}};
  year.rows.reserve(p.rows.size());
  // Irradiance, then temperature and wind: a missing-value code (99.9 C,
  // 999 m/s) read as weather gives a plainly wrong year.
  OutOfRange light{0.0, 1500.0, 0.0, "W/m2", "; below 0 is read as 0"};
  OutOfRange air{-90.0, 70.0, -HUGE_VAL, "C", ""};
  OutOfRange wind{0.0, 75.0, 0.0, "m/s", "; below 0 is read as 0"};
  const double share = 1.0 / p.steps_per_hour;
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    RawRow& r = p.rows[i];
    light.check(r.sample.ghi, "GHI", r.line);
    light.check(r.sample.dni, "DNI", r.line);
    light.check(r.sample.dhi, "DHI", r.line);
    air.check(r.sample.temp_air, "air temperature", r.line);
    wind.check(r.sample.wind_speed, "wind speed", r.line);
    year.rows.push_back(WeatherRow{r.sample, sun_minutes(r, p), model_hour(slots[i], p), share});
  }
  for (const OutOfRange* range : {&light, &air, &wind})
    if (const std::string w = range->warning(name); !w.empty()) messages.lines.push_back(w);
  return year;
}

}  // namespace

const char* format_name(WeatherFormat format) {
  switch (format) {
    case WeatherFormat::kEpw:
      return "EPW";
    case WeatherFormat::kTmy3:
      return "TMY3";
    case WeatherFormat::kPvgis:
      return "PVGIS TMY CSV";
    case WeatherFormat::kPsm3:
      return "NSRDB PSM3";
  }
  return "";
}

namespace {

std::optional<WeatherYear> read_with(const std::optional<WeatherFormat>& format,
                                     std::string_view text, const std::string& name,
                                     WeatherMessages& messages) {
  try {
    const WeatherText lines(text);
    ParsedFile parsed = format ? parse_weather_as(*format, lines) : parse_weather(lines);
    const std::vector<int> slots = checked_slots(parsed, name, messages);
    return placed_in_time(parsed, slots, name, messages);
  } catch (const WeatherError& e) {
    messages.error =
        "sitesim: " + name + (e.line > 0 ? ":" + std::to_string(e.line) : "") + ": " + e.text;
    return std::nullopt;
  }
}

}  // namespace

std::optional<WeatherYear> read_weather(std::string_view text, const std::string& name,
                                        WeatherMessages& messages) {
  return read_with(std::nullopt, text, name, messages);
}

std::optional<WeatherYear> read_weather_as(WeatherFormat format, std::string_view text,
                                           const std::string& name, WeatherMessages& messages) {
  return read_with(format, text, name, messages);
}

}  // namespace sitesim::weather
