// The columns of the headerless output files (the order their row writers
// write them in) and the site file's key ranges, for scripts.
#include "print_schema.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "outputs/headerless_columns.h"
#include "site/site_file.h"

namespace sitesim {

int print_schema() {
  std::fputs(
      "# The columns of the output files without a header line, and the type and\n"
      "# accepted values of every site-file key (sitesim --print-schema).\n\n[columns]\n",
      stdout);
  for (const HeaderlessFile& file : headerless_files()) {
    std::printf("\"%.*s\" = [", static_cast<int>(file.name.size()), file.name.data());
    for (std::size_t c = 0; c < file.columns.size(); ++c)
      std::printf("%s\"%.*s\"", c == 0 ? "" : ", ", static_cast<int>(file.columns[c].size()),
                  file.columns[c].data());
    std::fputs("]\n", stdout);
  }
  std::fputs("\n[keys]\n", stdout);
  write_site_key_ranges(stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the schema failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace sitesim
