// The one loop over a year's steps. A step source says where each step's
// values come from (the seven chains, the year's digest or the EV digest)
// and what the step leaves besides the totals (records, trace rows, EV rows);
// the loop applies the same step rules, in the same order, to every source:
//   begin(k, s, charge, bat, result)  forms the step before the battery
//   (FE, the offload, the balance, the reach, households and EVs, the sums);
//   the rules settle battery and grid and score the SG request;
//   end(k, s, charge, result)         what the step leaves after.
// A source tells when the year ends (`done(k)`) and how often the loop looks
// for an interrupt (every step, or every 1,024 steps).
#pragma once

#include "ground/interrupt.h"
#include "model/energy_rules.h"

namespace sitesim::energy_detail {

template <class Source>
[[gnu::always_inline]] inline RunTotals run_steps(Source& source, const StepRules& rules,
                                                  double& charge) {
  RunTotals totals;
  for (int k = 0; !source.done(k); ++k) {
    if (Source::kInterruptEveryStep || (k & 1023) == 0) end_study_if_interrupted();
    Step s;
    source.begin(k, s, charge, rules.bat, totals.result);
    settle_step(s, rules, charge, totals);
    source.end(k, s, charge, totals.result);
  }
  return totals;
}

}  // namespace sitesim::energy_detail
