// The rules of one half-hour step of a run: what the battery can give, how
// a surplus or a deficit settles battery and grid, and how the SG request is
// answered and scored. They are forced inline into every step loop, so that
// a run without trace keeps the step in registers and drops the flags nobody
// reads. Every loop over the year calls them alike (run/step_loop.h).
#pragma once

#include "model/energy_step.h"
#include "model/simulation.h"

namespace sitesim::energy_detail {

// Counters and sums of one run.
struct RunTotals {
  RunResult result{};
};

// Battery reach: what the battery would give for a deficit (also formed in a
// surplus step, where it only feeds the trace and the household call).
// `need` is -w / eta, what covering the deficit would take from the battery.
[[gnu::always_inline]] inline void form_battery_reach(Step& s, double charge, const Battery& bat,
                                                      double need) {
  s.empty = charge == 0.0;
  if (s.empty) return;
  const double a = need > charge ? charge : need;
  s.batt_draw = bat.L > a ? a : bat.L;
  s.grid_cons = -s.watts_diff - s.batt_draw * bat.eta;
}
[[gnu::always_inline]] inline void form_battery_reach(Step& s, double charge, const Battery& bat) {
  // No division for an empty battery: in the run without banks eta is 0.
  if (charge == 0.0)
    s.empty = true;
  else
    form_battery_reach(s, charge, bat, -s.watts_diff / bat.eta);
}

// Surplus (w >= 0): the battery takes what it can, the rest is RE waste;
// nothing goes into the grid.
[[gnu::always_inline]] inline void settle_surplus(Step& s, double charge, const StepRules& rules,
                                                  RunTotals& run) {
  const Battery& bat = rules.bat;
  const double w = s.watts_diff;
  const double c = charge;
  YearSums& sums = run.result.sums;
  if (c == bat.C) {
    s.re_waste = w;
    s.post_battcharge = bat.C;
    ++sums.count_waste;
  } else {
    const double n = w * bat.eta + c;
    if (n > bat.C) {
      s.re_waste = (n - bat.C) / bat.eta;
      run.result.Battcycles += bat.cycles(bat.C - c);
      s.post_battcharge = bat.C;
      ++sums.count_waste;
    } else {
      s.re_waste = 0.0;
      run.result.Battcycles += bat.cycles(w);  // the surplus itself, not the stored w x eta
      s.post_battcharge = n;
    }
  }
  RunResult& r = run.result;
  if (s.sg == kSgUp) {
    s.flags.up = 1;
    r.nack_UP += 1;
    s.flags.Nack_UP = 1;
    r.Penalty_nackUP += rules.weights.penalty_nack_up * s.FE;
  } else if (s.sg == kSgDown) {
    s.flags.down = 1;
    r.ack_DOWN += 1;
    s.flags.Ack_DOWN = 1;
    r.reward_ackDOWN += rules.weights.reward_ack_down * (s.FE - 0.0);
  } else {
    s.flags.Null = 1;
  }
}

// The household reduction counts only where the site alone would not draw
// less than FE.
[[gnu::always_inline]] inline double apply_household(double x, float from_household) {
  const double left = x - static_cast<double>(from_household);
  return left > 0.0 ? left : 0.0;
}

// Scores a DOWN request served (partly) by the grid and returns the final draw.
[[gnu::always_inline]] inline double answer_down_from_grid(Step& s, double x,
                                                           const SgScoreWeights& w, RunResult& r) {
  StepFlags& f = s.flags;
  const auto acknowledge = [&](double drawn) {
    f.CC_lt_FE = 1;
    r.ack_DOWN += 1;
    f.Ack_DOWN = 1;
    r.reward_ackDOWN += w.reward_ack_down * (s.FE - drawn);
  };
  const auto refuse_without_penalty = [&] {
    f.CC_eq_FE = 1;
    r.nack_DOWN += 1;
    f.Nack_Down = 1;
  };
  if (s.FE > x) {
    acknowledge(x);
  } else if (x == s.FE) {
    x = apply_household(x, s.FromHousehold);
    if (s.FE > x)
      acknowledge(x);
    else
      refuse_without_penalty();
  } else {
    x = apply_household(x, s.FromHousehold);
    if (s.FE > x) {
      acknowledge(x);
    } else if (x == s.FE) {
      refuse_without_penalty();
    } else {
      f.CC_gt_FE = 1;
      r.nack_DOWN += 1;
      f.Nack_Down = 1;
      r.penalty_nackDOWN += w.penalty_nack_down * (x - s.FE);
    }
  }
  return x;
}

[[gnu::always_inline]] inline void answer_up_in_deficit(Step& s, double x, const SgScoreWeights& w,
                                                        RunResult& r) {
  StepFlags& f = s.flags;
  if (x > s.FE) {
    f.CC_gt_FE = 1;
    r.ack_UP += 1;
    f.Ack_UP = 1;
    r.Reward_ackUP += w.reward_ack_up * (x - s.FE);
  } else if (x == s.FE) {
    f.CC_eq_FE = 1;
    r.nack_UP += 1;
    f.Nack_UP = 1;
  } else {
    f.CC_lt_FE = 1;
    r.nack_UP += 1;
    f.Nack_UP = 1;
    r.Penalty_nackUP += w.penalty_nack_up * (s.FE - x);
  }
}

// A deficit on UP: the battery is never discharged on UP. The grid covers
// the deficit and charges the battery by the smaller of what fills it and
// the step limit.
[[gnu::always_inline]] inline void settle_deficit_on_up(Step& s, double charge,
                                                        const StepRules& rules, RunTotals& run) {
  const Battery& bat = rules.bat;
  const double w = s.watts_diff;
  double G = -w;
  if (bat.present()) {
    const double fill = -w + (bat.C - charge) / bat.eta;
    const double limit = -w + bat.L;
    G = limit > fill ? fill : limit;
  }
  const double stored = (G + w) * bat.eta;
  s.energ_grid = G;
  s.current_cons = G;
  s.post_battcharge = stored + charge;
  run.result.Battcycles += bat.cycles(stored);
  StepFlags& f = s.flags;
  simulation::set_flags_up(&f.up, &f.flag_grid, &f.flag_batt, &run.result.sums.count_grid);
  answer_up_in_deficit(s, G, rules.weights, run.result);
}

// A deficit on DOWN or NULL: the battery gives its reach, the grid the rest;
// a sufficient battery leaves the grid alone.
[[gnu::always_inline]] inline void settle_deficit_from_battery(Step& s, double charge,
                                                               bool sufficient,
                                                               const StepRules& rules,
                                                               RunTotals& run) {
  const double w = s.watts_diff;
  const double b = s.batt_draw;
  StepFlags& f = s.flags;
  RunResult& r = run.result;
  if (s.empty) {
    s.post_battcharge = 0.0;
  } else {
    s.post_battcharge = charge - b;
    r.Battcycles += rules.bat.cycles(b);
    r.sums.battery_out += b;
  }
  if (sufficient) {
    if (s.sg == kSgDown) {
      f.down = 1;
      r.ack_DOWN += 1;
      f.Ack_DOWN = 1;
      r.reward_ackDOWN += rules.weights.reward_ack_down * s.FE;
    } else {
      f.Null = 1;
    }
    f.flag_grid = 0;
    f.flag_batt = 1;
    s.energ_grid = 0.0;
    s.current_cons = b;
    return;
  }
  const double drawn = s.empty ? -w : s.grid_cons;
  if (s.sg == kSgDown) {
    simulation::set_flags_down(&f.down, &f.flag_grid, &f.flag_batt, &r.sums.count_grid,
                               s.empty ? 0 : 1);
    s.energ_grid = answer_down_from_grid(s, drawn, rules.weights, r);
  } else {
    f.Null = 1;
    f.flag_grid = 1;
    f.flag_batt = s.empty ? 0 : 1;
    ++r.sums.count_grid;
    s.energ_grid = drawn;
  }
  s.current_cons = s.energ_grid;
}

// Deficit (w < 0): the battery is empty (charge exactly 0), insufficient
// (grid_cons above the margin) or sufficient.
[[gnu::always_inline]] inline void settle_deficit(Step& s, double charge, const StepRules& rules,
                                                  RunTotals& run) {
  const bool insufficient = !s.empty && s.grid_cons > rules.margin;
  const bool sufficient = !s.empty && !insufficient;
  StepFlags& f = s.flags;
  f.negative_wattsdiff = 1;
  f.empty_batt = s.empty ? 1 : 0;
  f.not_empty_batt = s.empty ? 0 : 1;
  f.grid_positive = insufficient ? 1 : 0;
  f.batt_insuff = insufficient ? 1 : 0;
  f.batt_suff = sufficient ? 1 : 0;
  s.re_waste = 0.0;
  if (s.sg == kSgUp)
    settle_deficit_on_up(s, charge, rules, run);
  else
    settle_deficit_from_battery(s, charge, sufficient, rules, run);
}

// Settles the step against the battery and carries the charge on.
[[gnu::always_inline]] inline void settle_step(Step& s, const StepRules& rules, double& charge,
                                               RunTotals& totals) {
  if (s.watts_diff < 0.0)
    settle_deficit(s, charge, rules, totals);
  else
    settle_surplus(s, charge, rules, totals);
  charge = s.post_battcharge;
  totals.result.sums.energ_grid += s.energ_grid;
  totals.result.sums.re_waste += s.re_waste;
}

// The consumption of a step's BSs: the macro BS's (or none) and the six
// micro BSs' values, added left to right as every sum of the rules is.
template <class Micro>
[[gnu::always_inline]] inline double site_consumption(const double* macro, Micro micro) {
  double total = macro != nullptr ? *macro + micro(0) : micro(0);
  for (int i = 1; i < kMicroBs; ++i) total += micro(i);
  return total;
}

// The consumption sums of the summary row, of the records as the step leaves
// them (EVs move energy into MB_cons); each step's total is formed first,
// then added to its sum.
template <class Micro>
void add_consumption_sums(const SlotRecord& slot, Micro* const (&m)[kMicroBs], bool wifi,
                          YearSums& sums) {
  sums.cons_no_rod += site_consumption(&slot.MB_cons, [&](int i) { return m[i]->cons; });
  sums.offload += site_consumption(nullptr, [&](int i) { return m[i]->transload; });
  sums.cons_rod += site_consumption(wifi ? &slot.MB_cons : nullptr,
                                    [&](int i) { return m[i]->cons_after_wifi; });
  if (slot.day == kDays && slot.hh == kSlotsPerDay - 1) sums.complete = true;
}

}  // namespace sitesim::energy_detail
