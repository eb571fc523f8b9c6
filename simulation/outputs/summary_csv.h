// summary.csv: the run summary as a tidy table for pandas and spreadsheets.
// One header line with the unit in each column's name, then one row per
// simulated year, in the order of output_result.txt's rows: the run's
// configuration on every row, every summary value of output_result.txt in
// the stated unit, and the derived figures of a sizing study. Numbers have
// six decimals without their trailing zeros, counts are whole; an undefined
// figure (a share of nothing) is an empty field.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ground/c_file.h"
#include "model/simulation.h"

namespace sitesim {

// One run as summary.csv shows it.
struct CsvRun {
  const std::string& case_name;
  int panels;
  int banks;
  double pv_peak_kw_per_panel;  // 0: unknown
  double nominal_wh;
  double usable_wh;
  bool rod;
  bool wifi;
  int evs;
  unsigned seed;
  const double* traffic_scale;  // six
  double sleep_threshold;
  const RunResult& result;
  double pv_production_wh;
};

class SummaryCsv {
 public:
  // Creates (or empties) summary.csv and writes its header; a file that
  // cannot be opened ends the study.
  SummaryCsv();
  // Appends the row of a run and checks the write.
  void add(const CsvRun& run);
  // The row of a run as text, for a row formed on another thread.
  static void format(const CsvRun& run, std::string& row);
  // Appends a row formed by format() and checks the write.
  void add_text(std::string_view row);
  // Closes the file, checking every write.
  void close() { file_.close(); }

 private:
  CFile file_;
};

// The column names of summary.csv, in their order.
std::vector<std::string> summary_csv_columns();

}  // namespace sitesim
