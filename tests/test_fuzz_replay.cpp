// Replays the fuzz seed corpus and every input a fuzzing run kept in
// fuzz/regressions through the same harness the fuzz targets use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Harness = int (*)(const std::uint8_t*, std::size_t);

const std::map<std::string, Harness> kReaders = {
    {"sg_schedule", sitesim::fuzz::sg_schedule},
    {"traffic_profiles", sitesim::fuzz::traffic_profiles},
    {"pv_file", sitesim::fuzz::pv_file},
    {"household_classes", sitesim::fuzz::household_classes},
    {"console_answers", sitesim::fuzz::console_answers},
    {"site_file", sitesim::fuzz::site_file},
    {"epw_weather", sitesim::fuzz::epw_weather},
    {"tmy3_weather", sitesim::fuzz::tmy3_weather},
    {"pvgis_weather", sitesim::fuzz::pvgis_weather},
    {"psm3_weather", sitesim::fuzz::psm3_weather},
};

TEST(FuzzReplay, SeedsAndRegressionsRunClean) {
  // libFuzzer resolves the corpus and artifact paths it was given against
  // the working directory, so no harness may leave it changed.
  const fs::path start = fs::current_path();
  // The harness makes its scratch directory (and enters it) under $TMPDIR,
  // and keeps it for the process: here it is made inside one that goes
  // with the test.
  const sitesim::testing::TempDir scratch("fuzz-replay");
  ASSERT_EQ(setenv("TMPDIR", scratch.string().c_str(), 1), 0);
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const auto& [reader, harness] : kReaders) {
      const fs::path dir = fs::path(SITESIM_FUZZ_DIR) / kind / reader;
      if (!fs::exists(dir)) continue;
      for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(harness(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
            << entry.path();
        EXPECT_EQ(fs::current_path(), start) << entry.path();
        ++replayed;
      }
    }
  }
  EXPECT_GE(replayed, 5);
}

}  // namespace
