// The study's inputs, read once. Each input file is read when the study
// starts into a file in memory (a memfd), and everything that reads it later
// (the input check, the checksum of the record, the readers of the study)
// opens that copy: a pipe fed once is read once, and an input changed while
// the study runs changes nothing of it. What is read from a file that is
// not a regular one (a pipe, a device) is bounded: more than any input of a
// study holds is refused. A file that cannot be opened or read, a directory,
// and a regular file too large to copy are left where they are: the readers
// report them as always.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sitesim {

class InputSnapshot {
 public:
  // The most bytes copied from one input (a PV file of a year is 0.6 MB).
  static constexpr long long kMostBytes = 64LL << 20;

  // Reads each of `paths` once. `error` is set, naming the file, when a
  // file that is no regular file holds more than kMostBytes, or no memory
  // file can be made.
  explicit InputSnapshot(const std::vector<std::string>& paths);
  InputSnapshot(const InputSnapshot&) = delete;
  InputSnapshot& operator=(const InputSnapshot&) = delete;
  ~InputSnapshot();

  // A file the study makes in memory (the PV file of a weather file, in a
  // study without files): `path` reads as `bytes`, and is not written.
  // False, with `error` set, when no memory file can be made.
  bool hold(const std::string& path, const std::string& bytes);

  // The path that opens the copy of `path`, or `path` itself when it was not copied.
  std::string read_path(const std::string& path) const;
  // The input path a read path stands for (itself when it is no copy).
  std::string source_of(const std::string& read_path) const;
  const std::optional<std::string>& error() const { return error_; }

 private:
  struct Copy {
    std::string path;       // as the site names it
    std::string read_path;  // /proc/self/fd/N
    int fd;
  };
  std::vector<Copy> copies_;
  std::optional<std::string> error_;
};

}  // namespace sitesim
