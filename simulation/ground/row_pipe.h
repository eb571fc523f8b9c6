// Rows handed from the thread that forms them to a second thread that
// consumes them (formats and writes them), in order, through a few reused
// blocks of rows. Without a second thread the rows are consumed inline.
#pragma once

#include <condition_variable>
#include <cstddef>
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
  using Consume = std::function<void(const Row* rows, std::size_t count)>;

  // Without `second_thread` (or when none can start) every full block is
  // consumed where it fills.
  explicit RowPipe(Consume consume, bool second_thread = true) : consume_(std::move(consume)) {
    for (auto& block : blocks_) block.rows.resize(kBlockRows);
    if (!second_thread) return;
    try {
      worker_ = std::thread([this] { consume_blocks(); });
    } catch (const std::exception&) {
      // None can start (no thread, or no memory for its state): as without one.
    }
  }
  RowPipe(const RowPipe&) = delete;
  RowPipe& operator=(const RowPipe&) = delete;
  ~RowPipe() { stop(); }

  // The next row to fill; push() hands it over.
  Row& next() { return blocks_[filling_].rows[filled_]; }
  void push() {
    if (++filled_ == kBlockRows) hand_over();
  }

  // Hands over the rows pushed so far and waits until all are consumed;
  // a failure of the consumer is raised here.
  void finish() {
    if (filled_ > 0) hand_over();
    stop();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  static constexpr std::size_t kBlockRows = 512;
  static constexpr int kBlocks = 4;
  struct Block {
    std::vector<Row> rows;
    std::size_t count = 0;
    bool full = false;  // handed over and not yet consumed
  };

  void hand_over() {
    Block& block = blocks_[filling_];
    block.count = filled_;
    filled_ = 0;
    filling_ = (filling_ + 1) % kBlocks;
    if (!worker_.joinable()) {
      consume_guarded(block);
      return;
    }
    std::unique_lock lock(mutex_);
    block.full = true;
    changed_.notify_all();
    // The next block to fill must have been consumed.
    changed_.wait(lock, [&] { return !blocks_[filling_].full; });
  }

  void consume_blocks() {
    for (int b = 0;; b = (b + 1) % kBlocks) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return blocks_[b].full || stopping_; });
        if (!blocks_[b].full) return;  // stopping, and nothing more handed over
      }
      consume_guarded(blocks_[b]);
      std::lock_guard lock(mutex_);
      blocks_[b].full = false;
      changed_.notify_all();
    }
  }

  void consume_guarded(const Block& block) {
    if (failure_) return;  // after a failure the rest is dropped
    try {
      consume_(block.rows.data(), block.count);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    worker_.join();
  }

  Consume consume_;
  Block blocks_[kBlocks];
  int filling_ = 0;         // the block next() fills
  std::size_t filled_ = 0;  // rows pushed into it
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::exception_ptr failure_;  // written by the consumer, read after the join
  std::thread worker_;
};

}  // namespace sitesim
