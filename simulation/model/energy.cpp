// Yearly energy management: one run is one pass over the year's 17520 steps
// that balances consumption, PV, battery and grid, answers and scores the SG
// request of each step and offloads micro-BS traffic to WiFi on DOWN
// requests. The step rules serve two loops: over the chains (the trace run,
// runs with EVs) and over the year's digest (every other bank run).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "model/energy_step.h"
#include "model/ev_charge_plan.h"
#include "ground/interrupt.h"
#include "inputs/pv_file.h"
#include "model/simulation.h"
#include "outputs/trace_files.h"
#include "run/year_digest.h"

namespace sitesim {

namespace energy_detail {

// Counters and sums of one run.
struct RunTotals {
  RunResult result{};
};

// The step rules below are forced inline into both step loops, so that a run
// without trace keeps the step in registers and drops the flags nobody reads.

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
[[gnu::always_inline]] inline void settle_deficit_on_up(simulation& sim, Step& s, double charge,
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
  sim.set_flags_up(&f.up, &f.flag_grid, &f.flag_batt, &run.result.sums.count_grid);
  answer_up_in_deficit(s, G, rules.weights, run.result);
}

// A deficit on DOWN or NULL: the battery gives its reach, the grid the rest;
// a sufficient battery leaves the grid alone.
[[gnu::always_inline]] inline void settle_deficit_from_battery(simulation& sim, Step& s,
                                                               double charge, bool sufficient,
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
    sim.set_flags_down(&f.down, &f.flag_grid, &f.flag_batt, &r.sums.count_grid, s.empty ? 0 : 1);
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
[[gnu::always_inline]] inline void settle_deficit(simulation& sim, Step& s, double charge,
                                                  const StepRules& rules, RunTotals& run) {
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
    settle_deficit_on_up(sim, s, charge, rules, run);
  else
    settle_deficit_from_battery(sim, s, charge, sufficient, rules, run);
}

// Settles the step against the battery and carries the charge on.
[[gnu::always_inline]] inline void settle_step(simulation& sim, Step& s, const StepRules& rules,
                                               double& charge, RunTotals& totals) {
  if (s.watts_diff < 0.0)
    settle_deficit(sim, s, charge, rules, totals);
  else
    settle_surplus(s, charge, rules, totals);
  charge = s.post_battcharge;
  totals.result.sums.energ_grid += s.energ_grid;
  totals.result.sums.re_waste += s.re_waste;
}

// Everything one run carries from step to step.
struct RunState {
  const StepRules rules;
  const bool trace_run;
  RunTotals totals;
  double charge;                       // every run starts with a full battery
  float ev_energy = 0.0f;              // the last EV call's energy; not cleared per step
  LineWriter* ev_line = nullptr;       // the EV file's
  std::unique_ptr<TraceWriter> trace;  // in the trace run
};

// The consumption sums of the summary row, of the records as the step leaves
// them (EVs move energy into MB_cons); each step's total is formed first,
// left to right, then added to its sum.
template <class Micro>
void add_consumption_sums(const SlotRecord& slot, Micro* const (&m)[kMicroBs], bool wifi,
                          YearSums& sums) {
  const auto micro_total = [&](double MicroSlotRecord::*field, const double* first) {
    double total = first != nullptr ? *first + m[0]->*field : m[0]->*field;
    for (int i = 1; i < kMicroBs; ++i) total += m[i]->*field;
    return total;
  };
  sums.cons_no_rod += micro_total(&MicroSlotRecord::cons, &slot.MB_cons);
  sums.offload += micro_total(&MicroSlotRecord::transload, nullptr);
  sums.cons_rod += micro_total(&MicroSlotRecord::cons_after_wifi, wifi ? &slot.MB_cons : nullptr);
  if (slot.day == kDays && slot.hh == kSlotsPerDay - 1) sums.complete = true;
}

// What a step consumes before the battery: FE, and on a DOWN request with
// WiFi on what is left after the offload, which the micro records keep.
void form_consumption(simulation& sim, const SlotRecord& slot,
                      MicroSlotRecord* const (&m)[kMicroBs], int sg, Step& s) {
  s.sg = sg;
  s.FE = slot.MB_cons + m[0]->cons + m[1]->cons + m[2]->cons + m[3]->cons + m[4]->cons + m[5]->cons;
  s.consafterwifi = s.FE;
  if (sim.wifi_enabled == 1) {
    for (auto* micro : m) micro->cons_after_wifi = micro->cons;
    if (s.sg == kSgDown) {
      double cons[kMicroBs], transload[kMicroBs], traffic[kMicroBs];
      for (int i = 0; i < kMicroBs; ++i) {
        cons[i] = m[i]->cons_after_wifi;
        transload[i] = m[i]->transload;
        traffic[i] = m[i]->traffic;
      }
      const double left = sim.wifi_off_load(cons, transload, traffic);
      for (int i = 0; i < kMicroBs; ++i) {
        m[i]->cons_after_wifi = cons[i];
        m[i]->transload = transload[i];
      }
      s.consafterwifi = slot.MB_cons + left;
      for (const double t : transload) s.Sum_TransLoad += t;
    }
  }
  s.watts_diff = slot.RE_prod - s.consafterwifi;
}

void write_ev_row(LineWriter& line, const SlotRecord& slot, float ev_energy) {
  line.c('\n').d(slot.day_index).c('\t').f(static_cast<double>(ev_energy));
}

}  // namespace energy_detail

using energy_detail::RunState;
using energy_detail::Step;

namespace {

// The EV file's rows repeat (the same day, the same energy): a row like the
// one before is copied whole. In reference mode every row goes through the
// line writer's printf.
class EvRowCache {
 public:
  explicit EvRowCache(bool reference) : reference_(reference) {}
  void write(LineWriter& line, int day, float energy) {
    if (reference_) {
      line.c('\n').d(day).c('\t').f(static_cast<double>(energy));
      return;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &energy, sizeof bits);
    if (length_ == 0 || day != day_ || bits != bits_) {
      char* out = text_;
      *out++ = '\n';
      out = format_int(out, day);
      *out++ = '\t';
      out = format_fixed(out, static_cast<double>(energy), 6, false);
      length_ = static_cast<std::size_t>(out - text_);
      day_ = day;
      bits_ = bits;
    }
    line.raw(text_, length_);
  }

