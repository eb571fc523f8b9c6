// What one half-hour step of a run forms: the battery of the run, the step's
// flags (the flag columns of result_check.txt) and its values. The rules that
// fill them are in energy.cpp; the trace files print them.
#pragma once

#include "model/simulation.h"

namespace sitesim::energy_detail {

// The battery of one run; C = 0 and eta = 0 in the run without banks.
struct Battery {
  double C;              // usable capacity, Wh
  double eta;            // charge and discharge efficiency
  double L;              // most energy per step from the battery, or into it from the grid
  double cycle_divisor;  // 2C: a cycle is 2C of throughput

  bool present() const { return C != 0.0 && eta != 0.0; }
  double cycles(double energy) const { return cycle_divisor != 0.0 ? energy / cycle_divisor : 0.0; }
};

// The constants the step rules read, besides the battery.
struct StepRules {
  Battery bat;
  SgScoreWeights weights;
  double margin;  // the battery is insufficient when the grid still needs more than this
};

// Flags of one step, columns 39..57 of result_check.txt; zero unless set.
struct StepFlags {
  int negative_wattsdiff = 0, empty_batt = 0, not_empty_batt = 0, grid_positive = 0;
  int up = 0, down = 0, Null = 0;
  int Ack_UP = 0, Nack_UP = 0, Ack_DOWN = 0, Nack_Down = 0;
  int CC_gt_FE = 0, CC_eq_FE = 0, CC_lt_FE = 0;
  int batt_insuff = 0, batt_suff = 0;
  int flag_grid = 0, flag_batt = 0;
};

// Everything one step forms, read by the trace rows.
struct Step {
  int sg = kSgNull;
  double FE = 0.0;
  double consafterwifi = 0.0;
  double Sum_TransLoad = 0.0;
  double watts_diff = 0.0;
  double pre_battcharge = 0.0;
  bool empty = false;
  double batt_draw = 0.0;
  double grid_cons = 0.0;
  float FromHousehold = 0.0f;
  double energ_grid = 0.0;
  double current_cons = 0.0;
  double post_battcharge = 0.0;
  double re_waste = 0.0;
  StepFlags flags;
};

inline const char* sg_text(int sg) { return sg == kSgUp ? "UP" : sg == kSgDown ? "DOWN" : "NULL"; }

}  // namespace sitesim::energy_detail
