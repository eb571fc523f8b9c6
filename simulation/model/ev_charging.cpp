// The EV charging: the plan of a step with PV to spare, formed when the
// fleet or the smart charging changes, and the EV step by it.
#include "model/ev_charging.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "ground/numeric.h"
#include "model/ev_charge_plan.h"

namespace sitesim {

namespace {

// One pass of the fleet over the step's charging portion; true when it
// changed anything (a pass that changes nothing leaves every later pass
// nothing to do). `move(e)` moves a portion from the step's PV production
// (`re_prod`, which it lowers) to its macro-BS consumption.
template <class Move>
bool charge_pass(std::vector<simulation::EV_Device>& evs, const double& re_prod, float charge_step,
                 bool smart, double smart_limit, double& total, Move&& move) {
  bool changed = false;
  for (simulation::EV_Device& ev : evs) {
    float e = 0.0f;
    if (re_prod <= charge_step) continue;
    if (smart && ev.current_charge > smart_limit) continue;
    if (ev.current_charge == ev.maxEnergy) {
      changed = changed || !ev.charged;
      ev.charged = true;
      continue;
    }
    if (!ev.charged && ev.maxEnergy > ev.current_charge) {
      const float charge_before = ev.current_charge;
      if (ev.maxEnergy - ev.current_charge > charge_step) {
        ev.current_charge += charge_step;
        if (ev.current_charge == ev.maxEnergy) ev.charged = true;
        e = charge_step;
      } else {
        e = ev.maxEnergy - ev.current_charge;
        ev.current_charge = ev.maxEnergy;
        ev.charged = true;
      }
      total += e;
      changed = changed || e != 0.0f || ev.charged || ev.current_charge != charge_before;
    }
    // The portion that fills an EV is counted but not moved.
    if (!ev.charged) move(e);
  }
  return changed;
}

}  // namespace

EvCharging::EvCharging(simulation& sim) : sim_(sim) {}

EvCharging::~EvCharging() = default;

void EvCharging::form_plan() {
  EvChargePlan& plan = plan_ ? *plan_ : *(plan_ = std::make_unique<EvChargePlan>());
  ++plan_forms_;
  std::vector<simulation::EV_Device>& evs = sim_.evs;
  const simulation::EV_Device& first = evs.front();
  for (simulation::EV_Device& ev : evs) ev.charged = false;
  sim_.draw_ev_charges(to_int_truncated(first.maxEnergy));
  plan.max_energy.clear();
  for (const simulation::EV_Device& ev : evs) plan.max_energy.push_back(ev.maxEnergy);
  plan.start = first.start_charging_time;
  plan.end = first.end_charging_time;
  plan.random = sim_.evs_current_charge_random;
  plan.smart = sim_.smartCharging;
  plan.smart_limit = sim_.smartCharging_maxEnergy;
  plan.start_fleet = evs;
  const std::int64_t span = static_cast<std::int64_t>(plan.end) - plan.start;
  plan.charge_steps = span < 0 ? -span : span;
  plan.charge_step =
      plan.charge_steps == 0 ? 0.0f : first.maxEnergy / static_cast<float>(plan.charge_steps);
  plan.moved.clear();
  plan.total = 0.0;
  plan.needed = 0.0;
  const double unbounded = HUGE_VAL;
  for (std::int64_t pass = 0; pass < plan.charge_steps; ++pass)
    if (!charge_pass(evs, unbounded, plan.charge_step, sim_.smartCharging != 0,
                     sim_.smartCharging_maxEnergy, plan.total, [&](float e) {
                       if (e == 0.0f) return;
                       plan.add_moved(e);
                       plan.needed += e;
                     }))
      break;
  plan.spare_fleet = evs;
  evs = plan.start_fleet;
}

const EvChargePlan& EvCharging::plan() {
  if (!plan_ || !plan_->made_for(sim_)) form_plan();
  return *plan_;
}

float EvCharging::charge(int day, double& re_prod, double& mb_cons) {
  if (sim_.evs.empty()) return 0.0f;
  const EvChargePlan& fleet_plan = plan();
  EvFleetState state = EvFleetState::kStart;
  float energy = 0.0f;
  // A step whose PV is not above a portion charges nothing, as
  // charge_with_plan finds (a NaN production is above it).
  if (fleet_plan.charge_steps != 0 && !(re_prod <= fleet_plan.charge_step))
    energy = charge_with_plan(sim_, fleet_plan, day, re_prod, mb_cons, state, sim_.evs);
  leave_fleet(fleet_plan, state);
  return energy;
}

float EvCharging::charge_with_plan(const simulation& sim, const EvChargePlan& plan, int day,
                                   double& re_prod, double& mb_cons, EvFleetState& state,
                                   std::vector<simulation::EV_Device>& fleet) {
  // The fleet as the step starts it: none charged, the charges drawn.
  state = EvFleetState::kStart;
  if (sim.smartCharging != 0 && sim.smartCharging_daysInWeekCharging > 0 &&
      day % sim.site().ev.cycle_days > sim.smartCharging_daysInWeekCharging)
    return 0.0f;
  // No charging hours; or too little PV for a portion, which every EV meets first.
  if (plan.charge_steps == 0 || re_prod <= plan.charge_step) return 0.0f;
  if (plan.spares(re_prod, mb_cons)) {
    plan.move_spare(re_prod, mb_cons);
    state = EvFleetState::kSpare;
    return static_cast<float>(plan.total);
  }
  fleet = plan.start_fleet;
  state = EvFleetState::kCharged;
  double total = 0.0;
  for (std::int64_t pass = 0; pass < plan.charge_steps; ++pass)
    if (!charge_pass(fleet, re_prod, plan.charge_step, sim.smartCharging != 0,
                     sim.smartCharging_maxEnergy, total, [&](float e) {
                       mb_cons += e;
                       re_prod -= e;
                     }))
      break;
  return static_cast<float>(total);
}

void EvCharging::leave_fleet(const EvChargePlan& plan, EvFleetState state) {
  // A fleet of the plan's size (every step's) is copied in place.
  if (state == EvFleetState::kStart) sim_.evs = plan.start_fleet;
  if (state == EvFleetState::kSpare) sim_.evs = plan.spare_fleet;
}

void EvCharging::leave_fleet(const EvChargePlan& plan, EvFleetState state,
                             const std::vector<simulation::EV_Device>& charged) {
  if (state == EvFleetState::kCharged) sim_.evs = charged;
  leave_fleet(plan, state);
}

}  // namespace sitesim
