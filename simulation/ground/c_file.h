// A C stream owned by one small type. It closes itself; `close()` on an output
// stream also checks that every write reached the file (ferror and the result
// of fclose) and ends the study with status 1 and the system's reason when
// one did not, so a full disk is never reported as success. A file is named
// in messages as the study names it, which may differ from the path opened.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "ground/study_exit.h"

namespace sitesim {

class CFile {
 public:
  CFile() = default;
  CFile(const char* name, const char* mode) : CFile(name, mode, name) {}
  CFile(const std::string& path, const char* mode, std::string shown_name)
      : file_(std::fopen(path.c_str(), mode)),
        name_(std::move(shown_name)),
        output_(mode[0] != 'r') {}
  // An input stream opened elsewhere (fmemopen), owned from now on.
  CFile(FILE* input, std::string shown_name) : file_(input), name_(std::move(shown_name)) {}
  CFile(CFile&& other) noexcept { *this = std::move(other); }
  CFile& operator=(CFile&& other) noexcept {
    if (this != &other) {
      discard();
      file_ = std::exchange(other.file_, nullptr);
      buffer_ = std::move(other.buffer_);
      name_ = std::move(other.name_);
      output_ = other.output_;
    }
    return *this;
  }
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  ~CFile() { discard(); }

  explicit operator bool() const { return file_ != nullptr; }
  // True when a read failed for a reason other than the end of the file (a
  // directory opened in place of a file, an I/O error).
  bool read_failed() const { return file_ != nullptr && !output_ && std::ferror(file_) != 0; }
  // Warns on stderr, naming the file, when a read failed; the reader goes on
  // as after any read that converts nothing (for inputs the run can do without).
  void warn_on_read_failure() const {
    if (read_failed()) report_read_failure("warning: ");
  }
  // A required input that opened but cannot be read (a directory, an I/O
  // error) ends the program like one that cannot be opened.
  void exit_on_read_failure() const {
    if (!read_failed()) return;
    report_read_failure("");
    end_study(1);
  }
  FILE* get() const { return file_; }
  // Makes an output stream unbuffered, right after it opened: each write goes
  // to the file in one system call. For a stream that a LineWriter fills in
  // large blocks, whose bytes would otherwise reach the file in two calls
  // (the stream's buffer filled first, then the rest).
  void unbuffered() {
    if (file_ != nullptr && output_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  // Gives an output stream a buffer of 128 KiB, right after it opened, for a
  // file written row by row (the summaries of a sweep): a write of its
  // default 4 KiB costs the kernel nearly as much as one of 128 KiB. Without
  // memory for it the stream keeps its own.
  void row_buffered() {
    if (file_ == nullptr || !output_ || buffer_) return;
    buffer_.reset(new (std::nothrow) char[kRowBuffer]);
    if (buffer_ && std::setvbuf(file_, buffer_.get(), _IOFBF, kRowBuffer) != 0) buffer_.reset();
  }
  const std::string& name() const { return name_; }

  // Closes the stream; a failed write or close of an output stream ends the
  // program with a message naming the file.
  void close() {
    if (file_ == nullptr) return;
    FILE* const file = std::exchange(file_, nullptr);
    const bool write_failed = output_ && std::ferror(file) != 0;
    const int saved_errno = errno;
    const bool close_failed = std::fclose(file) != 0;
    buffer_.reset();  // after the stream that used it
    if (output_ && (write_failed || close_failed))
      writing_failed(close_failed ? errno : saved_errno);
  }
  // Hands the buffered bytes of an output stream to the file and keeps it
  // open; a failed write ends the program as in close().
  void flush() {
    if (file_ == nullptr || !output_) return;
    const bool write_failed = std::ferror(file_) != 0;
    const int saved_errno = errno;
    if (std::fflush(file_) != 0) writing_failed(errno);
    if (write_failed) writing_failed(saved_errno);
  }
  // Ends the study, naming the file, when a write to the stream has failed
  // so far; cheap enough for every row.
  void check_written() const {
    if (file_ != nullptr && output_ && std::ferror(file_) != 0) writing_failed(errno);
  }

 private:
  [[noreturn]] void writing_failed(int reason) const {
    std::fflush(stdout);
    std::fprintf(stderr, "\nsitesim: writing %s failed: %s\n", name_.c_str(),
                 reason != 0 ? std::strerror(reason) : "write error");
    end_study(1);
  }
  void report_read_failure(const char* kind) const {
    const int reason = errno != 0 ? errno : EIO;
    std::fflush(stdout);
    std::fprintf(stderr, "\nsitesim: %sreading %s failed: %s\n", kind, name_.c_str(),
                 std::strerror(reason));
  }
  void discard() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));
    buffer_.reset();
  }

  static constexpr std::size_t kRowBuffer = 131072;
  FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;  // the stream's buffer, when row_buffered() gave it one
  std::string name_;
  bool output_ = false;
};

// The system's message for an input or output that cannot be opened; the
// study ends with status 1.
[[noreturn]] inline void unable_to_open(const char* name) {
  std::printf("Unable to open file %s", name);
  end_study(1);
}

// The path of output `name` in folder `dir`; an empty folder is the working
// directory, and the name stays as it is.
inline std::string output_path(const std::string& dir, const char* name) {
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

inline CFile open_or_exit(const char* name, const char* mode) {
  CFile file(name, mode);
  if (!file) unable_to_open(name);
  return file;
}
inline CFile open_or_exit(const std::string& path, const char* mode, const std::string& shown) {
  CFile file(path, mode, shown);
  if (!file) unable_to_open(shown.c_str());
  return file;
}

}  // namespace sitesim
