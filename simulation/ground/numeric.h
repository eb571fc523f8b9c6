// Number conversions with C's truncation semantics but without its undefined
// behaviour: a value outside the int range is clamped, NaN becomes 0.
#pragma once

#include <climits>

namespace sitesim {

// Truncation toward zero, as a C cast to int where that cast is defined.
constexpr int to_int_truncated(double value) {
  if (value != value) return 0;  // NaN
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace sitesim
