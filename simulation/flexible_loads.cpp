// Flexible loads and prices: the five household consumption classes and their
// reduction on DOWN requests, the price of the grid energy of each step, and
// the EV fleet that charges from the PV production.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixed_format.h"
#include "numeric.h"
#include "simulation.h"

namespace sitesim {

namespace {

// Reductions are worked out per household; multiplying by this brings them to the scale of the
// grid need and the forecast they are compared with.
constexpr int kClusterSize = 16;  // households per class cluster

// Fixed class parameters. Single precision, so that a draw of 0.6 equals
// class1's probability.
constexpr float kAcceptProb[kClasses] = {0.6f, 0.0f, 0.9f, 0.4f, 0.1f};
// Counted in half-hour slots. With 2, the next two steps count down 2 to 1 and 1 to 0, and the
// third gives the energy back, unless an UP step returns it sooner.
constexpr int kReductionSlots[kClasses] = {4, 0, 2, 6, 2};

using ProfileArray = float (ConsumptionClass::*)[kSlotsPerDay];

// 48 rows of ten values: weekday and weekend/holiday profile of each class.
void read_profile_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray wd,
                       ProfileArray we) {
  (void)std::fscanf(in, "%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\n");
  // The columns alternate weekday and weekend for classes 0 to 4, so the argument order below has
  // to match the file's column order exactly.
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    (void)std::fscanf(in, "%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", &(c[0].*wd)[hh],
                      &(c[0].*we)[hh], &(c[1].*wd)[hh], &(c[1].*we)[hh], &(c[2].*wd)[hh],
                      &(c[2].*we)[hh], &(c[3].*wd)[hh], &(c[3].*we)[hh], &(c[4].*wd)[hh],
                      &(c[4].*we)[hh]);
  }
}

// 48 rows of five values: the air-conditioning share of each class.
void read_cond_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray share) {
  // No header line is skipped here, unlike in read_profile_rows, so the first line of the file
  // must already hold the values of slot 0.
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    (void)std::fscanf(in, "%f\t%f\t%f\t%f\t%f\n", &(c[0].*share)[hh], &(c[1].*share)[hh],
                      &(c[2].*share)[hh], &(c[3].*share)[hh], &(c[4].*share)[hh]);
  }
}

// Opens both files of a pair; reports the first that failed, and then
// neither is read (the one that did open is closed).
bool open_pair(const char* first_path, CFile& first, const char* second_path, CFile& second) {
  // Both opens are tried before either result is tested; if both fail, only the first path is
  // reported.
  first = CFile(first_path, "r");
  second = CFile(second_path, "r");
  const char* const failed = !first ? first_path : !second ? second_path : nullptr;
  if (failed == nullptr) return true;
  std::printf("Unable to open file %s", failed);
  return false;
}

// A profile value in kW turned into the energy of one household's half hour, Wh.
float half_hour_energy(float kw) { return static_cast<float>(kw / 2.0 * 1000.0); }

// A per-class household file: one row per call, its header before the row
// of day 1, slot 0.
struct ClassFile {
  const char* name;
  const char* header;
  // Selects the f_plus form for the values. The reduction file needs it because its values are
  // negative when energy is held back and positive when it is given back.
  bool with_sign;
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
// Not a ClassFile, because its rows have other columns; reduceEletricConsumption writes its header
// and rows itself.
constexpr const char* kReducedForCluster = "elconsumption_reducedforcluster.txt";
constexpr const char* kHouseholdOpenFailure = "Unable to open file ";
constexpr const char* kPriceOpenFailure = "errore nell apertura del file ";

void write_class_row(LineWriter& line, GroupMemo<kClasses - 1>& group, const ClassFile& file,
                     int day, int hh, int sg, const float (&v)[kClasses]) {
  // The outputs are opened for appending, so the header depends on the step and not on the file
  // being new: each run that passes day 1, slot 0 adds one.
  if (day == 1 && hh == 0) line.s(file.header);
  line.d(day).c('\t').d(hh).c('\t').d(sg).c('\t');
  // The first four classes as one group of fields, each with its tab.
  const double first[kClasses - 1] = {v[0], v[1], v[2], v[3]};
  // The fifth value stays out of the group because a newline follows it instead of a tab.
  line.f_group(first, '\t', &group, file.with_sign);
  const double last = v[kClasses - 1];
  (file.with_sign ? line.f_plus(last) : line.f(last)).c('\n');
}

// Price of a drawn energy G against the forecast F under SG code s.
double energy_price(int s, double G, double F) {
  // The coefficients apply per million units of G. Under DOWN, G = 2,000,000 against F = 1,000,000
  // costs 74 + 30 = 104, while G = 1,000,000 against F = 2,000,000 gives 37 - 60 = -23, so a price
  // can be negative.
  const double M = G / 1000000;
  switch (s) {
    case kSgUp:
      if (G > F) return 37 * M - 24 * (G - F) / 1000000;
      if (G < F) return 37 * M + 12 * (F - G) / 1000000;
      return 37 * M;
    case kSgDown:
      if (G > F) return 37 * M + 30 * (G - F) / 1000000;
      if (G < F) return 37 * M - 60 * (F - G) / 1000000;
      return 37 * M;
    case kSgNull:
      return 37 * M;
    default:
      return 0.0;
  }
}

}  // namespace

