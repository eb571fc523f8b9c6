// The four weather readers on their samples, the time rules they share
// (checked across formats: the PVGIS CSV and the EPW of the same location and
// data give the same hours), and a table of bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "weather/pv_series.h"
#include "weather/weather_file.h"

namespace sitesim::weather {
namespace {

std::string sample(const std::string& name) {
  std::ifstream in(std::string(SITESIM_WEATHER_SAMPLES_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

const std::string kEpw = "pvgis-tmy-45.000-8.000.epw";
const std::string kPvgis = "pvgis-tmy-45.000-8.000.csv";
const std::string kTmy3 = "tmy3-723170-greensboro.csv";
const std::string kPsm3 = "nsrdb-psm3-401182-2017-30min.csv";

WeatherYear read_ok(const std::string& text, const std::string& name = "w.csv") {
  WeatherMessages messages;
  const auto year = read_weather(text, name, messages);
  EXPECT_TRUE(year) << messages.error;
  return year ? *year : WeatherYear{};
}

double annual_kwh(const std::vector<PvHourValues>& series) {
  return std::accumulate(series.begin(), series.end(), 0.0,
                         [](double sum, const PvHourValues& h) { return sum + h.ac_w; }) /
         1000.0;
}

struct SampleCase {
  const std::string* file;
  WeatherFormat format;
  double latitude, longitude;
  std::size_t rows;
  double min_kwh_per_kwp, max_kwh_per_kwp;
};

TEST(WeatherFile, EachReaderOnItsSample) {
  const SampleCase cases[] = {
      {&kEpw, WeatherFormat::kEpw, 45.0, 8.0, 8760, 1100, 1500},
      {&kPvgis, WeatherFormat::kPvgis, 45.0, 8.0, 8760, 1100, 1500},
      {&kTmy3, WeatherFormat::kTmy3, 36.1, -79.95, 8760, 1200, 1600},
      {&kPsm3, WeatherFormat::kPsm3, 40.53, -108.54, 17520, 1500, 2100},
  };
  for (const SampleCase& c : cases) {
    const WeatherYear year = read_ok(sample(*c.file), *c.file);
    EXPECT_EQ(year.format, c.format) << *c.file;
    EXPECT_DOUBLE_EQ(year.location.latitude_deg, c.latitude) << *c.file;
    EXPECT_DOUBLE_EQ(year.location.longitude_deg, c.longitude) << *c.file;
    ASSERT_EQ(year.rows.size(), c.rows) << *c.file;
    // Every model hour is fed in full.
    std::vector<double> shares(kYearHours, 0.0);
    for (const WeatherRow& r : year.rows) shares[static_cast<std::size_t>(r.hour)] += r.share;
    for (double s : shares) ASSERT_DOUBLE_EQ(s, 1.0) << *c.file;
    const std::vector<PvHourValues> series = pv_series(year, PvModel{});
    const double kwh = annual_kwh(series);
    EXPECT_GT(kwh, c.min_kwh_per_kwp) << *c.file;
    EXPECT_LT(kwh, c.max_kwh_per_kwp) << *c.file;
    // Local standard time: the best hour of the year is about noon, the
    // hours around midnight are dark.
    const auto best = std::max_element(series.begin(), series.end(), [](auto& a, auto& b) {
      return a.ac_w < b.ac_w;
    });
    EXPECT_NEAR(static_cast<double>((best - series.begin()) % 24), 12.0, 2.0) << *c.file;
    for (std::size_t h = 0; h < series.size(); h += 24) EXPECT_EQ(series[h].ac_w, 0.0) << *c.file;
  }
}

// The EPW sample's hours hold the check values' AC power (10 kWp).
TEST(WeatherFile, EpwHoursMatchTheCheckValues) {
  PvModel pv;
  pv.kwp_per_panel = 10.0;
  const std::vector<PvHourValues> series = pv_series(read_ok(sample(kEpw)), pv);
  struct Hour { int doy, hour; double ac_w; };
  const Hour hours[] = {{15, 8, 1155.179687},  {15, 12, 2024.638827}, {80, 7, 1636.165486},
                        {80, 12, 8067.419107}, {80, 17, 762.962241},  {172, 5, 419.019852},
                        {172, 12, 7246.673767}, {172, 19, 0.0},       {253, 10, 6238.422131},
                        {253, 15, 865.583865}, {355, 9, 594.044120},  {355, 13, 5521.753153}};
  for (const Hour& h : hours) {
    const double got = series[static_cast<std::size_t>((h.doy - 1) * 24 + h.hour)].ac_w;
    EXPECT_NEAR(got, h.ac_w, std::max(1e-6, h.ac_w * 1e-3)) << h.doy << " " << h.hour;
  }
}

std::int64_t minutes(int y, unsigned m, unsigned d, int h, int mi) {
  return days_from_civil(y, m, d) * 1440 + h * 60 + mi;
}

// Where each format's stamps put the sun and which model hour a row feeds:
// EPW and TMY3 end their hour in local standard time, PVGIS starts it in
// UTC (and feeds the local hour, the year wrapped), PSM3's 30-minute rows
// are instants, two to an hour.
TEST(WeatherFile, TimeRulesOfEachFormat) {
  struct TimeCase {
    const std::string* file;
    std::size_t row;
    std::int64_t sun;
    int hour;
    double share;
  };
  const TimeCase cases[] = {
      {&kEpw, 0, minutes(2017, 12, 31, 23, 30), 0, 1.0},      // 01:00 ending, UTC+1
      {&kEpw, 8759, minutes(2016, 12, 31, 22, 30), 8759, 1.0},
      {&kPvgis, 0, minutes(2018, 1, 1, 0, 30), 1, 1.0},       // 00:00 UTC is 01:00 at 8 E
      {&kPvgis, 8759, minutes(2016, 12, 31, 23, 30), 0, 1.0},  // wraps to 1 January 0:00
      {&kTmy3, 0, minutes(1988, 1, 1, 5, 30), 0, 1.0},        // 01:00 ending, UTC-5
      {&kTmy3, 8759, minutes(1981, 1, 1, 4, 30), 8759, 1.0},  // 24:00 ending
      {&kPsm3, 0, minutes(2017, 1, 1, 7, 0), 0, 0.5},         // instants, UTC-7
      {&kPsm3, 1, minutes(2017, 1, 1, 7, 30), 0, 0.5},
      {&kPsm3, 17519, minutes(2018, 1, 1, 6, 30), 8759, 0.5},
  };
  for (const TimeCase& c : cases) {
    const WeatherYear year = read_ok(sample(*c.file), *c.file);
    ASSERT_GT(year.rows.size(), c.row);
    const WeatherRow& r = year.rows[c.row];
    EXPECT_EQ(r.sun_utc_minutes, c.sun) << *c.file << " row " << c.row;
    EXPECT_EQ(r.hour, c.hour) << *c.file << " row " << c.row;
    EXPECT_EQ(r.share, c.share) << *c.file << " row " << c.row;
  }
}

// West of Greenwich the PVGIS year wraps the other way: at 75 W the first
// UTC hours are the last local hours of 31 December.
TEST(WeatherFile, PvgisWestOfGreenwich) {
  std::string text = sample(kPvgis);
  text.replace(text.find("Longitude (decimal degrees): 8.000"), 34,
               "Longitude (decimal degrees): -75.000");
  const WeatherYear year = read_ok(text);
  EXPECT_EQ(year.rows[0].hour, 8755);
  EXPECT_EQ(year.rows[5].hour, 0);
  EXPECT_EQ(year.rows[0].sun_utc_minutes, minutes(2018, 1, 1, 0, 30));
}

// 60-minute PSM3 rows: the sun at the stamp + 30 minutes, a row to an hour.
TEST(WeatherFile, HourlyPsm3) {
  const std::vector<std::string> lines = [] {
    std::vector<std::string> l;
    std::stringstream in(sample(kPsm3));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n)
      if (n < 3 || (n - 3) % 2 == 0) l.push_back(line);
    return l;
  }();
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const WeatherYear year = read_ok(text);
  ASSERT_EQ(year.rows.size(), 8760u);
  EXPECT_EQ(year.rows[13].sun_utc_minutes, minutes(2017, 1, 1, 20, 30));
  EXPECT_EQ(year.rows[13].hour, 13);
  EXPECT_EQ(year.rows[13].share, 1.0);
}

// ---- bad files ----

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string text_of(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}
// Field `index` (0-based) of line `number` (1-based) replaced.
void set_field(std::vector<std::string>& lines, std::size_t number, std::size_t index,
               const std::string& value) {
  std::string& line = lines[number - 1];
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = line.find(',', start) + 1;
  const std::size_t end = line.find(',', start);
  line.replace(start, end == std::string::npos ? std::string::npos : end - start, value);
}

struct BadCase {
  const char* what;
  std::string (*make)();
  const char* message;  // the error, after "sitesim: bad.epw"
};

const BadCase kBadCases[] = {
    {"unknown format", [] { return std::string("Year,Month,Day\n2017,1,1\n"); },
     ":1: unknown weather format"},
    {"empty file", [] { return std::string(); }, ":1: unknown weather format"},
    {"fewer hours", [] {
       auto l = lines_of(sample(kEpw));
       l.resize(8 + 8000);
       return text_of(l);
     }, ":8008: 8000 hours, fewer than 8760: nothing after 11/30 07:00"},
    {"a gap", [] {
       auto l = lines_of(sample(kEpw));
       l.erase(l.begin() + 99);
       return text_of(l);
     }, ":100: gap: no row for 01/04 19:00 before this one (01/04 20:00)"},
    {"a repeated stamp", [] {
       auto l = lines_of(sample(kEpw));
       l.insert(l.begin() + 99, l[99]);
       return text_of(l);
     }, ":101: repeated stamp: 01/04 19:00 again, or out of order (expected 01/04 20:00)"},
    {"a non-number", [] {
       auto l = lines_of(sample(kEpw));
       set_field(l, 500, 13, "12x");
       return text_of(l);
     }, ":500: GHI (field 14): '12x' is not a number"},
    {"a non-number, whole", [] {
       auto l = lines_of(sample(kEpw));
       set_field(l, 500, 15, "n/a");
       return text_of(l);
     }, ":500: DHI (field 16): 'n/a' is not a number"},
    {"missing latitude", [] {
       auto l = lines_of(sample(kEpw));
       set_field(l, 1, 6, "");
       return text_of(l);
     }, ":1: missing location: no latitude (LOCATION field 7) (a number in -90..90)"},
    {"a row past the year", [] {
       auto l = lines_of(sample(kEpw));
       l.push_back(l.back());
       return text_of(l);
     }, ":8769: a row after the year's last hour"},
    {"TMY3 without GHI", [] {
       auto l = lines_of(sample(kTmy3));
       l[1].replace(l[1].find("GHI (W/m^2)"), 3, "XYZ");
       return text_of(l);
     }, ":2: no column \"GHI (W/m^2)\""},
    {"PVGIS without a header", [] {
       auto l = lines_of(sample(kPvgis));
       l.resize(10);
       return text_of(l);
     }, ": no \"time(UTC),...\" header line"},
    {"PVGIS bad stamp", [] {
       auto l = lines_of(sample(kPvgis));
       set_field(l, 20, 0, "2018-01-01 05:00");
       return text_of(l);
     }, ":20: time(UTC): '2018-01-01 05:00' is not YYYYMMDD:HHMM"},
    {"PSM3 no time zone", [] {
       auto l = lines_of(sample(kPsm3));
       set_field(l, 2, 7, "-");
       return text_of(l);
     }, ":2: missing location: no Time Zone (a number in -12..14)"},
    {"PSM3 off its steps", [] {
       auto l = lines_of(sample(kPsm3));
       set_field(l, 6, 4, "15");
       return text_of(l);
     }, ":6: minute 15 is not on the file's 30-minute steps"},
    {"not a date", [] {
       auto l = lines_of(sample(kEpw));
       set_field(l, 9, 1, "13");
       return text_of(l);
     }, ":9: not a date and hour: 2018-13-1 hour 1:0"},
};

TEST(WeatherFile, BadFilesNameTheFileTheLineAndTheFault) {
  for (const BadCase& c : kBadCases) {
    WeatherMessages messages;
    EXPECT_FALSE(read_weather(c.make(), "bad.epw", messages)) << c.what;
    EXPECT_EQ(messages.error.rfind(std::string("sitesim: bad.epw") + c.message, 0), 0u)
        << c.what << ": " << messages.error;
  }
}

// Irradiance out of range warns once, with the count, and reads below 0 as
// 0; a temperature out of range (a missing-value code) warns too.
TEST(WeatherFile, IrradianceOutOfRangeWarns) {
  auto l = lines_of(sample(kEpw));
  set_field(l, 300, 13, "1600");
  set_field(l, 301, 14, "-4");
  set_field(l, 400, 6, "99.9");  // EPW's code of a missing dry-bulb temperature
  WeatherMessages messages;
  const auto year = read_weather(text_of(l), "w.epw", messages);
  ASSERT_TRUE(year) << messages.error;
  ASSERT_EQ(messages.lines.size(), 2u);
  EXPECT_EQ(messages.lines[0],
            "sitesim: warning: w.epw:300: GHI 1600 W/m2 is outside 0..1500 W/m2 (2 such values "
            "in the file; below 0 is read as 0)");
  EXPECT_EQ(messages.lines[1],
            "sitesim: warning: w.epw:400: air temperature 99.9 C is outside -90..70 C (1 such "
            "values in the file)");
  EXPECT_EQ(year->rows[292].sample.dni, 0.0);
}

// A leap year of 8784 hours drops 29 February with a note; 1 March follows 28 February.
TEST(WeatherFile, LeapYearDropsTheTwentyNinthOfFebruary) {
  const auto l = lines_of(sample(kPsm3));
  std::vector<std::string> leap(l.begin(), l.begin() + 3);
  for (std::size_t i = 3; i < l.size(); ++i) {
    leap.push_back("2016" + l[i].substr(4));
    if (l[i].rfind("2017,2,28,23,30,", 0) == 0)
      for (std::size_t k = i - 47; k <= i; ++k) {
        std::vector<std::string> one{"2016" + l[k].substr(4)};
        set_field(one, 1, 2, "29");
        leap.push_back(one[0]);
      }
  }
  ASSERT_EQ(leap.size(), 3u + 17568u);
  WeatherMessages messages;
  const auto year = read_weather(text_of(leap), "leap.csv", messages);
  ASSERT_TRUE(year) << messages.error;
  EXPECT_EQ(year->rows.size(), 17520u);
  ASSERT_EQ(messages.lines.size(), 1u);
  EXPECT_EQ(messages.lines[0],
            "sitesim: note: leap.csv: 29 February dropped (48 rows): the year has 365 days");
}

}  // namespace
}  // namespace sitesim::weather
