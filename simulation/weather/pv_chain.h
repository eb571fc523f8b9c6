// The chain from one weather sample to the AC power of a fixed PV system:
// plane-of-array irradiance (beam, Perez 1990 sky diffuse, ground
// reflection), the cover loss of the beam (De Soto 2006), the Sandia cell
// temperature (open rack, glass/polymer), PVWatts DC power with the system's
// losses and the PVWatts inverter. Each stage is a function of its own so
// that it can be held to published values.
#pragma once

#include "model/site_model.h"
#include "weather/solar.h"

namespace sitesim::weather {

// One weather sample: irradiances W/m2, air temperature C, wind m/s.
struct Sample {
  double ghi, dni, dhi, temp_air, wind_speed;
};

// Every intermediate value of the chain at one sample.
struct ChainPoint {
  SunPosition sun;
  double dni_extra, air_mass;
  double aoi_deg;
  double poa_direct, poa_sky_diffuse, poa_ground_diffuse;
  double iam_beam, effective_irradiance, temp_cell;
  double pdc_w;  // after the system's losses
  double ac_w;

  double poa_global() const { return poa_direct + poa_sky_diffuse + poa_ground_diffuse; }
};

// Angle of incidence, degrees, on a plane of tilt and azimuth.
double angle_of_incidence(const SunPosition& sun, double tilt_deg, double azimuth_deg);
// Perez 1990 sky diffuse on the plane, W/m2 (allsitescomposite1990).
double perez_sky_diffuse(const Sample& s, const SunPosition& sun, double aoi_deg,
                         double tilt_deg, double dni_extra, double air_mass);
// Ground-reflected irradiance on the plane, W/m2.
double ground_diffuse(double ghi, double albedo, double tilt_deg);
// The beam's incidence-angle modifier of the glazing (De Soto 2006); 0 at 90 deg and beyond.
double iam_physical(double aoi_deg);
// Sandia cell temperature, C, from the plane-of-array irradiance.
double sandia_cell_temperature(double poa_global, double temp_air, double wind_speed);
// PVWatts DC power, W, after the losses.
double pvwatts_dc(double effective_irradiance, double temp_cell, const PvModel& pv);
// PVWatts inverter output, W.
double pvwatts_ac(double pdc_w, const PvModel& pv);

// The whole chain at a UTC time (minutes since 1970) and location.
ChainPoint run_chain(const Sample& s, std::int64_t utc_minutes, double latitude_deg,
                     double longitude_deg, const PvModel& pv);

}  // namespace sitesim::weather
