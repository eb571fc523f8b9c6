// An advisory lock on the study directory for the whole study: flock on a
// descriptor of the directory itself, so that no file is added to it. A
// second study started in the same directory finds it taken. Where the lock
// cannot be taken at all, the study is refused (--no-lock goes on without it).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace sitesim {

class StudyLock {
 public:
  // Takes the lock on the working directory: 0, or the errno of the
  // failure (EWOULDBLOCK: another study holds it; ENOLCK on some network
  // file systems; the errno of opening a directory that cannot be read).
  int take() {
    fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    return flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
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
