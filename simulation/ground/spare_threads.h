// Whether the start of a study may put parts of itself on threads of their
// own. Not under an address-space limit (ulimit -v): each thread that
// allocates gets a heap arena of its own, which reserves 64 MiB of address
// space for the rest of the process, and a limit that a study on one thread
// keeps to would then fail it.
#pragma once

#include <sys/resource.h>

namespace sitesim {

inline bool spare_threads_allowed() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

}  // namespace sitesim
