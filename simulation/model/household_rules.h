// The households' rules, one step of the trace run: the five classes'
// unmanaged consumption, what a DOWN request makes them cut or hold back,
// what comes back, the cluster reductions of a deficit, and the price of the
// grid energy. The trace run's household and price files print what they form.
#pragma once

#include "model/simulation.h"

namespace sitesim::household {

// A profile value in kW turned into the energy of one household's half hour, Wh.
inline float half_hour_energy(float kw) { return static_cast<float>(kw / 2.0 * 1000.0); }

// Price of a drawn energy G against the forecast F under SG code s.
inline double energy_price(int s, double G, double F, const PriceModel& p) {
  const double M = G / 1000000;
  switch (s) {
    case kSgUp:
      if (G > F) return p.tariff_per_mwh * M - p.up_over_reward_per_mwh * (G - F) / 1000000;
      if (G < F) return p.tariff_per_mwh * M + p.up_under_surcharge_per_mwh * (F - G) / 1000000;
      return p.tariff_per_mwh * M;
    case kSgDown:
      if (G > F) return p.tariff_per_mwh * M + p.down_over_surcharge_per_mwh * (G - F) / 1000000;
      if (G < F) return p.tariff_per_mwh * M - p.down_under_reward_per_mwh * (F - G) / 1000000;
      return p.tariff_per_mwh * M;
    case kSgNull:
      return p.tariff_per_mwh * M;
    default:
      return 0.0;
  }
}

// What the households of one step form, class by class.
struct HouseholdStep {
  float actualcons[kClasses] = {};
  float newcons[kClasses] = {};
  float actual_reduction[kClasses] = {};
  float reduction_cluster[kClasses] = {};
  int accepted[kClasses] = {};   // accepted an own-benefit reduction in this step
  float total_reduction = 0.0f;  // of one household of each cluster
  int numpenalty = 0;
  int ifdeletepenalty = 0;
};

// The held-back reductions of the classes and their remaining steps.
struct PendingReductions {
  float (&amount)[kClasses];
  float (&slots)[kClasses];

  // A held-back reduction whose time is up comes back into `into`; else one step less.
  void count_down_or_give_back(int k, float& into, float& reduction) const {
    if (slots[k] == 0) {
      into += amount[k];
      reduction += amount[k];
      amount[k] = 0.0f;
      slots[k] = 0.0f;
    } else {
      slots[k] -= 1;
    }
  }
};

// The unmanaged consumption of one household of each class: the season's
// profile of the day's kind at this half hour.
inline void choose_profiles(const ConsumptionClass (&classes)[kClasses], bool summer, int weekend,
                            int hh, HouseholdStep& step) {
  for (int k = 0; k < kClasses; ++k) {
    const ConsumptionClass& cc = classes[k];
    const float* const P = weekend != 0 ? (summer ? cc.summer_we : cc.winter_we)
                                        : (summer ? cc.summer_wd : cc.winter_wd);
    step.actualcons[k] = half_hour_energy(P[hh]);
    step.newcons[k] = step.actualcons[k];
  }
}

// UP: every held-back reduction comes back at once.
inline void give_back_all(PendingReductions pending, HouseholdStep& step) {
  for (int k = 0; k < kClasses; ++k) {
    if (pending.amount[k] > 0) {
      step.newcons[k] += pending.amount[k];
      step.actual_reduction[k] += pending.amount[k];
      pending.amount[k] = 0.0f;
      pending.slots[k] = 0.0f;
    }
  }
}

// DOWN: in summer the air-conditioning share is cut (in the classes the
// model names); a class with nothing held back may accept a new own-benefit
// reduction, one with a reduction held back counts it down.
template <class Draw>
void accept_on_down(const ConsumptionClass (&classes)[kClasses], const HouseholdModel& model,
                    bool summer, int weekend, int hh, PendingReductions pending, Draw&& draw,
                    HouseholdStep& step) {
  const float kept_percent = 100 - model.ac_cut_percent;
  for (int k = 0; k < kClasses; ++k) {
    const ConsumptionClass& cc = classes[k];
    float cond = 0.0f;
    float other = step.newcons[k];
    if (summer) {
      const float* const C = weekend != 0 ? cc.cond_we : cc.cond_wd;
      cond = half_hour_energy(C[hh]);
      other = step.newcons[k] - cond;
      if (model.ac_cut_classes[static_cast<std::size_t>(k)]) {
        step.actual_reduction[k] -= cond / 100 * model.ac_cut_percent;
        cond = cond / 100 * kept_percent;
      }
    }
    if (pending.amount[k] > 0) {
      pending.count_down_or_give_back(k, other, step.actual_reduction[k]);
    } else if (pending.amount[k] == 0 && cc.accept_prob > 0 && draw() <= cc.accept_prob) {
      step.accepted[k] = 1;
      const float amount = other / 100 * model.holdback_percent;
      other -= amount;
      step.actual_reduction[k] -= amount;
      pending.amount[k] = amount;
      pending.slots[k] = static_cast<float>(cc.reduction_slots);
    }
    step.newcons[k] = cond + other;
  }
}

// A DOWN deficit at least the forecast: the classes that accepted may each
// give a cluster reduction, capped so that the clusters' total stays at or
// below the need.
template <class Draw>
void reduce_clusters(const ConsumptionClass (&classes)[kClasses], const HouseholdModel& model,
                     double watts_diff, double grid_cons, double FE, Draw&& draw,
                     HouseholdStep& step) {
  const bool case_a = grid_cons == 0 && -watts_diff >= FE;
  const bool case_b = !case_a && grid_cons > 0 && grid_cons >= FE;
  if (!case_a && !case_b) return;
  const double need = case_a ? -watts_diff : grid_cons;
  // The cluster size enters as a float (exact up to 2^24, so as the int).
  const float n = static_cast<float>(model.households_per_cluster);
  step.numpenalty = 1;
  for (int i = 0; i < kClasses; ++i) {
    if (!(classes[i].accept_prob > 0 && step.accepted[i] == 1)) continue;
    if (!(draw() <= classes[i].accept_prob)) continue;
    float r = step.actualcons[i] / 100 * model.cluster_percent;
    if (need - n * step.total_reduction - n * r < 0)
      r = static_cast<float>((need - n * step.total_reduction) / n);
    step.reduction_cluster[i] = r;
    step.total_reduction += r;
    step.newcons[i] -= r;
  }
  if (FE > need - n * step.total_reduction) step.ifdeletepenalty = 1;
}

}  // namespace sitesim::household
