/*
 * Works on text already in memory: one function joins the yearly summaries into one CSV, the other
 * reduces them to a table of statistics per configuration. For the table, the lines of each
 * summary are cut into fields, the figures are gathered in an ordered map keyed by panels and
 * banks, and each list of figures then goes through the mean, deviation and Px functions. Nothing
 * is shared between calls. Bad input comes back as false with a message in `error`.
 */
#include "outputs/years_csv.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string_view>

namespace sitesim {

// Needs at least one value: an empty list divides 0 by 0 and gives NaN.
double mean_of(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

double standard_deviation_of(const std::vector<double>& values) {
  // A single value would divide by n - 1 = 0, so its deviation is given as 0.
  if (values.size() < 2) return 0.0;
  const double mean = mean_of(values);
  double sum = 0.0;
  for (const double v : values) sum += (v - mean) * (v - mean);
  return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

double normal_quantile(double p) {
  // Newton on the normal distribution function, from 0; a few steps reach
  // the last digit for the levels of a study.
  double z = 0.0;
  // The distribution function bends so that the steps approach the root from the side of 0 without
  // overshooting. For p = 0.9 the first step is (0.5 - 0.9) / 0.3989, so z becomes about 1.003 and
  // then climbs to about 1.2816; p = 0.5 ends at once with z = 0.
  for (int i = 0; i < 60; ++i) {
    const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
    const double pdf = std::exp(-z * z / 2.0) / std::sqrt(2.0 * 3.14159265358979323846);
    const double step = (cdf - p) / pdf;
    z -= step;
    if (std::abs(step) < 1e-15) break;
  }
  return z;
}

bool px_defined(double x, std::size_t n) {
  if (n < 2) return false;
  const double lo = 100.0 / static_cast<double>(n);
  // The margin of 1e-9 keeps a level on the bound from being lost to rounding. With n = 5 the
  // range is 20 to 80, so P90 is undefined; it takes 10 years to reach it.
  return x >= lo - 1e-9 && x <= 100.0 - lo + 1e-9;
}

std::optional<double> px_normal(const std::vector<double>& values, double x) {
  if (!px_defined(x, values.size())) return std::nullopt;
  // Levels above 50 have a positive quantile and so lie below the mean: P90 is about mean - 1.2816
  // sigma.
  return mean_of(values) - normal_quantile(x / 100.0) * standard_deviation_of(values);
}

std::optional<double> px_empirical(std::vector<double> values, double x) {
  if (!px_defined(x, values.size())) return std::nullopt;
  std::sort(values.begin(), values.end(), std::greater<>());
  // Rank i (1-based) stands at 100 i / n %.
  const double rank = x * static_cast<double>(values.size()) / 100.0;
  // For n = 5 and x = 50 the rank is 2.5, so the result lies midway between the second and third
  // highest values. The 1e-9 stops a rank such as 2.9999999999 from falling to 2. The check above
  // keeps the rank from falling below 1, which the index `below - 1` relies on.
  const auto below = static_cast<std::size_t>(std::floor(rank + 1e-9));
  const double fraction = std::max(0.0, rank - static_cast<double>(below));
  if (fraction < 1e-9 || below >= values.size()) return values[below - 1];
  return values[below - 1] + fraction * (values[below] - values[below - 1]);
}

namespace {

// The fields of a line as written, quotes kept, into `fields` (views of
// `line`); a comma inside quotes is part of its field.
void csv_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      // A doubled quote inside a quoted field flips this twice and so leaves the state as it was.
      quoted = !quoted;
    } else if (line[i] == ',' && !quoted) {
      fields.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  fields.push_back(line.substr(start));
}

// A number of a summary row: the whole field, else std::invalid_argument.
template <class Number>
Number number_of(std::string_view field) {
  Number value{};
  const auto [end, problem] = std::from_chars(field.data(), field.data() + field.size(), value);
  // Trailing characters are refused here, and from_chars itself takes no leading space or plus
  // sign.
  if (problem != std::errc() || end != field.data() + field.size())
    throw std::invalid_argument("not a number");
  return value;
}

// Quotes a value only where a comma, quote or line break requires it, doubling inner quotes: a"b
// becomes "a""b".
std::string csv_text(const std::string& value) {
  if (value.find_first_of(",\"\n\r") == std::string::npos) return value;
  std::string quoted = "\"";
  for (const char ch : value) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

// The lines of `text` (views of it), as getline gives them.
std::vector<std::string_view> lines_of(const std::string& text) {
  std::vector<std::string_view> lines;
  const std::string_view all(text);
  // A final line feed adds no empty last line, while blank lines in between are kept. The views
  // are valid only as long as `text` is.
  for (std::size_t start = 0; start < all.size();) {
    const std::size_t end = std::min(all.find('\n', start), all.size());
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string number_text(const std::optional<double>& value) {
  if (!value) return "";
  char text[40];
  std::snprintf(text, sizeof text, "%.6f", *value);
  return text;
}

std::string level_name(double x) {
  char text[24];
  std::snprintf(text, sizeof text, "p%g", x);
  return text;
}

}  // namespace

bool merge_summaries(const std::vector<YearSummary>& years, std::string& merged,
                     std::string& error) {
  merged.clear();
  std::string header;
  for (const YearSummary& year : years) {
    const std::vector<std::string_view> lines = lines_of(year.text);
    if (lines.empty()) {
      error = "the summary.csv of weather year " + year.weather + " is empty";
      return false;
    }
    // The first year sets the header that later years must match exactly, column order included.
    // On failure `merged` still holds the years joined so far.
    if (header.empty()) {
      header = lines[0];
      merged = "weather," + header + "\n";
    } else if (lines[0] != header) {
      error = "the summary.csv of weather year " + year.weather + " has other columns";
      return false;
    }
    const std::string weather = csv_text(year.weather) + ",";
    for (std::size_t i = 1; i < lines.size(); ++i) {
      merged += weather;
      merged += lines[i];
      merged += '\n';
    }
  }
  return true;
}

namespace {

// Per configuration, per quantity, the years' values in the years' order.
using Configurations = std::map<std::pair<long, long>, std::array<std::vector<double>, 2>>;
constexpr const char* kQuantities[] = {"grid_energy_kwh", "renewable_fraction"};

bool collect(const std::vector<YearSummary>& years, Configurations& configs, std::string& error) {
  for (const YearSummary& year : years) {
    const std::vector<std::string_view> lines = lines_of(year.text);
    if (lines.empty()) return error = "empty summary.csv of " + year.weather, false;
    std::vector<std::string_view> names, f;
    csv_fields(lines[0], names);
    const auto at = [&](const char* name) {
      // An absent column yields names.size(), which the length check below rejects for a row with
      // as many fields as the header.
      return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    const std::size_t cols[4] = {at("panels"), at("banks"), at(kQuantities[0]), at(kQuantities[1])};
    for (std::size_t i = 1; i < lines.size(); ++i) {
      csv_fields(lines[i], f);
      if (*std::max_element(std::begin(cols), std::end(cols)) >= f.size())
        return error = "a short row in the summary.csv of " + year.weather, false;
      // Keyed by the numbers, not by row position, so the years may list their configurations in
      // different orders.
      auto& values = configs[{number_of<long>(f[cols[0]]), number_of<long>(f[cols[1]])}];
      values[0].push_back(number_of<double>(f[cols[2]]));
      values[1].push_back(number_of<double>(f[cols[3]]));
    }
  }
  return true;
}

}  // namespace

bool years_table(const std::vector<YearSummary>& years, double p_level, std::string& table,
                 std::string& error) {
  Configurations configs;
  try {
    // `table` is not touched until every summary has been read.
    if (!collect(years, configs, error)) return false;
  } catch (const std::exception&) {
    error = "a summary.csv of the weather years holds a field that is not a number";
    return false;
  }
  std::vector<double> levels{50.0, 90.0};
  if (p_level != 50.0 && p_level != 90.0) levels.push_back(p_level);
  table = "panels,banks,years";
  // The column order here must match the order in which the row loop below writes its fields.
  for (const char* q : kQuantities) {
    table += std::string(",") + q + "_mean," + q + "_sd";
    for (const double x : levels)
      table += std::string(",") + q + "_" + level_name(x) + "_normal," + q + "_" + level_name(x) +
               "_empirical";
  }
  table += "\n";
  for (const auto& [config, values] : configs) {
    table += std::to_string(config.first) + "," + std::to_string(config.second) + "," +
             std::to_string(values[0].size());
    const auto field = [&](const std::optional<double>& value) {
      table += ',';
      table += number_text(value);
    };
    for (const std::vector<double>& v : values) {
      field(mean_of(v));
      field(standard_deviation_of(v));
      for (const double x : levels) {
        field(px_normal(v, x));
        field(px_empirical(v, x));
      }
    }
    table += "\n";
  }
  return true;
}

}  // namespace sitesim
