// The sun as the PV chain needs it: its position (geometric, no refraction),
// the extraterrestrial normal irradiance and the relative air mass. Times are
// UTC, in minutes since 1970-01-01 00:00; angles in degrees. The position
// follows the NOAA solar calculator's equations (after Meeus), which stay
// within 0.01 degree of the NREL solar position algorithm for 1950-2050.
#pragma once

#include <cstdint>

namespace sitesim::weather {

struct SunPosition {
  double zenith_deg;
  double azimuth_deg;  // clockwise from north
};

// Days since 1970-01-01 of a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Day of the year (1..366) of a UTC time.
int day_of_year(std::int64_t utc_minutes);

// The sun's position at a UTC time seen from latitude and longitude (east > 0).
SunPosition sun_position(std::int64_t utc_minutes, double latitude_deg, double longitude_deg);

// Extraterrestrial normal irradiance, W/m2 (Spencer 1971), on day 1..366.
double extraterrestrial_irradiance(int day_of_year);

// Relative air mass (Kasten and Young 1989); 0 (none) when the sun is below
// the horizon.
double relative_air_mass(double zenith_deg);

}  // namespace sitesim::weather
