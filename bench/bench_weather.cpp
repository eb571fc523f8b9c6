// The weather stage of a study for one year: a weather file read and
// checked, its year through the PV chain, the PV file laid out; for each of
// the four sample formats (stored xz-compressed under tests/data/weather).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "weather/pv_series.h"
#include "weather/weather_file.h"

namespace {

std::string sample(const char* name) {
  const std::string command =
      std::string("xz -dc '") + SITESIM_WEATHER_DATA_DIR + "/" + name + ".xz'";
  std::string text;
  if (FILE* in = popen(command.c_str(), "r")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    pclose(in);
  }
  return text;
}

void BM_WeatherStage(benchmark::State& state, const char* name) {
  const std::string text = sample(name);
  const sitesim::PvModel pv;
  for (auto _ : state) {
    sitesim::weather::WeatherMessages messages;
    const auto year = sitesim::weather::read_weather(text, name, messages);
    if (!year) {
      state.SkipWithError(messages.error.c_str());
      return;
    }
    const auto series = sitesim::weather::pv_series(*year, pv);
    benchmark::DoNotOptimize(sitesim::weather::pv_file_text(*year, pv, series, {name, ""}));
  }
}
BENCHMARK_CAPTURE(BM_WeatherStage, epw, "pvgis-tmy-45.000-8.000.epw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WeatherStage, tmy3, "tmy3-723170-greensboro.csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WeatherStage, pvgis, "pvgis-tmy-45.000-8.000.csv")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WeatherStage, psm3_30min, "nsrdb-psm3-401182-2017-30min.csv")
    ->Unit(benchmark::kMillisecond);

}  // namespace
