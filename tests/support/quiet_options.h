// The options of a study run by a test, a benchmark or a fuzz target: no
// loader or yearly lines, no key wait, no progress bar, a fixed seed.
#pragma once

#include "model/simulation.h"

namespace sitesim::testing {

inline RunOptions quiet_options(unsigned seed = 1) {
  RunOptions options;
  options.quiet = true;
  options.wait_for_key = false;
  options.show_progress = false;
  options.seed = seed;
  return options;
}

}  // namespace sitesim::testing
