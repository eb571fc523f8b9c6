// libFuzzer entry for the traffic_profiles reader.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sitesim::fuzz::traffic_profiles(data, size);
}
