// Program entry: reads the command line, then runs one study in the
// working directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "simulation/simulation.h"

int main(int argc, char** argv) {
  sitesim::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      options.seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "sitesim: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  sitesim::simulation sim(std::move(options));
  return sim.Do_Work();
}
