// The columns of the headerless output files (the order their row writers
// write them in) and the site file's key ranges, for scripts.
#include "print_schema.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "site/site_file.h"

namespace sitesim {

namespace {

struct HeaderlessFile {
  const char* name;
  const char* columns;  // TOML array of the column names
};

// clang-format off
constexpr HeaderlessFile kHeaderlessFiles[] = {
    {"my_result_check.txt",
     R"(["day", "hh", "pre_battcharge", "post_battcharge", "current_cons", "energ_grid", )"
     R"("re_waste", "re_waste_total", "ev_energy"])"},
    {"evs_energy_consumption.txt", R"(["day", "ev_energy"])"},
    {"energyprice.txt", R"(["price"])"},
    {"energyprice_nohouse.txt", R"(["price"])"},
};
// clang-format on

}  // namespace

int print_schema() {
  std::fputs(
      "# The columns of the output files without a header line, and the type and\n"
      "# accepted values of every site-file key (sitesim --print-schema).\n\n[columns]\n",
      stdout);
  for (const HeaderlessFile& file : kHeaderlessFiles)
    std::printf("\"%s\" = %s\n", file.name, file.columns);
  std::fputs("\n[keys]\n", stdout);
  write_site_key_ranges(stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "sitesim: writing the schema failed: %s\n", std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace sitesim
