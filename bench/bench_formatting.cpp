// Number formatting: C's "%f" conversion of the values the trace rows carry,
// by the C library and by the built-in formatter.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "ground/fixed_format.h"

namespace {

std::vector<double> trace_like_values() {
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> wh(-2000.0, 20000.0);
  std::vector<double> values(4096);
  for (auto& v : values) v = wh(gen);
  return values;
}

void BM_SnprintfFixed6(benchmark::State& state) {
  const auto values = trace_like_values();
  char buf[64];
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(buf, sizeof buf, "%f", values[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnprintfFixed6);

void BM_FormatFixed6(benchmark::State& state) {
  const auto values = trace_like_values();
  char buf[400];
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sitesim::format_fixed(buf, values[i++ & 4095], 6));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatFixed6);

}  // namespace
