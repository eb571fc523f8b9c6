// Rows handed from the thread that forms them to threads that consume them,
// in order, through a ring of reused blocks of rows. Each block is consumed in
// two steps: formed into text by one consumer thread (several blocks at once
// on several threads), then emitted by the same thread, the blocks one at a
// time in the order they were pushed, so that every file keeps the order of
// its rows. Without a thread the blocks are consumed inline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sitesim {

template <class Row>
class RowPipe {
 public:
  // Forms the text of `count` rows with consumer `consumer`'s own writers.
  using Format = std::function<void(int consumer, const Row* rows, std::size_t count)>;
  // Hands consumer `consumer`'s text to its files: called in block order.
  using Emit = std::function<void(int consumer)>;
  using Consume = std::function<void(const Row* rows, std::size_t count)>;

  // One consumer on a second thread (inline without `second_thread`), which
  // forms and writes each block in one step.
  explicit RowPipe(Consume consume, bool second_thread = true)
      : RowPipe([consume = std::move(consume)](int, const Row* rows,
                                               std::size_t count) { consume(rows, count); },
                [](int) {}, second_thread ? 1 : 0) {}
  // Up to `threads` consumer threads (consumers 0 .. threads - 1); with none
  // (or when none can start) every full block is consumed where it fills,
  // by consumer 0.
  RowPipe(Format format, Emit emit, int threads)
      : format_(std::move(format)), emit_(std::move(emit)) {
    blocks_.resize(static_cast<std::size_t>(threads > 0 ? threads : 0) + 2);
    for (auto& block : blocks_) block.rows.resize(kBlockRows);
    for (int c = 0; c < threads; ++c) {
      try {
        workers_.emplace_back([this, c] { consume_blocks(c); });
      } catch (const std::exception&) {
        break;  // no more can start (no thread, or no memory for its state)
      }
    }
  }
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;
  ~RowPipe() { stop(); }

  // The consumer threads that run (0: consumed inline).
  int threads() const { return static_cast<int>(workers_.size()); }
  // The next row to fill; push() hands it over.
  Row& next() { return blocks_[filling()].rows[filled_]; }
  void push() {
    if (++filled_ == kBlockRows) hand_over();
  }

  // Hands over the rows pushed so far and waits until all are consumed;
  // a failure of a consumer is raised here.
  void finish() {
    if (filled_ > 0) hand_over();
    stop();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  static constexpr std::size_t kBlockRows = 512;
  enum class State { free, full, forming };
  struct Block {
    std::vector<Row> rows;
    std::size_t count = 0;
    State state = State::free;
  };

  std::size_t filling() const { return static_cast<std::size_t>(pushed_ % blocks_.size()); }

  void hand_over() {
    Block& block = blocks_[filling()];
    block.count = filled_;
    filled_ = 0;
    ++pushed_;
    if (workers_.empty()) {
      consume_inline(block);
      return;
    }
    std::unique_lock lock(mutex_);
    block.state = State::full;
    changed_.notify_all();
    // The next block to fill must have been formed.
    changed_.wait(lock, [&] { return blocks_[filling()].state == State::free; });
  }

  void consume_inline(const Block& block) {
    if (failure_) return;  // after a failure the rest is dropped
    try {
      format_(0, block.rows.data(), block.count);
      emit_(0);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void consume_blocks(int consumer) {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return next_block().state == State::full || stopping_; });
      Block& block = next_block();
      if (block.state != State::full) return;  // stopping, and nothing more handed over
      const std::uint64_t sequence = taken_++;
      block.state = State::forming;
      const bool dropped = failure_ != nullptr;  // after a failure the rest is dropped
      lock.unlock();
      std::exception_ptr failure;
      if (!dropped) failure = guarded([&] { format_(consumer, block.rows.data(), block.count); });
      lock.lock();
      block.state = State::free;
      changed_.notify_all();
      changed_.wait(lock, [&] { return emitted_ == sequence; });
      if (failure && !failure_) failure_ = failure;
      const bool emit = !dropped && !failure_;
      lock.unlock();
      if (emit) failure = guarded([&] { emit_(consumer); });
      lock.lock();
      if (failure && !failure_) failure_ = failure;
      ++emitted_;
      changed_.notify_all();
    }
  }

  Block& next_block() { return blocks_[static_cast<std::size_t>(taken_ % blocks_.size())]; }

  template <class Work>
  static std::exception_ptr guarded(Work&& work) {
    try {
      work();
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  void stop() {
    if (workers_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  Format format_;
  Emit emit_;
  std::vector<Block> blocks_;
  std::uint64_t pushed_ = 0;  // blocks handed over; the block next() fills is the next
  std::size_t filled_ = 0;    // rows pushed into it
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;    // blocks taken by a consumer
  std::uint64_t emitted_ = 0;  // blocks emitted (or dropped), in order
  bool stopping_ = false;
  std::exception_ptr failure_;  // the first failure; read after the joins
  std::vector<std::thread> workers_;
};

}  // namespace sitesim
