// The household and price files of the trace run: each file's name and
// columns, and the members of the state that form a step's households and
// prices (model/household_rules.h) and write their rows.
#include <cstdio>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "ground/row_pipe.h"
#include "ground/spare_threads.h"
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

void write_cluster_row(LineWriter& line, const FlexibleRow& row) {
  write_header_once(line, kReducedForCluster, row.day, row.hh);
  line.d(row.day).c('\t').d(row.hh).c('\t').d(row.sg_after).c('\t').f(row.FE).c('\t');
  line.f_plus(row.watts_diff).c('\t').f_plus(row.grid_cons);
  const float n = row.cluster_size;
  for (const float r : row.reduction_cluster) line.c('\t').f_plus(static_cast<double>(n * r));
  line.c('\t').f_plus(static_cast<double>(n * row.total_reduction));
  line.c('\t').d(row.ifdeletepenalty).c('\t').d(row.numpenalty).c('\n');
}

void copy_classes(float (&to)[kClasses], const float (&from)[kClasses]) {
  std::memcpy(to, from, sizeof to);
}

void keep_cluster_row(FlexibleRow& row, double FE, double watts_diff, double grid_cons, float n,
                      const HouseholdStep& step) {
  row.cluster = true;
  row.FE = FE;
  row.watts_diff = watts_diff;
  row.grid_cons = grid_cons;
  row.cluster_size = n;
  copy_classes(row.reduction_cluster, step.reduction_cluster);
  row.total_reduction = step.total_reduction;
  row.ifdeletepenalty = step.ifdeletepenalty;
  row.numpenalty = step.numpenalty;
}

// Opens a household or price file on its first row; a failed open ends the study.
void open_on_first_row(const FlexibleOutputs& outputs, FlexibleOutput& output, const char* name,
                       const char* failure_prefix) {
  if (output.file) return;
  output.file = CFile(output_path(outputs.dir, name), "a", name);
  if (!output.file) {
    std::printf("%s%s", failure_prefix, name);
    end_study(1);
  }
  output.file.unbuffered();  // each block's text goes to it in one write
}

// One thread forms the rows besides the run's own (the household and price
// files are about a third of the trace run's bytes), where a study may
// start threads of its own.
int flexible_threads() { return spare_threads_allowed() ? 1 : 0; }

}  // namespace

// One thread's memos.
struct FlexibleMemos {
  FormatMemo memo;  // the few distinct values of these files
  GroupMemo<kClasses - 1> nomanagement, management, reduction;
};

// A block's text of the six files.
struct FlexibleText {
  explicit FlexibleText(bool reference)
      : nomanagement(LineWriter::Growing{}, reference, nullptr),
        reducedforcluster(LineWriter::Growing{}, reference, nullptr),
        management(LineWriter::Growing{}, reference, nullptr),
        amountreduction(LineWriter::Growing{}, reference, nullptr),
        energyprice(LineWriter::Growing{}, reference, nullptr),
        energyprice_nohouse(LineWriter::Growing{}, reference, nullptr) {}
  LineWriter nomanagement, reducedforcluster, management, amountreduction;
  LineWriter energyprice, energyprice_nohouse;

  void form(FlexibleMemos& memos, const FlexibleRow* rows, std::size_t count) {
    for (LineWriter* line : lines()) line->use_memo(&memos.memo);
    for (const FlexibleRow* row = rows; row != rows + count; ++row) {
      if (row->nomanagement)
        write_class_row(nomanagement, memos.nomanagement, kNoManagement, row->day, row->hh,
                        row->sg, row->actualcons);
      if (row->cluster) write_cluster_row(reducedforcluster, *row);
      if (row->management) {
        write_class_row(management, memos.management, kManagement, row->day, row->hh,
                        row->sg_after, row->newcons);
        write_class_row(amountreduction, memos.reduction, kAmountReduction, row->day, row->hh,
                        row->sg_after, row->actual_reduction);
      }
      if (row->prices) {
        energyprice.f(row->price).c('\n');
        energyprice_nohouse.f(row->price_nohouse).c('\n');
      }
    }
  }
  // In the order of FlexibleOutputs::all().
  std::array<LineWriter*, 6> lines() {
    return {&nomanagement,    &reducedforcluster, &management,
            &amountreduction, &energyprice,       &energyprice_nohouse};
  }
};

// The rows of the household and price files on their threads.
class FlexibleWriter {
 public:
  FlexibleWriter(const std::array<FlexibleOutput*, 6>& outputs, bool reference) {
    const int threads = flexible_threads();
    memos_ = std::make_unique<ConsumerStates<FlexibleMemos>>(threads);
    pipe_ = std::make_unique<RowPipe<FlexibleRow, FlexibleText>>(
        [this](int c, const FlexibleRow* rows, std::size_t count, FlexibleText& text) {
          text.form((*memos_)[c], rows, count);
        },
        [outputs](FlexibleText& text) {
          const auto lines = text.lines();
          // A file with text in the block opened before its rows were pushed
          // (an empty text writes nothing).
          for (std::size_t k = 0; k < outputs.size(); ++k) lines[k]->hand_to(outputs[k]->file);
        },
        [reference] { return std::make_unique<FlexibleText>(reference); }, threads);
  }
  FlexibleRow& next() { return pipe_->next(); }
  void push() { pipe_->push(); }
  // Hands over the rows pushed so far and waits until all are written.
  void finish() { pipe_->finish(); }

