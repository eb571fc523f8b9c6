// The fast number formatting against the C library's printf, value by value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ground/fixed_format.h"

namespace sitesim {
namespace {

// Compares the text of format_fixed, format_int and LineWriter with what printf gives for the same
// values, character by character. The first tests format single numbers into a local buffer; the
// later ones write whole lines through a LineWriter into a memory stream while building the
// expected text beside it. Memos, where used, are declared before the writer that points to them
// and so outlive it. The stream's text is read after a flush or close and freed by the test.
std::string fast(double v, int precision, bool plus) {
  char buf[400];
  return std::string(buf, format_fixed(buf, v, precision, plus));
}
std::string reference(double v, int precision, bool plus) {
  // The longest text is -DBL_MAX with nine decimals: a sign, 309 digits, the point and 9 more, 320
  // characters in all.
  char buf[400];
  return std::string(buf, static_cast<std::size_t>(std::snprintf(
                              buf, sizeof buf, plus ? "%+.*f" : "%.*f", precision, v)));
}
// A failing ASSERT_EQ leaves this helper only, so the caller's loop goes on with its next value.
void expect_same(double v) {
  for (int precision = 0; precision <= 9; ++precision)
    for (bool plus : {false, true})
      ASSERT_EQ(fast(v, precision, plus), reference(v, precision, plus))
          << "value " << std::hexfloat << v << " precision " << precision << " plus " << plus;
}

TEST(FixedFormat, SpecialAndBoundaryValues) {
  // clang-format off
  const double values[] = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.25, 0.75, 0.125, 0.375, 1.0 / 128,
                           3.0 / 128, 0.0000005, 0.0000015, 1e-7, -1e-9, 600.0000089406967,
                           404.88, 123456789.123456, 1.8e13, 1.8446744073709552e13, 1e15, 1e19,
                           1e300, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, 4.9e-320, NAN, -NAN,
                           INFINITY, -INFINITY, 9007199254740993.0, 2147483647.0};
  // clang-format on
  for (const double v : values) expect_same(v);
}

TEST(FixedFormat, ExactTiesRoundToEven) {
  for (int k = 0; k < 4096; ++k) {
    // An odd number over 128 has seven decimals, the last a 5: 1/128 = 0.0078125 becomes 0.007812
    // and 3/128 = 0.0234375 becomes 0.023438.
    expect_same((2 * k + 1) / 128.0);  // ties at six decimals
    // Over 1024 there are ten decimals, so these are ties at nine: 0.0009765625 becomes
    // 0.000976562.
    expect_same((2 * k + 1) / 1024.0);
    expect_same(-(2 * k + 1) / 4.0);  // ties at one decimal
  }
}

TEST(FixedFormat, RandomValuesOfEveryMagnitude) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 gen(20261218);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = gen();
    double v;
    // Random bits taken as a double spread over all exponents, which a uniform range of values
    // would not do.
    std::memcpy(&v, &bits, sizeof v);
    expect_same(v);
  }
  std::uniform_real_distribution<double> wh(-50000.0, 50000.0);
  for (int i = 0; i < 200000; ++i) {
    const double v = wh(gen);
    for (int precision : {1, 2, 6}) {
      ASSERT_EQ(fast(v, precision, false), reference(v, precision, false)) << std::hexfloat << v;
      ASSERT_EQ(fast(v, precision, true), reference(v, precision, true)) << std::hexfloat << v;
    }
    // The double nearest to a decimal such as 0.4100005 lies slightly above or below it, and that
    // side decides the sixth digit.
    const double rounded = std::round(v * 1e6) / 1e6;  // values near decimal ties
    ASSERT_EQ(fast(rounded + 5e-7, 6, false), reference(rounded + 5e-7, 6, false));
  }
}

TEST(FixedFormat, Integers) {
  // INT_MIN is a case of its own, as its negation does not fit in an int.
  for (int v : {0, 1, -1, 9, 10, 99, 17520, -17520, INT_MAX, INT_MIN}) {
    char buf[32];
    EXPECT_EQ(std::string(buf, format_int(buf, v)), std::to_string(v));
  }
}

TEST(FixedFormat, LineWriterMatchesPrintfAndFlushesLongLines) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  {
    LineWriter line(out);
    // DBL_MAX takes 316 characters, so the hundred lines come to about 33,000.
    for (int i = 0; i < 100; ++i) line.f(DBL_MAX).c('\t').f_plus(-1.5).c('\t').d(i).c('\n');
  }
  std::fclose(out);
  std::string expected;
  char buf[400];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(buf, sizeof buf, "%f\t%+f\t%d\n", DBL_MAX, -1.5, i);
    expected += buf;
  }
  EXPECT_EQ(std::string(text, size), expected);
  std::free(text);
}

TEST(FixedFormat, WidthPadsOnTheLeft) {
  for (const double v : {0.0, 0.41, -0.5, 9.999, 123456.789, 1e300, -HUGE_VAL, double{NAN}}) {
    // Both settings of the writer's flag must give the same text. Inside the loop this name hides
    // the function reference().
    for (const bool reference : {false, true}) {
      char* text = nullptr;
      std::size_t size = 0;
      FILE* out = open_memstream(&text, &size);
      {
        LineWriter line(out, reference);
        // The width is a minimum: 0.41 gives "  0.41|  0", while 1e300 runs past it and takes 606
        // characters for the line, hence the larger buffer below.
        line.fixed(v, 2, 6).c('|').fixed(v, 0, 3);
      }
      std::fclose(out);
      char expected[800];
      std::snprintf(expected, sizeof expected, "%6.2f|%3.0f", v, v);
      EXPECT_EQ(std::string(text, size), expected) << v;
      std::free(text);
    }
  }
}