 private:
  const bool reference_;
  char text_[400] = {};  // a float's "%f" takes at most 47 characters
  std::size_t length_ = 0;
  int day_ = 0;
  std::uint32_t bits_ = 0;
};

}  // namespace

void simulation::set_flags_up(int* up, int* flag_grid, int* flag_batt, int* count_grid) {
  *up = 1;
  *count_grid += 1;
  *flag_batt = 0;
  *flag_grid = 1;
}

void simulation::set_flags_down(int* down, int* flag_grid, int* flag_batt, int* count_grid,
                                int use_batt) {
  *down = 1;
  *flag_grid = 1;
  *count_grid += 1;
  *flag_batt = use_batt != 0 ? 1 : 0;
}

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

void simulation::digest_year() {
  guarded(failures_, "simulation::digest_year", [&] {
    YearDigest& digest = *digest_;
    digest.formed = false;
    digest.need_eta = 0.0;  // no needs formed for these steps yet
    if (!digest.steps) digest.steps = c_alloc_zeroed<StepDigest>(kSlots);
    if (!digest.consumption) digest.consumption = c_alloc_zeroed<double>(kSlots);
    YearSums sums{};
    double total_cons = 0.0;
    int k = 0;
    // The walk changes the micro records as a run would (the WiFi offload).
    walk_slots([&](const SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      if (k == kSlots) return;
      Step s;
      energy_detail::form_consumption(*this, slot, m, sg_messages[k], s);
      energy_detail::add_consumption_sums(slot, m, wifi_enabled == 1, sums);
      total_cons += s.consafterwifi;
      digest.consumption[k] = s.consafterwifi;
      digest.steps[k++] = StepDigest{s.watts_diff, 0.0, s.FE, s.sg};
    });
    digest.count = k;
    digest.sums = sums;
    digest.total_cons = total_cons;
    digest.generation = chains_.generation();
    digest.formed = k == kSlots;
  });
}

bool simulation::digest_for_panels(double panels) {
  return guarded(failures_, "simulation::digest_for_panels", false, [&] {
    YearDigest& digest = *digest_;
    if (!digest.current(chains_) || !pv_hours_->hours) return false;
    int k = 0;
    double production = 0.0;
    replay_pv_steps(pv_hours_->hours.get(), panels, pv_power,
                    [&](double re_prod, int, int, int, int) {
                      digest.steps[k].watts_diff = re_prod - digest.consumption[k];
                      production += re_prod;
                      ++k;
                    });
    pv_production_wh_ = production;
    digest.need_eta = 0.0;  // the needs follow watts_diff
    return true;
  });
}

void simulation::ev_digest_year() {
  guarded(failures_, "simulation::ev_digest_year", [&] {
    EvYearDigest& digest = *ev_digest_;
    digest.formed = false;
    digest.ahead_of_chains = false;
    if (!digest.steps) digest.steps = c_alloc_zeroed<EvStepDigest>(kSlots);
    if (!digest.micro) digest.micro = c_alloc_zeroed<EvYearDigest::MicroValues>(kSlots);
    if (!digest.re_prod) digest.re_prod = c_alloc_zeroed<double>(kSlots);
    if (!digest.mb_cons) digest.mb_cons = c_alloc_zeroed<double>(kSlots);
    if (!digest.site_cons) digest.site_cons = c_alloc_zeroed<double>(kSlots);
    if (!digest.cons_after_wifi) digest.cons_after_wifi = c_alloc_zeroed<double>(kSlots);
    int k = 0;
    // The walk changes the micro records as a run would (the WiFi offload).
    walk_slots([&](const SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      if (k == kSlots) return;
      Step s;
      energy_detail::form_consumption(*this, slot, m, sg_messages[k], s);
      EvStepDigest& d = digest.steps[k];
      double left = 0.0;  // summed as wifi_off_load sums it
      for (int i = 0; i < kMicroBs; ++i) {
        digest.micro[k].cons[i] = m[i]->cons;
        digest.micro[k].after_wifi[i] = m[i]->cons_after_wifi;
        left += m[i]->cons_after_wifi;
      }
      double offload = m[0]->transload;
      for (int i = 1; i < kMicroBs; ++i) offload += m[i]->transload;
      d.left = left;
      d.offload = offload;
      d.sg = s.sg;
      d.day_index = slot.day_index;
      d.offloads = wifi_enabled == 1 && s.sg == kSgDown;
      d.last = slot.day == kDays && slot.hh == kSlotsPerDay - 1;
      digest.re_prod[k] = slot.RE_prod;
      digest.mb_cons[k] = slot.MB_cons;
      form_ev_step_sums(digest, k);
      ++k;
    });
    digest.count = k;
    digest.generation = chains_.generation();
    digest.formed = k == kSlots;
  });
}

void simulation::form_ev_step_sums(EvYearDigest& digest, int k) const {
  const double mb = digest.mb_cons[k];
  const double* const m = digest.micro[k].cons;
  const double* const a = digest.micro[k].after_wifi;
  digest.site_cons[k] = mb + m[0] + m[1] + m[2] + m[3] + m[4] + m[5];
  digest.cons_after_wifi[k] = wifi_enabled == 1 ? mb + a[0] + a[1] + a[2] + a[3] + a[4] + a[5]
                                                : a[0] + a[1] + a[2] + a[3] + a[4] + a[5];
}

void simulation::chains_catch_up_with_evs() {
  EvYearDigest& digest = *ev_digest_;
  if (!digest.ahead_of_chains) return;
  int k = 0;
  walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&)[kMicroBs]) {
    if (k == digest.count) return;
    slot.RE_prod = digest.re_prod[k];
    slot.MB_cons = digest.mb_cons[k];
    ++k;
  });
  digest.ahead_of_chains = false;
}