 private:
  std::unique_ptr<ConsumerStates<FlexibleMemos>> memos_;
  std::unique_ptr<RowPipe<FlexibleRow, FlexibleText>> pipe_;  // stops before the memos go
};

FlexibleOutputs::FlexibleOutputs() = default;

FlexibleOutputs::~FlexibleOutputs() { abandon(); }

FlexibleRow& FlexibleOutputs::row(bool reference) {
  if (!writer_) writer_ = std::make_unique<FlexibleWriter>(all(), reference);
  if (!pending_) {
    writer_->next() = FlexibleRow{};
    pending_ = true;
  }
  return writer_->next();
}

void FlexibleOutputs::push() {
  if (!pending_) return;
  pending_ = false;
  writer_->push();
}

void FlexibleOutputs::finish_rows() {
  if (!writer_) return;
  push();
  const auto writer = std::move(writer_);
  writer->finish();
}

void FlexibleOutputs::close() {
  finish_rows();
  for (FlexibleOutput* output : all()) output->file.close();
}

void FlexibleOutputs::abandon() noexcept {
  try {
    finish_rows();
  } catch (...) {
    // The study is ending already; the files keep what reached them.
  }
  for (FlexibleOutput* output : all()) output->file = CFile();
}

void simulation::close_flexible_outputs() { flexible_->close(); }

float simulation::reduceEletricConsumption(int hh, int weekend, int day, int sg, double watts_diff,
                                           double grid_cons, double FE) {
  const HouseholdModel& model = site_.households;
  const float cluster_size = static_cast<float>(model.households_per_cluster);
  HouseholdStep step;
  const auto reached_so_far = [&] { return cluster_size * step.total_reduction; };
  return guarded_or(failures_, "simulation::reduceEletricConsumption", reached_so_far, [&] {
    FlexibleOutputs& out = *flexible_;
    FlexibleRow* const row = out.discard ? nullptr : &out.row(options_.reference_formatting);
    if (row != nullptr) {
      row->day = day;
      row->hh = hh;
      row->sg = sg;
      open_on_first_row(out, out.nomanagement, kNoManagement.name, kHouseholdOpenFailure);
    }
    const bool summer = model.is_summer(day);
    household::choose_profiles(cons_classes, summer, weekend, hh, step);
    if (row != nullptr) copy_classes(row->actualcons, step.actualcons), row->nomanagement = true;

    // The last step of the year gives back every held-back reduction.
    if (day == kDays && hh == kSlotsPerDay - 1) sg = kSgUp;
    if (row != nullptr) row->sg_after = sg;
    const PendingReductions pending{pending_reduction, pending_slots};
    const auto draw = [&] { return draw_probability(); };
    if (sg == kSgUp) {
      household::give_back_all(pending, step);
    } else if (sg == kSgDown) {
      household::accept_on_down(cons_classes, model, summer, weekend, hh, pending, draw, step);
      if (watts_diff < 0) {
        household::reduce_clusters(cons_classes, model, watts_diff, grid_cons, FE, draw, step);
        if (row != nullptr) {
          open_on_first_row(out, out.reducedforcluster, kReducedForCluster.name,
                            kHouseholdOpenFailure);
          keep_cluster_row(*row, FE, watts_diff, grid_cons, cluster_size, step);
        }
      }
    } else {
      for (int k = 0; k < kClasses; ++k)
        if (pending.amount[k] > 0)
          pending.count_down_or_give_back(k, step.newcons[k], step.actual_reduction[k]);
    }
    if (row != nullptr) {
      open_on_first_row(out, out.management, kManagement.name, kHouseholdOpenFailure);
      open_on_first_row(out, out.amountreduction, kAmountReduction.name, kHouseholdOpenFailure);
      copy_classes(row->newcons, step.newcons);
      copy_classes(row->actual_reduction, step.actual_reduction);
      row->management = true;
    }
    return cluster_size * step.total_reduction;
  });
}

void simulation::compute_finalprice(int sg, double FE, double energ_grid, float FromHousehold) {
  guarded(failures_, "simulation::compute_finalprice", [&] {
    FlexibleOutputs& out = *flexible_;
    FlexibleRow& row = out.row(options_.reference_formatting);
    const double price = household::energy_price(sg, energ_grid, FE, site_.price);
    open_on_first_row(out, out.energyprice, "energyprice.txt", kPriceOpenFailure);
    // Without the households the site would have drawn their reduction too.
    const double price_nohouse =
        FromHousehold > 0
            ? household::energy_price(kSgDown, energ_grid + static_cast<double>(FromHousehold), FE,
                                      site_.price)
            : price;
    open_on_first_row(out, out.energyprice_nohouse, "energyprice_nohouse.txt", kPriceOpenFailure);
    row.price = price;
    row.price_nohouse = price_nohouse;
    row.prices = true;
    out.push();
  });
}

}  // namespace sitesim
