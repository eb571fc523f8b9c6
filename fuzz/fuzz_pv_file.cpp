// libFuzzer entry for the pv_file reader.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sitesim::fuzz::pv_file(data, size);
}