// With a memo the texts come from the table ("%+f" too): values that share a
// slot, that differ in one bit, zeros of both signs, NaN, infinity and texts
// too long to remember.
TEST(FixedFormat, MemoisedFieldsMatchPrintf) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> wh(-3000.0, 3000.0);
  std::vector<double> values = {0.0, -0.0, 1e17,     -1e17,    DBL_MAX, 1234567890123456.5,
                                NAN, -NAN, INFINITY, -INFINITY};
  for (int i = 0; i < 3000; ++i) values.push_back(wh(gen));
  // The first ten values are the special ones, so these are the upper neighbours of the first
  // hundred random values.
  for (int i = 0; i < 100; ++i) values.push_back(std::nextafter(values[10 + i], 1e9));
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  std::string expected;
  char buf[800];  // room for two fields of DBL_MAX
  {
    FormatMemo memo;
    LineWriter line(out, false, &memo);
    for (int pass = 0; pass < 3; ++pass) {
      for (std::size_t i = 0; i < values.size(); ++i) {
        // 7 has no factor in common with the 3110 values, so each pass meets every value once,
        // from another starting point; the later passes repeat values already formatted.
        const double v = values[(i * 7 + pass * 131) % values.size()];
        line.f(v).c('\t').f_plus(v).c('\n');
        std::snprintf(buf, sizeof buf, "%f\t%+f\n", v, v);
        expected += buf;
      }
    }
  }
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  // The sizes must agree first, because mismatch reads as many characters of expected as written
  // has.
  ASSERT_EQ(written.size(), expected.size());
  const auto first_difference = std::mismatch(written.begin(), written.end(), expected.begin());
  EXPECT_TRUE(first_difference.first == written.end())
      << "differs at " << (first_difference.first - written.begin()) << ": "
      << written.substr(static_cast<std::size_t>(first_difference.first - written.begin()), 40);
}

// Groups of fields copied whole: groups met before, groups that share a
// slot, groups too long to remember (DBL_MAX), NaN and both zeros, across
// many buffer flushes; "%f" and "%+f".
TEST(FixedFormat, GroupedFieldsMatchPrintf) {
  const double pool[] = {0.0, -0.0, 1.5, -2.25, 336.0 / 7.0, 1e-7, DBL_MAX, NAN, 64.19, 1e15};
  for (const bool plus : {false, true}) {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    std::string expected;
    char buf[1200];
    {
      FormatMemo memo;
      const auto groups = std::make_unique<GroupMemo<3>>();
      LineWriter line(out, false, &memo);
      for (int row = 0; row < 5000; ++row) {
        // The indices repeat together after 900 rows, so each of the 900 different groups comes up
        // five or six times in the 5000 rows.
        const double v[3] = {pool[row % 10], pool[(row / 10) % 10], pool[(row * 7) % 9]};
        // The separator follows every field, the last one too.
        line.d(row).c(':').f_group(v, ';', groups.get(), plus).c('\n');
        std::snprintf(buf, sizeof buf, plus ? "%d:%+f;%+f;%+f;\n" : "%d:%f;%f;%f;\n", row, v[0],
                      v[1], v[2]);
        expected += buf;
      }
    }
    std::fclose(out);
    const std::string written(text, size);
    std::free(text);
    ASSERT_EQ(written.size(), expected.size()) << "plus " << plus;
    EXPECT_TRUE(written == expected) << "plus " << plus;
  }
}

// A growing writer holds a block's text whatever its length (fields, groups
// of DBL_MAX, texts longer than 512 characters, past its first capacity),
// hands it to the stream in one write, and starts again empty, with the
// memo of the thread that forms the next block.
TEST(FixedFormat, GrowingWriterHandsEachBlockWhole) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  std::string expected;
  const std::string long_text(3000, 'x');
  char buf[1200];
  {
    FormatMemo memos[2];
    const auto groups = std::make_unique<GroupMemo<3>>();
    // This writer gets no stream, so its text stays with it until hand_to.
    LineWriter line(LineWriter::Growing{}, false, nullptr, 4096);
    for (int block = 0; block < 4; ++block) {
      line.use_memo(&memos[block % 2]);
      for (int row = 0; row < 300 * (block + 1); ++row) {
        const double v[3] = {DBL_MAX * (row % 2), row / 3.0, -row * 0.25};
        line.d(row).c(':').f_group(v, ';', groups.get()).f(v[1]).c('\n');
        std::snprintf(buf, sizeof buf, "%d:%f;%f;%f;%f\n", row, v[0], v[1], v[2], v[1]);
        expected += buf;
      }
      line.s(long_text.c_str()).c('\n');
      expected += long_text + "\n";
      // size still holds the length up to the last flush, so the difference is the text of this
      // block alone.
      ASSERT_EQ(line.text().size(), expected.size() - size) << block;
      ASSERT_TRUE(line.hand_to(out));
      // A memory stream updates text and size on a flush or close; without this the next block's
      // length check would count the earlier blocks too.
      std::fflush(out);
      ASSERT_TRUE(line.text().empty());
    }
  }
  std::fclose(out);
  const std::string written(text, size);
  std::free(text);
  EXPECT_TRUE(written == expected);
}

}  // namespace
}  // namespace sitesim
