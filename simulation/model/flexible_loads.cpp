// Flexible loads: the household draws and the EV fleet that charges from the
// PV production. The households' rules are in model/household_rules.h, their
// files in outputs/flexible_files.cpp, the class profiles' readers in
// inputs/household_classes.cpp.
#include <cmath>
#include <cstdint>
#include <vector>

#include "ground/numeric.h"
#include "model/ev_charge_plan.h"
#include "model/simulation.h"

namespace sitesim {

float simulation::draw_probability() {
  // Reseeded before every draw: draws within one wall-clock second are equal.
  const int n = draws_.first(seed_, 1)[0];
  return static_cast<float>((n % 10) + 1) / 10.0f;
}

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

void simulation::plan_ev_charging() {
  EvChargePlan& plan = ev_plan_ ? *ev_plan_ : *(ev_plan_ = std::make_unique<EvChargePlan>());
  const EV_Device& first = evs.front();
  for (EV_Device& ev : evs) ev.charged = false;
  draw_ev_charges(to_int_truncated(first.maxEnergy));
  plan.max_energy.clear();
  for (const EV_Device& ev : evs) plan.max_energy.push_back(ev.maxEnergy);
  plan.start = first.start_charging_time;
  plan.end = first.end_charging_time;
  plan.random = evs_current_charge_random;
  plan.smart = smartCharging;
  plan.smart_limit = smartCharging_maxEnergy;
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
    if (!charge_pass(evs, unbounded, plan.charge_step, smartCharging != 0, smartCharging_maxEnergy,
                     plan.total, [&](float e) {
                       if (e == 0.0f) return;
                       plan.add_moved(e);
                       plan.needed += e;
                     }))
      break;
  plan.spare_fleet = evs;
  evs = plan.start_fleet;
}

float simulation::write_evs_consumption(int /*sg*/, int day) {
  return guarded(failures_, "simulation::write_evs_consumption", 0.0f,
                 [&] { return charge_fleet(day, slot_cursor->RE_prod, slot_cursor->MB_cons); });
}

float simulation::charge_fleet(int day, double& re_prod, double& mb_cons) {
  if (evs.empty()) return 0.0f;
  const EvChargePlan& plan = ev_charge_plan();
  EvFleetState state = EvFleetState::kStart;
  const float energy = charge_with_plan(plan, day, re_prod, mb_cons, state, evs);
  leave_fleet(plan, state);
  return energy;
}

const EvChargePlan& simulation::ev_charge_plan() {
  if (!ev_plan_ || !ev_plan_->made_for(*this)) plan_ev_charging();
  return *ev_plan_;
}

float simulation::charge_with_plan(const EvChargePlan& plan, int day, double& re_prod,
                                   double& mb_cons, EvFleetState& state,
                                   std::vector<EV_Device>& fleet) const {
  // The fleet as the step starts it: none charged, the charges drawn.
  state = EvFleetState::kStart;
  if (smartCharging != 0 && smartCharging_daysInWeekCharging > 0 &&
      day % site_.ev.cycle_days > smartCharging_daysInWeekCharging)
    return 0.0f;
  // No charging hours; or too little PV for a portion, which every EV meets first.
  if (plan.charge_steps == 0 || re_prod <= plan.charge_step) return 0.0f;
  if (plan.spares(re_prod, mb_cons)) {
    for (const EvChargePlan::MovedRun& run : plan.moved)
      for (std::int64_t k = 0; k < run.count; ++k) {
        mb_cons += run.portion;
        re_prod -= run.portion;
      }
    state = EvFleetState::kSpare;
    return static_cast<float>(plan.total);
  }
  fleet = plan.start_fleet;
  state = EvFleetState::kCharged;
  double total = 0.0;
  for (std::int64_t pass = 0; pass < plan.charge_steps; ++pass)
    if (!charge_pass(fleet, re_prod, plan.charge_step, smartCharging != 0, smartCharging_maxEnergy,
                     total, [&](float e) {
                       mb_cons += e;
                       re_prod -= e;
                     }))
      break;
  return static_cast<float>(total);
}

void simulation::leave_fleet(const EvChargePlan& plan, EvFleetState state) {
  if (state == EvFleetState::kStart) evs = plan.start_fleet;
  if (state == EvFleetState::kSpare) evs = plan.spare_fleet;
}

void simulation::leave_fleet(const EvChargePlan& plan, EvFleetState state,
                             const std::vector<EV_Device>& charged) {
  if (state == EvFleetState::kCharged) evs = charged;
  leave_fleet(plan, state);
}

}  // namespace sitesim
