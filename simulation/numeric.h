// Number conversions with C's truncation semantics but without its undefined
// behaviour: a value outside the int range is clamped, NaN becomes 0.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

namespace sitesim {

// Truncation toward zero, as a C cast to int where that cast is defined.
constexpr int to_int_truncated(double value) {
  if (value != value) return 0;  // NaN
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

// An int64 product or difference narrowed to int, clamped at the range ends.
constexpr int clamp_to_int(std::int64_t value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace sitesim
