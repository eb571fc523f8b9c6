/*
 * Turns one weather sample into irradiance on a tilted plane, cell temperature and DC and AC
 * power. run_chain calls the stages in the order of their needs: the sun's position gives air mass
 * and incidence angle, which shape the beam and sky parts; these and the ground part together heat
 * the cell. DC power takes the glazing-weighted irradiance and that temperature, and the inverter
 * stage takes the DC power.
 */
#include "weather/pv_chain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sitesim::weather {

namespace {

constexpr double kDeg = std::numbers::pi / 180.0;

// Each triple is a constant, a factor on delta and a factor on the zenith in radians; the first
// triple forms f1, the second f2.
struct PerezBin {
  double f11, f12, f13, f21, f22, f23;
};
// allsitescomposite1990, bins 1..8 of the sky clearness.
constexpr PerezBin kPerez[] = {
    {-0.008, 0.588, -0.062, -0.060, 0.072, -0.022}, {0.130, 0.683, -0.151, -0.019, 0.066, -0.029},
    {0.330, 0.487, -0.221, 0.055, -0.064, -0.026},  {0.568, 0.187, -0.295, 0.109, -0.152, -0.014},
    {0.873, -0.392, -0.362, 0.226, -0.462, 0.001},  {1.132, -1.237, -0.412, 0.288, -0.823, 0.056},
    {1.060, -1.600, -0.359, 0.264, -1.127, 0.131},  {0.678, -0.327, -0.250, 0.156, -1.377, 0.251},
};
// Ascending, one fewer than the rows of kPerez: a clearness equal to a bound takes the upper row,
// and 6.2 or more ends at index 7.
constexpr double kClearnessBounds[] = {1.065, 1.23, 1.5, 1.95, 2.8, 4.5, 6.2};

// The glazing's transmittance at incidence theta (radians), Fresnel with absorption.
double transmittance(double theta) {
  constexpr double n = 1.526, k = 4.0, l = 0.002;
  // Head-on, the formula below would divide zero by zero, so its limit is used, about 0.949.
  if (theta < 1e-9) return std::exp(-k * l) * (1.0 - std::pow((n - 1.0) / (n + 1.0), 2));
  const double tr = std::asin(std::sin(theta) / n);
  const double reflected = 0.5 * (std::pow(std::sin(tr - theta), 2) / std::pow(std::sin(tr + theta), 2) +
                                  std::pow(std::tan(tr - theta), 2) / std::pow(std::tan(tr + theta), 2));
  return std::exp(-k * l / std::cos(tr)) * (1.0 - reflected);
}

}  // namespace

double angle_of_incidence(const SunPosition& sun, double tilt_deg, double azimuth_deg) {
  const double z = sun.zenith_deg * kDeg, b = tilt_deg * kDeg;
  const double c = std::cos(z) * std::cos(b) +
                   std::sin(z) * std::sin(b) * std::cos((sun.azimuth_deg - azimuth_deg) * kDeg);
  return std::acos(std::clamp(c, -1.0, 1.0)) / kDeg;
}

double perez_sky_diffuse(const Sample& s, const SunPosition& sun, double aoi_deg,
                         double tilt_deg, double dni_extra, double air_mass) {
  if (air_mass <= 0.0 || s.dhi <= 0.0) return 0.0;
  const double z = sun.zenith_deg * kDeg;
  const double delta = s.dhi * air_mass / dni_extra;
  const double z3 = 1.041 * z * z * z;
  // With dhi 100, dni 800 and the zenith at 60 degrees, z3 is about 1.196 and epsilon 10.196 /
  // 2.196 = 4.64, which passes six bounds and picks index 6.
  const double epsilon = ((s.dhi + s.dni) / s.dhi + z3) / (1.0 + z3);
  std::size_t bin = 0;
  while (bin < std::size(kClearnessBounds) && epsilon >= kClearnessBounds[bin]) ++bin;
  const PerezBin& f = kPerez[bin];
  const double f1 = std::max(0.0, f.f11 + f.f12 * delta + f.f13 * z);
  const double f2 = f.f21 + f.f22 * delta + f.f23 * z;
  const double beta = tilt_deg * kDeg;
  const double a = std::max(0.0, std::cos(aoi_deg * kDeg));
  // The floor, about 0.087, keeps a / b bounded when the sun nears the horizon.
  const double b = std::max(std::cos(z), std::cos(85.0 * kDeg));
  const double sky = s.dhi * (0.5 * (1.0 - f1) * (1.0 + std::cos(beta)) + f1 * a / b +
                              f2 * std::sin(beta));
  return std::max(0.0, sky);
}

