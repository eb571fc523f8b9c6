// fscanf(in, "%d", &value) without the format machinery: the same bytes
// consumed, the same result and the same value, several times faster. The
// C library reads a decimal as a long (saturating) and stores it as an int.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>

namespace sitesim {

// Returns 1 with `value` set, 0 on a matching failure (the offending
// character stays unread; a sign before it is consumed) or EOF when the
// input ends, or cannot be read, before anything but white space.
// `sign_consumed` tells a matching failure that consumed a sign (the next
// read may convert) from one that consumed nothing (every later read fails
// on the same character).
inline int scan_int(FILE* in, int& value, bool& sign_consumed) {
  sign_consumed = false;
  int ch;
  do {
    ch = getc_unlocked(in);
  } while (ch == ' ' || (ch >= '\t' && ch <= '\r'));
  if (ch == EOF) return EOF;
  const bool negative = ch == '-';
  if (ch == '-' || ch == '+') {
    sign_consumed = true;
    ch = getc_unlocked(in);
  }
  if (ch < '0' || ch > '9') {
    if (ch != EOF) ungetc(ch, in);
    return 0;  // also for a sign at the end of the input
  }
  // The magnitude saturates at LONG_MAX's (LONG_MIN's when negative).
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (; ch >= '0' && ch <= '9'; ch = getc_unlocked(in)) {
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
  }
  if (ch != EOF) ungetc(ch, in);
  const std::uint64_t bits = negative ? 0 - magnitude : magnitude;
  value = static_cast<int>(static_cast<std::uint32_t>(bits));  // the low 32 bits, as C stores them
  return 1;
}
inline int scan_int(FILE* in, int& value) {
  bool sign_consumed = false;
  return scan_int(in, value, sign_consumed);
}

}  // namespace sitesim
