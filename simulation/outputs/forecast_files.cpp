// The forecast files (forecast_energy_consumption.csv and its ROD twin): the
// run's thread walks the chains and keeps each step's values; other threads
// form the rows' text block by block and write each block in step order.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "ground/row_pipe.h"
#include "ground/spare_threads.h"
#include "model/simulation.h"

namespace sitesim {

namespace {

// What a forecast row prints.
struct ForecastRow {
  float t;
  int day, hh;
  double cons[kMicroBs + 1];  // the macro BS's, then the micro BSs'
  double total, re_prod, diff;
  double traffic[kMicroBs];
};

// One thread's memos.
struct ForecastMemos {
  FormatMemo memo;
  // The consumption and traffic columns repeat with the hour of the day.
  GroupMemo<kMicroBs + 1> consumption;
  GroupMemo<kMicroBs> traffic;
};

// A block's text.
struct ForecastText {
  explicit ForecastText(bool reference) : line(LineWriter::Growing{}, reference, nullptr) {}
  LineWriter line;

  void form(ForecastMemos& memos, const ForecastRow* rows, std::size_t count) {
    line.use_memo(&memos.memo);
    for (const ForecastRow* row = rows; row != rows + count; ++row) {
      line.fixed(static_cast<double>(row->t), 1).c(',').d(row->day).c(',').d(row->hh).c(',');
      line.f_group(row->cons, ',', &memos.consumption);
      line.f(row->total).c(',').f(row->re_prod).c(',').f(row->diff).c(',');
      line.f_group(row->traffic, ',', &memos.traffic);
      line.c('\n');
    }
  }
};

// Where a study may start threads of its own, one forms rows besides the
// run's thread, which forms blocks where it would wait.
int forecast_threads() {
  if (!spare_threads_allowed()) return 0;
  return std::thread::hardware_concurrency() >= 2 ? 1 : 0;
}

}  // namespace

void simulation::write_consumption_pvwatts(const char* file_name) {
  guarded(failures_, "simulation::write_consumption_pvwatts", [&] {
    CFile file = open_or_exit(output_path(file_name), "w", file_name);
    file.unbuffered();  // each block's text goes to it in one write
    FILE* const out = file.get();
    std::fputs(
        "Hour of the day, Day, Hours, Forecast Macro Consumption, Micro_1, Micro_2, Micro_3, "
        "Micro_4, Micro_5, Micro_6, Forecast_Consumption, Total_RE_Production, Energy_diff, "
        "micro1_traffic, micro2_traffic, micro3_traffic, micro4_traffic, micro5_traffic, "
        "micro6_traffic,\n",
        out);
    const int threads = forecast_threads();
    ConsumerStates<ForecastMemos> memos(threads);
    const bool reference = options_.reference_formatting;
    RowPipe<ForecastRow, ForecastText> pipe(
        [&](int c, const ForecastRow* rows, std::size_t count, ForecastText& text) {
          text.form(memos[c], rows, count);
        },
        [&](ForecastText& text) { text.line.hand_to(file); },
        [reference] { return std::make_unique<ForecastText>(reference); }, threads);
    float t = 0.0f;
    read_slots([&](const SlotRecord& slot, const MicroSlotRecord* const(&m)[kMicroBs]) {
      ForecastRow& row = pipe.next();
      row.t = t;
      row.day = slot.day;
      row.hh = slot.hh;
      row.cons[0] = slot.MB_cons;
      for (int i = 0; i < kMicroBs; ++i) row.cons[i + 1] = m[i]->cons;
      row.total = slot.MB_cons + m[0]->cons + m[1]->cons + m[2]->cons + m[3]->cons + m[4]->cons +
                  m[5]->cons;
      row.re_prod = slot.RE_prod;
      row.diff = slot.RE_prod - row.total;
      for (int i = 0; i < kMicroBs; ++i) row.traffic[i] = m[i]->traffic;
      pipe.push();
      t = t + 0.5f;
      if (t == 24.0f) t = 0.0f;
    });
    pipe.finish();
    progress_.clear();
    std::printf("\nSuccessfully written %s .", file_name);
    file.close();
  });
}

}  // namespace sitesim
