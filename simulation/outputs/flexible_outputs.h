// The household and price files of the trace run. Each opens in append mode
// on its first row and stays open until the end of the trace run, which gives
// the bytes of a reopen per row; each has one line writer, made when the file
// opens, and the class files a memo of their groups of fields.
#pragma once

#include <array>
#include <memory>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "model/site_model.h"

namespace sitesim {

struct FlexibleOutput {
  CFile file;
  std::unique_ptr<LineWriter> line;
  std::unique_ptr<GroupMemo<kClasses - 1>> classes;  // a class file's first four fields
};

struct FlexibleOutputs {
  FlexibleOutput nomanagement, reducedforcluster, management, amountreduction;
  FlexibleOutput energyprice, energyprice_nohouse;
  std::unique_ptr<FormatMemo> memo;  // the few distinct values of these files
  bool discard = false;              // no row is written (a study of the summaries only)

  // Hands every file its last rows and closes it; a failed write ends the study.
  void close() {
    for (FlexibleOutput* output : all()) {
      output->line.reset();
      output->file.close();
      output->classes.reset();
    }
    memo.reset();
  }
  // The same when the study is ending already: nothing more is checked.
  void abandon() noexcept {
    for (FlexibleOutput* output : all()) {
      output->line.reset();
      output->file = CFile();
    }
  }

 private:
  std::array<FlexibleOutput*, 6> all() {
    return {&nomanagement,    &reducedforcluster, &management,
            &amountreduction, &energyprice,       &energyprice_nohouse};
  }
};

}  // namespace sitesim
