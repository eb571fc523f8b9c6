// The walk through an hourly PV results file. It does not parse CSV: it skips
// up to and including the 18th line feed, then the 43rd double quote after
// it, reads a number with "%lf", and before each further number skips up to
// and including the 22nd double quote that follows; 8760 numbers in all.
// Every skip stops at the end of the file. The walk reads a C stream, or the
// file's bytes in memory with the same result. The hours it read are then
// replayed as the year's half-hour steps.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ground/c_alloc.h"

namespace sitesim {

inline constexpr int kPvHours = 365 * 24;

namespace pv_detail {

// The walk's reads from a C stream.
class StreamSource {
 public:
  explicit StreamSource(FILE* in) : in_(in) {}
  // Skips characters up to and including the count-th `mark`; false when the
  // input ends first.
  bool skip_past(int mark, int count) {
    while (count > 0) {
      const int ch = getc_unlocked(in_);
      if (ch == EOF) return false;
      if (ch == mark) --count;
    }
    return true;
  }
  int scan_double(double& value) { return std::fscanf(in_, "%lf", &value); }

 private:
  FILE* in_;
};

// The same reads from bytes in memory. A plain decimal ("123" or "12.5")
// that ends where no character could carry the number on is converted with
// strtod, as fscanf converts what it reads; anything else goes through
// fscanf on a memory stream of the bytes left.
class BytesSource {
 public:
  BytesSource(const char* data, std::size_t size) : data_(data), size_(size) {}
  // The marks lie a few bytes apart: a plain loop, not a memchr call each.
  bool skip_past(int mark, int count) {
    if (count <= 0) return true;
    const auto wanted = static_cast<unsigned char>(mark);
    for (std::size_t at = at_; at < size_;) {
      if (static_cast<unsigned char>(data_[at++]) == wanted && --count == 0) {
        at_ = at;
        return true;
      }
    }
    at_ = size_;
    return false;
  }
  int scan_double(double& value) {
    if (const std::size_t end = plain_decimal_end(); end != 0) {
      char text[kPlainMax + 1];
      std::memcpy(text, data_ + at_, end - at_);
      text[end - at_] = '\0';
      value = std::strtod(text, nullptr);
      at_ = end;
      return 1;
    }
    if (at_ == size_) return EOF;
    FILE* const rest = fmemopen(const_cast<char*>(data_ + at_), size_ - at_, "r");
    if (rest == nullptr) return EOF;
    const int result = std::fscanf(rest, "%lf", &value);
    const long consumed = std::ftell(rest);
    std::fclose(rest);
    if (consumed > 0) at_ += static_cast<std::size_t>(consumed);
    return result;
  }

 private:
  static constexpr std::size_t kPlainMax = 64;
  static bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }
  // A character that could carry a decimal on: a digit, a point, an exponent
  // or a hexadecimal prefix or exponent.
  static bool carries_on(char ch) {
    return is_digit(ch) || ch == '.' || ch == 'e' || ch == 'E' || ch == 'p' || ch == 'P' ||
           ch == 'x' || ch == 'X';
  }
  // The end of a plain decimal at the read position, or 0 when there is none.
  std::size_t plain_decimal_end() const {
    std::size_t end = at_;
    while (end < size_ && is_digit(data_[end])) ++end;
    if (end == at_) return 0;
    if (end < size_ && data_[end] == '.')
      for (++end; end < size_ && is_digit(data_[end]);) ++end;
    if (end - at_ > kPlainMax) return 0;
    // Such a character (a second point, say) leaves the field to fscanf.
    if (end < size_ && carries_on(data_[end])) return 0;
    return end;
  }

