// Benchmarks of the simulator's stages on the example inputs: one simulated
// year without trace files (on the digest and on the chains), the chain
// build of one panel count, the digest of a middle panel count of a sweep,
// the trace run with all its files, and a forecast file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "simulation/simulation.h"

namespace {

namespace fs = std::filesystem;
using sitesim::simulation;

// The example inputs copied into a scratch directory, which becomes the
// working directory while the benchmark runs.
class ExampleSite {
 public:
  ExampleSite() {
    std::string tmpl = (fs::temp_directory_path() / "sitesim-bench-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    for (const auto& entry : fs::directory_iterator(SITESIM_EXAMPLES_DIR))
      if (entry.path().extension() != ".sh") fs::copy_file(entry.path(), dir_ / entry.path().filename());
    saved_ = fs::current_path();
    fs::current_path(dir_);
    sim.sg_messages = sim.read_sgmessage();
    sim.read_consumption_classes("Summer_class.txt", "Winter_class.txt");
    sim.read_consumptionconditioning_classes("Classes_Cond_fest.txt", "Classes_Cond_fer.txt");
    matr = sim.openfile_cons("prof_bus_MI.txt", sitesim::kSlotsPerDay, sitesim::kTrafficCols);
    std::strcpy(sim.wifi_status, "ON");
    sim.wifi_enabled = 1;
    sim.num_PV_panels = -1;  // no trace run unless a benchmark asks for it
    sim.num_batt_banks = -1;
  }
  ~ExampleSite() {
    fs::current_path(saved_);
    fs::remove_all(dir_);
  }
  void build_chains() {
    sim.read_PVWatts_file("pv_watts_file.csv", matr, 1.0);
    for (int k = 0; k < sitesim::kMicroBs; ++k) sim.manag_micro(matr, 1.0, &sim.micro_head[k]);
    sim.manag_sleep(matr, 0.37, 840.0, 144.76, 0, kVetCost);
  }
  static constexpr double kVetCost[sitesim::kMicroBs] = {1, 1, 1, 1, 1, 1};

  simulation sim{quiet()};
  sitesim::TrafficMatrix matr;

 private:
  static sitesim::RunOptions quiet() {
    sitesim::RunOptions o;
    o.quiet = true;
    o.wait_for_key = false;
    o.seed = 1;
    return o;
  }
  fs::path dir_, saved_;
};

// A bank run of the sweep: on the year's digest.
void BM_Year(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  for (auto _ : state) benchmark::DoNotOptimize(site.sim.battery(5, 1, 0.85, 2400));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Year)->Unit(benchmark::kMicrosecond);

// The same run step by step through the seven chains (as with EVs).
void BM_YearOnChains(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  for (auto _ : state) benchmark::DoNotOptimize(site.sim.battery(5, 1, 0.85, 2400));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YearOnChains)->Unit(benchmark::kMicrosecond);

void BM_YearWithSummaryRow(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  FILE* const devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    const auto r = site.sim.battery(5, 1, 0.85, 2400);
    site.sim.write_file(devnull, ExampleSite::kVetCost, 0.37, r->total_cons, r->Battcycles, 1.0f, 5.0,
                        r->ack_UP, r->Reward_ackUP, r->nack_UP, r->Penalty_nackUP, r->ack_DOWN,
                        r->reward_ackDOWN, r->nack_DOWN, r->penalty_nackDOWN);
  }
  std::fclose(devnull);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YearWithSummaryRow)->Unit(benchmark::kMicrosecond);

// The chains of one panel count and their digest.
void BM_ChainBuild(benchmark::State& state) {
  ExampleSite site;
  for (auto _ : state) {
    site.build_chains();
    site.sim.digest_year();
  }
}
BENCHMARK(BM_ChainBuild)->Unit(benchmark::kMillisecond);

// What a middle panel count of a sweep without EVs costs instead: its
// digest from the PV hours and the digest of the first panel count.
void BM_DigestForPanels(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  double panels = 2.0;
  for (auto _ : state) benchmark::DoNotOptimize(site.sim.digest_for_panels(panels++));
}
BENCHMARK(BM_DigestForPanels)->Unit(benchmark::kMicrosecond);

void BM_TraceRun(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.num_PV_panels = 1;
  site.sim.num_batt_banks = 5;
  for (auto _ : state) {
    benchmark::DoNotOptimize(site.sim.battery(5, 1, 0.85, 2400));
    state.PauseTiming();
    for (const char* f : {"result_check.txt", "result_check_small.txt", "elconsumption_nomanagement.txt",
                          "elconsumption_management.txt", "elconsumption_amountreduction.txt",
                          "elconsumption_reducedforcluster.txt", "energyprice.txt",
                          "energyprice_nohouse.txt", "evs_energy_consumption.txt"})
      std::remove(f);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TraceRun)->Unit(benchmark::kMillisecond);

// One forecast file: a row of 19 numbers for every step.
void BM_ForecastFile(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  for (auto _ : state) site.sim.write_consumption_pvwatts("forecast_energy_consumption.csv");
}
BENCHMARK(BM_ForecastFile)->Unit(benchmark::kMillisecond);

// The household and price files: kept open for the run, or reopened in
// append mode for every row as a reopen-per-call writer would.
void BM_HouseholdRowsKeptOpen(benchmark::State& state) {
  for (auto _ : state) {
    FILE* f = std::fopen("/tmp/sitesim-bench-rows.txt", "a");
    for (int k = 0; k < sitesim::kSlots; ++k)
      std::fprintf(f, "%d\t%d\t%d\t%f\t%f\t%f\t%f\t%f\n", k / 48 + 1, k % 48, 2, 500.0, 400.0, 300.0, 200.0, 100.0);
    std::fclose(f);
    std::remove("/tmp/sitesim-bench-rows.txt");
  }
}
BENCHMARK(BM_HouseholdRowsKeptOpen)->Unit(benchmark::kMillisecond);

void BM_HouseholdRowsReopened(benchmark::State& state) {
  for (auto _ : state) {
    for (int k = 0; k < sitesim::kSlots; ++k) {
      FILE* f = std::fopen("/tmp/sitesim-bench-rows.txt", "a");
      std::fprintf(f, "%d\t%d\t%d\t%f\t%f\t%f\t%f\t%f\n", k / 48 + 1, k % 48, 2, 500.0, 400.0, 300.0, 200.0, 100.0);
      std::fclose(f);
    }
    std::remove("/tmp/sitesim-bench-rows.txt");
  }
}
BENCHMARK(BM_HouseholdRowsReopened)->Unit(benchmark::kMillisecond);

}  // namespace
