// The text of a weather file as its readers walk it: lines (LF or CRLF),
// comma-separated fields (a field may be double-quoted) and strict numbers.
// A problem is thrown as a WeatherError naming the line; the reader turns
// it into the file's message.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sitesim::weather {

struct WeatherError {
  std::size_t line;  // 1-based; 0: the file as a whole
  std::string text;
};

class WeatherText {
 public:
  explicit WeatherText(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      lines_.push_back(line);
      start = end + 1;
    }
  }
  std::size_t size() const { return lines_.size(); }
  // Line `number` (1-based), or "" beyond the end.
  std::string_view line(std::size_t number) const {
    return number >= 1 && number <= lines_.size() ? lines_[number - 1] : std::string_view();
  }

 private:
  std::vector<std::string_view> lines_;
};

// The first `limit` fields of a CSV line into `fields` (its storage reused
// from line to line); a field in double quotes loses them.
inline void split_fields_into(std::string_view line, std::vector<std::string_view>& fields,
                              std::size_t limit = static_cast<std::size_t>(-1)) {
  fields.clear();
  std::size_t at = 0;
  while (fields.size() < limit) {
    if (at < line.size() && line[at] == '"') {
      const std::size_t close = line.find('"', at + 1);
      if (close != std::string_view::npos) {
        fields.push_back(line.substr(at + 1, close - at - 1));
        at = line.find(',', close);
        if (at == std::string_view::npos) return;
        ++at;
        continue;
      }
    }
    const std::size_t comma = line.find(',', at);
    fields.push_back(line.substr(at, comma == std::string_view::npos ? line.npos : comma - at));
    if (comma == std::string_view::npos) return;
    at = comma + 1;
  }
}

// All the fields of a CSV line.
inline std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  split_fields_into(line, fields);
  return fields;
}

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A finite decimal number filling the whole field (spaces around allowed).
inline std::optional<double> number_of(std::string_view field) {
  field = trimmed(field);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  double value = 0.0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size() ||
      !std::isfinite(value))
    return std::nullopt;
  return value;
}

// A whole number filling the field.
inline std::optional<int> whole_of(std::string_view field) {
  field = trimmed(field);
  int value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (field.empty() || error != std::errc() || end != field.data() + field.size())
    return std::nullopt;
  return value;
}

// A field as a message shows it: quoted, at most 40 characters.
inline std::string shown_field(std::string_view field) {
  std::string s(field.substr(0, 40));
  for (char& ch : s)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  return "'" + s + (field.size() > 40 ? "...'" : "'");
}

}  // namespace sitesim::weather
