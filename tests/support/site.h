// A simulation on a set of inputs in a temporary directory, which is the
// working directory while the Site lives, for the unit tests of the rules and
// for the benchmarks. It loads what the run driver loads before the sweep
// (SG schedule, household classes, the business traffic profile) and builds
// the chains of a panel count in the driver's order, with or without the
// sleep step. It is not the trace run unless a test makes it one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "quiet_options.h"
#include "model/simulation.h"
#include "study.h"
#include "temp_dir.h"

namespace sitesim::testing {

struct ExampleInputs {};  // the realistic inputs shipped in examples/

class Site {
 public:
  explicit Site(const Inputs& inputs = {}, RunOptions options = quiet_options(),
                SiteModel model = {});
  explicit Site(ExampleInputs, RunOptions options = quiet_options(), SiteModel model = {});

  // The slot chain and the six micro chains of `panels` panels, then the
  // sleep step when `with_sleep`.
  void build_chains(double panels = 1.0, bool with_sleep = false);
  // Adds `count` EVs of `max_energy` Wh and the charging hours to the fleet
  // (num_EVs follows); the charges are left at 0.
  void add_evs(int count, float max_energy, int start = 20, int end = 8);
  // Makes the run of `panels` panels and `banks` banks the trace run.
  void make_trace_run(int panels, int banks) {
    sim.num_PV_panels = panels;
    sim.num_batt_banks = banks;
  }
  void set_wifi(bool on);
  // One year of `banks` banks of the model's size and efficiency (0: none).
  RunResultPtr run_year(int banks, int panels = 1);

  SlotRecord& slot(int k) { return sim.slot_head[k]; }
  MicroSlotRecord& micro(int i, int k) { return sim.micro_head[i][k]; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  Site(int, RunOptions options, SiteModel model);
  void load();

  TempDir dir_;
  ScopedCwd cwd_;

 public:
  simulation sim;
  TrafficMatrix matr;
};

// Runs `body` as the program would: a StudyExit ends the process with its
// status, as main() does; for death tests.
template <class Body>
[[noreturn]] void run_as_program(Body&& body) {
  try {
    body();
  } catch (const StudyExit& exit) {
    std::fflush(stdout);
    std::exit(exit.status);
  }
  std::exit(0);
}

// Writes the summary row of run `r` of `banks` banks to `out`, as the sweep
// writes it (write_file with the model's vet_cost and rho).
void write_summary_row(FILE* out, simulation& sim, const RunResult& r, float num_PV, int banks);
// The same row as text.
std::string summary_row(simulation& sim, const RunResult& r, float num_PV, int banks);
// The field of a summary row under the column `name` of the header.
std::string summary_field(const std::string& row, const std::string& name);

}  // namespace sitesim::testing
