// The outputs without a header line and the names of their columns, in the
// order their row writers write them (the names of result_check.txt where it
// shows the same quantity). `sitesim --print-schema` prints them for scripts,
// and the tests read these files by them.
#pragma once

#include <span>
#include <string_view>

namespace sitesim {

struct HeaderlessFile {
  std::string_view name;
  std::span<const std::string_view> columns;
  bool opens_with_empty_line;  // the EV file: every row starts with its line feed
};

// The four headerless files.
std::span<const HeaderlessFile> headerless_files();

}  // namespace sitesim
