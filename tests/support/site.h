// A simulation built on a generated input set in a temporary directory, for
// unit tests of the per-step rules: chains built, SG schedule loaded, and
// the working directory switched there while the test runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The summary row write_file prints for run `r` of `banks` banks, and its
// tab-separated columns.
inline std::string summary_row(simulation& sim, const RunResult& r, float num_PV, int banks) {
  static constexpr double kVetCost[kMicroBs] = {1, 1, 1, 1, 1, 1};
  char* text = nullptr;
  std::size_t size = 0;
  FILE* row = open_memstream(&text, &size);
  sim.write_file(row, kVetCost, 0.37, r.total_cons, r.Battcycles, num_PV, banks, r.ack_UP,
                 r.Reward_ackUP, r.nack_UP, r.Penalty_nackUP, r.ack_DOWN, r.reward_ackDOWN,
                 r.nack_DOWN, r.penalty_nackDOWN);
  std::fclose(row);
  std::string line(text, size);
  std::free(text);
  return line;
}
inline std::vector<std::string> columns(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(row.substr(start, tab - start));
  fields.push_back(row.substr(start, row.find('\n', start) - start));
  return fields;
}

}  // namespace sitesim::testing