RunResult simulation::year_on_ev_digest(const energy_detail::Battery& bat, LineWriter& ev_line) {
  const energy_detail::StepRules rules{bat, site_.sg, site_.battery.sufficient_margin_wh};
  energy_detail::RunTotals totals;
  RunResult& result = totals.result;
  YearSums& sums = result.sums;
  double charge = bat.C;   // every run starts with a full battery
  float ev_energy = 0.0f;  // the last EV call's energy; not cleared per step
  EvYearDigest& digest = *ev_digest_;
  digest.ahead_of_chains = true;
  // With disconnect-in-low-energy under smart charging, EVs charge only on UP.
  const bool up_only = smartCharging != 0 && smartCharging_disconnectInLowEnergy != 0;
  EvRowCache row_cache(options_.reference_formatting);
  // The fleet stays where the plan says until the year ends.
  const EvChargePlan* const plan = evs.empty() ? nullptr : &ev_charge_plan();
  EvFleetState fleet = EvFleetState::kCharged;
  for (int k = 0; k < digest.count; ++k) {
    if ((k & 1023) == 0) stop_if_interrupted();
    const EvStepDigest& d = digest.steps[k];
    double& mb = digest.mb_cons[k];
    double& re = digest.re_prod[k];
    // The sums of the chains' loop, left to right from the same values.
    Step s;
    s.sg = d.sg;
    s.FE = digest.site_cons[k];
    s.consafterwifi = d.offloads ? mb + d.left : s.FE;
    s.watts_diff = re - s.consafterwifi;
    result.total_cons += s.consafterwifi;
    // Without a trace only a deficit reads the battery's reach.
    if (s.watts_diff < 0.0) energy_detail::form_battery_reach(s, charge, rules.bat);
    if (!up_only || s.sg == kSgUp) {
      const double mb_before = mb;
      // A step with too little PV for a portion charges nothing (every EV meets it first).
      const bool charges = plan != nullptr && plan->charge_steps != 0 && re > plan->charge_step;
      ev_energy = charges ? charge_with_plan(*plan, d.day_index, re, mb, fleet) : 0.0f;
      if (!charges) fleet = EvFleetState::kStart;
      sums.ev_energy += static_cast<double>(ev_energy);
      if (mb != mb_before) form_ev_step_sums(digest, k);
    }
    if (!options_.summary_only) row_cache.write(ev_line, d.day_index, ev_energy);
    sums.cons_no_rod += digest.site_cons[k];
    sums.offload += d.offload;
    sums.cons_rod += digest.cons_after_wifi[k];
    if (d.last) sums.complete = true;
    energy_detail::settle_step(*this, s, rules, charge, totals);
  }
  if (plan != nullptr) leave_fleet(*plan, fleet);
  return result;
}

