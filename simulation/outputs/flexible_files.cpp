// The household and price files of the trace run: each file's name and
// columns, and the members of the state that form a step's households and
// prices (model/household_rules.h) and write their rows.
#include <cstdio>
#include <memory>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "model/household_rules.h"
#include "model/simulation.h"
#include "outputs/flexible_outputs.h"

namespace sitesim {

namespace {

using household::HouseholdStep;
using household::PendingReductions;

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

void write_cluster_row(LineWriter& line, int day, int hh, int sg, double FE, double watts_diff,
                       double grid_cons, float n, const HouseholdStep& step) {
  write_header_once(line, kReducedForCluster, day, hh);
  line.d(day).c('\t').d(hh).c('\t').d(sg).c('\t').f(FE).c('\t').f_plus(watts_diff);
  line.c('\t').f_plus(grid_cons);
  for (const float r : step.reduction_cluster) line.c('\t').f_plus(static_cast<double>(n * r));
  line.c('\t').f_plus(static_cast<double>(n * step.total_reduction));
  line.c('\t').d(step.ifdeletepenalty).c('\t').d(step.numpenalty).c('\n');
}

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
    household::choose_profiles(cons_classes, summer, weekend, hh, step);
    class_row(out.nomanagement, kNoManagement, sg, step.actualcons);

    // The last step of the year gives back every held-back reduction.
    if (day == kDays && hh == kSlotsPerDay - 1) sg = kSgUp;
    const PendingReductions pending{pending_reduction, pending_slots};
    const auto draw = [&] { return draw_probability(); };
    if (sg == kSgUp) {
      household::give_back_all(pending, step);
    } else if (sg == kSgDown) {
      household::accept_on_down(cons_classes, model, summer, weekend, hh, pending, draw, step);
      if (watts_diff < 0) {
        household::reduce_clusters(cons_classes, model, watts_diff, grid_cons, FE, draw, step);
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
    const double price = household::energy_price(sg, energ_grid, FE, site_.price);
    flexible_line(out, out.energyprice, "energyprice.txt", kPriceOpenFailure, reference)
        .f(price)
        .c('\n');
    // Without the households the site would have drawn their reduction too.
    const double price_nohouse =
        FromHousehold > 0
            ? household::energy_price(kSgDown, energ_grid + static_cast<double>(FromHousehold), FE,
                                      site_.price)
            : price;
    flexible_line(out, out.energyprice_nohouse, "energyprice_nohouse.txt", kPriceOpenFailure,
                  reference)
        .f(price_nohouse)
        .c('\n');
  });
}

}  // namespace sitesim
