// What a writer to a C stream writes, as text: for the formats written with
// fprintf that are also wanted in memory (a study record, a reader's
// messages). Without memory for the stream, std::bad_alloc.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace sitesim {

// What `write(FILE*)` writes, as text.
template <class Write>
std::string written_text(Write&& write) {
  char* bytes = nullptr;
  std::size_t size = 0;
  FILE* const out = open_memstream(&bytes, &size);
  if (out == nullptr) throw std::bad_alloc();
  write(out);
  const bool written = std::fclose(out) == 0;
  const std::unique_ptr<char, decltype(&std::free)> owner(bytes, &std::free);
  if (!written) throw std::bad_alloc();
  return std::string(bytes, size);
}

}  // namespace sitesim
