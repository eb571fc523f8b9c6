// Every constant of the site's model in one value: the base-station power
// table, the micro-BS sleep, the battery banks, the WiFi offload, the SG
// scores, the household classes, the energy price and the EV gate, with the
// names of the nine input files and the costs of the sizing report. The
// defaults below are the built-in site; a site file changes them. Each value
// has the type its rule computes with: float where the rule works in single
// precision, an integer where it counts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "ground/numeric.h"

namespace sitesim {

inline constexpr int kMicroBs = 6;
inline constexpr int kClasses = 5;

// The linear power model of one kind of base station.
struct BsPowerModel {
  double ntrx;     // transceivers
  double pzero_w;  // W per transceiver at zero load
  double pmax_w;   // W radiated per transceiver at full load
  double deltap;   // slope of the load-dependent part

  // Input power in W, in double precision in this order.
  double input_power(double load, double scale) const {
    return (deltap * load * scale * pmax_w + pzero_w) * ntrx;
  }
  // The input power at full load, formed as the rule forms it (840.0 W for
  // the built-in macro BS, 144.76 W for the micro BS).
  double full_load_power() const { return input_power(1.0, 1.0); }
  // The load-dependent power at full load, left to right: (deltap x pmax_w)
  // x ntrx is 336.0 for the macro BS, ntrx x deltap x pmax_w would give
  // 335.99999999999994.
  double load_power() const { return (deltap * pmax_w) * ntrx; }
};

struct MacroBsModel {
  BsPowerModel power{6.0, 84.0, 20.0, 2.8};
  double traffic_scale = 1.0;  // multiplies the macro BS's traffic load
};

struct MicroBsModel {
  BsPowerModel power{2.0, 56.0, 6.3, 2.6};
  // mB1..mB6: consumption, traffic and sleep (the vet_cost summary columns).
  std::array<double, kMicroBs> traffic_scale{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
};

struct SleepModel {
  bool enabled = true;              // the sleep step (RoD)
  double traffic_threshold = 0.37;  // a micro BS sleeps only below this load; the rho column
  int sleep_cons_wh = 0;            // Wh per half hour of a sleeping micro BS
};

struct BatteryModel {
  int bank_capacity_wh = 2400;          // nominal Wh per bank
  double depth_of_discharge = 0.7;      // usable share of the nominal capacity
  double efficiency = 0.85;             // charge and discharge efficiency
  float step_limit_c_rate = 0.1f;       // single precision: 0.10000000149011612
  double sufficient_margin_wh = 1e-10;  // insufficient when the grid still needs more

  // Usable Wh of `banks` banks: the bracket first (9 banks give 15120, not 15119).
  double usable_capacity(int banks) const {
    return banks * (bank_capacity_wh * depth_of_discharge);
  }
  // The usable Wh a run takes: usable_capacity truncated to an int.
  int usable_capacity_wh(int banks) const { return to_int_truncated(usable_capacity(banks)); }
  // Nominal Wh of `banks` banks.
  double nominal_capacity_wh(int banks) const {
    return static_cast<double>(static_cast<std::int64_t>(banks) * bank_capacity_wh);
  }
};

struct WifiModel {
  double budget = 0.6;  // traffic load WiFi takes in a DOWN step
};

// The weight of each Wh in the four SG scores; at 1.0 a score is an energy.
struct SgScoreWeights {
  double reward_ack_up = 1.0;
  double penalty_nack_up = 1.0;
  double reward_ack_down = 1.0;
  double penalty_nack_down = 1.0;
};

struct HouseholdModel {
  std::array<float, kClasses> accept_prob{0.6f, 0.0f, 0.9f, 0.4f, 0.1f};
  std::array<int, kClasses> reduction_slots{4, 0, 2, 6, 2};
  int households_per_cluster = 16;
  float holdback_percent = 35.0f;  // own-benefit reduction held back
  float cluster_percent = 5.0f;    // cluster reduction per household
  float ac_cut_percent = 7.0f;     // summer air-conditioning cut on DOWN
  std::array<bool, kClasses> ac_cut_classes{true, false, true, true, true};
  int summer_first_day = 91;
  int summer_last_day = 273;

