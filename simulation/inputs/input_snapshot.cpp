/*
 * Copies each input into a memfd and keeps a table that maps the input's own path to the
 * /proc/self/fd path of its copy, and back. The constructor and hold() fill the table, and
 * read_path() and source_of() search it. A path without an entry maps to itself, so callers need
 * no special case. The descriptors stay open until the destructor, so the object must outlive
 * whatever opens its copies.
 */
#include "inputs/input_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sitesim {

namespace {

// Writes `n` bytes to `out`; false (with errno) on a failed write.
bool write_all(int out, const char* bytes, std::size_t n) {
  for (std::size_t done = 0; done < n;) {
    // A write may take fewer bytes than asked, so the next one resumes at `done`.
    const ssize_t w = write(out, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

// Copies what `in` holds into `out`; false (with errno) on a failed read or
// write, or when more than `most` bytes come.
bool copy_bytes(int in, int out, long long most, bool& too_long) {
  char buffer[65536];
  long long copied = 0;
  for (;;) {
    const ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    copied += n;
    // Tested before the write, so `out` never holds more than `most` bytes; exactly `most` still
    // passes, as the next read returns 0.
    if (copied > most) {
      too_long = true;
      return false;
    }
    if (!write_all(out, buffer, static_cast<std::size_t>(n))) return false;
  }
}

}  // namespace

InputSnapshot::InputSnapshot(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (read_path(path) != path) continue;  // named twice: one copy
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) continue;
    struct stat status {};
    const bool regular = fstat(in, &status) == 0 && S_ISREG(status.st_mode);
    const bool copied_whole = regular && status.st_size <= kMostBytes;
    // When fstat fails, the zeroed mode is neither regular nor a directory, so the input is copied
    // as a stream.
    if (!copied_whole && (regular || S_ISDIR(status.st_mode))) {
      close(in);
      continue;
    }
    const int fd = memfd_create("sitesim-input", MFD_CLOEXEC);
    if (fd < 0) {
      error_ = "sitesim: " + path + ": no memory file for it: " + std::strerror(errno);
      close(in);
      return;
    }
    bool too_long = false;
    const bool ok = copy_bytes(in, fd, kMostBytes, too_long);
    close(in);
    if (too_long) {
      error_ = "sitesim: " + path + ": more than " + std::to_string(kMostBytes >> 20) +
               " MiB from a file that is not a regular file, more than any input of a study "
               "holds (a device or a pipe without end?)";
      close(fd);
      return;
    }
    if (!ok) {  // the readers meet the same failure and report it
      close(fd);
      continue;
    }
    // The descriptor is left at the end of the data, but opening this path starts a reader at
    // offset 0.
    copies_.push_back(Copy{path, "/proc/self/fd/" + std::to_string(fd), fd});
  }
}

bool InputSnapshot::hold(const std::string& path, const std::string& bytes) {
  const int fd = memfd_create("sitesim-input", MFD_CLOEXEC);
  if (fd < 0 || !write_all(fd, bytes.data(), bytes.size())) {
    // The message is built before close(), which could change errno.
    error_ = "sitesim: " + path + ": no memory file for it: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  copies_.push_back(Copy{path, "/proc/self/fd/" + std::to_string(fd), fd});
  return true;
}

InputSnapshot::~InputSnapshot() {
  for (const Copy& copy : copies_) close(copy.fd);
}

std::string InputSnapshot::read_path(const std::string& path) const {
  for (const Copy& copy : copies_)
    if (copy.path == path) return copy.read_path;
  return path;
}

std::string InputSnapshot::source_of(const std::string& read_path) const {
  // Copies are open together, so no two share a descriptor number or a read path.
  for (const Copy& copy : copies_)
    if (copy.read_path == read_path) return copy.path;
  return read_path;
}

}  // namespace sitesim
