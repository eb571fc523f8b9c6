/*
 * Runs a weather year through the PV chain and prints the result as a quoted CSV text. pv_series
 * adds each row, weighted by its share, into the model hour it feeds; pv_file_text then writes the
 * preamble, the column names and one line per hour. The position in the series is the only link
 * between an hour's values and its date, so the series must stay in model-hour order.
 */
#include "weather/pv_series.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace sitesim::weather {

namespace {

// A value with three decimals, quoted, after a comma unless it is the first.
void append_field(std::string& out, double value, bool first = false) {
  char text[48];
  // to_chars ignores the locale, so the decimal mark is a point everywhere.
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3).ptr;
  std::string_view shown(text, static_cast<std::size_t>(end - text));
  // A tiny negative such as -0.0004 rounds to this text; the sign is dropped.
  if (shown == "-0.000") shown = "0.000";
  if (!first) out += ',';
  out += '"';
  out += shown;
  out += '"';
}

void append_whole(std::string& out, int value, bool first = false) {
  if (!first) out += ',';
  out += '"' + std::to_string(value) + '"';
}

// A preamble line: "Name:","value". The value comes from a file or its name:
// a line feed would shift the 18 lines a reader skips, a quote the fields.
void append_line(std::string& out, const char* name, std::string value) {
  // One character replaces one, so the length stays. The unsigned cast keeps bytes above 0x7f, as
  // in UTF-8 names, from counting as negative and being blanked.
  for (char& ch : value)
    if (ch == '"') ch = '\'';
    else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
  out += std::string("\"") + name + "\",\"" + value + "\"\n";
}

// The default format keeps six significant digits; a caller that needs more passes its own.
std::string number(double value, const char* format = "%g") {
  char text[48];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

void append_preamble(std::string& out, const WeatherYear& year, const PvModel& pv,
                     const std::vector<PvHourValues>& series, const WeatherSource& source) {
  double annual_wh = 0.0;
  // Each entry is a mean power over one hour, so the sum of the watts is already in Wh.
  for (const PvHourValues& h : series) annual_wh += h.ac_w;
  out += "\"sitesim: Hourly PV Performance Data from a weather file\"\n";
  append_line(out, "Weather File:", source.name);
  append_line(out, "Weather File SHA-256:", source.sha256);
  append_line(out, "Weather Format:", format_name(year.format));
  append_line(out, "Location:", year.location.name);
  append_line(out, "Lat (deg N):", number(year.location.latitude_deg));
  append_line(out, "Long (deg E):", number(year.location.longitude_deg));
  append_line(out, "Elev (m):", number(year.location.elevation_m));
  // Seventeen significant digits let a reader get back exactly the same double.
  append_line(out, "DC System Size (kW):", number(pv.weather_kwp(), "%.17g"));
  append_line(out, "Array Type:", "Fixed (open rack)");
  append_line(out, "Array Tilt (deg):", number(pv.tilt_deg));
  append_line(out, "Array Azimuth (deg):", number(pv.azimuth_deg));
  append_line(out, "Albedo:", number(pv.albedo));
  append_line(out, "Temperature Coefficient (1/C):", number(pv.gamma_pdc));
  append_line(out, "System Losses:", number(pv.losses_percent));
  append_line(out, "Invert Efficiency:", number(pv.inverter_efficiency * 100.0));
  append_line(out, "DC to AC Size Ratio:", number(pv.dc_ac_ratio));
  append_line(out, "Annual AC System Output (kWh)", number(annual_wh / 1000.0, "%.3f"));
}

}  // namespace

std::vector<PvHourValues> pv_series(const WeatherYear& year, const PvModel& pv) {
  // The hours start at zero, as the loop below only adds to them.
  std::vector<PvHourValues> series(kYearHours);
  const Location& at = year.location;
  for (const WeatherRow& row : year.rows) {
    const ChainPoint p =
        run_chain(row.sample, row.sun_utc_minutes, at.latitude_deg, at.longitude_deg, pv);
    // Rows need not come in model-hour order: for a file stamped in UTC at longitude -75 the shift
    // is -5 hours, so its first row lands in hour 8755.
    PvHourValues& h = series[static_cast<std::size_t>(row.hour)];
    // With two rows an hour each share is 0.5, so 400 W and 600 W give 500 W. Averaging after the
    // chain matters because the inverter's clipping is not linear.
    const double w = row.share;
    h.beam += w * row.sample.dni;
    h.diffuse += w * row.sample.dhi;
    h.temp_air += w * row.sample.temp_air;
    h.wind_speed += w * row.sample.wind_speed;
    h.poa += w * p.poa_global();
    h.temp_cell += w * p.temp_cell;
    h.dc_w += w * p.pdc_w;
    h.ac_w += w * p.ac_w;
  }
  return series;
}

std::string pv_file_text(const WeatherYear& year, const PvModel& pv,
                         const std::vector<PvHourValues>& series, const WeatherSource& source) {
  std::string out;
  // An estimate that spares reallocations, not a limit.
  out.reserve(series.size() * 96 + 2048);
  append_preamble(out, year, pv, series, source);
  out +=
      "\"Month\",\"Day\",\"Hour\",\"Beam Irradiance (W/m^2)\",\"Diffuse Irradiance (W/m^2)\","
      "\"Ambient Temperature (C)\",\"Wind Speed (m/s)\",\"Plane of Array Irradiance (W/m^2)\","
      "\"Cell Temperature (C)\",\"DC Array Output (W)\",\"AC System Output (W)\"\n";
  constexpr std::array<int, 12> kMonthDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Runs on through the whole year while h restarts each day; its check against the size ends the
  // rows early for a shorter series.
  std::size_t hour = 0;
  for (int month = 1; month <= 12; ++month)
    for (int day = 1; day <= kMonthDays[static_cast<std::size_t>(month - 1)]; ++day)
      for (int h = 0; h < 24 && hour < series.size(); ++h, ++hour) {
        const PvHourValues& v = series[hour];
        append_whole(out, month, true);
        append_whole(out, day);
        append_whole(out, h);
        // The order must match the column names above.
        for (const double x : {v.beam, v.diffuse, v.temp_air, v.wind_speed, v.poa, v.temp_cell,
                               v.dc_w, v.ac_w})
          append_field(out, x);
        out += '\n';
      }
  return out;
}

}  // namespace sitesim::weather
