// The trace files of the trace run, the last run of a sweep:
// result_check.txt (every value and flag of every step), result_check_small.txt
// (the step's energy balance) and my_result_check.txt (the battery and the
// waste). The run forms one TraceRow a step and hands it to a TraceWriter,
// whose threads form the rows of the three files block by block, several
// blocks at once, and write each block's text in the order of the steps.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ground/c_file.h"
#include "model/energy_step.h"
#include "ground/fixed_format.h"
#include "ground/row_pipe.h"

namespace sitesim::energy_detail {

// Identifies the run in the trace rows.
struct RunLabel {
  int num_PV;
  int num_batt;
  const char* rod;
  const char* wifi;
};

// What the three trace rows of one step print, as the step leaves the records.
struct TraceRow {
  int day_index = 0, hh = 0;
  double MB_cons = 0.0, RE_prod = 0.0;
  double cons[kMicroBs] = {}, cons_after_wifi[kMicroBs] = {}, transload[kMicroBs] = {};
  Step s;
  double waste_total = 0.0;  // the run's RE waste up to this step
  float ev_energy = 0.0f;
};

void form_trace_row(TraceRow& row, const SlotRecord& slot, MicroSlotRecord* const (&m)[kMicroBs],
                    const Step& s, double waste_total, float ev_energy);

// The three files of one trace run, with their writers and the threads that
// form and write their rows.
class TraceWriter {
 public:
  // Opens the files in the system's order, with its messages, and writes the
  // headers, in folder `dir` (empty: the working directory), with their
  // console lines when `console`; a file that cannot be opened ends the study.
  TraceWriter(const RunLabel& label, double eta, bool reference, const std::string& dir,
              bool console);
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;
  // Without finish() (the study ends early): hands over the rows formed so
  // far, stops the threads and hands every line to its stream, so that each
  // file holds the rows of the steps done, whole.
  ~TraceWriter();

  // The next row to fill; push() hands it to the threads.
  TraceRow& next() { return pipe_->next(); }
  void push() { pipe_->push(); }
  // Waits for the threads, then closes the files, checking every write; a
  // failure of a thread is raised here.
  void finish();

 private:
  struct Files {
    CFile result_check, result_check_small, my_result_check;
  };
  struct Consumer;  // one thread's memos
  struct Text;      // a block's text of the three files
  static Files open_files(const std::string& dir, bool console);
  void form_rows(Consumer& consumer, const TraceRow* rows, std::size_t count, Text& text) const;
  void emit(Text& text);

  const RunLabel label_;
  const double eta_;
  Files files_;
  std::unique_ptr<ConsumerStates<Consumer>> consumers_;
  // Declared after what it writes to, so that it stops first.
  std::unique_ptr<RowPipe<TraceRow, Text>> pipe_;
};

}  // namespace sitesim::energy_detail
