// libFuzzer entry for the household_classes reader.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sitesim::fuzz::household_classes(data, size);
}
