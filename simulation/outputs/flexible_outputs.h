// The household and price files of the trace run. Each opens in append mode
// on its first row and stays open until the end of the trace run, which gives
// the bytes of a reopen per row. The run's thread opens them and keeps a
// step's values in a FlexibleRow; other threads form the rows' text, block by
// block, and write each block's text in the order of the steps.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "ground/c_file.h"
#include "model/site_model.h"

namespace sitesim {

struct FlexibleOutput {
  CFile file;
};

// What a step prints to the household and price files.
struct FlexibleRow {
  int day = 0, hh = 0;
  int sg = 0;        // of the row of elconsumption_nomanagement.txt
  int sg_after = 0;  // of the other class rows (UP at the last step of the year)
  bool nomanagement = false, management = false, cluster = false, prices = false;
  float actualcons[kClasses] = {}, newcons[kClasses] = {}, actual_reduction[kClasses] = {};
  // The row of elconsumption_reducedforcluster.txt.
  double FE = 0.0, watts_diff = 0.0, grid_cons = 0.0;
  float cluster_size = 0.0f, reduction_cluster[kClasses] = {}, total_reduction = 0.0f;
  int ifdeletepenalty = 0, numpenalty = 0;
  double price = 0.0, price_nohouse = 0.0;
};

class FlexibleWriter;  // outputs/flexible_files.cpp

struct FlexibleOutputs {
  FlexibleOutputs();
  FlexibleOutputs(const FlexibleOutputs&) = delete;
  FlexibleOutputs& operator=(const FlexibleOutputs&) = delete;
  // Hands the rows formed so far to their files, without checking them.
  ~FlexibleOutputs();

  FlexibleOutput nomanagement, reducedforcluster, management, amountreduction;
  FlexibleOutput energyprice, energyprice_nohouse;
  bool discard = false;  // no row is written (a study of the summaries only)
  std::string dir;       // the folder they are written to; empty: the working one

  // The row of the step under way (the step's class rows start it, its
  // prices end it: push()), its text formed as printf would when `reference`.
  FlexibleRow& row(bool reference);
  void push();
  // Hands every file its last rows and closes it; a failed write ends the study.
  void close();
  // The same when the study is ending already: nothing more is checked.
  void abandon() noexcept;

 private:
  void finish_rows();
  std::array<FlexibleOutput*, 6> all() {
    return {&nomanagement,    &reducedforcluster, &management,
            &amountreduction, &energyprice,       &energyprice_nohouse};
  }
  bool pending_ = false;  // row() holds values not yet pushed
  // Declared after the files it writes to, so that it stops first.
  std::unique_ptr<FlexibleWriter> writer_;
};

}  // namespace sitesim
