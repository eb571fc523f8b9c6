// A C stream owned by one small type. It closes itself; `close()` on an output
// stream also checks that every write reached the file (ferror and the result
// of fclose) and ends the program with status 1 and the system's reason when
// one did not, so a full disk is never reported as success.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace sitesim {

class CFile {
 public:
  CFile() = default;
  CFile(const char* name, const char* mode)
      : file_(std::fopen(name, mode)), name_(name), output_(mode[0] != 'r') {}
  CFile(CFile&& other) noexcept { *this = std::move(other); }
  CFile& operator=(CFile&& other) noexcept {
    if (this != &other) {
      discard();
      file_ = std::exchange(other.file_, nullptr);
      name_ = std::move(other.name_);
      output_ = other.output_;
    }
    return *this;
  }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  ~CFile() { discard(); }

  explicit operator bool() const { return file_ != nullptr; }
  FILE* get() const { return file_; }
  const std::string& name() const { return name_; }

  // Closes the stream; a failed write or close of an output stream ends the
  // program with a message naming the file.
  void close() {
    if (file_ == nullptr) return;
    FILE* const file = std::exchange(file_, nullptr);
    const bool write_failed = output_ && std::ferror(file) != 0;
    const int saved_errno = errno;
    const bool close_failed = std::fclose(file) != 0;
    if (output_ && (write_failed || close_failed)) {
      const int reason = close_failed ? errno : saved_errno;
      std::fflush(stdout);
      std::fprintf(stderr, "\nsitesim: writing %s failed: %s\n", name_.c_str(),
                   reason != 0 ? std::strerror(reason) : "write error");
      std::exit(1);
    }
  }

 private:
  void discard() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
  }

  FILE* file_ = nullptr;
  std::string name_;
  bool output_ = false;
};

}  // namespace sitesim
