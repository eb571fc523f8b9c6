// summary.csv's text as columns of numbers, with the dtypes and the values
// that pandas.read_csv gives it, without its reader's cost: whole numbers as
// int64, decimals (and a column with an empty field) as float64, names as
// text. A text that pandas might read another way (quotes, exponents, "NA",
// "True", more digits than a double holds exactly...) is left to pandas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sitesim {

// One column: int64 values, float64 values (NaN for an empty field), or the
// fields of a text column (nullopt for an empty one).
using SummaryValues = std::variant<std::vector<std::int64_t>, std::vector<double>,
                                   std::vector<std::optional<std::string>>>;

struct SummaryColumn {
  std::string name;
  SummaryValues values;
};

// The columns of a CSV text of a header line and one or more rows, or nullopt
// when a field is one whose reading is pandas' to decide.
std::optional<std::vector<SummaryColumn>> summary_columns_of(std::string_view text);

}  // namespace sitesim
