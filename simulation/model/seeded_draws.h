// The C library generator's draws after a reseed. Every draw of the program
// reseeds first (srand, then rand), so its values are a function of the seed;
// they are kept, and a draw with the seed of the one before costs no reseed.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace sitesim {

class SeededDraws {
 public:
  // The first `count` values of rand() after srand(seed). A call that needs
  // more than are kept reseeds and draws them all.
  const int* first(unsigned seed, std::size_t count) {
    if (seed_ != seed || values_.size() < count) {
      // glibc's rand() is random() on a state of 128 bytes: the same state,
      // owned here, gives the same values without the process-wide one, so
      // that studies on several threads do not draw from each other's.
      char state[128];
      random_data data{};
      (void)initstate_r(seed, state, sizeof state, &data);
      values_.resize(count);
      for (int& value : values_) {
        std::int32_t drawn = 0;
        (void)random_r(&data, &drawn);
        value = drawn;
      }
      seed_ = seed;
    }
    return values_.data();
  }

 private:
  std::optional<unsigned> seed_;
  std::vector<int> values_;
};

}  // namespace sitesim
