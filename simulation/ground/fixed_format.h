// Number formatting for the output files, byte-identical to C's printf: "%f"
// and "%.Nf" (with the '+' flag and a minimum width) and "%d". The fixed
// conversion rounds the exact binary value to nearest, ties to even, as the C
// library does; values whose digits do not fit in 64 bits, NaN and infinities
// go through snprintf itself. LineWriter builds output lines from such
// fields and hands them to the stream in blocks.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "ground/c_file.h"

namespace sitesim {

namespace fixed_detail {

inline constexpr std::uint64_t kPow10[] = {1ull,         10ull,        100ull,     1000ull,
                                           10000ull,     100000ull,    1000000ull, 10000000ull,
                                           100000000ull, 1000000000ull};

// "00" "01" ... "99": two digits per table look-up.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the `digits` lowest decimal digits of `value`, leading zeros
// included, ending just before `end`.
inline void write_digits_backwards(char* end, std::uint64_t value, int digits) {
  for (; digits >= 2; digits -= 2) {
    end -= 2;
    std::memcpy(end, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (digits == 1) end[-1] = static_cast<char>('0' + value % 10);
}

inline int decimal_digits(std::uint64_t value) {
  if (value < 100) return value < 10 ? 1 : 2;
  if (value < 10000) return value < 1000 ? 3 : 4;
  int n = 5;
  for (std::uint64_t bound = 100000; n < 20 && value >= bound; bound *= 10) ++n;
  return n;
}

// Writes `value` in decimal, at least `min_digits` digits; returns the end.
inline char* write_digits(char* out, std::uint64_t value, int min_digits) {
  if (value < 10 && min_digits <= 1) {
    *out = static_cast<char>('0' + value);
    return out + 1;
  }
  const int n = decimal_digits(value);
  const int width = n > min_digits ? n : min_digits;
  write_digits_backwards(out + width, value, width);
  return out + width;
}

// round(|value| x 10^precision), ties to even, when it fits in 64 bits.
inline bool scaled_magnitude(std::uint64_t bits, std::uint64_t pow10, std::uint64_t& scaled) {
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return false;  // NaN or infinity
  int exponent = -1074;
  if (biased != 0) {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  using u128 = unsigned __int128;
  const u128 numerator = static_cast<u128>(mantissa) * pow10;  // < 2^83
  if (exponent < 0 && exponent > -64) {
    // The common case, |value| from about 2^-11 up, in 64-bit halves.
    const int shift = -exponent;
    const auto low = static_cast<std::uint64_t>(numerator);
    const auto high = static_cast<std::uint64_t>(numerator >> 64);
    const std::uint64_t quotient = (low >> shift) | (high << (64 - shift));
    if ((high >> shift) == 0 && quotient != UINT64_MAX) {
      const std::uint64_t remainder = low & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      scaled =
          quotient + ((remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0);
      return true;
    }
  }
  u128 result = 0;
  if (mantissa == 0) {
    result = 0;
  } else if (exponent >= 0) {
    if (exponent > 40) return false;
    result = numerator << exponent;
  } else {
    const int shift = -exponent;
    if (shift > 100) {
      result = 0;  // below a half of the last digit
    } else {
      const u128 quotient = numerator >> shift;
      const u128 remainder = numerator - (quotient << shift);
      const u128 half = static_cast<u128>(1) << (shift - 1);
      result =
          quotient + ((remainder > half || (remainder == half && (quotient & 1) != 0)) ? 1 : 0);
    }
  }
  if (result > static_cast<u128>(UINT64_MAX)) return false;
  scaled = static_cast<std::uint64_t>(result);
  return true;
}

// format_fixed with the precision known at compile time, so that the split
// into whole part and decimals divides by a constant.
template <int Precision>
char* format_fixed_to(char* out, double value, bool plus) {
  constexpr std::uint64_t unit = kPow10[Precision];
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::uint64_t scaled = 0;
  if (!scaled_magnitude(bits, unit, scaled))
    return out + std::snprintf(out, 340, plus ? "%+.*f" : "%.*f", Precision, value);
  if ((bits >> 63) != 0)
    *out++ = '-';  // also for -0.0 and for negatives that round to zero
  else if (plus)
    *out++ = '+';
  out = write_digits(out, scaled / unit, 1);
  if constexpr (Precision == 6) {
    // Three independent pairs instead of a chain of divisions.
    const auto decimals = static_cast<std::uint32_t>(scaled % unit);
    const std::uint32_t low4 = decimals % 10000;
    *out = '.';
    std::memcpy(out + 1, &kDigitPairs[2 * (decimals / 10000)], 2);
    std::memcpy(out + 3, &kDigitPairs[2 * (low4 / 100)], 2);
    std::memcpy(out + 5, &kDigitPairs[2 * (low4 % 100)], 2);
    out += 7;
  } else if constexpr (Precision > 0) {
    *out = '.';
    write_digits_backwards(out + 1 + Precision, scaled % unit, Precision);
    out += 1 + Precision;
  }
  return out;
}

}  // namespace fixed_detail

// Writes value as printf("%+.Nf") would when `plus`, else as "%.Nf"; precision
// 0..9. Returns the end of the text; at most 330 characters are written.
inline char* format_fixed(char* out, double value, int precision, bool plus = false) {
  using namespace fixed_detail;
  switch (precision) {
    case 0:
      return format_fixed_to<0>(out, value, plus);
    case 1:
      return format_fixed_to<1>(out, value, plus);
    case 2:
      return format_fixed_to<2>(out, value, plus);
    case 3:
      return format_fixed_to<3>(out, value, plus);
    case 4:
      return format_fixed_to<4>(out, value, plus);
    case 5:
      return format_fixed_to<5>(out, value, plus);
    case 6:
      return format_fixed_to<6>(out, value, plus);
    case 7:
      return format_fixed_to<7>(out, value, plus);
    case 8:
      return format_fixed_to<8>(out, value, plus);
    default:
      return format_fixed_to<9>(out, value, plus);
  }
}

inline char* format_int(char* out, int value) {
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    *out++ = '-';
    magnitude = static_cast<std::uint64_t>(-static_cast<std::int64_t>(value));
  }
  return fixed_detail::write_digits(out, magnitude, 1);
}

// The latest "%f" texts of a file's values, by the value's bits: a trace
// prints few distinct values (the example year's result_check.txt has
// 29,000 among 543,000), so most fields are copied instead of converted.
class FormatMemo {
 public:
  // Copies the remembered text of `bits` to `out` and returns its end, or
  // returns null. It always copies kCopy bytes: `out` must have room for them.
  static constexpr std::size_t kCopy = 24;
  char* copy(std::uint64_t bits, char* out) const {
    const Entry& e = entries_[slot(bits)];
    const auto length = static_cast<std::uint8_t>(e.text[kLength]);
    if (length == 0 || e.bits != bits) return nullptr;
    std::memcpy(out, e.text, kCopy);  // a fixed size: a few moves, no call
    return out + length;
  }
  void remember(std::uint64_t bits, const char* text, std::size_t length) {
    if (length > kLength) return;
    Entry& e = entries_[slot(bits)];
    e.bits = bits;
    std::memcpy(e.text, text, length);
    e.text[kLength] = static_cast<char>(length);
  }

 private:
  // The text's length is kept in its entry's last byte; 0 marks an empty entry.
  static constexpr std::size_t kLength = kCopy - 1;
  struct Entry {
    std::uint64_t bits = 0;
    char text[kCopy] = {};
  };
  static constexpr int kSlotBits = 9;
  static std::size_t slot(std::uint64_t bits) {
    return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits));
  }
  Entry entries_[std::size_t{1} << kSlotBits];
};

// The texts of groups of N "%f" fields, each followed by its separator, by
// the values' bits: the micro columns of a forecast row repeat with the hour
// of the day, so a row copies them whole.
template <int N>
class GroupMemo {
 public:
  static constexpr std::size_t kText = 160;  // longer groups are not kept
  // The remembered text of `bits`, or null; copying kText bytes from it is safe.
  const char* find(const std::uint64_t (&bits)[N], std::size_t& length) const {
    const Entry& e = entries_[slot(bits)];
    if (e.length == 0 || std::memcmp(e.bits, bits, sizeof bits) != 0) return nullptr;
    length = e.length;
    return e.text;
  }
  void remember(const std::uint64_t (&bits)[N], const char* text, std::size_t length) {
    if (length > kText) return;
    Entry& e = entries_[slot(bits)];
    std::memcpy(e.bits, bits, sizeof bits);
    std::memcpy(e.text, text, length);
    e.length = static_cast<std::uint16_t>(length);
  }