double simulation::panel_digest(const YearDigest& built, double panels, double eta,
                                YearDigest& digest) const {
  if (!digest.steps) digest.steps = c_alloc_zeroed<StepDigest>(kSlots);
  digest.count = built.count;
  digest.total_cons = built.total_cons;
  digest.sums = built.sums;
  digest.formed = built.formed;
  // Every replay after the first starts from the power the one before ended
  // with, and ends with it again: pv_power stands as it is.
  double pv = pv_power;
  double production = 0.0;
  int k = 0;
  replay_pv_steps(pv_hours_->hours.get(), panels, pv, [&](double re_prod, int, int, int, int) {
    const double watts_diff = re_prod - built.consumption[k];
    digest.steps[k] = StepDigest{watts_diff, eta != 0.0 ? -watts_diff / eta : 0.0,
                                 built.steps[k].FE, built.steps[k].sg};
    production += re_prod;
    ++k;
  });
  digest.need_eta = eta;
  return production;
}

namespace {

// Forms the `need` of every digest step once for the runs with efficiency
// eta; false (nothing formed) for eta 0.
bool form_digest_needs(YearDigest& digest, double eta) {
  if (eta == 0.0) return false;  // the run without banks never draws on a battery
  if (digest.need_eta != eta) {
    for (int k = 0; k < digest.count; ++k) digest.steps[k].need = -digest.steps[k].watts_diff / eta;
    digest.need_eta = eta;
  }
  return true;
}

}  // namespace

