// The year as the bank runs of a sweep read it when they write no trace and
// have no EVs: 32 bytes a step instead of the 424 of the seven records. It is
// formed from the chains by digest_year(), re-formed for another panel count
// from the PV hours by digest_for_panels(), and current while the chains have
// not changed since it was formed. Owned by the yearly energy management.
#pragma once

#include <cstdint>

#include "c_alloc.h"
#include "simulation.h"

namespace sitesim {

struct StepDigest {
  double watts_diff;  // RE_prod less the consumption after WiFi
  double need;        // -watts_diff / eta for the efficiency of the latest run
  double FE;
  int sg;
};

struct YearDigest {
  CBuffer<StepDigest> steps;
  CBuffer<double> consumption;  // each step's consumption after WiFi
  int count = 0;                // steps formed
  double total_cons = 0.0;
  YearSums sums{};              // the sums no battery changes (consumption, PV)
  double need_eta = 0.0;        // the eta of the steps' needs; 0: none formed
  bool formed = false;          // a whole year was formed
  std::uint64_t generation = 0;  // of the chains it was formed from

  bool current(const ChainStorage& chains) const {
    return formed && generation == chains.generation();
  }
};

}  // namespace sitesim
