// Flexible loads: the household draws and the EV step of the state. The
// households' rules are in model/household_rules.h, their files in
// outputs/flexible_files.cpp, the class profiles' readers in
// inputs/household_classes.cpp; the EV charging in model/ev_charging.cpp.
#include "model/ev_charging.h"
#include "model/simulation.h"

namespace sitesim {

float simulation::draw_probability() {
  // Reseeded before every draw: draws within one wall-clock second are equal.
  const int n = draws_.first(seed_, 1)[0];
  return static_cast<float>((n % 10) + 1) / 10.0f;
}

float simulation::write_evs_consumption(int /*sg*/, int day) {
  return guarded(failures_, "simulation::write_evs_consumption", 0.0f, [&] {
    return ev_charging_->charge(day, slot_cursor->RE_prod, slot_cursor->MB_cons);
  });
}

}  // namespace sitesim
