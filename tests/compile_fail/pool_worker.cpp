// What a worker of the sweep may be: compiled three ways by
// tools/check-workers-const.sh. As it stands (a plain function that reads
// the const view) it compiles; with WRITES_VIEW (the worker changes what it
// shares) or CAPTURES_STATE (a lambda that reaches state past the view) it
// must not.
#include <vector>

#include "run/worker_pool.h"

namespace {

struct View {
  int shared = 1;
};
struct Scratch {};
struct Slot {
  int value = 0;
};

void form(const View& view, int index, Scratch&, Slot& slot) {
#ifdef WRITES_VIEW
  view.shared = index;
#endif
  slot.value = view.shared + index;
}

}  // namespace

int main() {
  sitesim::WorkerPool pool(2);
  const View view;
  std::vector<Scratch> scratch;
  std::vector<Slot> slots(4);
  int total = 0;
#ifdef CAPTURES_STATE
  pool.for_each_in_order<View, Scratch, Slot>(
      view, scratch, slots, 8, [&](const View&, int i, Scratch&, Slot& s) { total += i + s.value; },
      [](int, const Slot&) {});
#else
  pool.for_each_in_order<View, Scratch, Slot>(view, scratch, slots, 8, form,
                                              [&](int, const Slot& s) { total += s.value; });
#endif
  return total == 36 ? 0 : 1;
}
