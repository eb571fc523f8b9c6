// The blocks that hold the year's slot chain and the six micro chains, and a
// count of their changes. Every change of a chain record goes through one of
// the blocks' accessors or `changed()` (the chain builders and the walks that
// may change records do), so whatever is derived from the chains, such as
// the step digest, can tell whether it is still current.
#pragma once

#include <cstdint>

#include "ground/c_alloc.h"
#include "model/site_model.h"

namespace sitesim {

struct SlotRecord;
struct MicroSlotRecord;

class ChainStorage {
 public:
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
};

}  // namespace sitesim
