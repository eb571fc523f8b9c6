// A few threads that share the work of a loop whose iterations are
// independent: for_each(count, task) runs task(i, w) for every i in
// 0..count-1, on the workers and on the calling thread, w being the thread
// (0 the caller, 1.. the workers: a task may use what belongs to its
// thread), and returns when all are done.
// for_each_in_order(count, window, form, write) forms the same way and
// hands each index to write(i) on the calling thread, in the order of i, as
// soon as it is formed: the workers go on forming while the caller writes.
// retire() lets the workers end while the caller goes on, after its last round.
// The first exception a task throws is raised in the caller, after the
// others stopped taking work. Where no thread can start, the caller does it all.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ground/spare_threads.h"

namespace sitesim {

class WorkerPool {
 public:
  // `threads` in all, the calling thread counted: threads - 1 workers. A
  // worker is started only while its stack, the heap arenas of the workers
  // so far and `memory_per_thread` bytes for each thread can still be had: under a memory limit a sweep
  // runs on fewer threads (one at least) instead of failing on all of them.
  // A thread of its own starts them while the caller goes on (the caller
  // does where that thread cannot start); the pool's first use waits for it.
  explicit WorkerPool(int threads, std::size_t memory_per_thread = 0) {
    if (threads <= 1) return;
    // Under an address-space limit they are started here, each only while
    // the memory it needs can be had, before the caller allocates more.
    if (!spare_threads_allowed()) {
      start_workers(threads, memory_per_thread);
      return;
    }
    // Without a limit on the address space or the data, any block is had
    // (untouched): the check's mmap and munmap would only hold up the
    // caller's page faults.
    const std::size_t checked = data_limited() ? memory_per_thread : 0;
    try {
      starter_ = std::thread([this, threads, checked] { start_workers(threads, checked); });
    } catch (const std::exception&) {
      start_workers(threads, checked);
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    wait_for_start();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

  // The threads a round runs on (the caller alone once retired).
  int threads() const {
    wait_for_start();
    return retired_ ? 1 : static_cast<int>(workers_.size()) + 1;
  }

  // Makes the next round the workers' last: each ends as soon as it finds no
  // more work in it, calling at_end(thread) first (it may free what that
  // thread alone used; it must not throw), while the caller goes on (the
  // destructor joins them; a thread's end and its frees cost the process a
  // few hundred microseconds, spent beside the round's last tasks). A round
  // after it runs on the caller alone.
  void retire(std::function<void(int thread)> at_end = nullptr) {
    wait_for_start();
    std::lock_guard lock(mutex_);
    retiring_ = true;
    at_end_ = std::move(at_end);
  }

  // Runs task(i, thread) for every i in 0..count-1; returns when all are done.
  void for_each(int count, std::function<void(int index, int thread)> task) {
    start_round(count, std::move(task));
    take_work(0);
    finish_round();
  }

  // Runs form(i, thread) for every i and then write(i) on the calling thread
  // in the order of i; no index is formed more than `window` ahead of the
  // last one written, so form may keep its result in slot i % window.
  // `meanwhile`, when given, runs on the calling thread first, while the
  // workers form; the indices from `after_meanwhile` on are formed only
  // after it, and may read what it leaves.
  void for_each_in_order(int count, int window, const std::function<void(int, int)>& form,
                         const std::function<void(int)>& write,
                         const std::function<void()>& meanwhile = nullptr,
                         int after_meanwhile = -1) {
    InOrder order(count, window, meanwhile && after_meanwhile >= 0 ? after_meanwhile : count);
    start_round(count, [&](int i, int thread) {
      if (order.wait_for_slot(i)) order.form(i, thread, form);
    });
    try {
      if (meanwhile) meanwhile();
      order.open_gate();
      for (int w = 0; w < count; ++w) {
        if (!help_until_formed(order, w, form)) break;  // a task failed: finish_round raises it
        write(w);
        order.mark_written(w + 1);
      }
    } catch (...) {
      order.stop();
      next_.store(count_);
      wait_for_workers();
      retired_ = retiring_;
      task_ = nullptr;
      failure_ = nullptr;
      throw;
    }
    order.stop();
    finish_round();
  }

  // The same for work that sees nothing but `view` (const), the scratch of
  // its thread and its own slot: `form` is a plain function, so the compiler,
  // not a comment, keeps the workers from changing what they share. Slot i
  // is slots[i % slots.size()]; write(i, slot) runs on the calling thread.
  template <class View, class Scratch, class Slot>
  void for_each_in_order(const View& view, std::vector<Scratch>& scratch, std::vector<Slot>& slots,
                         int count,
                         void (*form)(const View& view, int index, Scratch& scratch, Slot& slot),
                         const std::function<void(int index, const Slot& slot)>& write,
                         const std::function<void()>& meanwhile = nullptr,
                         int after_meanwhile = -1) {
    if (scratch.size() < static_cast<std::size_t>(threads()))
      scratch.resize(static_cast<std::size_t>(threads()));
    const auto slot = [&](int i) -> Slot& {
      return slots[static_cast<std::size_t>(i) % slots.size()];
    };
    for_each_in_order(
        count, static_cast<int>(slots.size()),
        [&](int i, int thread) {
          form(view, i, scratch[static_cast<std::size_t>(thread)], slot(i));
        },
        [&](int i) { write(i, slot(i)); }, meanwhile, after_meanwhile);
  }

 private:
  static constexpr std::size_t kStackBytes = std::size_t{8} << 20;  // a thread's default stack
  // A worker's first allocation may reserve a heap arena of its own (64 MiB
  // of address space with glibc), after the workers after it were started.
  static constexpr std::size_t kArenaBytes = std::size_t{64} << 20;

  // Starts the workers, as many of threads - 1 as can be had.
  void start_workers(int threads, std::size_t memory_per_thread) noexcept {
    for (int i = 1; i < threads; ++i) {
      const auto n = static_cast<std::size_t>(i);
      if (memory_per_thread > 0 &&
          !can_allocate(kStackBytes + n * kArenaBytes + (n + 1) * memory_per_thread))
        break;
      try {
        workers_.emplace_back([this, i] { work(i); });
      } catch (const std::exception&) {
        // No thread, or no memory for its state or the list (a bad_alloc
        // would leave the threads already started unjoined): fewer threads
        // than asked, the rest is done by those there are.
        break;
      }
    }
  }
  // Waits until the workers are started; they are then as many as there will be.
  void wait_for_start() const {
    if (starter_.joinable()) starter_.join();
  }

  static bool data_limited() {
    rlimit limit{};
    return getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY;
  }
  // Whether a block of `bytes` can be had now (taken and given back at once).
  static bool can_allocate(std::size_t bytes) {
    void* const block = std::malloc(bytes);
    std::free(block);
    return block != nullptr;
  }

  // Where the forming of an in-order round stands.
  struct InOrder {
    InOrder(int count, int slots, int gated)
        : window(std::max(slots, 1)),
          gated_from(gated),
          ready(static_cast<std::size_t>(std::max(count, 0)), 0) {}

    // Waits until index i may be formed; false when the round stopped.
    bool wait_for_slot(int i) {
      std::unique_lock lock(mutex);
      ++waiting;
      slot_free.wait(lock,
                     [&] { return stopped || (i < written + window && (i < gated_from || open)); });
      --waiting;
      return !stopped;
    }
    void open_gate() {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      slot_free.notify_all();
    }
    void form(int i, int thread, const std::function<void(int, int)>& task) {
      try {
        task(i, thread);
      } catch (...) {
        {
          std::lock_guard lock(mutex);
          failed = true;
        }
        formed.notify_one();
        throw;
      }
      {
        std::lock_guard lock(mutex);
        ready[static_cast<std::size_t>(i)] = 1;
      }
      formed.notify_one();  // only the caller waits for it
    }
    void mark_written(int count) {
      bool wake = false;
      {
        std::lock_guard lock(mutex);
        written = count;
        wake = waiting > 0;
      }
      if (wake) slot_free.notify_all();
    }
    void stop() {
      {
        std::lock_guard lock(mutex);
        stopped = true;
      }
      slot_free.notify_all();
    }

    const int window;
    const int gated_from;  // the first index formed only once the gate is open
    std::vector<char> ready;
    int written = 0, waiting = 0;
    bool stopped = false, failed = false, open = false;
    std::mutex mutex;
    std::condition_variable formed, slot_free;
  };

  // The caller forms what it may while index w is not formed yet; false
  // when a task failed.
  bool help_until_formed(InOrder& order, int w, const std::function<void(int, int)>& form) {
    for (;;) {
      int i = next_.load();
      {
        std::unique_lock lock(order.mutex);
        const auto formed = [&] { return order.ready[static_cast<std::size_t>(w)] != 0; };
        if (formed() || order.failed) return !order.failed;
        if (i >= count_ || i >= order.written + order.window) {
          // Nothing the caller may take: the workers have it all.
          order.formed.wait(lock, [&] { return formed() || order.failed; });
          return !order.failed;
        }
      }
      if (next_.compare_exchange_strong(i, i + 1)) order.form(i, 0, form);
    }
  }

  void start_round(int count, std::function<void(int, int)> task) {
    wait_for_start();
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
      count_ = count;
      next_.store(0);
      failure_ = nullptr;
      busy_ = retired_ ? 0 : static_cast<int>(workers_.size());
      ++round_;
    }
    wake_.notify_all();
  }

  void wait_for_workers() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

  void finish_round() {
    wait_for_workers();
    retired_ = retiring_;
    task_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  void work(int thread) {
    long long seen = 0;
    for (bool last = false; !last;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_) return;
        seen = round_;
      }
      take_work(thread);
      std::lock_guard lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
      last = retiring_;
    }
    if (at_end_) at_end_(thread);  // set before the round, not changed since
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

  mutable std::thread starter_;  // joined at the first use
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void(int, int)> task_;
  std::function<void(int)> at_end_;  // what a worker does when it ends after its last round
  int count_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;
  long long round_ = 0;
  bool stopping_ = false;
  bool retiring_ = false;  // the workers end after this round
  bool retired_ = false;   // they have: rounds run on the caller alone
  std::exception_ptr failure_;
};

}  // namespace sitesim
