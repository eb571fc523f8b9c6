// Flexible loads and prices: the five household consumption classes and their
// reduction on DOWN requests, the price of the grid energy of each step, and
// the EV fleet that charges from the PV production.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "ground/numeric.h"
#include "model/ev_charge_plan.h"
#include "model/simulation.h"
#include "outputs/flexible_outputs.h"

namespace sitesim {

namespace {

using ProfileArray = float (ConsumptionClass::*)[kSlotsPerDay];

// 48 rows of ten values: weekday and weekend/holiday profile of each class.
void read_profile_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray wd,
                       ProfileArray we) {
  (void)std::fscanf(in, "%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\n");
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    // After the end every read fails alike: none is made.
    if (std::fscanf(in, "%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", &(c[0].*wd)[hh],
                    &(c[0].*we)[hh], &(c[1].*wd)[hh], &(c[1].*we)[hh], &(c[2].*wd)[hh],
                    &(c[2].*we)[hh], &(c[3].*wd)[hh], &(c[3].*we)[hh], &(c[4].*wd)[hh],
                    &(c[4].*we)[hh]) == EOF)
      break;
  }
}

// 48 rows of five values: the air-conditioning share of each class.
void read_cond_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray share) {
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    if (std::fscanf(in, "%f\t%f\t%f\t%f\t%f\n", &(c[0].*share)[hh], &(c[1].*share)[hh],
                    &(c[2].*share)[hh], &(c[3].*share)[hh], &(c[4].*share)[hh]) == EOF)
      break;
  }
}

// Opens both files of a pair; reports the first that failed, and then
// neither is read (the one that did open is closed).
bool open_pair(const std::string& first_path, CFile& first, const std::string& second_path,
               CFile& second, const std::string& first_name, const std::string& second_name) {
  first = CFile(first_path, "r", first_name);
  second = CFile(second_path, "r", second_name);
  const std::string* const failed = !first ? &first_name : !second ? &second_name : nullptr;
  if (failed == nullptr) return true;
  std::printf("Unable to open file %s", failed->c_str());
  return false;
}

// A profile value in kW turned into the energy of one household's half hour, Wh.
float half_hour_energy(float kw) { return static_cast<float>(kw / 2.0 * 1000.0); }

// A household file: its name and column names (written before the row of
// day 1, slot 0); the class files have a row of five classes.
struct ClassFile {
  const char* name;
  const char* header;
  bool with_sign;  // "%+f" fields
};
constexpr ClassFile kNoManagement{
    "elconsumption_nomanagement.txt",
    "day\thh\tSGmess\tclass1_cons\tclass2_cons\tclass3_cons\tclass4_cons\tclass5_cons(Wh)\n",
    false};
constexpr ClassFile kManagement{
    "elconsumption_management.txt",
    "day\thh\tSGmess\tclass1_newcons\tclass2_newcons\tclass3_newcons\tclass4_newcons\t"
    "class5_newcons(Wh)\n",
    false};
constexpr ClassFile kAmountReduction{
    "elconsumption_amountreduction.txt",
    "day\thh\tSGmess\tclass1_reduction\tclass2_reduction\tclass3_reduction\t"
    "class4_reduction\tclass5_reduction(Wh)\n",
    true};
constexpr ClassFile kReducedForCluster{
    "elconsumption_reducedforcluster.txt",
    "day\thh\tSGmess\tForecastEnergy\twatts_diff(Wh)\tSGcons_battery\treduced0\t"
    "reduced1\treduced2\treduced3\treduced4\ttotReducedEnergy\tifdeletepenalty\t"
    "numpenalty\n",
    true};
constexpr const char* kHouseholdOpenFailure = "Unable to open file ";
constexpr const char* kPriceOpenFailure = "errore nell apertura del file ";

void write_header_once(LineWriter& line, const ClassFile& file, int day, int hh) {
  if (day == 1 && hh == 0) line.s(file.header);
}

void write_class_row(LineWriter& line, GroupMemo<kClasses - 1>& group, const ClassFile& file,
                     int day, int hh, int sg, const float (&v)[kClasses]) {
  write_header_once(line, file, day, hh);
  line.d(day).c('\t').d(hh).c('\t').d(sg).c('\t');
  // The first four classes as one group of fields, each with its tab.
  const double first[kClasses - 1] = {v[0], v[1], v[2], v[3]};
  line.f_group(first, '\t', &group, file.with_sign);
  const double last = v[kClasses - 1];
  (file.with_sign ? line.f_plus(last) : line.f(last)).c('\n');
}

