// The blocks that hold the year's slot chain and the six micro chains, and a
// count of their changes. Every change of a chain record goes through one of
// the blocks' accessors or `changed()` (the chain builders and the walks that
// may change records do), so whatever is derived from the chains, such as
// the step digest, can tell whether it is still current.
#pragma once

#include <cstdint>
#include <thread>

#include "ground/c_alloc.h"
#include "model/site_model.h"

namespace sitesim {

struct SlotRecord;
struct MicroSlotRecord;

class ChainStorage {
 public:
  ChainStorage() = default;
  ChainStorage(const ChainStorage&) = delete;
  ChainStorage& operator=(const ChainStorage&) = delete;
  ~ChainStorage() { wait_for_pages(); }

  // Makes every block now and has its pages made (the kernel zeroes and
  // maps 8 MB, about half a millisecond a MB here) by up to `threads`
  // threads of their own while the caller goes on; nothing where no thread
  // can start. The first rebuild waits for them.
  void make_pages_ahead(int threads);
  // Waits for the threads of make_pages_ahead.
  void wait_for_pages() {
    if (page_maker_.joinable()) page_maker_.join();
  }
  // True once make_pages_ahead made the pages of every block.
  bool pages_made_ahead() const { return pages_made_ahead_; }
  // The 17520 slot records, made zero on first use, for a rebuild.
  SlotRecord* slots_for_rebuild();
  // The 17520 records of micro BS `index` (0..5), for a rebuild.
  MicroSlotRecord* micro_for_rebuild(int index);
  // Counts a change of any chain record.
  void changed() { ++generation_; }
  // Grows with every change; equal generations mean unchanged chains.
  std::uint64_t generation() const { return generation_; }

 private:
  CBuffer<SlotRecord> slots_;
  CBuffer<MicroSlotRecord> micro_[kMicroBs];
  std::uint64_t generation_ = 0;
  std::thread page_maker_;  // with the page makers it starts
  bool pages_made_ahead_ = false;
};

}  // namespace sitesim