void simulation::read_consumption_classes(const char* summer_path, const char* winter_path) {
  guarded("simulation::read_consumption_classes", [&] {
    CFile fpsummer, fpwinter;
    // Leaving here also skips the loop at the end, so acceptance probabilities and slot counts are
    // assigned only once both files could be opened.
    if (!open_pair(summer_path, fpsummer, winter_path, fpwinter)) return;
    read_profile_rows(fpsummer.get(), cons_classes, &ConsumptionClass::summer_wd,
                      &ConsumptionClass::summer_we);
    read_profile_rows(fpwinter.get(), cons_classes, &ConsumptionClass::winter_wd,
                      &ConsumptionClass::winter_we);
    fpsummer.warn_on_read_failure();
    fpwinter.warn_on_read_failure();
    fpsummer.close();
    fpwinter.close();
    for (int k = 0; k < kClasses; ++k) {
      cons_classes[k].accept_prob = kAcceptProb[k];
      cons_classes[k].reduction_slots = kReductionSlots[k];
    }
  });
}

// The holiday file comes first, the reverse of the weekday-first order used for the profiles.
// Swapping the arguments would exchange cond_we and cond_wd without any error.
void simulation::read_consumptionconditioning_classes(const char* holiday_path,
                                                      const char* weekday_path) {
  guarded("simulation::read_consumptionconditioning_classes", [&] {
    CFile fpwe, fpwd;
    if (!open_pair(holiday_path, fpwe, weekday_path, fpwd)) return;
    read_cond_rows(fpwe.get(), cons_classes, &ConsumptionClass::cond_we);
    read_cond_rows(fpwd.get(), cons_classes, &ConsumptionClass::cond_wd);
    fpwe.warn_on_read_failure();
    fpwd.warn_on_read_failure();
    fpwe.close();
    fpwd.close();
  });
}

// For a non-negative n the result is one of 0.1, 0.2 up to 1.0: n = 25 gives (5 + 1) / 10 = 0.6.
// Callers accept when the draw is at or below the class probability, so 0.6 accepts six of the ten
// values and 0.0 accepts none.
float simulation::draw_probability() {
  // Reseeded before every draw: draws within one wall-clock second are equal.
  const int n = draws_.first(generator_seed(), 1)[0];
  return static_cast<float>((n % 10) + 1) / 10.0f;
}

// Created on first use, one per output; the reference stays valid until close_flexible_outputs.
GroupMemo<kClasses - 1>& simulation::class_groups(FlexibleOutput& output) {
  if (!output.classes) output.classes = std::make_unique<GroupMemo<kClasses - 1>>();
  return *output.classes;
}

// Opens the output on its first use and returns the same writer afterwards. A failed open ends the
// whole process, so callers need no check.
LineWriter& simulation::flexible_line(FlexibleOutput& output, const char* name,
                                      const char* failure_prefix) {
  if (!output.line) {
    output.file = CFile(name, "a");
    if (!output.file) {
      std::printf("%s%s", failure_prefix, name);
      std::exit(1);
    }
    // One memo serves the writers of all flexible outputs. They receive a plain pointer to it, so
    // it has to live as long as they do.
    if (!flexible_.memo) flexible_.memo = std::make_unique<FormatMemo>();
    output.line = std::make_unique<LineWriter>(output.file.get(), options_.reference_formatting,
                                               flexible_.memo.get());
  }
  return *output.line;
}

