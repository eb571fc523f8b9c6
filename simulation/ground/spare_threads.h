// Whether the start of a study may put parts of itself on threads of their
// own. Not under an address-space limit (ulimit -v): each thread that
// allocates gets a heap arena of its own, which reserves 64 MiB of address
// space for the rest of the process, and a limit that a study on one thread
// keeps to would then fail it.
#pragma once

#include <sys/resource.h>

#include <exception>
#include <functional>
#include <thread>
#include <utility>

namespace sitesim {

inline bool spare_threads_allowed() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

// A job run on a thread of its own where spare threads are allowed and one
// starts, else at once on the caller's; what it throws is raised by wait().
class JobBeside {
 public:
  explicit JobBeside(std::function<void()> job) : job_(std::move(job)) {
    try {
      if (spare_threads_allowed()) {
        thread_ = std::thread([this] { run(); });
        return;
      }
    } catch (const std::exception&) {  // no thread, or no memory for its state
    }
    run();
  }
  JobBeside(const JobBeside&) = delete;
  JobBeside& operator=(const JobBeside&) = delete;
  ~JobBeside() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the job's end; raises what it threw.
  void wait() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() noexcept {
    try {
      job_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<void()> job_;
  std::exception_ptr failure_;
  std::thread thread_;
};

}  // namespace sitesim