double ground_diffuse(double ghi, double albedo, double tilt_deg) {
  return ghi * albedo * (1.0 - std::cos(tilt_deg * kDeg)) / 2.0;
}

double iam_physical(double aoi_deg) {
  if (aoi_deg >= 90.0) return 0.0;
  static const double normal = transmittance(0.0);  // a constant of the glazing
  return transmittance(std::abs(aoi_deg) * kDeg) / normal;
}

double sandia_cell_temperature(double poa_global, double temp_air, double wind_speed) {
  constexpr double a = -3.56, b = -0.075, delta_t = 3.0;
  const double module = poa_global * std::exp(a + b * wind_speed) + temp_air;
  return module + poa_global / 1000.0 * delta_t;
}

double pvwatts_dc(double effective_irradiance, double temp_cell, const PvModel& pv) {
  const double pdc0 = pv.weather_kwp() * 1000.0;
  // 800 W/m2 on 1 kWp at 45 C with gamma_pdc -0.004 gives 736 W; losses of 14 percent then leave
  // 633 W.
  const double pdc = effective_irradiance / 1000.0 * pdc0 * (1.0 + pv.gamma_pdc * (temp_cell - 25.0));
  return pdc * (1.0 - pv.losses_percent / 100.0);
}

double pvwatts_ac(double pdc_w, const PvModel& pv) {
  if (!(pdc_w > 0.0)) return 0.0;  // NaN too: a power the chain could not form is none
  const double pac0 = pv.weather_kwp() * 1000.0 / pv.dc_ac_ratio;
  const double eta_nom = pv.inverter_efficiency;
  const double zeta = pdc_w / (pac0 / eta_nom);
  // At zeta 1 the bracket is 0.9637, so eta equals eta_nom and the output is pac0. With 1 kWp, a
  // ratio of 1.2 and 0.96 nominal, 950 W DC is past the 868 W limit and is clipped to 833 W.
  const double eta = eta_nom / 0.9637 * (-0.0162 * zeta - 0.0059 / zeta + 0.9858);
  return std::min(eta * pdc_w, pac0);
}

ChainPoint run_chain(const Sample& s, std::int64_t utc_minutes, double latitude_deg,
                     double longitude_deg, const PvModel& pv) {
  ChainPoint p{};
  // No light, no power, whatever the sun's position: the night's rows, half
  // the year, need no trigonometry.
  if (s.ghi == 0.0 && s.dni == 0.0 && s.dhi == 0.0) {
    // What sandia_cell_temperature gives at zero irradiance; the sun and angles in p stay zero and
    // are no real position.
    p.temp_cell = s.temp_air;
    return p;
  }
  p.sun = sun_position(utc_minutes, latitude_deg, longitude_deg);
  p.dni_extra = extraterrestrial_irradiance(day_of_year(utc_minutes));
  p.air_mass = relative_air_mass(p.sun.zenith_deg);
  p.aoi_deg = angle_of_incidence(p.sun, pv.tilt_deg, pv.azimuth_deg);
  p.poa_direct = s.dni * std::max(0.0, std::cos(p.aoi_deg * kDeg));
  p.poa_sky_diffuse =
      perez_sky_diffuse(s, p.sun, p.aoi_deg, pv.tilt_deg, p.dni_extra, p.air_mass);
  p.poa_ground_diffuse = ground_diffuse(s.ghi, pv.albedo, pv.tilt_deg);
  p.iam_beam = iam_physical(p.aoi_deg);
  p.effective_irradiance = p.poa_direct * p.iam_beam + p.poa_sky_diffuse + p.poa_ground_diffuse;
  // The cell heats by the whole plane irradiance, without iam_beam; the three parts must be set
  // before poa_global() sums them.
  p.temp_cell = sandia_cell_temperature(p.poa_global(), s.temp_air, s.wind_speed);
  p.pdc_w = pvwatts_dc(p.effective_irradiance, p.temp_cell, pv);
  p.ac_w = pvwatts_ac(p.pdc_w, pv);
  return p;
}

}  // namespace sitesim::weather
