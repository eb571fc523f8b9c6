// Rows handed from the thread that forms them to threads that consume them,
// in order, through a ring of reused blocks of rows. Each block has a text of
// its own (its files' text, reused from one turn of the ring to the next): a
// consumer thread forms a block's rows into it (several blocks at once on
// several threads), and the texts are emitted one block at a time in the order
// the blocks were pushed, so that every file keeps the order of its rows. The
// thread that forms the block next in order emits it and every formed block
// after it: no thread waits for another's turn. Without a thread the blocks
// are consumed inline.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace sitesim {

template <class Row, class Text>
class RowPipe {
 public:
  // Forms the text of `count` rows into `text`, with the memos of consumer
  // `consumer` (0 .. threads), which forms one block at a time.
  using Format = std::function<void(int consumer, const Row* rows, std::size_t count, Text& text)>;
  // Hands a block's text to its files: called in block order, one at a time.
  using Emit = std::function<void(Text& text)>;
  using MakeText = std::function<std::unique_ptr<Text>()>;

  // Up to `threads` consumer threads (consumers 0 .. threads - 1); the
  // thread that pushes is consumer `threads`: it forms blocks where it would
  // wait, and every block where no thread can start (or `threads` is 0).
  RowPipe(Format format, Emit emit, const MakeText& make_text, int threads)
      : format_(std::move(format)), emit_(std::move(emit)), producer_(threads > 0 ? threads : 0) {
    blocks_.resize(static_cast<std::size_t>(threads > 0 ? threads : 0) + 2);
    for (auto& block : blocks_) {
      block.rows = std::make_unique_for_overwrite<Row[]>(kBlockRows);
      block.text = make_text();
    }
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

  // Rows of a block. Larger blocks wake the threads less often (a wake-up
  // costs tens of microseconds) but touch more fresh memory (a page fault
  // costs a few): the default study is fastest about here.
  static constexpr std::size_t kBlockRows = 512;

  // The consumer threads that run (0: consumed inline).
  int threads() const { return static_cast<int>(workers_.size()); }
  // The next row to fill; push() hands it over.
  Row& next() { return blocks_[index(pushed_)].rows[filled_]; }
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
  enum class State { free, full, forming, formed };
  struct Block {
    std::unique_ptr<Row[]> rows;
    std::unique_ptr<Text> text;
    std::size_t count = 0;
    State state = State::free;
    std::exception_ptr failure;  // of its forming
  };

  std::size_t index(std::uint64_t sequence) const {
    return static_cast<std::size_t>(sequence % blocks_.size());
  }

  void hand_over() {
    Block& block = blocks_[index(pushed_)];
    block.count = filled_;
    filled_ = 0;
    ++pushed_;
    if (workers_.empty()) {
      consume_inline(block);
      return;
    }
    std::unique_lock lock(mutex_);
    block.state = State::full;
    if (idle_ > 0) full_.notify_one();  // a wake-up only where one waits: each costs a switch
    // The next block to fill must have been emitted. Until then the thread
    // forms the oldest block no consumer has taken, if any: where the
    // consumers get no core, it does their work instead of waiting.
    while (blocks_[index(pushed_)].state != State::free) {
      if (blocks_[index(taken_)].state == State::full) {
        form_next(lock, producer_);
        continue;
      }
      producer_waits_ = true;
      freed_.wait(lock, [&] { return blocks_[index(pushed_)].state == State::free; });
      producer_waits_ = false;
    }
  }

  void consume_inline(Block& block) {
    if (failure_) return;  // after a failure the rest is dropped
    failure_ = guarded([&] {
      format_(producer_, block.rows.get(), block.count, *block.text);
      emit_(*block.text);
    });
  }

  void consume_blocks(int consumer) {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      full_.wait(lock, [&] { return blocks_[index(taken_)].state == State::full || stopping_; });
      --idle_;
      if (blocks_[index(taken_)].state != State::full) return;  // stopping, nothing more handed over
      form_next(lock, consumer);
    }
  }

  // Forms the oldest full block, untaken, as `consumer`, then emits what is
  // next in order unless another thread is emitting; `lock` is held around.
  void form_next(std::unique_lock<std::mutex>& lock, int consumer) {
    Block& block = blocks_[index(taken_)];
    ++taken_;
    block.state = State::forming;
    const bool dropped = failure_ != nullptr;  // after a failure the rest is dropped
    lock.unlock();
    std::exception_ptr failure;
    if (!dropped)
      failure = guarded([&] { format_(consumer, block.rows.get(), block.count, *block.text); });
    lock.lock();
    block.failure = failure;
    block.state = State::formed;
    if (!emitting_) emit_in_order(lock);
  }

  // Emits the formed blocks next in order, with `lock` held around the waits.
  void emit_in_order(std::unique_lock<std::mutex>& lock) {
    emitting_ = true;
    for (;;) {
      Block& block = blocks_[index(emitted_)];
      if (block.state != State::formed) break;
      if (block.failure && !failure_) failure_ = std::exchange(block.failure, nullptr);
      if (!failure_) {
        lock.unlock();
        std::exception_ptr failure = guarded([&] { emit_(*block.text); });
        lock.lock();
        if (failure && !failure_) failure_ = failure;
      }
      block.failure = nullptr;
      block.state = State::free;
      ++emitted_;
      if (producer_waits_) freed_.notify_one();
    }
    emitting_ = false;
  }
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
      full_.notify_all();
    }
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  Format format_;
  Emit emit_;
  const int producer_;  // the consumer number of the thread that pushes
  std::vector<Block> blocks_;
  std::uint64_t pushed_ = 0;  // blocks handed over; the block next() fills is the next
  std::size_t filled_ = 0;    // rows pushed into it
  std::mutex mutex_;
  std::condition_variable full_;   // consumers wait for a full block (idle_ of them)
  std::condition_variable freed_;  // the producer waits for the next block to fill
  int idle_ = 0;
  bool producer_waits_ = false;
  std::uint64_t taken_ = 0;    // blocks taken by a consumer
  std::uint64_t emitted_ = 0;  // blocks emitted (or dropped), in order
  bool emitting_ = false;      // a consumer is emitting
  bool stopping_ = false;
  std::exception_ptr failure_;  // the first failure in block order; read after the joins
  std::vector<std::thread> workers_;
};

// A state of each consumer of a pipe with `threads` threads (its memos):
// one for each consumer thread and one for the thread that pushes, by the
// consumer's number.
template <class State>
class ConsumerStates {
 public:
  explicit ConsumerStates(int threads) {
    for (int c = 0; c <= threads; ++c) states_.push_back(std::make_unique<State>());
  }
  State& operator[](int consumer) { return *states_[static_cast<std::size_t>(consumer)]; }

 private:
  std::vector<std::unique_ptr<State>> states_;
};

}  // namespace sitesim
