// Yearly energy management, the members of the state that the step rules
// (model/energy_rules.h) and the step loops call: the WiFi offload and the
// battery of a run (the flags of a step served by the grid are inline in
// simulation.h). The loop over the year's steps is
// the year runner's (run/year_runner.cpp).
#include <cstdint>

#include "model/energy_step.h"
#include "model/simulation.h"

namespace sitesim {

double simulation::wifi_off_load(double* cons, double* transload, const double* traffic) {
  double sum = 0.0;
  return guarded_or(
      failures_, "simulation::wifi_off_load", [&] { return sum; },
      [&] {
        double wifi_budget = site_.wifi.budget;
        // No sorting: a micro BS whose load does not fit is skipped.
        for (int i = 0; i < kMicroBs; ++i) {
          if (cons[i] != 0.0 && wifi_budget > traffic[i]) {
            wifi_budget -= traffic[i];
            transload[i] = traffic[i];
            cons[i] = 0.0;
          }
        }
        for (int i = 0; i < kMicroBs; ++i) sum += cons[i];
        return sum;
      });
}

energy_detail::Battery simulation::battery_of(int usable_capacity, double batt_efficiency,
                                              double nominal_capacity) const {
  // The rate of the step limit is single precision (0.10000000149011612).
  return energy_detail::Battery{
      static_cast<double>(usable_capacity), batt_efficiency,
      static_cast<double>(site_.battery.step_limit_c_rate) * nominal_capacity / 2.0,
      static_cast<double>(std::int64_t{2} * usable_capacity)};
}

energy_detail::Battery simulation::bank_battery(int banks) const {
  const BatteryModel& b = site_.battery;
  return battery_of(b.usable_capacity_wh(banks), b.efficiency, b.nominal_capacity_wh(banks));
}

energy_detail::StepRules simulation::rules_for_banks(int banks) const {
  return energy_detail::StepRules{bank_battery(banks), site_.sg,
                                  site_.battery.sufficient_margin_wh};
}

energy_detail::StepRules simulation::rules_without_battery() const {
  return energy_detail::StepRules{battery_of(0, 0.0, 0.0), site_.sg,
                                  site_.battery.sufficient_margin_wh};
}

}  // namespace sitesim