// The order matters: each writer goes before its file is closed, and the shared memo goes only
// after the last writer. A later flexible_line call would open its file again and append.
void simulation::close_flexible_outputs() {
  FlexibleOutputs& f = flexible_;
  for (FlexibleOutput* output : {&f.nomanagement, &f.reducedforcluster, &f.management,
                                 &f.amountreduction, &f.energyprice, &f.energyprice_nohouse}) {
    output->line.reset();  // hands its last lines to the stream
    output->file.close();
    output->classes.reset();
  }
  f.memo.reset();
}

// Applies the SG code to one half hour and returns only the cluster reduction, summed over all
// households; the households' own 35% and 7% cuts are not in it. pending_reduction and
// pending_slots carry over between calls, so steps must be passed once each and in time order.
float simulation::reduceEletricConsumption(int hh, int weekend, int day, int sg,
                                           double watts_diff, double grid_cons, double FE) {
  float total_reduction = 0.0f;
  // Reads total_reduction by reference, so it yields the total at the moment it is called; that is
  // why the variable is declared outside the guarded body.
  const auto reached_so_far = [&] { return kClusterSize * total_reduction; };
  return guarded_or("simulation::reduceEletricConsumption", reached_so_far, [&] {
    float actualcons[kClasses] = {};
    float newcons[kClasses] = {};
    float actual_reduction[kClasses] = {};
    float reduction_cluster[kClasses] = {};
    int acceptreduction_ownbenefit[kClasses] = {};
    int numpenalty = 0;
    int ifdeletepenalty = 0;

    // Days 91 to 273 count as summer. Besides choosing the profile, this decides whether air
    // conditioning is split off on a DOWN request.
    const bool winter = (1 <= day && day <= 90) || (274 <= day && day <= 365);
    for (int k = 0; k < kClasses; ++k) {
      const ConsumptionClass& cc = cons_classes[k];
      const float* const P = weekend != 0 ? (winter ? cc.winter_we : cc.summer_we)
                                          : (winter ? cc.winter_wd : cc.summer_wd);
      actualcons[k] = half_hour_energy(P[hh]);
    }
    // Written before the override for the year's last step, so this row keeps the sg that was
    // passed in, while the later rows of that step show UP.
    write_class_row(flexible_line(flexible_.nomanagement, kNoManagement.name, kHouseholdOpenFailure),
                    class_groups(flexible_.nomanagement), kNoManagement, day, hh, sg, actualcons);

    // The last step of the year gives back every held-back reduction.
    if (day == kDays && hh == kSlotsPerDay - 1) sg = kSgUp;
    // actualcons stays untouched from here on, because the cluster reduction takes its 5% from the
    // original consumption.
    for (int k = 0; k < kClasses; ++k) newcons[k] = actualcons[k];

    // A held-back reduction whose time is up comes back; else one step less.
    const auto count_down_or_give_back = [&](int k, float& other) {
      // Tested before decrementing, so a count of 0 means due now. On DOWN steps `other` is the
      // consumption without air conditioning; otherwise it is the class's whole new consumption.
      if (pending_slots[k] == 0) {
        other += pending_reduction[k];
        actual_reduction[k] += pending_reduction[k];
        pending_reduction[k] = 0.0f;
        pending_slots[k] = 0.0f;
      } else {
        pending_slots[k] -= 1;
      }
    };

    // UP returns everything at once, whatever slot count is left.
    if (sg == kSgUp) {
      for (int k = 0; k < kClasses; ++k) {
        if (pending_reduction[k] > 0) {
          newcons[k] += pending_reduction[k];
          actual_reduction[k] += pending_reduction[k];
          pending_reduction[k] = 0.0f;
          pending_slots[k] = 0.0f;
        }
      }
    } else if (sg == kSgDown) {
      for (int k = 0; k < kClasses; ++k) {
        const ConsumptionClass& cc = cons_classes[k];
        float cond = 0.0f;
        float other = newcons[k];
        if (!winter) {
          const float* const C = weekend != 0 ? cc.cond_we : cc.cond_wd;
          cond = half_hour_energy(C[hh]);
          other = newcons[k] - cond;
          // Air conditioning is cut by 7% on every summer DOWN step, without a draw and without
          // being held back for later: 100 Wh becomes 93 and -7 is logged. Class index 1, whose
          // acceptance probability is 0, is exempt.
          if (k != 1) {
            actual_reduction[k] -= cond / 100 * 7;
            cond = cond / 100 * 93;
          }
        }
        // A class that still holds a reduction makes no new draw, not even in the step that gives
        // it back, so reductions never stack.
        if (pending_reduction[k] > 0) {
          count_down_or_give_back(k, other);
        } else if (pending_reduction[k] == 0 && cc.accept_prob > 0) {
          if (draw_probability() <= cc.accept_prob) {
            acceptreduction_ownbenefit[k] = 1;
            // For 200 Wh without air conditioning, 70 are held back and 130 remain; the same 70
            // return when the slots run out or an UP step comes.
            const float amount = other / 100 * 35;
            other -= amount;
            actual_reduction[k] -= amount;
            pending_reduction[k] = amount;
            pending_slots[k] = static_cast<float>(cc.reduction_slots);
          }
        }
        newcons[k] = cond + other;
      }
      if (watts_diff < 0) {
        // Cluster reduction, when the deficit is at least the forecast.
        const bool case_a = grid_cons == 0 && -watts_diff >= FE;
        // Here the need is the grid energy itself; in case_a nothing comes from the grid and the
        // need is the deficit. With FE = 1000, watts_diff = -1500 and grid_cons = 0, case_a
        // applies with a need of 1500.
        const bool case_b = !case_a && grid_cons > 0 && grid_cons >= FE;
        if (case_a || case_b) {
          const double need = case_a ? -watts_diff : grid_cons;
          numpenalty = 1;
          for (int i = 0; i < kClasses; ++i) {
            // Only classes that accepted their own reduction in this very step are asked, and they
            // must pass a second draw.
            if (!(cons_classes[i].accept_prob > 0 && acceptreduction_ownbenefit[i] == 1))
              continue;
            if (!(draw_probability() <= cons_classes[i].accept_prob)) continue;
            // With a need of 1000 and 60 Wh per household already reduced, 40 are left. A class
            // offering 20 would give 320, so r is capped to 40 / 16 = 2.5, and later classes get
            // 0.
            float r = actualcons[i] / 100 * 5;
            // The cap keeps the clusters' total at or below the need.
            if (need - kClusterSize * total_reduction - kClusterSize * r < 0)
              r = static_cast<float>((need - kClusterSize * total_reduction) / kClusterSize);
            // This cut lowers newcons but enters neither pending_reduction nor actual_reduction:
            // it is never given back and appears only in the cluster file.
            reduction_cluster[i] = r;
            total_reduction += r;
            newcons[i] -= r;
          }
          // Set only when the remaining need falls strictly below the forecast: need 1100 less 160
          // leaves 940 against FE = 1000, which sets it; exactly 1000 left would not.
          if (FE > need - kClusterSize * total_reduction) ifdeletepenalty = 1;
        }
        LineWriter& line =
            flexible_line(flexible_.reducedforcluster, kReducedForCluster, kHouseholdOpenFailure);
        if (day == 1 && hh == 0)
          line.s(
              "day\thh\tSGmess\tForecastEnergy\twatts_diff(Wh)\tSGcons_battery\treduced0\t"
              "reduced1\treduced2\treduced3\treduced4\ttotReducedEnergy\tifdeletepenalty\t"
              "numpenalty\n");
        line.d(day).c('\t').d(hh).c('\t').d(sg).c('\t').f(FE).c('\t').f_plus(watts_diff);
        line.c('\t').f_plus(grid_cons);
        for (const float r : reduction_cluster)
          line.c('\t').f_plus(static_cast<double>(kClusterSize * r));
        line.c('\t').f_plus(static_cast<double>(kClusterSize * total_reduction));
        line.c('\t').d(ifdeletepenalty).c('\t').d(numpenalty).c('\n');
      }
    } else {
      // Without an UP or DOWN request no new reduction starts, but time still runs for those held
      // back.
      for (int k = 0; k < kClasses; ++k)
        if (pending_reduction[k] > 0) count_down_or_give_back(k, newcons[k]);
    }

    write_class_row(flexible_line(flexible_.management, kManagement.name, kHouseholdOpenFailure),
                    class_groups(flexible_.management), kManagement, day, hh, sg, newcons);
    // Returns and cuts of one step are netted: 70 given back with 7 of air conditioning cut shows
    // as 63.
    write_class_row(
        flexible_line(flexible_.amountreduction, kAmountReduction.name, kHouseholdOpenFailure),
        class_groups(flexible_.amountreduction), kAmountReduction, day, hh, sg, actual_reduction);
    return kClusterSize * total_reduction;
  });
}