// Price of a drawn energy G against the forecast F under SG code s.
double energy_price(int s, double G, double F, const PriceModel& p) {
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
void choose_profiles(const ConsumptionClass (&classes)[kClasses], bool summer, int weekend, int hh,
                     HouseholdStep& step) {
  for (int k = 0; k < kClasses; ++k) {
    const ConsumptionClass& cc = classes[k];
    const float* const P = weekend != 0 ? (summer ? cc.summer_we : cc.winter_we)
                                        : (summer ? cc.summer_wd : cc.winter_wd);
    step.actualcons[k] = half_hour_energy(P[hh]);
    step.newcons[k] = step.actualcons[k];
  }
}

// UP: every held-back reduction comes back at once.
void give_back_all(PendingReductions pending, HouseholdStep& step) {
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

void write_cluster_row(LineWriter& line, int day, int hh, int sg, double FE, double watts_diff,
                       double grid_cons, float n, const HouseholdStep& step) {
  write_header_once(line, kReducedForCluster, day, hh);
  line.d(day).c('\t').d(hh).c('\t').d(sg).c('\t').f(FE).c('\t').f_plus(watts_diff);
  line.c('\t').f_plus(grid_cons);
  for (const float r : step.reduction_cluster) line.c('\t').f_plus(static_cast<double>(n * r));
  line.c('\t').f_plus(static_cast<double>(n * step.total_reduction));
  line.c('\t').d(step.ifdeletepenalty).c('\t').d(step.numpenalty).c('\n');
}

}  // namespace

void simulation::read_consumption_classes(const char* summer_path, const char* winter_path) {
  guarded(failures_, "simulation::read_consumption_classes", [&] {
    CFile fpsummer, fpwinter;
    if (!open_pair(summer_path, fpsummer, winter_path, fpwinter, shown_input_name(summer_path),
                   shown_input_name(winter_path)))
      return;
    read_profile_rows(fpsummer.get(), cons_classes, &ConsumptionClass::summer_wd,
                      &ConsumptionClass::summer_we);
    read_profile_rows(fpwinter.get(), cons_classes, &ConsumptionClass::winter_wd,
                      &ConsumptionClass::winter_we);
    fpsummer.warn_on_read_failure();
    fpwinter.warn_on_read_failure();
    fpsummer.close();
    fpwinter.close();
    const HouseholdModel& model = site_.households;
    for (std::size_t k = 0; k < kClasses; ++k) {
      cons_classes[k].accept_prob = model.accept_prob[k];
      cons_classes[k].reduction_slots = model.reduction_slots[k];
    }
  });
}

void simulation::read_consumptionconditioning_classes(const char* holiday_path,
                                                      const char* weekday_path) {
  guarded(failures_, "simulation::read_consumptionconditioning_classes", [&] {
    CFile fpwe, fpwd;
    if (!open_pair(holiday_path, fpwe, weekday_path, fpwd, shown_input_name(holiday_path),
                   shown_input_name(weekday_path)))
      return;
    read_cond_rows(fpwe.get(), cons_classes, &ConsumptionClass::cond_we);
    read_cond_rows(fpwd.get(), cons_classes, &ConsumptionClass::cond_wd);
    fpwe.warn_on_read_failure();
    fpwd.warn_on_read_failure();
    fpwe.close();
    fpwd.close();
  });
}

float simulation::draw_probability() {
  // Reseeded before every draw: draws within one wall-clock second are equal.
  const int n = draws_.first(seed_, 1)[0];
  return static_cast<float>((n % 10) + 1) / 10.0f;
}

namespace {

// The line writer of a household or price file, which opens on its first
// row; a failed open ends the study.
LineWriter& flexible_line(FlexibleOutputs& outputs, FlexibleOutput& output, const char* name,
                          const char* failure_prefix, bool reference) {
  if (!output.line) {
    output.file = CFile(name, "a");
    if (!output.file) {
      std::printf("%s%s", failure_prefix, name);
      end_study(1);
    }
    output.file.unbuffered();  // the line writer fills it in large blocks
    if (!outputs.memo) outputs.memo = std::make_unique<FormatMemo>();
    output.line = std::make_unique<LineWriter>(output.file.get(), reference, outputs.memo.get());
  }
  return *output.line;
}

GroupMemo<kClasses - 1>& class_groups(FlexibleOutput& output) {
  if (!output.classes) output.classes = std::make_unique<GroupMemo<kClasses - 1>>();
  return *output.classes;
}

}  // namespace

void simulation::close_flexible_outputs() { flexible_->close(); }

float simulation::reduceEletricConsumption(int hh, int weekend, int day, int sg, double watts_diff,
                                           double grid_cons, double FE) {
  const HouseholdModel& model = site_.households;
  const float cluster_size = static_cast<float>(model.households_per_cluster);
  HouseholdStep step;
  const auto reached_so_far = [&] { return cluster_size * step.total_reduction; };
  return guarded_or(failures_, "simulation::reduceEletricConsumption", reached_so_far, [&] {
    FlexibleOutputs& out = *flexible_;
    const bool reference = options_.reference_formatting;
    const auto class_row = [&](FlexibleOutput& output, const ClassFile& file, int code,
                               const float(&values)[kClasses]) {
      if (out.discard) return;
      write_class_row(flexible_line(out, output, file.name, kHouseholdOpenFailure, reference),
                      class_groups(output), file, day, hh, code, values);
    };
    const bool summer = model.is_summer(day);
    choose_profiles(cons_classes, summer, weekend, hh, step);
    class_row(out.nomanagement, kNoManagement, sg, step.actualcons);

    // The last step of the year gives back every held-back reduction.
    if (day == kDays && hh == kSlotsPerDay - 1) sg = kSgUp;
    const PendingReductions pending{pending_reduction, pending_slots};
    const auto draw = [&] { return draw_probability(); };
    if (sg == kSgUp) {
      give_back_all(pending, step);
    } else if (sg == kSgDown) {
      accept_on_down(cons_classes, model, summer, weekend, hh, pending, draw, step);
      if (watts_diff < 0) {
        reduce_clusters(cons_classes, model, watts_diff, grid_cons, FE, draw, step);
        if (!out.discard)
          write_cluster_row(flexible_line(out, out.reducedforcluster, kReducedForCluster.name,
                                          kHouseholdOpenFailure, reference),
                            day, hh, sg, FE, watts_diff, grid_cons, cluster_size, step);
      }
    } else {
      for (int k = 0; k < kClasses; ++k)
        if (pending.amount[k] > 0)
          pending.count_down_or_give_back(k, step.newcons[k], step.actual_reduction[k]);
    }
    class_row(out.management, kManagement, sg, step.newcons);
    class_row(out.amountreduction, kAmountReduction, sg, step.actual_reduction);
    return cluster_size * step.total_reduction;
  });
}

void simulation::compute_finalprice(int sg, double FE, double energ_grid, float FromHousehold) {
  guarded(failures_, "simulation::compute_finalprice", [&] {
    FlexibleOutputs& out = *flexible_;
    const bool reference = options_.reference_formatting;
    const double price = energy_price(sg, energ_grid, FE, site_.price);
    flexible_line(out, out.energyprice, "energyprice.txt", kPriceOpenFailure, reference)
        .f(price)
        .c('\n');
    // Without the households the site would have drawn their reduction too.
    const double price_nohouse =
        FromHousehold > 0 ? energy_price(kSgDown, energ_grid + static_cast<double>(FromHousehold),
                                         FE, site_.price)
                          : price;
    flexible_line(out, out.energyprice_nohouse, "energyprice_nohouse.txt", kPriceOpenFailure,
                  reference)
        .f(price_nohouse)
        .c('\n');
  });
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
                       plan.moved.push_back(e);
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
  const float energy = charge_with_plan(plan, day, re_prod, mb_cons, state);
  leave_fleet(plan, state);
  return energy;
}

const EvChargePlan& simulation::ev_charge_plan() {
  if (!ev_plan_ || !ev_plan_->made_for(*this)) plan_ev_charging();
  return *ev_plan_;
}

float simulation::charge_with_plan(const EvChargePlan& plan, int day, double& re_prod,
                                   double& mb_cons, EvFleetState& state) {
  // The fleet as the step starts it: none charged, the charges drawn.
  state = EvFleetState::kStart;
  if (smartCharging != 0 && smartCharging_daysInWeekCharging > 0 &&
      day % site_.ev.cycle_days > smartCharging_daysInWeekCharging)
    return 0.0f;
  // No charging hours; or too little PV for a portion, which every EV meets first.
  if (plan.charge_steps == 0 || re_prod <= plan.charge_step) return 0.0f;
  if (plan.spares(re_prod, mb_cons)) {
    for (const float e : plan.moved) {
      mb_cons += e;
      re_prod -= e;
    }
    state = EvFleetState::kSpare;
    return static_cast<float>(plan.total);
  }
  evs = plan.start_fleet;
  state = EvFleetState::kCharged;
  double total = 0.0;
  for (std::int64_t pass = 0; pass < plan.charge_steps; ++pass)
    if (!charge_pass(evs, re_prod, plan.charge_step, smartCharging != 0, smartCharging_maxEnergy,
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

}  // namespace sitesim
