// The year as the bank runs of a sweep read it when they write no trace and
// have no EVs: 32 bytes a step instead of the 424 of the seven records. It is
// formed from the chains by digest_year(), re-formed for another panel count
// from the PV hours by digest_for_panels(), and current while the chains have
// not changed since it was formed. Owned by the yearly energy management.
#pragma once

#include <cstdint>

#include "ground/c_alloc.h"
#include "model/simulation.h"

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
  YearSums sums{};               // the sums no battery changes (consumption, PV)
  double need_eta = 0.0;         // the eta of the steps' needs; 0: none formed
  bool formed = false;           // a whole year was formed
  std::uint64_t generation = 0;  // of the chains it was formed from

  bool current(const ChainStorage& chains) const {
    return formed && generation == chains.generation();
  }
};

}  // namespace sitesim

namespace sitesim {

// One step of the chains as a bank run with EVs (and no trace) reads it.
struct EvStepDigest {
  double left;     // on a DOWN step with WiFi: the micro BSs' consumption after the offload
  double offload;  // the traffic load offloaded, summed as the summary sums it
  int sg;
  int day_index;
  bool offloads;  // WiFi on and a DOWN request
  bool last;      // day 365, slot 47
};

// The year as the bank runs with EVs read it: the chains' values of each
// step, and the PV production and macro-BS consumption that the EV step
// changes and carries over the bank runs of a panel count. Those two are
// kept here, ahead of the chains, until a run on the chains (the trace run)
// takes them back into the records.
struct EvYearDigest {
  // The micro BSs' consumption and their consumption after WiFi (as a run
  // leaves it) of each step: read only when the EV step changes mb.
  struct MicroValues {
    double cons[kMicroBs];
    double after_wifi[kMicroBs];
  };
  CBuffer<EvStepDigest> steps;
  CBuffer<MicroValues> micro;
  CBuffer<double> re_prod;
  CBuffer<double> mb_cons;
  // With the step's macro-BS consumption as it stands: the site's
  // consumption, mb + mB1 + ... + mB6, and with WiFi mb + the six after
  // WiFi, left to right; formed again when the EV step changes mb.
  CBuffer<double> site_cons;
  CBuffer<double> cons_after_wifi;
  int count = 0;
  bool formed = false;
  bool ahead_of_chains = false;  // re_prod and mb_cons changed since they were taken
  std::uint64_t generation = 0;
  // Counts the walks of the chains that formed it: a rebuild for another
  // panel count keeps all but the PV production, and the walk.
  std::uint64_t walk = 0;

  bool current(const ChainStorage& chains) const {
    return formed && generation == chains.generation();
  }
};

}  // namespace sitesim
