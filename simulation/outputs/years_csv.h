// The outputs of a study over several weather years: summary.csv of every
// year in one file with a `weather` column, and years.csv, per configuration
// (panels, banks) the mean, standard deviation and exceedance levels Px of
// the grid energy and the renewable share over the years. Px is the value
// the years exceed x % of the time, by two methods: normal (mean - z sigma,
// z the standard normal quantile of x %, sigma with Bessel's n - 1) and
// empirical (the years sorted from highest to lowest, rank i at 100 i / n %,
// linear between ranks), defined for x in [100 / n, 100 - 100 / n].
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sitesim {

// Mean, Bessel standard deviation.
double mean_of(const std::vector<double>& values);
double standard_deviation_of(const std::vector<double>& values);
// The standard normal quantile of p (0 < p < 1).
double normal_quantile(double p);
// Whether Px is defined for n years.
bool px_defined(double x, std::size_t n);
// Px by the normal and the empirical method; nullopt when not defined.
std::optional<double> px_normal(const std::vector<double>& values, double x);
std::optional<double> px_empirical(std::vector<double> values, double x);

// One year's summary.csv: the weather file's name and the file's text.
struct YearSummary {
  std::string weather;
  std::string text;
};

// All the years' rows under one header, `weather` the first column. False
// with `error` set when a year's header differs from the first's.
bool merge_summaries(const std::vector<YearSummary>& years, std::string& merged,
                     std::string& error);

// years.csv from the years' summaries, with P50, P90 and `p_level` (when
// not 50 or 90); a level not defined for the years' count is an empty field.
bool years_table(const std::vector<YearSummary>& years, double p_level, std::string& table,
                 std::string& error);

}  // namespace sitesim
