// The EV charging of the state's fleet: the plan of a step with PV to spare
// (model/ev_charge_plan.h), formed again when the fleet or the smart charging
// changes, and the EV step by it. No EV state carries from one step to the
// next: every step starts the fleet alike, so a year may charge a fleet of
// its own (the parallel sweep's runs do) and leave the state's fleet where
// its last step left it. Member of the state, whose fleet it charges.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "model/simulation.h"

namespace sitesim {

class EvCharging {
 public:
  explicit EvCharging(simulation& sim);
  EvCharging(const EvCharging&) = delete;
  EvCharging& operator=(const EvCharging&) = delete;
  ~EvCharging();

  // The plan of the fleet as it stands, formed again when it changed.
  const EvChargePlan& plan();
  // How many times a plan was formed: a change of it tells that it changed.
  std::uint64_t plan_forms() const { return plan_forms_; }
  // The EV step of the state's fleet on a step's PV production and macro-BS
  // consumption, which it changes; returns the energy charged, Wh.
  float charge(int day, double& re_prod, double& mb_cons);
  // The EV step of `fleet` by `plan`: the fleet is set only where it was
  // charged pass by pass; `state` tells where it stands. It reads the state
  // and changes nothing else: any thread may call it.
  static float charge_with_plan(const simulation& sim, const EvChargePlan& plan, int day,
                                double& re_prod, double& mb_cons, EvFleetState& state,
                                std::vector<simulation::EV_Device>& fleet);
  // Sets the state's fleet where a step left it (`charged`: where a step
  // that charged pass by pass left a fleet of its own).
  void leave_fleet(const EvChargePlan& plan, EvFleetState state);
  void leave_fleet(const EvChargePlan& plan, EvFleetState state,
                   const std::vector<simulation::EV_Device>& charged);

 private:
  // Forms the plan for the fleet as it stands.
  void form_plan();

  simulation& sim_;
  std::unique_ptr<EvChargePlan> plan_;
  std::uint64_t plan_forms_ = 0;
};

}  // namespace sitesim