 private:
  struct Entry {
    std::uint64_t bits[N] = {};
    std::uint16_t length = 0;  // 0: empty
    char text[kText] = {};
  };
  static constexpr int kSlotBits = 8;
  static std::size_t slot(const std::uint64_t (&bits)[N]) {
    std::uint64_t h = 0;
    for (const std::uint64_t b : bits) h = (h ^ b) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> (64 - kSlotBits));
  }
  Entry entries_[std::size_t{1} << kSlotBits];
};

// Output lines, built field by field in a buffer that goes to the stream
// when it fills, on flush() and at the end. In reference mode every number
// goes through snprintf instead, which proves that the fast path prints the
// same bytes. Each writer has cache lines of its own: writers side by side
// are used from two threads in the trace run.
class alignas(64) LineWriter {
 public:
  // With a memo, "%f" fields reuse the texts of values met before.
  explicit LineWriter(FILE* out, bool reference = false, FormatMemo* memo = nullptr)
      : out_(out),
        reference_(reference),
        memo_(memo),
        owned_(std::make_unique_for_overwrite<char[]>(kSize)),
        buf_(owned_.get()),
        size_(kSize),
        end_(buf_) {}
  // A writer of a few lines in the caller's `storage` (at least 1 KiB).
  // Without a stream (`out` null) it only builds text(): the storage must
  // then hold all of it.
  template <std::size_t N>
  LineWriter(FILE* out, bool reference, char (&storage)[N])
      : out_(out), reference_(reference), memo_(nullptr), buf_(storage), size_(N), end_(buf_) {
    static_assert(N >= 1024);
  }
  // A writer of text for a stream written later (hand_to()): its buffer,
  // reused from one hand-over to the next, grows to hold all that is built
  // in between. Without memory to grow it, std::bad_alloc.
  struct Growing {};
  LineWriter(Growing, bool reference, FormatMemo* memo, std::size_t capacity = kSize)
      : out_(nullptr),
        reference_(reference),
        grows_(true),
        memo_(memo),
        owned_(std::make_unique_for_overwrite<char[]>(capacity > 2048 ? capacity : 2048)),
        buf_(owned_.get()),
        size_(capacity > 2048 ? capacity : 2048),
        end_(buf_) {}
  // The memo of the "%f" fields from here on (null: none).
  void use_memo(FormatMemo* memo) { memo_ = memo; }
  // What was built and not yet handed to the stream.
  std::string_view text() const { return {buf_, static_cast<std::size_t>(end_ - buf_)}; }
  // Hands what was built to `out` in one write and starts again (a growing
  // writer); false when the write failed (errno tells why).
  bool hand_to(FILE* out) {
    const auto size = static_cast<std::size_t>(end_ - buf_);
    end_ = buf_;
    return size == 0 || std::fwrite(buf_, 1, size, out) == size;
  }
  // The same into `file`, whose close reports a failed write with the
  // reason kept here (the write may be on another thread than the close).
  void hand_to(CFile& file) {
    if (!hand_to(file.get())) file.keep_write_failure(errno);
  }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { flush(); }

