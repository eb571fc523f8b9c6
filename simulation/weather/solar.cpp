/*
 * Computes the sun's position, the day of the year, the extraterrestrial irradiance and the air
 * mass from UTC minutes and angles in degrees. sun_position derives declination and equation of
 * time from the Julian century, turns clock time into an hour angle and then into zenith and
 * azimuth. The functions keep no state; the zenith feeds relative_air_mass and day_of_year feeds
 * extraterrestrial_irradiance.
 */
#include "weather/solar.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sitesim::weather {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;
constexpr std::int64_t kMinutesPerDay = 1440;

// Rounds down where C++ division rounds toward zero, for times before 1970: minute -1 gives day
// -1, not day 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// The sun's declination and the equation of time (minutes) at Julian
// century t (UT), as the NOAA calculator forms them.
struct SunTerms {
  double declination_deg;
  double equation_of_time_min;
};
SunTerms sun_terms(double t) {
  const double l0 = std::fmod(280.46646 + t * (36000.76983 + t * 0.0003032), 360.0);
  const double m = 357.52911 + t * (35999.05029 - 0.0001537 * t);
  const double e = 0.016708634 - t * (0.000042037 + 0.0000001267 * t);
  const double mr = m * kDeg;
  const double c = std::sin(mr) * (1.914602 - t * (0.004817 + 0.000014 * t)) +
                   std::sin(2 * mr) * (0.019993 - 0.000101 * t) + std::sin(3 * mr) * 0.000289;
  const double omega = 125.04 - 1934.136 * t;
  const double apparent = l0 + c - 0.00569 - 0.00478 * std::sin(omega * kDeg);
  const double mean_obliquity =
      23.0 + (26.0 + (21.448 - t * (46.815 + t * (0.00059 - t * 0.001813))) / 60.0) / 60.0;
  const double obliquity = mean_obliquity + 0.00256 * std::cos(omega * kDeg);
  const double declination =
      std::asin(std::sin(obliquity * kDeg) * std::sin(apparent * kDeg)) / kDeg;
  const double y = std::pow(std::tan(obliquity * kDeg / 2.0), 2);
  const double l0r = l0 * kDeg;
  // Radians become degrees, then minutes of time at 4 per degree.
  const double eot = 4.0 / kDeg *
                     (y * std::sin(2 * l0r) - 2 * e * std::sin(mr) +
                      4 * e * y * std::sin(mr) * std::cos(2 * l0r) -
                      0.5 * y * y * std::sin(4 * l0r) - 1.25 * e * e * std::sin(2 * mr));
  return {declination, eot};
}

}  // namespace

// The year is first estimated from the 146097 days in 400 years, then corrected against 1 January.
// Day 365 is estimated as 1970; the first loop raises it to 1971, and the result is 1.
int day_of_year(std::int64_t utc_minutes) {
  const std::int64_t days = floor_div(utc_minutes, kMinutesPerDay);
  // The year of the day: from the civil date of `days`.
  std::int64_t year = 1970 + floor_div(days * 400, 146097);
  while (days_from_civil(year + 1, 1, 1) <= days) ++year;
  while (days_from_civil(year, 1, 1) > days) --year;
  return static_cast<int>(days - days_from_civil(year, 1, 1)) + 1;
}

SunPosition sun_position(std::int64_t utc_minutes, double latitude_deg, double longitude_deg) {
  // 2440587.5 is the Julian day of 1970-01-01 00:00 UTC.
  const double julian_day = static_cast<double>(utc_minutes) / 1440.0 + 2440587.5;
  const SunTerms s = sun_terms((julian_day - 2451545.0) / 36525.0);
  const double minute_of_day =
      static_cast<double>(utc_minutes - floor_div(utc_minutes, kMinutesPerDay) * kMinutesPerDay);
  // Not wrapped to one day, since only the sine and cosine of the hour angle are used. At 15
  // degrees east, 11:00 UTC and a zero equation of time give 660 + 60 = 720, an hour angle of 0.
  const double true_solar_time = minute_of_day + s.equation_of_time_min + 4.0 * longitude_deg;
  const double hour_angle = (true_solar_time / 4.0 - 180.0) * kDeg;
  const double lat = latitude_deg * kDeg, dec = s.declination_deg * kDeg;
  const double cos_zenith =
      std::sin(lat) * std::sin(dec) + std::cos(lat) * std::cos(dec) * std::cos(hour_angle);
  // Rounding can carry the cosine just past 1, where acos gives NaN.
  const double zenith = std::acos(std::clamp(cos_zenith, -1.0, 1.0)) / kDeg;
  // atan2 measures from south here, so 180 turns it to north: a noon sun south of the observer
  // gives 0 + 180.
  const double azimuth =
      std::atan2(std::sin(hour_angle),
                 std::cos(hour_angle) * std::sin(lat) - std::tan(dec) * std::cos(lat)) /
          kDeg +
      180.0;
  // The fmod brings a full 360 back to 0.
  return {zenith, std::fmod(azimuth + 360.0, 360.0)};
}

double extraterrestrial_irradiance(int day_of_year) {
  // Day 366 makes a full turn and so equals day 1.
  const double b = 2.0 * std::numbers::pi * (day_of_year - 1) / 365.0;
  return 1366.1 * (1.00011 + 0.034221 * std::cos(b) + 0.00128 * std::sin(b) +
                   0.000719 * std::cos(2 * b) + 0.000077 * std::sin(2 * b));
}

double relative_air_mass(double zenith_deg) {
  // Also keeps the base of the power below positive, at least 6.08; at 90 degrees the result is
  // about 37.9.
  if (zenith_deg > 90.0) return 0.0;
  return 1.0 / (std::cos(zenith_deg * kDeg) + 0.50572 * std::pow(96.07995 - zenith_deg, -1.6364));
}

}  // namespace sitesim::weather
