// Base-station model: the linear power model of the macro and micro BSs, the
// consumption chains of the six micro BSs, and the micro-BS sleep (RoD).
#include <cstdio>
#include <exception>
#include <thread>

#include "model/simulation.h"

namespace sitesim {

double simulation::define_cell_parameter(int bs_type, double load, double scale) {
  return guarded(failures_, "simulation::define_cell_parameter", 0.0, [&] {
    if (bs_type == 1) return site_.macro_bs.power.input_power(load, scale);
    if (bs_type == 2) return site_.micro_bs.power.input_power(load, scale);
    std::printf("5. Errore nel tipo della BS\n");
    return 0.0;
  });
}

namespace {

// Fills the records of one micro chain beside the slot chain, links them and
// returns the head. It reads only its arguments and writes only `records`:
// the six chains can be filled on six threads.
MicroSlotRecord* fill_micro_chain(const SlotRecord* slot_head, const TrafficMatrix& matr,
                                  const BsPowerModel& power, double scale,
                                  MicroSlotRecord* records) noexcept {
  MicroSlotRecord* head = nullptr;
  MicroSlotRecord* last = nullptr;
  int made = 0;
  int row = 0;
  for (const SlotRecord* slot = slot_head; slot != nullptr && made < kSlots; slot = slot->next) {
    MicroSlotRecord& rec = records[made++];
    rec = MicroSlotRecord{};
    rec.weekend = slot->weekend;
    const int col = slot->weekend == 1 ? 3 : 0;
    rec.cons = power.input_power(matr[row][col], scale) / 2.0;
    rec.traffic = matr[row][col] * scale;
    rec.day = slot->day;
    rec.hh = slot->hh;
    rec.cons_after_wifi = 0.0;
    rec.transload = 0.0;
    rec.next = nullptr;
    if (last == nullptr)
      head = &rec;
    else
      last->next = &rec;
    last = &rec;
    row = row + 1 > kSlotsPerDay - 1 ? 0 : row + 1;
  }
  return head;
}

}  // namespace

void simulation::manag_micro(const TrafficMatrix& matr, double scale, MicroSlotRecord** head) {
  guarded(failures_, "simulation::manag_micro", [&] {
    const auto index = head - micro_head;
    if (index < 0 || index >= kMicroBs) return;
    *head = nullptr;
    MicroSlotRecord* const records = chains_.micro_for_rebuild(static_cast<int>(index));
    *head = fill_micro_chain(slot_head, matr, site_.micro_bs.power, scale, records);
    slot_cursor = nullptr;
  });
}

void simulation::build_micro_chains(const TrafficMatrix& matr, bool on_threads) {
  MicroSlotRecord* blocks[kMicroBs] = {};
  for (int k = 0; k < kMicroBs; ++k) {
    guarded(failures_, "simulation::manag_micro", [&] {
      micro_head[k] = nullptr;
      blocks[k] = chains_.micro_for_rebuild(k);
    });
  }
  const auto fill = [&](int k) {
    if (blocks[k] != nullptr)
      micro_head[k] = fill_micro_chain(slot_head, matr, site_.micro_bs.power,
                                       vet_cost_[static_cast<std::size_t>(k)], blocks[k]);
  };
  // Where a thread cannot start (a memory limit), this one fills the rest.
  std::thread helpers[kMicroBs - 1];
  int started = 0;
  for (; on_threads && started < kMicroBs - 1; ++started) {
    try {
      helpers[started] = std::thread(fill, started + 1);
    } catch (const std::exception&) {  // no thread, or no memory for its state
      break;
    }
  }
  fill(0);
  for (int k = started + 1; k < kMicroBs; ++k) fill(k);
  for (int i = 0; i < started; ++i) helpers[i].join();
  slot_cursor = nullptr;
}

void simulation::manag_sleep(const TrafficMatrix& matr, double traffic_threshold,
                             double macro_max_power, double micro_max_power, int sleep_cons,
                             const double* vet_cost) {
  guarded(failures_, "simulation::manag_sleep", [&] {
    // Each micro BS put to sleep hands its load to the macro BS.
    const double macro_load_power = site_.macro_bs.power.load_power();
    int row = 0;
    walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      int flag[kMicroBs] = {};
      // The micro BSs' consumption as it stands; a sleeping one is updated here too.
      double vet_traff[kMicroBs];
      for (int j = 0; j < kMicroBs; ++j) vet_traff[j] = m[j]->cons;
      const int col = slot.weekend == 1 ? 3 : 0;
      for (int i = 0; i < kMicroBs; ++i) {
        const double load = matr[row][col] * vet_cost[i];
        if (!(load < traffic_threshold)) continue;
        const double candidate = slot.MB_cons + load * macro_load_power / 2.0;
        if (!(candidate < macro_max_power / 2.0 && vet_traff[i] < micro_max_power / 2.0)) continue;
        slot.MB_cons = candidate;
        // The micro BS that goes to sleep is found by its consumption.
        for (int j = 0; j < kMicroBs; ++j) {
          if (flag[j] == 0 && m[j]->cons == vet_traff[i]) {
            m[j]->cons = static_cast<double>(sleep_cons);
            vet_traff[j] = m[j]->cons;
            flag[j] = 1;
            break;
          }
        }
      }
      row = row + 1 > kSlotsPerDay - 1 ? 0 : row + 1;
    });
  });
}

}  // namespace sitesim
