// libFuzzer entry for the console_answers reader.
#include <cstddef>
#include <cstdint>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return sitesim::fuzz::console_answers(data, size);
}
