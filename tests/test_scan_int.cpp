// The SG reader's integers, read as fscanf's "%d" reads them.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "inputs/scan_int.h"

namespace sitesim {
namespace {

// scan_int against fscanf's "%d" on the same bytes: result, value and how
// far each read went, call after call.
TEST(ScanInt, ReadsWhatFscanfReads) {
  // clang-format off
  const char* const pieces[] = {"0", "7", "12", "-", "+", " ", "\t", "\n", "\v", "\r", ",", "x",
                                ".", "99999999999999", "2147483648", "-2147483649",
                                "9223372036854775808", "-9223372036854775809",
                                "000000000000000000000042", "\xff"};
  // clang-format on
  std::vector<std::string> inputs = {"", "-", "+-5", "- 5", "1,2", "5x", "  \n", "-0", "+7 8"};
  std::mt19937 gen(11);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = static_cast<int>(gen() % 10); n > 0; --n)
      text += pieces[gen() % std::size(pieces)];
    inputs.push_back(text);
  }
  const auto stream_of = [](const std::string& text) {
    FILE* const in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    return in;
  };
  for (const std::string& text : inputs) {
    FILE* const a = stream_of(text);
    FILE* const b = stream_of(text);
    for (int call = 0; call < 6; ++call) {
      int expected = -7, got = -7;
      bool sign_consumed = false;
      const int expected_result = std::fscanf(a, "%d", &expected);
      const int result = scan_int(b, got, sign_consumed);
      ASSERT_EQ(result, expected_result) << "[" << text << "] call " << call;
      ASSERT_EQ(got, expected) << "[" << text << "] call " << call;
      ASSERT_EQ(std::ftell(b), std::ftell(a)) << "[" << text << "] call " << call;
      if (result == 0 && !sign_consumed) {
        // Stuck: the next read fails alike where it stands (the SG reader stops there).
        const long at = std::ftell(b);
        int again = 0;
        ASSERT_EQ(scan_int(b, again), 0) << "[" << text << "] call " << call;
        ASSERT_EQ(std::ftell(b), at) << "[" << text << "] call " << call;
      }
    }
    std::fclose(a);
    std::fclose(b);
  }
}

}  // namespace
}  // namespace sitesim