// Appends one price to each of the two files without day or slot, so a line's position is its only
// link to a step. The second price is always taken as DOWN when FromHousehold is positive, since
// household cluster cuts arise only there. With energ_grid and FE at 1,000,000 and 100,000 from
// households, the prices are 37 and 40.7 + 3 = 43.7.
void simulation::compute_finalprice(int sg, double FE, double energ_grid, float FromHousehold) {
  guarded("simulation::compute_finalprice", [&] {
    const double price = energy_price(sg, energ_grid, FE);
    flexible_line(flexible_.energyprice, "energyprice.txt", kPriceOpenFailure).f(price).c('\n');
    // Without the households the site would have drawn their reduction too.
    const double price_nohouse =
        FromHousehold > 0
            ? energy_price(kSgDown, energ_grid + static_cast<double>(FromHousehold), FE)
            : price;
    flexible_line(flexible_.energyprice_nohouse, "energyprice_nohouse.txt", kPriceOpenFailure)
        .f(price_nohouse)
        .c('\n');
  });
}

// Charges the fleet from the current slot's PV production in rounds, one charge step per EV and
// round, and returns the energy counted as charged. The first EV supplies the charging window and
// step size for the whole fleet.
float simulation::write_evs_consumption(int /*sg*/, int day) {
  return guarded("simulation::write_evs_consumption", 0.0f, [&] {
    if (evs.empty()) return 0.0f;
    const EV_Device& first = evs.front();
    for (EV_Device& ev : evs) ev.charged = false;
    // Runs before the weekday test, so charges are drawn even on days when no EV may charge.
    draw_ev_charges(to_int_truncated(first.maxEnergy));
    // With a limit of 5, only days where day % 7 is 6 are skipped; multiples of 7 give 0 and still
    // charge. A limit of 0 or less switches the test off.
    if (smartCharging != 0 && smartCharging_daysInWeekCharging > 0 &&
        day % 7 > smartCharging_daysInWeekCharging)
      return 0.0f;

    const std::int64_t span = static_cast<std::int64_t>(first.end_charging_time) -
                              first.start_charging_time;
    const std::int64_t charge_steps = span < 0 ? -span : span;
    // Equal start and end times would make the division below one by zero.
    if (charge_steps == 0) return 0.0f;
    const float charge_step = first.maxEnergy / static_cast<float>(charge_steps);

    SlotRecord& slot = *slot_cursor;
    double total = 0.0;
    for (std::int64_t pass = 0; pass < charge_steps; ++pass) {
      bool changed = false;
      for (EV_Device& ev : evs) {
        float e = 0.0f;
        // Checked anew for each EV because production shrinks during a pass. With 12 available and
        // a step of 5, the first EV leaves 7, the second 2, and the third gets nothing. Exactly
        // one step left is not enough either.
        if (slot.RE_prod <= charge_step) continue;
        // Tested before charging, so an EV exactly at the limit can still take one more step and
        // end above it.
        if (smartCharging != 0 && ev.current_charge > smartCharging_maxEnergy) continue;
        if (ev.current_charge == ev.maxEnergy) {
          changed = changed || !ev.charged;
          ev.charged = true;
          continue;
        }
        if (!ev.charged && ev.maxEnergy > ev.current_charge) {
          const float charge_before = ev.current_charge;
          // With a maximum of 40 and a step of 5, an EV at 33 goes to 38; the next pass finds 2
          // missing, adds just those and marks it charged.
          if (ev.maxEnergy - ev.current_charge > charge_step) {
            ev.current_charge += charge_step;
            // Float rounding can bring the sum exactly to the maximum even though more than a step
            // was missing.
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
        if (!ev.charged) {
          slot.MB_cons += e;
          slot.RE_prod -= e;
        }
      }
      // A pass that changed nothing leaves every later pass nothing to do.
      if (!changed) break;
    }
    return static_cast<float>(total);
  });
}

}  // namespace sitesim