RunResult simulation::year_on_digest(const energy_detail::Battery& bat, bool with_needs) {
  return year_on_digest(*digest_, bat, with_needs);
}

RunResult simulation::year_on_digest(const YearDigest& digest, const energy_detail::Battery& bat,
                                     bool with_needs) {
  // Locals, so that the sums and the charge stay in registers.
  const energy_detail::StepRules rules{bat, site_.sg, site_.battery.sufficient_margin_wh};
  energy_detail::RunTotals totals;
  double charge = bat.C;  // every run starts with a full battery
  const StepDigest* const steps = digest.steps.get();
  for (int k = 0; k < digest.count; ++k) {
    if ((k & 1023) == 0) stop_if_interrupted();
    Step s;
    s.sg = steps[k].sg;
    s.FE = steps[k].FE;
    s.watts_diff = steps[k].watts_diff;
    // Without a trace only a deficit reads the battery's reach.
    if (s.watts_diff < 0.0) {
      if (with_needs)
        energy_detail::form_battery_reach(s, charge, rules.bat, steps[k].need);
      else
        energy_detail::form_battery_reach(s, charge, rules.bat);
    }
    energy_detail::settle_step(*this, s, rules, charge, totals);
  }
  // The consumption does not depend on the battery: the digest summed it.
  RunResult result = totals.result;
  YearSums& sums = result.sums;
  sums.cons_no_rod = digest.sums.cons_no_rod;
  sums.cons_rod = digest.sums.cons_rod;
  sums.offload = digest.sums.offload;
  sums.complete = digest.sums.complete;
  result.total_cons = digest.total_cons;
  return result;
}

bool simulation::digest_runs_ready(double eta) { return form_digest_needs(*digest_, eta); }

void simulation::run_on_chains(RunState& run) {
  int k = 0;
  walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
    stop_if_interrupted();
    Step s;
    energy_detail::form_consumption(*this, slot, m, sg_messages[k], s);
    RunResult& result = run.totals.result;
    result.total_cons += s.consafterwifi;
    s.pre_battcharge = run.charge;
    energy_detail::form_battery_reach(s, run.charge, run.rules.bat);

    if (run.trace_run)
      s.FromHousehold = reduceEletricConsumption(slot.hh, slot.weekend, slot.day_index, s.sg,
                                                 s.watts_diff, s.grid_cons, s.FE);
    if (num_EVs > 0) {
      // With disconnect-in-low-energy under smart charging, EVs charge only on UP.
      const bool up_only = smartCharging != 0 && smartCharging_disconnectInLowEnergy != 0;
      if (!up_only || s.sg == kSgUp) {
        run.ev_energy = write_evs_consumption(s.sg, slot.day_index);
        result.sums.ev_energy += static_cast<double>(run.ev_energy);
      }
      if (!options_.summary_only) energy_detail::write_ev_row(*run.ev_line, slot, run.ev_energy);
    }
    energy_detail::add_consumption_sums(slot, m, wifi_enabled == 1, result.sums);

    energy_detail::settle_step(*this, s, run.rules, run.charge, run.totals);
    slot.batt_charge = run.charge;
    slot.energ_grid = s.energ_grid;
    slot.re_waste = s.re_waste;
    slot.current_cons = s.current_cons;
    slot.batt_cycles = result.Battcycles;
    slot.count_grid = result.sums.count_grid;
    slot.count_waste = result.sums.count_waste;

    if (run.trace) {
      energy_detail::form_trace_row(run.trace->next(), slot, m, s, result.sums.re_waste,
                                    run.ev_energy);
      run.trace->push();
      compute_finalprice(s.sg, s.FE, s.energ_grid, s.FromHousehold);
    }
    ++k;
  });
}