  LineWriter& f(double v) {  // "%f", "%lf"
    room();
    if (reference_) {
      end_ += std::snprintf(end_, 340, "%f", v);
    } else if (memo_ == nullptr) {
      end_ = fixed_detail::format_fixed_to<6>(end_, v, false);
    } else {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      if (char* const end = memo_->copy(bits, end_)) {
        end_ = end;
      } else {
        char* const start = end_;
        end_ = fixed_detail::format_fixed_to<6>(end_, v, false);
        memo_->remember(bits, start, static_cast<std::size_t>(end_ - start));
      }
    }
    return *this;
  }
  LineWriter& f_plus(double v) {  // "%+f"
    if (memo_ != nullptr && !reference_) {
      // "%+f" is "%f" with a '+' before a clear sign bit (also for 0, inf and nan).
      room();
      if (!std::signbit(v)) *end_++ = '+';
      return f(v);
    }
    room();
    end_ = reference_ ? end_ + std::snprintf(end_, 340, "%+f", v) : format_fixed(end_, v, 6, true);
    return *this;
  }
  LineWriter& fixed(double v, int precision) {  // "%.<precision>f"
    room();
    end_ = reference_ ? end_ + std::snprintf(end_, 340, "%.*f", precision, v)
                      : format_fixed(end_, v, precision);
    return *this;
  }
  LineWriter& fixed(double v, int precision, int width) {  // "%<width>.<precision>f"
    room();
    if (reference_) {
      end_ += std::snprintf(end_, 340, "%*.*f", width, precision, v);
      return *this;
    }
    char* const start = end_;
    end_ = format_fixed(end_, v, precision);
    const std::ptrdiff_t pad = width - (end_ - start);
    if (pad > 0) {  // right-justified: spaces before the number
      std::memmove(start + pad, start, static_cast<std::size_t>(end_ - start));
      std::memset(start, ' ', static_cast<std::size_t>(pad));
      end_ += pad;
    }
    return *this;
  }
  // N "%f" fields ("%+f" with `plus`), each followed by `separator`; with a
  // memo (one for each kind of group) a group of values met before is
  // copied whole.
  template <int N>
  LineWriter& f_group(const double (&values)[N], char separator, GroupMemo<N>* group,
                      bool plus = false) {
    const auto fields = [&] {
      for (const double v : values) (plus ? f_plus(v) : f(v)).c(separator);
    };
    // Room for the whole group, so that no field of it flushes the buffer.
    constexpr std::size_t kGroupRoom = 520 * (N + 1);
    if (group == nullptr || reference_ || size_ < 2 * kGroupRoom) {
      fields();
      return *this;
    }
    if (end_ - buf_ > static_cast<std::ptrdiff_t>(size_ - kGroupRoom)) make_room();
    std::uint64_t bits[N];
    std::memcpy(bits, values, sizeof bits);
    std::size_t length = 0;
    if (const char* const text = group->find(bits, length)) {
      std::memcpy(end_, text, GroupMemo<N>::kText);  // a fixed size: no call
      end_ += length;
      return *this;
    }
    char* const start = end_;
    fields();
    group->remember(bits, start, static_cast<std::size_t>(end_ - start));
    return *this;
  }
  LineWriter& d(int v) {  // "%d"
    room();
    end_ = reference_ ? end_ + std::snprintf(end_, 340, "%d", v) : format_int(end_, v);
    return *this;
  }
  LineWriter& s(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n > 512 && !grows_) {
      flush();
      std::fwrite(text, 1, n, out_);
      return *this;
    }
    while (grows_ && size_ - static_cast<std::size_t>(end_ - buf_) < n + 520) grow();
    room();
    std::memcpy(end_, text, n);
    end_ += n;
    return *this;
  }
  LineWriter& c(char ch) {
    room();
    *end_++ = ch;
    return *this;
  }
  // Text already formatted, at most 512 characters; `text` must have room
  // for 32 bytes (short texts are copied in one fixed-size move).
  LineWriter& raw(const char* text, std::size_t n) {
    room();
    if (n <= 32)
      std::memcpy(end_, text, 32);
    else
      std::memcpy(end_, text, n);
    end_ += n;
    return *this;
  }
  // Hands what was built to the stream.
  void flush() {
    if (out_ == nullptr) return;  // a writer of text() only
    if (end_ != buf_) std::fwrite(buf_, 1, static_cast<std::size_t>(end_ - buf_), out_);
    end_ = buf_;
  }

