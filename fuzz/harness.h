// One function per input reader that feeds it arbitrary bytes and checks what
// it built. Used by the libFuzzer targets fuzz_<reader> and by the test that
// replays every input kept in fuzz/regressions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sitesim::fuzz {

int sg_schedule(const std::uint8_t* data, std::size_t size);
int traffic_profiles(const std::uint8_t* data, std::size_t size);
int pv_file(const std::uint8_t* data, std::size_t size);
// The four household class files, separated by 0x01 bytes in the input.
int household_classes(const std::uint8_t* data, std::size_t size);
int console_answers(const std::uint8_t* data, std::size_t size);
// A site file: read, its model written back as the default file and read again.
int site_file(const std::uint8_t* data, std::size_t size);
// The four weather readers, each driven by its format.
int epw_weather(const std::uint8_t* data, std::size_t size);
int tmy3_weather(const std::uint8_t* data, std::size_t size);
int pvgis_weather(const std::uint8_t* data, std::size_t size);
int psm3_weather(const std::uint8_t* data, std::size_t size);

}  // namespace sitesim::fuzz
