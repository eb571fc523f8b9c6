// Each stage of the weather-to-PV chain against the published check values:
// twelve hours of the EPW sample, every intermediate value (the system of
// the file: 10 kWp, tilt 30, azimuth 180, albedo 0.2).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "weather/pv_chain.h"

namespace sitesim::weather {
namespace {

using Row = std::map<std::string, std::string>;

// Reads the check file into one map per data line, keyed by the column names of the header, so the
// tests don't depend on column order. Cells are split at every comma, with no handling of quotes.
// A file that can't be opened gives an empty result, which the row count in the first test
// catches.
std::vector<Row> check_rows() {
  std::ifstream in(SITESIM_TEST_DATA_DIR "/weather/chain-check-values.csv");
  std::string line;
  std::vector<std::string> names;
  std::vector<Row> rows;
  // The continue in the header branch still runs the loop's last expression, so header turns false
  // after the first line.
  for (bool header = true; std::getline(in, line); header = false) {
    std::vector<std::string> fields;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    if (header) {
      names = fields;
      continue;
    }
    Row row;
    // A line with fewer cells than the header leaves the later names out of the map. An empty last
    // cell counts as missing too, because getline yields nothing after a final comma.
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) row[names[i]] = fields[i];
    rows.push_back(row);
  }
  return rows;
}

// Throws rather than returning a default: at() for a column that isn't there, stod for text that
// doesn't start with a number.
double num(const Row& row, const char* name) { return std::stod(row.at(name)); }

// Reads the parts at fixed positions, so month, day, hour and minute need two digits each. The
// result is the day number times 1440 plus the minutes of the day, for example 90 for 01:30. Text
// after the minutes is ignored.
std::int64_t utc_minutes(const std::string& iso) {  // YYYY-MM-DDTHH:MM
  const int y = std::stoi(iso.substr(0, 4)), m = std::stoi(iso.substr(5, 2)),
            d = std::stoi(iso.substr(8, 2)), h = std::stoi(iso.substr(11, 2)),
            mi = std::stoi(iso.substr(14, 2));
  return days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 1440 + h * 60 + mi;
}

// Only the peak power is set; everything else keeps the model's defaults, which therefore have to
// agree with the system the check file was made for.
PvModel check_system() {
  PvModel pv;
  pv.kwp_per_panel = 10.0;
  return pv;
}

// Within 0.1 % of the check value, or 1e-6 absolute near zero.
void expect_close(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, std::max(1e-6, std::abs(want) * 1e-3)) << what;
}

TEST(PvChain, EveryStageMatchesTheCheckValues) {
  const std::vector<Row> rows = check_rows();
  ASSERT_EQ(rows.size(), 12u);
  const PvModel pv = check_system();
  for (const Row& row : rows) {
    const std::string at = row.at("utc_time");
    // Filled by position: ghi, dni, dhi, air temperature, wind speed. Swapping two of them would
    // still compile.
    const Sample s{num(row, "ghi"), num(row, "dni"), num(row, "dhi"), num(row, "temp_air"),
                   num(row, "wind_speed")};
    const std::int64_t t = utc_minutes(at);
    const SunPosition sun = sun_position(t, 45.0, 8.0);
    // Angles get a fixed tolerance. The relative 0.1 % would allow 0.18 degrees at an azimuth of
    // 180, nine times as much.
    EXPECT_NEAR(sun.zenith_deg, num(row, "zenith_deg"), 0.02) << at;
    EXPECT_NEAR(sun.azimuth_deg, num(row, "azimuth_deg"), 0.02) << at;
    expect_close(extraterrestrial_irradiance(day_of_year(t)), num(row, "dni_extra"), at);
    // The later stages from the check's own inputs, so that each is held alone.
    const SunPosition want_sun{num(row, "zenith_deg"), num(row, "azimuth_deg")};
    expect_close(relative_air_mass(want_sun.zenith_deg), num(row, "airmass"), at + " airmass");
    // Only compared, not passed on: the stages below take the file's angle, so an error here can't
    // show up as a fault in the sky diffuse or the beam modifier.
    const double aoi = angle_of_incidence(want_sun, 30.0, 180.0);
    EXPECT_NEAR(aoi, num(row, "aoi_deg"), 0.02) << at;
    expect_close(perez_sky_diffuse(s, want_sun, num(row, "aoi_deg"), 30.0, num(row, "dni_extra"),
                                   num(row, "airmass")),
                 num(row, "poa_sky_diffuse"), at + " sky diffuse");
    expect_close(ground_diffuse(s.ghi, 0.2, 30.0), num(row, "poa_ground_diffuse"), at + " ground");
    expect_close(iam_physical(num(row, "aoi_deg")), num(row, "iam_beam"), at + " iam");
    // The cell is heated by all light on the panel's plane, so beam, sky and ground parts are
    // added, before any loss by reflection.
    const double poa =
        num(row, "poa_direct") + num(row, "poa_sky_diffuse") + num(row, "poa_ground_diffuse");
    expect_close(sandia_cell_temperature(poa, s.temp_air, s.wind_speed), num(row, "temp_cell"),
                 at + " cell temperature");
    // The expected value is the one after system losses, so pvwatts_dc has to include them.
    expect_close(pvwatts_dc(num(row, "effective_irradiance"), num(row, "temp_cell"), pv),
                 num(row, "pdc_after_losses_w"), at + " dc");
    expect_close(pvwatts_ac(num(row, "pdc_after_losses_w"), pv), num(row, "ac_w"), at + " ac");
  }
}

