// Benchmarks of the simulator's stages on the example inputs: one simulated
// year without trace files (on the digest and on the chains), the chain
// build of one panel count, the digest of a middle panel count of a sweep,
// the trace run with all its files, and a forecast file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "model/simulation.h"
#include "run/year_lanes.h"
#include "support/site.h"

namespace {

using sitesim::testing::ExampleInputs;
using sitesim::testing::TempDir;

// The example site with WiFi on, no trace run unless a benchmark asks for it.
class ExampleSite : public sitesim::testing::Site {
 public:
  explicit ExampleSite(sitesim::RunOptions options = sitesim::testing::quiet_options())
      : Site(ExampleInputs{}, options) {
    set_wifi(true);
  }
  void build_chains() { Site::build_chains(1.0, true); }
};

// A bank run of the sweep: on the year's digest.
void BM_Year(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  for (auto _ : state) benchmark::DoNotOptimize(site.run_year(5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Year)->Unit(benchmark::kMicrosecond);

// Bank counts 1..N of one panel count on the digest, as the sweep runs them:
// N years at once in SIMD lanes (N > 1) or one by one (N = 1, or with
// SITESIM_SIMD=off). Items are years: compare the time per item with BM_Year.
void BM_BankYears(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  const int lanes = static_cast<int>(state.range(0));
  std::vector<sitesim::RunResult> years(static_cast<std::size_t>(lanes));
  std::vector<int> banks(static_cast<std::size_t>(lanes));
  for (int i = 0; i < lanes; ++i) banks[static_cast<std::size_t>(i)] = 1 + i;
  for (auto _ : state) {
    sitesim::bank_years(site.sim, site.sim.year_digest(), banks.data(), lanes, false,
                        years.data());
    benchmark::DoNotOptimize(years.data());
  }
  state.SetItemsProcessed(state.iterations() * lanes);
}
BENCHMARK(BM_BankYears)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond);

// The same run step by step through the seven chains (as with EVs).
void BM_YearOnChains(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  for (auto _ : state) benchmark::DoNotOptimize(site.run_year(5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YearOnChains)->Unit(benchmark::kMicrosecond);

void BM_YearWithSummaryRow(benchmark::State& state) {
  ExampleSite site;
  site.build_chains();
  site.sim.digest_year();
  FILE* const devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    const auto r = site.run_year(5);
    sitesim::testing::write_summary_row(devnull, site.sim, *r, 1.0f, 5);
  }
  std::fclose(devnull);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YearWithSummaryRow)->Unit(benchmark::kMicrosecond);

// Three EVs of 50 Wh charging from 20 h to 8 h at random charges, on the
// chains of one panel count and their EV digest.
void add_three_evs(ExampleSite& site) {
  site.build_chains();
  site.sim.evs_current_charge_random = 1;
  site.add_evs(3, 50.0f);
  site.sim.ev_digest_year();
}

// A bank run with three EVs of 50 Wh charging from 20 h to 8 h, as the bank
// runs of an EV study before its trace run: on the EV pass of its panel
// count, formed by the first run.
void BM_YearWithEvs(benchmark::State& state) {
  ExampleSite site;
  add_three_evs(site);
  for (auto _ : state) benchmark::DoNotOptimize(site.run_year(5));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YearWithEvs)->Unit(benchmark::kMicrosecond);

// What each panel count of an EV sweep pays once for all its bank runs: the
// EV digest of its PV production and the EV pass (the EV step of every step),
// formed by its first bank run.
void BM_EvPassForPanels(benchmark::State& state) {
  ExampleSite site;
  add_three_evs(site);
  double panels = 2.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(site.sim.digest_for_panels(panels++));
    benchmark::DoNotOptimize(site.run_year(5));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvPassForPanels)->Unit(benchmark::kMicrosecond);

// The same as the middle panel counts of the 10 x 10 sweep of bench/study.sh
// pay it, with --summary-only (no EV rows): 2 to 9 panels in turn.
void BM_EvPassSummaryOnly(benchmark::State& state) {
  sitesim::RunOptions options = sitesim::testing::quiet_options();
  options.summary_only = true;
  ExampleSite site(options);
  add_three_evs(site);
  int panels = 2;
  for (auto _ : state) {
    benchmark::DoNotOptimize(site.sim.digest_for_panels(panels));
    benchmark::DoNotOptimize(site.run_year(5));
    panels = panels == 9 ? 2 : panels + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvPassSummaryOnly)->Unit(benchmark::kMicrosecond);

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
  site.make_trace_run(1, 5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(site.run_year(5));
    state.PauseTiming();
    for (const char* f :
         {"result_check.txt", "result_check_small.txt", "elconsumption_nomanagement.txt",
          "elconsumption_management.txt", "elconsumption_amountreduction.txt",
          "elconsumption_reducedforcluster.txt", "energyprice.txt", "energyprice_nohouse.txt",
          "evs_energy_consumption.txt"})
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
  const TempDir dir("bench-rows");
  const std::string rows = (dir / "rows.txt").string();
  for (auto _ : state) {
    FILE* f = std::fopen(rows.c_str(), "a");
    for (int k = 0; k < sitesim::kSlots; ++k)
      std::fprintf(f, "%d\t%d\t%d\t%f\t%f\t%f\t%f\t%f\n", k / 48 + 1, k % 48, 2, 500.0, 400.0,
                   300.0, 200.0, 100.0);
    std::fclose(f);
    std::remove(rows.c_str());
  }
}
BENCHMARK(BM_HouseholdRowsKeptOpen)->Unit(benchmark::kMillisecond);

void BM_HouseholdRowsReopened(benchmark::State& state) {
  const TempDir dir("bench-rows");
  const std::string rows = (dir / "rows.txt").string();
  for (auto _ : state) {
    for (int k = 0; k < sitesim::kSlots; ++k) {
      FILE* f = std::fopen(rows.c_str(), "a");
      std::fprintf(f, "%d\t%d\t%d\t%f\t%f\t%f\t%f\t%f\n", k / 48 + 1, k % 48, 2, 500.0, 400.0,
                   300.0, 200.0, 100.0);
      std::fclose(f);
    }
    std::remove(rows.c_str());
  }
}
BENCHMARK(BM_HouseholdRowsReopened)->Unit(benchmark::kMillisecond);

}  // namespace
