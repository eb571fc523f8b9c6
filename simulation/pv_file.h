// The walk through an hourly PV results file. It does not parse CSV: it skips
// up to and including the 18th line feed, then the 43rd double quote after
// it, reads a number with "%lf", and before each further number skips up to
// and including the 22nd double quote that follows; 8760 numbers in all.
// Every skip stops at the end of the file.
#pragma once

#include <cstdio>

namespace sitesim {

inline constexpr int kPvHours = 365 * 24;

namespace pv_detail {
// Skips characters up to and including the count-th `mark`; false when the
// file ends first.
inline bool skip_past(FILE* file, int mark, int count) {
  while (count > 0) {
    const int ch = getc_unlocked(file);
    if (ch == EOF) return false;
    if (ch == mark) --count;
  }
  return true;
}
}  // namespace pv_detail

// Calls on_hour(v, read) with each hour's power in file order; `read` is
// false for a field that does not begin with a number, which leaves
// `pv_power` as it was, and that value is passed on. Returns how many hourly
// values were reached: kPvHours for a complete file, fewer when it ended early.
template <class OnHour>
int walk_pv_file(FILE* in, double& pv_power, OnHour&& on_hour) {
  if (!pv_detail::skip_past(in, '\n', 18) || !pv_detail::skip_past(in, '"', 43)) return 0;
  for (int hour = 0; hour < kPvHours; ++hour) {
    const int converted = std::fscanf(in, "%lf", &pv_power);
    if (converted == EOF) return hour;
    on_hour(pv_power, converted == 1);
    if (hour + 1 < kPvHours && !pv_detail::skip_past(in, '"', 22)) return hour + 1;
  }
  return kPvHours;
}

// One hour of the file as the walk met it.
struct PvHour {
  double value;
  bool read;  // false: the field kept the previous value
};

}  // namespace sitesim
