// Statistics over weather years: the exceedance levels by both methods, the
// range where a level is defined, and the merged summary.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "outputs/years_csv.h"
#include "run/years_study.h"
#include "site/study_record.h"

namespace sitesim {
namespace {

// Checks the normal quantile, the two kinds of exceedance level and the tables formed from several
// years' summary texts against values worked out by hand. The levels are tested on a bare list of
// numbers first, then as columns of the years table, where an undefined level becomes an empty
// field. Each test builds its own years, and their texts share one header because the merge
// refuses a year whose columns differ.
TEST(YearsCsv, NormalQuantile) {
  EXPECT_NEAR(normal_quantile(0.5), 0.0, 1e-12);
  EXPECT_NEAR(normal_quantile(0.9), 1.2815515655446004, 1e-12);
  EXPECT_NEAR(normal_quantile(0.1), -1.2815515655446004, 1e-12);
  EXPECT_NEAR(normal_quantile(0.95), 1.6448536269514722, 1e-12);
}

// Four years 40, 10, 30, 20: from the highest, rank i at 25 i %.
struct LevelCase {
  // Share of years, in percent, that reach the level, so a larger x gives a lower value.
  double x;
  bool defined;
  // Not read where defined is false.
  double empirical;
};
// At 62.5 the rank is 62.5 / 25 = 2.5, halfway between 30 and 20, which gives 25. A level of 20
// would be rank 0.8, before the first year.
constexpr LevelCase kLevels[] = {
    {25.0, true, 40.0}, {50.0, true, 30.0}, {62.5, true, 25.0},
    {75.0, true, 20.0}, {20.0, false, 0.0}, {80.0, false, 0.0},
};

TEST(YearsCsv, ExceedanceLevels) {
  const std::vector<double> years{40.0, 10.0, 30.0, 20.0};
  // The squared deviations 225, 225, 25 and 25 add up to 500 and are divided by n - 1 = 3, as for
  // a sample.
  const double mean = 25.0, sd = std::sqrt(500.0 / 3.0);
  for (const LevelCase& c : kLevels) {
    EXPECT_EQ(px_defined(c.x, years.size()), c.defined) << c.x;
    const auto empirical = px_empirical(years, c.x);
    const auto normal = px_normal(years, c.x);
    ASSERT_EQ(empirical.has_value(), c.defined) << c.x;
    ASSERT_EQ(normal.has_value(), c.defined) << c.x;
    if (!c.defined) continue;
    EXPECT_DOUBLE_EQ(*empirical, c.empirical) << c.x;
    // The quantile is subtracted because x counts the years above: P75 lies below the mean, P25
    // above it.
    EXPECT_NEAR(*normal, mean - normal_quantile(c.x / 100.0) * sd, 1e-12) << c.x;
  }
  EXPECT_DOUBLE_EQ(mean_of(years), mean);
  EXPECT_DOUBLE_EQ(standard_deviation_of(years), sd);
  // P90 needs ten years, P95 twenty.
  EXPECT_TRUE(px_defined(90.0, 10));
  // The last rank but one of nine years is at 88.9 %, short of 90; ten years reach 90 and twenty
  // reach 95.
  EXPECT_FALSE(px_defined(90.0, 9));
  EXPECT_FALSE(px_defined(95.0, 10));
  EXPECT_TRUE(px_defined(95.0, 20));
}

TEST(YearsCsv, MergedSummaryAndTable) {
  const std::string header = "case,panels,banks,grid_energy_kwh,renewable_fraction\n";
  const std::vector<YearSummary> years{
      {"y1", header + "\"a,b\",1,1,100.5,0.25\n,1,2,90,0.5\n"},
      {"y,2", header + "\"a,b\",1,1,110.5,0.75\n,1,2,80,0.5\n"},
  };
  std::string merged, error;
  ASSERT_TRUE(merge_summaries(years, merged, error)) << error;
  // Rows are carried over as text, quotes and empty case included; the year's name is quoted only
  // where it holds a comma.
  EXPECT_EQ(merged, "weather," + header + "y1,\"a,b\",1,1,100.5,0.25\ny1,,1,2,90,0.5\n" +
                        "\"y,2\",\"a,b\",1,1,110.5,0.75\n\"y,2\",,1,2,80,0.5\n");
  std::string table;
  ASSERT_TRUE(years_table(years, 90.0, table, error)) << error;
  EXPECT_EQ(table.substr(0, table.find('\n')),
            "panels,banks,years,grid_energy_kwh_mean,grid_energy_kwh_sd,"
            "grid_energy_kwh_p50_normal,grid_energy_kwh_p50_empirical,"
            "grid_energy_kwh_p90_normal,grid_energy_kwh_p90_empirical,renewable_fraction_mean,"
            "renewable_fraction_sd,renewable_fraction_p50_normal,"
            "renewable_fraction_p50_empirical,renewable_fraction_p90_normal,"
            "renewable_fraction_p90_empirical");
  // The mean is (100.5 + 110.5) / 2 and the deviation the root of 25 + 25. Of two years the higher
  // is rank 1 at 50 %, so the empirical P50 is 110.5, and P90 stays empty for want of years.
  EXPECT_NE(table.find("\n1,1,2,105.500000,7.071068,105.500000,110.500000,,,0.500000,"),
            std::string::npos)
      << table;
  const std::vector<YearSummary> other{{"y1", header}, {"y2", "case,panels\n"}};
  EXPECT_FALSE(merge_summaries(other, merged, error));
  EXPECT_EQ(error, "the summary.csv of weather year y2 has other columns");
}

// The study's two tables, formed side by side, are those of the merge and
// the table one after the other, with their checksums; of two problems the
// merge's is the one reported, as it came first.
TEST(YearsCsv, TablesSideBySideAsOneAfterTheOther) {
  const std::string header = "case,panels,banks,grid_energy_kwh,renewable_fraction\n";
  const std::vector<YearSummary> years{
      {"y1", header + ",1,1,100.5,0.25\n,1,2,90,0.5\n"},
      {"y2", header + ",1,1,110.5,0.75\n,1,2,80,0.5\n"},
  };
  YearsTables tables;
  std::string problem, merged, table, error;
  ASSERT_TRUE(years_tables(years, 50.0, tables, problem)) << problem;
  ASSERT_TRUE(merge_summaries(years, merged, error));
  ASSERT_TRUE(years_table(years, 50.0, table, error));
  EXPECT_EQ(tables.summary, merged);
  EXPECT_EQ(tables.years, table);
  EXPECT_EQ(tables.summary_sha256, sha256_of_text(merged));
  EXPECT_EQ(tables.years_sha256, sha256_of_text(table));
  // The first fault lacks columns that both tables use, and the merge's message is expected. The
  // second keeps the header, so the merge passes the word on as text and only the table, which
  // needs numbers, fails.
  const struct {
    std::vector<YearSummary> years;
    std::string problem;
  } faults[] = {
      {{years[0], {"y2", "case,panels\n,1\n"}},
       "the summary.csv of weather year y2 has other columns"},
      {{years[0], {"y2", header + ",1,1,many,0.75\n"}},
       "a summary.csv of the weather years holds a field that is not a number"},
  };
  for (const auto& fault : faults) {
    YearsTables spoiled;
    EXPECT_FALSE(years_tables(fault.years, std::nullopt, spoiled, problem));
    EXPECT_EQ(problem, fault.problem);
  }
}

}  // namespace
}  // namespace sitesim
