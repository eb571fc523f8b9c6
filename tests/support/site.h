// A simulation built on a generated input set in a temporary directory, for
// unit tests of the per-step rules: chains built, SG schedule loaded, and
// the working directory switched there while the test runs.
#pragma once

#include "simulation/simulation.h"
#include "study.h"

namespace sitesim::testing {

class Site {
 public:
  explicit Site(const Inputs& inputs = {}, RunOptions options = quiet_options())
      : dir_(make_temp_dir("unit")), cwd_((write_inputs(dir_, inputs), dir_)), sim(std::move(options)) {
    sim.sg_messages = sim.read_sgmessage();
    matr = sim.openfile_cons("prof_bus_MI.txt", kSlotsPerDay, kTrafficCols);
    // Not the trace run unless a test says so.
    sim.num_PV_panels = -1;
    sim.num_batt_banks = -1;
    std::strcpy(sim.wifi_status, "OFF");
    sim.wifi_enabled = 0;
  }
  ~Site() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static RunOptions quiet_options() {
    RunOptions options;
    options.quiet = true;
    options.wait_for_key = false;
    return options;
  }

  void build_chains(double panels = 1.0) {
    sim.read_PVWatts_file("pv_watts_file.csv", matr, panels);
    for (int k = 0; k < kMicroBs; ++k) sim.manag_micro(matr, 1.0, &sim.micro_head[k]);
  }
  SlotRecord& slot(int k) { return sim.slot_head[k]; }
  MicroSlotRecord& micro(int i, int k) { return sim.micro_head[i][k]; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  ScopedCwd cwd_;

 public:
  simulation sim;
  TrafficMatrix matr;
};

}  // namespace sitesim::testing
