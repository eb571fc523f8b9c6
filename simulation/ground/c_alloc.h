// Heap blocks from the C allocator, owned by a unique_ptr that frees them.
// Every byte count is guarded against overflow; an allocation that fails
// prints the system's out-of-memory message and ends the study (status 1).
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>

#include "ground/study_exit.h"

namespace sitesim {

struct FreeDeleter {
  void operator()(void* block) const noexcept { std::free(block); }
};

template <class T>
using CBuffer = std::unique_ptr<T[], FreeDeleter>;

[[noreturn]] inline void out_of_memory() {
  std::fputs("ERROR. out of memory\n", stdout);
  end_study(1);
}

// Zero-filled block of `count` elements of a trivial type.
template <class T>
CBuffer<T> c_alloc_zeroed(std::size_t count) {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                std::is_trivially_destructible_v<T>);
  if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) out_of_memory();
  void* block = std::calloc(count == 0 ? 1 : count, sizeof(T));
  if (block == nullptr) out_of_memory();
  return CBuffer<T>(static_cast<T*>(block));
}

}  // namespace sitesim