// The whole chain at once, from the weather and the time alone.
TEST(PvChain, TheWholeChainMatchesTheCheckValues) {
  const PvModel pv = check_system();
  for (const Row& row : check_rows()) {
    const std::string at = row.at("utc_time");
    const Sample s{num(row, "ghi"), num(row, "dni"), num(row, "dhi"), num(row, "temp_air"),
                   num(row, "wind_speed")};
    // Each stage works on the computed result of the one before, so small deviations can add up
    // and still have to stay within the tolerance. Tilt, azimuth and albedo are not passed here,
    // unlike in the stage test.
    const ChainPoint p = run_chain(s, utc_minutes(at), 45.0, 8.0, pv);
    expect_close(p.poa_direct, num(row, "poa_direct"), at + " beam");
    expect_close(p.poa_sky_diffuse, num(row, "poa_sky_diffuse"), at + " sky");
    expect_close(p.effective_irradiance, num(row, "effective_irradiance"), at + " effective");
    expect_close(p.temp_cell, num(row, "temp_cell"), at + " cell");
    expect_close(p.pdc_w, num(row, "pdc_after_losses_w"), at + " dc");
    expect_close(p.ac_w, num(row, "ac_w"), at + " ac");
  }
}

// The stages' edges: no sun, no diffuse, grazing and beyond-grazing beams.
TEST(PvChain, Edges) {
  // With the sun below the horizon the result is a plain 0, not a huge or undefined number.
  EXPECT_EQ(relative_air_mass(90.5), 0.0);
  EXPECT_EQ(iam_physical(90.0), 0.0);
  // The modifier is relative to a beam that hits the glass head on, so it is 1 at 0 degrees.
  EXPECT_NEAR(iam_physical(0.0), 1.0, 1e-12);
  const Sample dark{0, 0, 0, 10, 1};
  // The Perez model's sky clearness divides by dhi, so a dhi of 0 needs its own answer.
  EXPECT_EQ(perez_sky_diffuse(dark, {60, 180}, 30, 30, 1367, 2), 0.0);
  // A default model has 1 kWp, so its AC limit is about 833.33 W and the 2000 W used below is well
  // above it.
  const PvModel pv;
  EXPECT_EQ(pvwatts_ac(0.0, pv), 0.0);
  // Negative DC power gives 0 as well, so the inverter never shows up as a consumer.
  EXPECT_EQ(pvwatts_ac(-5.0, pv), 0.0);
  // Clipped at the inverter's AC rating: 1 kWp / 1.2.
  EXPECT_DOUBLE_EQ(pvwatts_ac(2000.0, pv), 1000.0 / 1.2);
}

}  // namespace
}  // namespace sitesim::weather
