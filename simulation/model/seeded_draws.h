// The C library generator's draws after a reseed. Every draw of the program
// reseeds first (srand, then rand), so its values are a function of the seed;
// they are kept, and a draw with the seed of the one before costs no reseed.
#pragma once

#include <cstddef>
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
      std::srand(seed);
      values_.resize(count);
      for (int& value : values_) value = std::rand();
      seed_ = seed;
    }
    return values_.data();
  }

 private:
  std::optional<unsigned> seed_;
  std::vector<int> values_;
};

}  // namespace sitesim
