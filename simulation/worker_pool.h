// A few threads that share the work of a loop whose iterations are
// independent: for_each(count, task) runs task(i, w) for every i in
// 0..count-1, on the workers and on the calling thread, w being the thread
// (0 the caller, 1.. the workers: a task may use what belongs to its
// thread), and returns when all are done.
// The first exception a task throws is raised in the caller, after the
// others stopped taking work. Where no thread can start, the caller does it all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace sitesim {

class WorkerPool {
 public:
  // `threads` in all, the calling thread counted: threads - 1 workers.
  explicit WorkerPool(int threads) {
    for (int i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this, i] { work(i); });
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the rest is done by those there are
      }
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  int threads() const { return static_cast<int>(workers_.size()) + 1; }

  void for_each(int count, std::function<void(int index, int thread)> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
      count_ = count;
      next_.store(0);
      failure_ = nullptr;
      busy_ = static_cast<int>(workers_.size());
      ++round_;
    }
    wake_.notify_all();
    take_work(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
    task_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void work(int thread) {
    long long seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      take_work(thread);
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }

  void take_work(int thread) {
    for (int i; (i = next_.fetch_add(1)) < count_;) {
      try {
        task_(i, thread);
      } catch (...) {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
        next_.store(count_);  // the others take no more
      }
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void(int, int)> task_;
  int count_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;
  long long round_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace sitesim
