// The column names of output_result.txt, the run summary, in their order, as
// its header line writes them (the table of columns is in driver.cpp).
#pragma once

#include <string>
#include <vector>

namespace sitesim {

std::vector<std::string> summary_column_names();

}  // namespace sitesim
