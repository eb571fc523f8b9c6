// Preloaded into sitesim by a test (LD_PRELOAD): flock fails as it does on
// a network file system without locks, with ENOLCK.
#include <cerrno>

extern "C" int flock(int, int) {
  errno = ENOLCK;
  return -1;
}
