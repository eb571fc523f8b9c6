// The libFuzzer entry of one reader's target; the build names the reader in
// SITESIM_FUZZ_READER. With SITESIM_FUZZ_PLANTED_CRASH=FILE in the
// environment the target aborts on an input equal to FILE's bytes: fuzz/run.sh
// plants that crash to show that a failing input reaches fuzz/regressions.
// Nothing else reads the variable, and the replay test does not link this file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "harness.h"

namespace {

std::optional<std::string> planted_crash;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* path = std::getenv("SITESIM_FUZZ_PLANTED_CRASH")) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "SITESIM_FUZZ_PLANTED_CRASH: cannot read %s\n", path);
      std::exit(1);
    }
    planted_crash.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (planted_crash &&
      std::string_view(reinterpret_cast<const char*>(data), size) == *planted_crash)
    std::abort();
  return sitesim::fuzz::SITESIM_FUZZ_READER(data, size);
}
