// The trace files of the trace run: each file's column names and row writer
// in one table, the opening in the system's order, and the threads that form the rows.
#include "outputs/trace_files.h"

#include <cerrno>
#include <cstdio>
#include <thread>
#include <utility>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "ground/spare_threads.h"

namespace sitesim::energy_detail {

namespace {

// The threads that form the rows besides the run's own (which forms blocks
// where it would wait): two; more, on a machine shared with other work, cost
// more in wake-ups and fresh memory than they save. One where a study may
// not start threads of its own (it may still start that one).
int trace_threads() {
  if (!spare_threads_allowed()) return 1;
  return std::thread::hardware_concurrency() >= 4 ? 2 : 1;
}

// Room for a block of result_check.txt rows (about 190 KB) before its
// writer grows.
constexpr std::size_t kCheckBlockText = 262144;

}  // namespace

struct TraceWriter::Consumer {
  FormatMemo memos[3];  // one per file
  GroupMemo<kMicroBs> cons, cons_after_wifi, transload;
};

struct TraceWriter::Text {
  explicit Text(bool reference)
      : check(LineWriter::Growing{}, reference, nullptr, kCheckBlockText),
        small(LineWriter::Growing{}, reference, nullptr),
        my(LineWriter::Growing{}, reference, nullptr) {}
  LineWriter check, small, my;
};

namespace {

// What a row writer reads besides the row.
struct RowContext {
  const RunLabel& label;
  double eta;
  GroupMemo<kMicroBs>* cons = nullptr;
  GroupMemo<kMicroBs>* cons_after_wifi = nullptr;
  GroupMemo<kMicroBs>* transload = nullptr;
};

void write_result_check_row(LineWriter& line, const RowContext& context, const TraceRow& row) {
  const RunLabel& run = context.label;
  const Step& s = row.s;
  const StepFlags& f = s.flags;
  const auto tab = [&] { line.c('\t'); };
  line.d(row.day_index), tab(), line.d(row.hh), tab(), line.d(run.num_PV), tab();
  line.d(run.num_batt), tab(), line.s(run.rod), tab(), line.s(run.wifi), tab();
  line.s(sg_text(s.sg)), tab(), line.d(s.sg), tab(), line.f(s.FE), tab();
  line.f(row.MB_cons), tab();
  line.f_group(row.cons, '\t', context.cons);
  line.f(s.FE), tab(), line.f(row.MB_cons), tab();
  line.f_group(row.cons_after_wifi, '\t', context.cons_after_wifi);
  line.f(s.consafterwifi), tab();
  line.f_group(row.transload, '\t', context.transload);
  line.f(s.Sum_TransLoad), tab(), line.f(row.RE_prod), tab(), line.f(s.watts_diff), tab();
  line.f(static_cast<double>(s.FromHousehold)), tab(), line.f(s.pre_battcharge), tab();
  line.f(s.post_battcharge), tab(), line.f(s.current_cons), tab();
  // clang-format off
  const int flags[] = {f.negative_wattsdiff, f.empty_batt, f.not_empty_batt, f.grid_positive,
                       0 /* Grid<0 */, f.up, f.down, f.Null, f.Ack_UP, f.Nack_UP, f.Ack_DOWN,
                       f.Nack_Down, f.CC_gt_FE, f.CC_eq_FE, f.CC_lt_FE, f.batt_insuff,
                       f.batt_suff, f.flag_grid, f.flag_batt};
  // clang-format on
  for (const int flag : flags) line.d(flag), tab();
  line.f(s.energ_grid).c('\n');
}

void write_result_check_small_row(LineWriter& line, const RowContext& context,
                                  const TraceRow& row) {
  const Step& s = row.s;
  line.d(row.day_index).c('\t').d(row.hh).c('\t').s(sg_text(s.sg)).c('\t');
  line.f(s.FE).c('\t').f(s.consafterwifi).c('\t').f(s.watts_diff).c('\t');
  line.f(static_cast<double>(s.FromHousehold)).c('\t').f(row.RE_prod).c('\t');
  line.f(s.batt_draw * context.eta).c('\t').f(s.grid_cons).c('\t').f(s.energ_grid).c('\n');
}

void write_my_result_check_row(LineWriter& line, const RowContext&, const TraceRow& row) {
  const Step& s = row.s;
  line.d(row.day_index).c('\t').d(row.hh).c('\t').f(s.pre_battcharge).c('\t');
  line.f(s.post_battcharge).c('\t').f(s.current_cons).c('\t').f(s.energ_grid).c('\t');
  line.f(s.re_waste).c('\t').f(row.waste_total).c('\t').f(static_cast<double>(row.ev_energy));
  line.c('\n');
}

// One trace file: its name, how it opens, its column names (none for
// my_result_check.txt) and its row.
struct TraceFormat {
  const char* name;
  const char* mode;
  const char* header;
  void (*write_row)(LineWriter&, const RowContext&, const TraceRow&);
};

constexpr TraceFormat kResultCheck{
    "result_check.txt", "a",
    "day\thh\t#PV\tBatteryBank\tRoD\tWiFi\tSGmessage\tSGmessage\tFE\tMB_cons\tmB1_cons\t"
    "mB2_cons\tmB3_cons\tmB4_cons\tmB5_cons\tmB6_cons\tSum_cons\tMB_Consumo\toffload_mB1\t"
    "offload_mB2\toffload_mB3\toffload_mB4\toffload_mB5\toffload_mB6\tReduced_cons\t"
    "transload_mB1\ttransload_mB2\ttransload_mB3\ttransload_mB4\ttransload_mB5\t"
    "transload_mB6\tSum_TransLoad\tRE_prod\twatts_diff\tFromHousehold\tpre_battcharge\t"
    "post_battcharge\t"
    "current_cons\tnegative_wattsdiff\tempty_batt\tnot_empty_batt\tGrid>0\t"
    "Grid<0\tUP\tDown\tNull\tAck_UP\tNack_UP\tAck_DOWN\tNack_Down\tCC>FE\tCC==FE\tCC<FE\t"
    "Batt_Insuff\tBatt_Suff\tGrid\tBattery\tenerg_grid\n",
    write_result_check_row};
constexpr TraceFormat kResultCheckSmall{
    "result_check_small.txt", "a",
    "day\thh\tSGmessage\tFE\tconsafterwifi\twatts_diff\tFromHousehold\t"
    "RE_prod\tBatt_prod\tgrid_cons\tenerg_grid\n",
    write_result_check_small_row};
constexpr TraceFormat kMyResultCheck{"my_result_check.txt", "w", nullptr,
                                     write_my_result_check_row};

void opened(const TraceFormat& format, const CFile& file, bool console) {
  if (console) std::printf("\n file \"%s\" successfully opened.", format.name);
  std::fputs(format.header, file.get());
}

}  // namespace

void form_trace_row(TraceRow& row, const SlotRecord& slot, MicroSlotRecord* const (&m)[kMicroBs],
                    const Step& s, double waste_total, float ev_energy) {
  row.day_index = slot.day_index;
  row.hh = slot.hh;
  row.MB_cons = slot.MB_cons;
  row.RE_prod = slot.RE_prod;
  for (int i = 0; i < kMicroBs; ++i) {
    row.cons[i] = m[i]->cons;
    row.cons_after_wifi[i] = m[i]->cons_after_wifi;
    row.transload[i] = m[i]->transload;
  }
  row.s = s;
  row.waste_total = waste_total;
  row.ev_energy = ev_energy;
}

TraceWriter::Files TraceWriter::open_files(const std::string& dir, bool console) {
  // my_result_check.txt is created before result_check.txt is found to be
  // unusable, and result_check.txt's header written before the other opens.
  Files files;
  files.result_check =
      CFile(output_path(dir, kResultCheck.name), kResultCheck.mode, kResultCheck.name);
  files.my_result_check =
      CFile(output_path(dir, kMyResultCheck.name), kMyResultCheck.mode, kMyResultCheck.name);
  if (!files.result_check) unable_to_open(kResultCheck.name);
  // The line writers fill them in large blocks.
  files.result_check.unbuffered();
  files.my_result_check.unbuffered();
  opened(kResultCheck, files.result_check, console);
  if (!files.my_result_check) unable_to_open(kMyResultCheck.name);
  files.result_check_small = open_or_exit(output_path(dir, kResultCheckSmall.name),
                                          kResultCheckSmall.mode, kResultCheckSmall.name);
  files.result_check_small.unbuffered();
  opened(kResultCheckSmall, files.result_check_small, console);
  if (console) std::printf("\n Wait to calculate results ...");
  return files;
}

TraceWriter::TraceWriter(const RunLabel& label, double eta, bool reference,
                         const std::string& dir, bool console)
    : label_(label), eta_(eta), files_(open_files(dir, console)) {
  const int threads = trace_threads();
  consumers_ = std::make_unique<ConsumerStates<Consumer>>(threads);
  pipe_ = std::make_unique<RowPipe<TraceRow, Text>>(
      [this](int c, const TraceRow* rows, std::size_t count, Text& text) {
        form_rows((*consumers_)[c], rows, count, text);
      },
      [this](Text& text) { emit(text); },
      [reference] { return std::make_unique<Text>(reference); }, threads);
}

TraceWriter::~TraceWriter() {
  if (!pipe_) return;  // finished
  try {
    pipe_->finish();
  } catch (...) {
    // The study is ending already; the files keep what reached them.
  }
}

void TraceWriter::form_rows(Consumer& consumer, const TraceRow* rows, std::size_t count,
                            Text& text) const {
  const RowContext context{label_, eta_, &consumer.cons, &consumer.cons_after_wifi,
                           &consumer.transload};
  text.check.use_memo(&consumer.memos[0]);
  text.small.use_memo(&consumer.memos[1]);
  text.my.use_memo(&consumer.memos[2]);
  for (const TraceRow* row = rows; row != rows + count; ++row) {
    kResultCheck.write_row(text.check, context, *row);
    kResultCheckSmall.write_row(text.small, context, *row);
    kMyResultCheck.write_row(text.my, context, *row);
  }
}

void TraceWriter::emit(Text& text) {
  for (auto [line, file] : {std::pair{&text.check, &files_.result_check},
                            std::pair{&text.small, &files_.result_check_small},
                            std::pair{&text.my, &files_.my_result_check}})
    line->hand_to(*file);
}

void TraceWriter::finish() {
  const auto pipe = std::move(pipe_);
  pipe->finish();
  files_.result_check.close();
  files_.result_check_small.close();
  files_.my_result_check.close();
}

}  // namespace sitesim::energy_detail