  const char* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

template <class Source, class OnHour>
int walk_pv(Source& in, double& pv_power, OnHour&& on_hour) {
  if (!in.skip_past('\n', 18) || !in.skip_past('"', 43)) return 0;
  for (int hour = 0; hour < kPvHours; ++hour) {
    const int converted = in.scan_double(pv_power);
    if (converted == EOF) return hour;
    on_hour(pv_power, converted == 1);
    if (hour + 1 < kPvHours && !in.skip_past('"', 22)) return hour + 1;
  }
  return kPvHours;
}

}  // namespace pv_detail

// Calls on_hour(v, read) with each hour's power in file order; `read` is
// false for a field that does not begin with a number, which leaves
// `pv_power` as it was, and that value is passed on. Returns how many hourly
// values were reached: kPvHours for a complete file, fewer when it ended early.
template <class OnHour>
int walk_pv_file(FILE* in, double& pv_power, OnHour&& on_hour) {
  pv_detail::StreamSource source(in);
  return pv_detail::walk_pv(source, pv_power, on_hour);
}
// The same walk over the file's bytes.
template <class OnHour>
int walk_pv_bytes(const char* data, std::size_t size, double& pv_power, OnHour&& on_hour) {
  pv_detail::BytesSource source(data, size);
  return pv_detail::walk_pv(source, pv_power, on_hour);
}

// One hour of the file as the walk met it.
struct PvHour {
  double value;
  bool read;  // false: the field kept the previous value
};

// The PV file as its first read met it, replayed for every panel count.
struct PvHours {
  CBuffer<PvHour> hours;    // kPvHours of them once read
  std::string file;         // the path they were read from
  double dc_size_kw = 0.0;  // the system's DC size from the preamble; 0: not given
};

// The "DC System Size (kW)" of a PV file's preamble (with or without a colon
// after the name), or 0 when its first lines do not give one.
inline double pv_dc_size_kw(const char* data, std::size_t size) {
  constexpr char kName[] = "\"DC System Size (kW)";
  const std::size_t n = std::strlen(kName);
  for (std::size_t at = 0, line = 0; at + n < size && line < 18; ++line) {
    const char* const end = static_cast<const char*>(std::memchr(data + at, '\n', size - at));
    const std::size_t line_end = end != nullptr ? static_cast<std::size_t>(end - data) : size;
    if (line_end - at > n && std::memcmp(data + at, kName, n) == 0) {
      const char* const value =
          static_cast<const char*>(std::memchr(data + at + n, ',', line_end - at - n));
      if (value == nullptr || value + 2 >= data + line_end || value[1] != '"') return 0.0;
      char text[32] = {};
      std::memcpy(text, value + 2,
                  std::min<std::size_t>(sizeof text - 1,
                                        static_cast<std::size_t>(data + line_end - value - 2)));
      const double kw = std::strtod(text, nullptr);
      return kw > 0.0 && kw < 1e9 ? kw : 0.0;
    }
    at = line_end + 1;
  }
  return 0.0;
}

// The most bytes of a PV file that its reader takes whole (a larger one is
// walked as a stream).
inline constexpr std::size_t kMostWholePvBytes = std::size_t{64} << 20;

// The walk of a PV file's bytes read whole, from power `pv_power`, into
// `pv` (its hours, allocated here where it has none, and its DC size):
// how many hourly values were reached.
inline int walk_whole_pv(const char* data, std::size_t size, double pv_power, PvHours& pv) {
  if (!pv.hours) pv.hours = c_alloc_zeroed<PvHour>(kPvHours);
  PvHour* const hours = pv.hours.get();
  int count = 0;
  const int values = walk_pv_bytes(data, size, pv_power,
                                   [&](double v, bool read) { hours[count++] = PvHour{v, read}; });
  pv.dc_size_kw = pv_dc_size_kw(data, size);
  return values;
}

// Day 1..365 of the year is a weekend or holiday day exactly when (day - 2)
// mod 7 is 0 or 1: days 2 and 3, 9 and 10, ...; day 1 is a weekday.
constexpr bool is_weekend_day(int day) {
  return day >= 2 && ((day - 2) % 7 == 0 || (day - 2) % 7 == 1);
}

// Replays the PV hours as the year's 17520 half-hour steps for `panels`
// panels, in order: on_step(re_prod, traffic column, day, hh, weekend), the
// column being 3 (weekend traffic) on weekend days, else 0. A field that was
// no number repeats `pv_power`, the power before it, which the replay
// carries on as a read of the file does (across calls too).
template <class OnStep>
void replay_pv_steps(const PvHour* hours, double panels, double& pv_power, OnStep&& on_step) {
  double prev = 0.0;
  for (int hour = 0; hour < kPvHours; ++hour) {
    if (hours[hour].read) pv_power = hours[hour].value;
    const double v = pv_power;
    const int day = hour / 24 + 1;
    const int h = hour % 24;
    const int weekend = is_weekend_day(day) ? 1 : 0;
    const int col = weekend == 1 ? 3 : 0;
    // First half of the hour: the mean of the previous and this hour's power.
    on_step((v + prev) * panels / 4.0, col, day, 2 * h, weekend);
    prev = v;
    on_step(panels * v / 2.0, col, day, 2 * h + 1, weekend);
  }
}

}  // namespace sitesim
