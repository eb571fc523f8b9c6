// The four weather formats: how each is told from its first lines, where its
// location stands, and which columns of its rows the chain reads.
#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <string>

#include "weather/weather_rows.h"

namespace sitesim::weather {

namespace {

using namespace fields;

// The substr call clamps to the line's length, so a line shorter than the prefix, or the empty
// view that text.line gives beyond the end, compares unequal instead of throwing.
bool starts_with(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

// The rows of a file from line `first` on; blank lines at the end are the
// file's end, and so is the first blank line when `blank_ends` (PVGIS's
// legend follows one).
// Only the first `columns` fields of a row are split.
template <class ReadRow>
void read_rows(const WeatherText& text, std::size_t first, bool blank_ends, std::size_t columns,
               ParsedFile& p, ReadRow&& read_row) {
  // Trailing blank lines are dropped before the loop so that they never reach the "empty line"
  // error. A file with headers only leaves last below first: an EPW file of 8 lines has last = 8
  // and first = 9, the loop does not run and rows stays empty.
  std::size_t last = text.size();
  while (last >= first && trimmed(text.line(last)).empty()) --last;
  // The test guards an unsigned subtraction: with last = 5 and first = 9 the difference would wrap
  // to a huge size. For PVGIS the legend's lines are counted too, so this is an upper bound there.
  p.rows.reserve(last >= first ? last - first + 1 : 0);
  // Declared outside the loop so that its storage is reused for each row. The views in it last
  // only until the next split, so read_row must return converted values, as a RawRow does.
  Fields fields;
  for (std::size_t n = first; n <= last; ++n) {
    const std::string_view line = text.line(n);
    if (trimmed(line).empty()) {
      if (blank_ends) return;
      throw WeatherError{n, "an empty line among the rows"};
    }
    // A row with too few fields is not rejected here; it gives a shorter vector, and field_at
    // throws with the line and the field's name when read_row asks for the absent one.
    split_fields_into(line, fields, columns);
    p.rows.push_back(read_row(fields, n));
  }
}

// Turns the largest column index a reader uses into the number of fields to split: a largest index
// of 9 needs 10 fields.
template <std::size_t N>
std::size_t columns_needed(const std::size_t (&columns)[N]) {
  return *std::max_element(std::begin(columns), std::end(columns)) + 1;
}

// EPW: LOCATION,city,state,country,source,WMO,latitude,longitude,time zone,
// elevation; seven more header lines; then the hourly rows.
ParsedFile read_epw(const WeatherText& text) {
  // An empty line still splits into one empty field, so an empty file gets past the name with ""
  // and fails at the latitude as a missing location.
  const Fields loc = split_fields(text.line(1));
  ParsedFile p{WeatherFormat::kEpw, {}, Stamp::kHourEndingLocal, 0.0, 1, {}};
  p.location.name = loc.size() > 1 ? std::string(trimmed(loc[1])) : "";
  // number_in gives nullopt both for an absent field and for one that is not a number, and
  // location_value reports either, or a value out of range, as the same missing location.
  p.location.latitude_deg = location_value(number_in(loc, 6), -90, 90, 1, "latitude (LOCATION field 7)");
  p.location.longitude_deg =
      location_value(number_in(loc, 7), -180, 180, 1, "longitude (LOCATION field 8)");
  p.tz_hours = location_value(number_in(loc, 8), -12, 14, 1, "time zone (LOCATION field 9)");
  p.location.elevation_m = location_value(number_in(loc, 9), -1000, 9000, 1,
                                          "elevation (LOCATION field 10)");
  // The limit of 22 comes from wind speed at index 21, the last field read; raise it if a later
  // column is added. The minute is set to 0 and not read, as the hour number alone names the hour
  // that ends there. Month, day and hour are only checked to be whole numbers here, not to be in
  // range.
  read_rows(text, 9, false, 22, p, [](const Fields& f, std::size_t n) {
    return RawRow{n, whole_at(f, 0, n, "year"), whole_at(f, 1, n, "month"),
                  whole_at(f, 2, n, "day"), whole_at(f, 3, n, "hour"), 0,
                  Sample{number_at(f, 13, n, "GHI (field 14)"), number_at(f, 14, n, "DNI (field 15)"),
                         number_at(f, 15, n, "DHI (field 16)"),
                         number_at(f, 6, n, "dry bulb (field 7)"),
                         number_at(f, 21, n, "wind speed (field 22)")}};
  });
  return p;
}

// TMY3: station,"name",state,time zone,latitude,longitude,elevation; the
// column names; rows of MM/DD/YYYY,HH:MM (01:00..24:00).
ParsedFile read_tmy3(const WeatherText& text) {
  const Fields loc = split_fields(text.line(1));
  ParsedFile p{WeatherFormat::kTmy3, {}, Stamp::kHourEndingLocal, 0.0, 1, {}};
  p.location.name = std::string(trimmed(loc[1]));
  p.tz_hours = location_value(number_in(loc, 3), -12, 14, 1, "time zone (field 4)");
  p.location.latitude_deg = location_value(number_in(loc, 4), -90, 90, 1, "latitude (field 5)");
  p.location.longitude_deg = location_value(number_in(loc, 5), -180, 180, 1, "longitude (field 6)");
  p.location.elevation_m = location_value(number_in(loc, 6), -1000, 9000, 1, "elevation (field 7)");
  const Fields header = split_fields(text.line(2));
  const std::size_t date = column_of(header, "Date (MM/DD/YYYY)", 2),
                    time = column_of(header, "Time (HH:MM)", 2),
                    ghi = column_of(header, "GHI (W/m^2)", 2), dni = column_of(header, "DNI (W/m^2)", 2),
                    dhi = column_of(header, "DHI (W/m^2)", 2), temp = column_of(header, "Dry-bulb (C)", 2),
                    wind = column_of(header, "Wspd (m/s)", 2);
  const std::size_t used[] = {date, time, ghi, dni, dhi, temp, wind};
  read_rows(text, 3, false, columns_needed(used), p, [&](const Fields& f, std::size_t n) {
    const std::string_view d = trimmed(field_at(f, date, n, "date")),
                           t = trimmed(field_at(f, time, n, "time"));
    // The sizes are tested before the characters, which keeps d[2], d[5] and t[2] and the substr
    // calls below within bounds. Months, days and hours need both digits: "1/1/1988" has 8
    // characters and is refused.
    if (d.size() != 10 || d[2] != '/' || d[5] != '/' || t.size() != 5 || t[2] != ':')
      throw WeatherError{n, "date and time: " + shown_field(d) + " " + shown_field(t) +
                                " are not MM/DD/YYYY HH:MM"};
    const auto part = [&](std::string_view s, const char* what) {
      if (const auto v = whole_of(s)) return *v;
      throw WeatherError{n, std::string(what) + ": " + shown_field(s) + " is not a whole number"};
    };
    // "12/31/1988" with "24:00" gives year 1988, month 12, day 31, hour 24, minute 0; hour 24 is
    // kept as written, since the stamp names the hour's end.
    return RawRow{n, part(d.substr(6, 4), "year"), part(d.substr(0, 2), "month"),
                  part(d.substr(3, 2), "day"), part(t.substr(0, 2), "hour"),
                  part(t.substr(3, 2), "minute"),
                  Sample{number_at(f, ghi, n, "GHI"), number_at(f, dni, n, "DNI"),
                         number_at(f, dhi, n, "DHI"), number_at(f, temp, n, "Dry-bulb"),
                         number_at(f, wind, n, "Wspd")}};
  });
  return p;
}

// A "Name: value" line of the PVGIS preamble.
std::optional<double> preamble_value(std::string_view line, std::string_view name) {
  // The name passed in includes the colon, so what follows is the bare value, whose spaces
  // number_of trims. Another line and an unreadable value both give nullopt, which location_value
  // turns into an error.
  if (!starts_with(line, name)) return std::nullopt;
  return number_of(line.substr(name.size()));
}

// `col` holds the indexes in the order time, T2m, G(h), Gb(n), Gd(h), WS10m, which is not the
// order of Sample's values; keep the two in step when changing either.
RawRow pvgis_row(const Fields& f, std::size_t n, const std::array<std::size_t, 6>& col) {
  const std::string_view stamp = trimmed(field_at(f, col[0], n, "time(UTC)"));
  const auto part = [&](std::size_t from, std::size_t size) {
    // Braced initializers run left to right, so part(0, 4) comes first and refuses a stamp that is
    // not 13 characters long. Without that order, substr(11, 2) on a shorter stamp could throw
    // std::out_of_range, which is no WeatherError.
    if (const auto v = whole_of(stamp.substr(from, size)); v && stamp.size() == 13 && stamp[8] == ':')
      return *v;
    throw WeatherError{n, "time(UTC): " + shown_field(stamp) + " is not YYYYMMDD:HHMM"};
  };
  // Negative beam values are the source's rounding of 0.
  const double beam = number_at(f, col[3], n, "Gb(n)");
  // "20070101:0010" gives year 2007, month 1, day 1, hour 0, minute 10.
  return RawRow{n, part(0, 4), part(4, 2), part(6, 2), part(9, 2), part(11, 2),
                Sample{number_at(f, col[2], n, "G(h)"), beam < 0.0 ? 0.0 : beam,
                       number_at(f, col[4], n, "Gd(h)"), number_at(f, col[1], n, "T2m"),
                       number_at(f, col[5], n, "WS10m")}};
}

// PVGIS TMY CSV: latitude, longitude and elevation lines, the months' years,
// a time(UTC) header, hourly rows until a blank line.
ParsedFile read_pvgis(const WeatherText& text) {
  // The stamps are in UTC, so tz_hours stays 0.
  ParsedFile p{WeatherFormat::kPvgis, {}, Stamp::kHourStartingUtc, 0.0, 1, {}};
  p.location.latitude_deg = location_value(
      preamble_value(text.line(1), "Latitude (decimal degrees):"), -90, 90, 1, "latitude");
  p.location.longitude_deg = location_value(
      preamble_value(text.line(2), "Longitude (decimal degrees):"), -180, 180, 2, "longitude");
  p.location.elevation_m =
      location_value(preamble_value(text.line(3), "Elevation (m):"), -1000, 9000, 3, "elevation");
  // The header is searched for because the number of lines before it is not assumed. The prefix
  // includes the comma, so time(UTC) must be the first column.
  std::size_t header = 4;
  while (header <= text.size() && !starts_with(text.line(header), "time(UTC),")) ++header;
  if (header > text.size()) throw WeatherError{0, "no \"time(UTC),...\" header line"};
  const Fields names = split_fields(text.line(header));
  const std::array<std::size_t, 6> col{
      column_of(names, "time(UTC)", header), column_of(names, "T2m", header),
      column_of(names, "G(h)", header),      column_of(names, "Gb(n)", header),
      column_of(names, "Gd(h)", header),     column_of(names, "WS10m", header)};
  // Passing true for blank_ends stops at the blank line after the rows, so the legend's text is
  // never parsed as a row.
  read_rows(text, header + 1, true, *std::max_element(col.begin(), col.end()) + 1, p,
            [&](const Fields& f, std::size_t n) { return pvgis_row(f, n, col); });
  return p;
}

// NSRDB PSM3: metadata names and values, the column names, then rows of
// 30 or 60 minutes in local standard time.
ParsedFile read_psm3(const WeatherText& text) {
  const Fields names = split_fields(text.line(1)), values = split_fields(text.line(2));
  const auto meta = [&](std::string_view name) -> std::optional<double> {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (trimmed(names[i]) == name) return number_in(values, i);
    return std::nullopt;
  };
  // steps_per_hour starts at 1 and can be settled only once the rows are read: first rows at 0:00
  // and 0:30 of one day make it 2, while 0:00 and 1:00 leave it at 1.
  ParsedFile p{WeatherFormat::kPsm3, {}, Stamp::kInstantLocal, 0.0, 1, {}};
  p.location.latitude_deg = location_value(meta("Latitude"), -90, 90, 2, "Latitude");
  p.location.longitude_deg = location_value(meta("Longitude"), -180, 180, 2, "Longitude");
  p.tz_hours = location_value(meta("Time Zone"), -12, 14, 2, "Time Zone");
  p.location.elevation_m = location_value(meta("Elevation"), -1000, 9000, 2, "Elevation");
  // Unlike the coordinates, the identifier is optional: without a usable one the name is plain
  // "NSRDB". The bound of 9e15 lies well inside the range of long long, which keeps the cast below
  // defined.
  const auto id = meta("Location ID");
  // An identifier is a whole number; anything else (out of range, NaN) names no location.
  const bool whole_id = id && std::isfinite(*id) && std::fabs(*id) < 9e15;
  p.location.name =
      whole_id ? "NSRDB location " + std::to_string(static_cast<long long>(*id)) : "NSRDB";
  const Fields h = split_fields(text.line(3));
  // Entries 0 to 4 are the stamp and 5 to 9 the sample, in the order in which the row lambda uses
  // them.
  const std::size_t c[10] = {column_of(h, "Year", 3),   column_of(h, "Month", 3),
                             column_of(h, "Day", 3),    column_of(h, "Hour", 3),
                             column_of(h, "Minute", 3), column_of(h, "GHI", 3),
                             column_of(h, "DNI", 3),    column_of(h, "DHI", 3),
                             column_of(h, "Temperature", 3), column_of(h, "Wind Speed", 3)};
  read_rows(text, 4, false, columns_needed(c), p, [&](const Fields& f, std::size_t n) {
    return RawRow{n, whole_at(f, c[0], n, "Year"), whole_at(f, c[1], n, "Month"),
                  whole_at(f, c[2], n, "Day"), whole_at(f, c[3], n, "Hour"),
                  whole_at(f, c[4], n, "Minute"),
                  Sample{number_at(f, c[5], n, "GHI"), number_at(f, c[6], n, "DNI"),
                         number_at(f, c[7], n, "DHI"), number_at(f, c[8], n, "Temperature"),
                         number_at(f, c[9], n, "Wind Speed")}};
  });
  // Two rows within the hour: a 30-minute file.
  if (p.rows.size() >= 2 && p.rows[0].hour == p.rows[1].hour && p.rows[0].day == p.rows[1].day)
    p.steps_per_hour = 2;
  return p;
}

// A comma inside the quoted station name does not add a field, as split_fields keeps a quoted
// field whole, so the count of 7 holds for such names too.
bool is_tmy3(const WeatherText& text) {
  return split_fields(text.line(1)).size() == 7 &&
         text.line(2).find("Date (MM/DD/YYYY)") != std::string_view::npos;
}

}  // namespace

ParsedFile parse_weather_as(WeatherFormat format, const WeatherText& text) {
  switch (format) {
    case WeatherFormat::kEpw:
      return read_epw(text);
    case WeatherFormat::kTmy3:
      if (split_fields(text.line(1)).size() < 7) throw WeatherError{1, "fewer than 7 fields"};
      return read_tmy3(text);
    case WeatherFormat::kPvgis:
      return read_pvgis(text);
    case WeatherFormat::kPsm3:
      return read_psm3(text);
  }
  // Reached only by a value that is none of the four enumerators, such as one made by a cast.
  throw WeatherError{0, "no such format"};
}

ParsedFile parse_weather(const WeatherText& text) {
  const std::string_view first = text.line(1);
  if (starts_with(first, "LOCATION,")) return read_epw(text);
  if (starts_with(first, "Latitude (decimal degrees):")) return read_pvgis(text);
  if (starts_with(first, "Source,Location ID,")) return read_psm3(text);
  if (is_tmy3(text)) return read_tmy3(text);
  throw WeatherError{1,
                     "unknown weather format (expected EPW, TMY3, PVGIS TMY CSV or NSRDB PSM3, "
                     "told by the first lines)"};
}

}  // namespace sitesim::weather
