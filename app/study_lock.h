// An advisory lock on the study directory for the whole study: flock on a
// descriptor of the directory itself, so that no file is added to it. A
// second study started in the same directory finds it taken.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace sitesim {

class StudyLock {
 public:
  // Takes the lock on directory `dir` (the working directory by default);
  // false when another study holds it.
  bool take(const char* dir = ".") {
    fd_ = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened for reading cannot be locked: the
    // study goes on unlocked (its files are opened, and checked, as always).
    return fd_ < 0 || flock(fd_, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
  }
  StudyLock() = default;
  StudyLock(const StudyLock&) = delete;
  StudyLock& operator=(const StudyLock&) = delete;
  ~StudyLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_ = -1;
};

}  // namespace sitesim
