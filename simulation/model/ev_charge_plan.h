// What the EV step does to a fleet on a step with PV to spare, owned by the
// EV step (flexible_loads.cpp).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/simulation.h"

namespace sitesim {

// Where the fleet stands after an EV step: as every step starts it, as the
// plan's step with PV to spare leaves it, or charged pass by pass (in `evs`).
enum class EvFleetState : unsigned char { kStart, kSpare, kCharged };

// Every step starts its fleet alike: none charged, the charges drawn from the
// study's one seed. On a step with PV to spare no EV ever meets too little
// PV, and the step moves the same portions in the same order whatever its
// PV: the plan keeps them and the fleet as such a step leaves it, so that the
// step adds and takes the portions in that order (the same values to the
// bit) without charging the fleet pass by pass.
struct EvChargePlan {
  // What the plan was made for.
  std::vector<float> max_energy;  // each EV's
  int start = 0, end = 0, random = 0, smart = 0;
  double smart_limit = 0.0;
  // The fleet at the start of a step, and after a step with PV to spare.
  std::vector<simulation::EV_Device> start_fleet, spare_fleet;
  std::int64_t charge_steps = 0;
  float charge_step = 0.0f;
  // The non-zero portions moved, in order, as runs of equal portions (every
  // moved portion is the charge step: one run, whatever the number of
  // portions, so that the plan needs no storage per portion).
  struct MovedRun {
    float portion;
    std::int64_t count;
  };
  std::vector<MovedRun> moved;
  double total = 0.0;        // the energy charged, filling portions too
  double needed = 0.0;       // the portions' sum

  // Adds a moved portion at the end of the runs (equal to the bit, NaN too).
  void add_moved(float portion) {
    if (!moved.empty() &&
        std::bit_cast<std::uint32_t>(moved.back().portion) == std::bit_cast<std::uint32_t>(portion))
      ++moved.back().count;
    else
      moved.push_back(MovedRun{portion, 1});
  }

  bool made_for(const simulation& sim) const {
    const simulation::EV_Device& first = sim.evs.front();
    if (sim.evs.size() != max_energy.size() || first.start_charging_time != start ||
        first.end_charging_time != end || sim.evs_current_charge_random != random ||
        sim.smartCharging != smart || sim.smartCharging_maxEnergy != smart_limit)
      return false;
    for (std::size_t i = 0; i < max_energy.size(); ++i)
      if (sim.evs[i].maxEnergy != max_energy[i]) return false;
    return true;
  }
  // The moves of a step with PV to spare, in the plan's order.
  void move_spare(double& re_prod, double& mb_cons) const {
    for (const MovedRun& run : moved)
      for (std::int64_t k = 0; k < run.count; ++k) {
        mb_cons += run.portion;
        re_prod -= run.portion;
      }
  }
  // A step of this much PV keeps more than a portion to the last EV's turn.
  bool spares(double re_prod, double mb_cons) const {
    return spares(re_prod, mb_cons, needed, charge_step);
  }
  // The same for a plan's `needed` and `charge_step` held elsewhere.
  static bool spares(double re_prod, double mb_cons, double needed, float charge_step) {
    // A portion of 0 would change a consumption of -0.0: such a step is charged in full.
    return !std::signbit(mb_cons) && std::isfinite(re_prod) && std::isfinite(mb_cons) &&
           re_prod - needed > charge_step + 1e-9 * (std::fabs(re_prod) + 1.0);
  }
};

}  // namespace sitesim
