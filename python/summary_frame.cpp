#include "summary_frame.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <cmath>
#include <limits>
#include <set>
#include <span>

namespace sitesim {
namespace {

enum class Field { empty, whole, decimal, text, other };

// Texts pandas may read as NaN, true/false or infinity, in any case: left to it.
bool special_word(std::string_view f) {
  static const std::set<std::string, std::less<>> kWords = {
      "na", "n/a", "null", "nan", "true", "false", "inf", "infinity", "none"};
  std::string lower(f);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return kWords.count(lower) != 0;
}

// Digits a double holds exactly, so that pandas' reader and a correctly
// rounded one give the same value.
constexpr int kMostDigits = 15;

Field kind_of(std::string_view f) {
  if (f.empty()) return Field::empty;
  const unsigned char first = static_cast<unsigned char>(f.front());
  if (std::isalpha(first) || first == '_')
    return special_word(f) || f.back() == ' ' ? Field::other : Field::text;
  std::size_t i = f.front() == '-' ? 1 : 0;
  int before = 0;
  int after = 0;
  bool dot = false;
  for (; i < f.size(); ++i) {
    if (f[i] >= '0' && f[i] <= '9') {
      ++(dot ? after : before);
    } else if (f[i] == '.' && !dot) {
      dot = true;
    } else {
      return Field::other;
    }
  }
  if (before == 0 || (dot && after == 0) || before + after > kMostDigits) return Field::other;
  return dot ? Field::decimal : Field::whole;
}

// The fields of a CSV text, line after line, split at commas.
struct Fields {
  std::size_t columns = 0;
  std::vector<std::string_view> all;  // rows of `columns` fields, the header first

  std::size_t rows() const { return all.size() / columns - 1; }
  std::string_view at(std::size_t row, std::size_t column) const {
    return all[(row + 1) * columns + column];
  }
};

// The fields of every line; nullopt for a line whose field count differs
// from the header's, a blank line, a quote, or a header without rows.
std::optional<Fields> split_lines(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == '"' || c == '\r'; }))
    return std::nullopt;
  Fields fields;
  fields.all.reserve(text.size() / 8);
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.empty()) return std::nullopt;
    const std::size_t before = fields.all.size();
    for (std::size_t start = 0;;) {
      const std::size_t comma = line.find(',', start);
      fields.all.push_back(line.substr(start, comma - start));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    if (fields.columns == 0) fields.columns = fields.all.size();
    if (fields.all.size() - before != fields.columns) return std::nullopt;
  }
  if (fields.columns == 0 || fields.all.size() < 2 * fields.columns) return std::nullopt;
  return fields;
}

template <class T>
T number_of(std::string_view f) {
  T value{};
  std::from_chars(f.data(), f.data() + f.size(), value);
  return value;
}

// Column c of the rows: its values, or nullopt when pandas must read it.
std::optional<SummaryValues> column_of(const Fields& fields, std::size_t c) {
  bool texts = false;
  bool numbers = false;
  bool whole = true;
  const std::size_t rows = fields.rows();
  for (std::size_t r = 0; r < rows; ++r) {
    const Field kind = kind_of(fields.at(r, c));
    if (kind == Field::other) return std::nullopt;
    texts |= kind == Field::text;
    numbers |= kind == Field::whole || kind == Field::decimal;
    whole &= kind == Field::whole;
  }
  if (texts && numbers) return std::nullopt;
  if (texts) {
    std::vector<std::optional<std::string>> values(rows);
    for (std::size_t r = 0; r < rows; ++r)
      if (!fields.at(r, c).empty()) values[r] = std::string(fields.at(r, c));
    return values;
  }
  if (whole) {
    std::vector<std::int64_t> values(rows);
    for (std::size_t r = 0; r < rows; ++r) values[r] = number_of<std::int64_t>(fields.at(r, c));
    return values;
  }
  std::vector<double> values(rows, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t r = 0; r < rows; ++r)
    if (!fields.at(r, c).empty()) values[r] = number_of<double>(fields.at(r, c));
  return values;
}

}  // namespace

std::optional<std::vector<SummaryColumn>> summary_columns_of(std::string_view text) {
  const std::optional<Fields> fields = split_lines(text);
  if (!fields) return std::nullopt;
  const auto header = std::span(fields->all).first(fields->columns);
  if (std::set<std::string_view>(header.begin(), header.end()).size() != header.size())
    return std::nullopt;  // pandas renames a repeated column
  std::vector<SummaryColumn> columns;
  for (std::size_t c = 0; c < header.size(); ++c) {
    if (kind_of(header[c]) == Field::empty) return std::nullopt;  // pandas names it "Unnamed"
    std::optional<SummaryValues> values = column_of(*fields, c);
    if (!values) return std::nullopt;
    columns.push_back({std::string(header[c]), std::move(*values)});
  }
  return columns;
}

}  // namespace sitesim