 private:
  // Keeps room for the longest field (a fixed conversion of 1e308).
  void room() {
    if (end_ - buf_ > static_cast<std::ptrdiff_t>(size_ - 520)) make_room();
  }
  void make_room() {
    if (grows_) {
      grow();
    } else {
      if (out_ == nullptr) std::abort();  // text() longer than its storage: a fault of the caller
      flush();
    }
  }
  void grow() {
    const std::size_t used = static_cast<std::size_t>(end_ - buf_);
    auto bigger = std::make_unique_for_overwrite<char[]>(2 * size_);
    std::memcpy(bigger.get(), buf_, used);
    owned_ = std::move(bigger);
    buf_ = owned_.get();
    size_ *= 2;
    end_ = buf_ + used;
  }

  FILE* out_;
  bool reference_;
  bool grows_ = false;  // a Growing writer
  FormatMemo* memo_;
  // The kernel's cost of a write falls with its size up to about 128 KiB
  // (cat's block); an unbuffered stream (CFile::unbuffered) hands each block
  // to the file in one call. On the heap: a run keeps several.
  static constexpr std::size_t kSize = 131072;
  std::unique_ptr<char[]> owned_;  // unless the caller's storage is used
  char* buf_;
  std::size_t size_;
  char* end_;
};

}  // namespace sitesim
