// The check of a study's nine input files (sitesim --check): each is read as
// the study reads it, and every problem is reported with the file, the line
// and the field, what was expected, and what the study will do with it (the
// value used instead, a NULL step, an early end). A study makes the same
// check once, before it loads its inputs, and warns of what it finds.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "model/site_model.h"

namespace sitesim {

struct InputProblem {
  std::string file;  // as the site names it
  int line = 0;      // 0: the file as a whole
  std::string text;  // what is wrong and what the study does with it

  // "FILE:LINE: TEXT".
  std::string message() const;
};

// The problems of the nine inputs; `path_of` gives the path that opens a
// name. At most a few problems of one kind are listed per file, then their count.
std::vector<InputProblem> check_inputs(
    const InputNames& inputs, const std::function<std::string(const std::string&)>& path_of);

}  // namespace sitesim