  bool is_summer(int day) const { return summer_first_day <= day && day <= summer_last_day; }
};

// Per MWh drawn from the SG.
struct PriceModel {
  double tariff_per_mwh = 37.0;
  double up_over_reward_per_mwh = 24.0;
  double up_under_surcharge_per_mwh = 12.0;
  double down_under_reward_per_mwh = 60.0;
  double down_over_surcharge_per_mwh = 30.0;
};

struct EvModel {
  int cycle_days = 7;  // the charging-days gate takes the day modulo this
  // False: every bank run of a panel count starts from the step records as
  // built; true: the EV step's moves add up over the bank runs of a panel
  // count, each run seeing the EV energy of the runs before it.
  bool carry_over = false;
};

// The nine input files, as the site file names them.
struct InputNames {
  std::string sg_schedule = "sgmessages-a05.csv";
  std::string traffic_cons = "prof_cons_RM.txt";
  std::string traffic_voice_video = "prof_cons_RM_voice_video.dat";
  std::string traffic_bus = "prof_bus_MI.txt";
  std::string pv_hourly = "pv_watts_file.csv";
  std::string summer_classes = "Summer_class.txt";
  std::string winter_classes = "Winter_class.txt";
  std::string aircon_weekday = "Classes_Cond_fer.txt";
  std::string aircon_holiday = "Classes_Cond_fest.txt";
};

// The sizing report's prices; the simulation does not read them.
struct Costs {
  std::string currency = "EUR";
  double capex_per_panel = 10000.0;
  double capex_per_bank = 1200.0;
  double om_per_panel_year = 100.0;
  double om_per_bank_year = 20.0;
  int lifetime_years = 20;
  double discount_rate = 0.05;
  double grid_price_per_kwh = 0.15;
  double sg_reward_value_per_kwh = 0.0;
  double sg_penalty_value_per_kwh = 0.0;
  double panel_peak_kw = 0.0;  // 0: the DC system size in the PV file's header
  // Lifetime economics; each 0 below keeps the simpler model of one repeated year.
  double inflation_rate = 0.0;                   // discount_rate is nominal when set
  double pv_lifetime_years = 0.0;                // 0: lifetime_years
  double battery_float_life_years = 0.0;         // 0: lifetime_years
  double battery_throughput_kwh_per_bank = 0.0;  // 0: no throughput limit
  double replacement_cost_per_panel = 0.0;       // 0: capex_per_panel
  double replacement_cost_per_bank = 0.0;        // 0: capex_per_bank
  double grid_sell_price_per_kwh = 0.0;
  double grid_price_escalation = 0.0;  // real, per year
};

// The PV system of [pv] and the weather file(s) its hourly series comes
// from. Without a weather file the PV file of [inputs] is read as it is,
// scaled only when kwp_per_panel is given.
struct PvModel {
  std::vector<std::string> weather;  // none: the PV file of [inputs]; several: weather years
  double kwp_per_panel = 0.0;        // 0: not given (1.0 with weather, else the file's DC size)
  double tilt_deg = 30.0;
  double azimuth_deg = 180.0;  // clockwise from north
  double albedo = 0.2;
  double gamma_pdc = -0.0037;  // per degree C
  double losses_percent = 14.08;
  double dc_ac_ratio = 1.2;
  double inverter_efficiency = 0.96;

  // The DC peak power of one panel step, kW, when the series is made from weather.
  double weather_kwp() const { return kwp_per_panel > 0.0 ? kwp_per_panel : 1.0; }
  bool operator==(const PvModel&) const = default;
};

struct SiteModel {
  MacroBsModel macro_bs;
  MicroBsModel micro_bs;
  SleepModel sleep;
  BatteryModel battery;
  WifiModel wifi;
  SgScoreWeights sg;
  HouseholdModel households;
  PriceModel price;
  EvModel ev;
  InputNames inputs;
  Costs costs;
  PvModel pv;
};

}  // namespace sitesim
