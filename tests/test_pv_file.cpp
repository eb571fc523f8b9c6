// The PV file's walk: over the bytes in memory as over a C stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "inputs/pv_file.h"

namespace sitesim {
namespace {

// The PV walk over the file's bytes against the walk over a C stream: the
// same hours (value bits and whether the field was a number), the same count
// and the same power left over, for odd fields and files cut anywhere.
TEST(PvFileWalk, OverTheBytesMeetsWhatTheStreamWalkMeets) {
  // clang-format off
  const std::string fields[] = {"0",    "12.5", "5.",   ".5",       "1e3",    "1E-2", "0x1p3",
                                "nan",  "inf",  "-3",   "+4",       " 7",     "\t8",  "x",
                                "",     "1e",   "1e+",  "12.5.3",   "0012",   "1e400", "7 ",
                                "9\n",  "3x",   "0x",   "1.5e3.2",  std::string("4\0", 2),
                                std::string(70, '9') + ".5"};
  // clang-format on
  using Hours = std::vector<std::pair<std::uint64_t, bool>>;
  const auto walk = [](const std::string& text, bool over_bytes, double& power) {
    Hours hours;
    const auto keep = [&](double v, bool read) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      hours.emplace_back(bits, read);
    };
    if (over_bytes) {
      (void)walk_pv_bytes(text.data(), text.size(), power, keep);
    } else {
      FILE* const in = std::tmpfile();
      std::fwrite(text.data(), 1, text.size(), in);
      std::rewind(in);
      (void)walk_pv_file(in, power, keep);
      std::fclose(in);
    }
    return hours;
  };
  std::mt19937 gen(5);
  for (int file = 0; file < 300; ++file) {
    std::string text;
    for (int line = 0; line < 18; ++line) text += "header\n";
    text += std::string(43, '"');
    for (int field = 0; field < 60; ++field)
      text += fields[gen() % std::size(fields)] + std::string(22, '"');
    if (file % 2 == 1) text.resize(gen() % text.size());  // a file cut short
    double stream_power = 1.25, bytes_power = 1.25;
    const Hours from_stream = walk(text, false, stream_power);
    const Hours from_bytes = walk(text, true, bytes_power);
    ASSERT_EQ(from_bytes, from_stream) << "file " << file;
    ASSERT_EQ(std::memcmp(&bytes_power, &stream_power, sizeof bytes_power), 0) << "file " << file;
  }
}

}  // namespace
}  // namespace sitesim