LineWriter& simulation::evs_output() {
  if (!evs_line_) {
    if (!evs_file_) {
      const char* const name = "evs_energy_consumption.txt";
      const std::string path = output_name(name);
      evs_file_ = open_or_exit(path, "a", path == "/dev/null" ? path : name);
    }
    evs_memo_ = std::make_unique<FormatMemo>();
    evs_line_ = std::make_unique<LineWriter>(evs_file_.get(), options_.reference_formatting,
                                             evs_memo_.get());
  }
  return *evs_line_;
}

void simulation::close_evs_output() {
  if (evs_line_) evs_line_->flush();
  evs_line_.reset();
  evs_file_.close();
}

energy_detail::Battery simulation::battery_of(int usable_capacity, double batt_efficiency,
                                              double nominal_capacity) const {
  // The rate of the step limit is single precision (0.10000000149011612).
  return energy_detail::Battery{
      static_cast<double>(usable_capacity), batt_efficiency,
      static_cast<double>(site_.battery.step_limit_c_rate) * nominal_capacity / 2.0,
      static_cast<double>(std::int64_t{2} * usable_capacity)};
}

void simulation::print_year(const RunResult& totals) {
  if (options_.quiet) return;
  progress_.clear();
  std::printf("\n consumption in one year          = %lf", totals.total_cons);
  std::printf("\n consumed cycles in one year      = %lf", totals.Battcycles);
}

RunResultPtr simulation::finish_digest_run(const energy_detail::Battery& bat,
                                           const RunResult& totals) {
  // What a run on the chains leaves besides its records: the charge at the
  // start, the EV file open and flushed, its console lines.
  if (slot_head != nullptr) slot_head->batt_charge = bat.C;
  LineWriter& ev_line = evs_output();
  print_year(totals);
  RunResultPtr result(c_alloc_zeroed<RunResult>(1).release());
  *result = totals;
  ev_line.flush();
  evs_file_.flush();
  return result;
}

RunResultPtr simulation::year_on_chains(const energy_detail::Battery& bat, bool trace_run,
                                        int num_PV, int num_batt) {
  const char* const ROD = rod_enabled == 1 ? "ON" : "OFF";
  chains_catch_up_with_evs();
  if (trace_run) progress_.clear();
  if (slot_head != nullptr) slot_head->batt_charge = bat.C;
  RunState run{{bat, site_.sg, site_.battery.sufficient_margin_wh},
               trace_run,
               {},
               bat.C,
               0.0f,
               nullptr,
               nullptr};
  // Every run opens the EV file (an empty one without EVs) before the trace files.
  run.ev_line = &evs_output();
  if (trace_run && !options_.summary_only)
    run.trace = std::make_unique<energy_detail::TraceWriter>(
        energy_detail::RunLabel{num_PV, num_batt, ROD, wifi_status}, bat.eta,
        options_.reference_formatting, options_.output_dir, options_.console);
  run_on_chains(run);
  print_year(run.totals.result);
  RunResultPtr result(c_alloc_zeroed<RunResult>(1).release());
  *result = run.totals.result;
  if (run.trace) run.trace->finish();
  run.ev_line->flush();
  evs_file_.flush();
  if (trace_run) close_flexible_outputs();
  return result;
}

RunResultPtr simulation::manag_batt(int usable_capacity, double batt_efficiency,
                                    double nominal_capacity, int num_batt, int num_PV) {
  return guarded(failures_, "simulation::manag_batt", RunResultPtr(), [&] {
    const energy_detail::Battery bat =
        battery_of(usable_capacity, batt_efficiency, nominal_capacity);
    const bool trace_run = num_PV == num_PV_panels && num_batt == num_batt_banks;
    if (!trace_run && num_EVs > 0 && ev_digest_->current(chains_))
      return finish_digest_run(bat, year_on_ev_digest(bat, evs_output()));
    if (trace_run || num_EVs > 0 || !digest_->current(chains_))
      return year_on_chains(bat, trace_run, num_PV, num_batt);
    return finish_digest_run(bat, year_on_digest(bat, digest_runs_ready(bat.eta)));
  });
}

}  // namespace sitesim
