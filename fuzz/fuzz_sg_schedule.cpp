// libFuzzer entry for the sg_schedule reader.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sitesim::fuzz::sg_schedule(data, size);
}
