// The year runner: the step sources of the one step loop, the digests they
// read, and manag_batt, which picks the source of a run.
#include "run/year_runner.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "inputs/pv_file.h"
#include "model/energy_rules.h"
#include "model/ev_charge_plan.h"
#include "model/ev_charging.h"
#include "outputs/trace_files.h"
#include "run/step_loop.h"
#include "run/year_lanes.h"

namespace sitesim {

using energy_detail::Battery;
using energy_detail::RunTotals;
using energy_detail::Step;
using energy_detail::StepRules;

namespace {

// What a step consumes before the battery: FE, and on a DOWN request with
// WiFi on what is left after the offload, which the micro records keep.
void form_consumption(simulation& sim, const SlotRecord& slot,
                      MicroSlotRecord* const (&m)[kMicroBs], int sg, Step& s) {
  s.sg = sg;
  s.FE = energy_detail::site_consumption(&slot.MB_cons, [&](int i) { return m[i]->cons; });
  s.consafterwifi = s.FE;
  if (sim.wifi_enabled == 1) {
    for (auto* micro : m) micro->cons_after_wifi = micro->cons;
    if (s.sg == kSgDown) {
      double cons[kMicroBs], transload[kMicroBs], traffic[kMicroBs];
      for (int i = 0; i < kMicroBs; ++i) {
        cons[i] = m[i]->cons_after_wifi;
        transload[i] = m[i]->transload;
        traffic[i] = m[i]->traffic;
      }
      const double left = sim.wifi_off_load(cons, transload, traffic);
      for (int i = 0; i < kMicroBs; ++i) {
        m[i]->cons_after_wifi = cons[i];
        m[i]->transload = transload[i];
      }
      s.consafterwifi = slot.MB_cons + left;
      for (const double t : transload) s.Sum_TransLoad += t;
    }
  }
  s.watts_diff = slot.RE_prod - s.consafterwifi;
}

// The steps of the year's digest: what a bank run without trace and EVs reads.
struct DigestSteps {
  static constexpr bool kInterruptEveryStep = false;
  const StepDigest* steps;
  int count;
  bool with_needs;

  bool done(int k) const { return k >= count; }
  [[gnu::always_inline]] void begin(int k, Step& s, double charge, const Battery& bat,
                                    RunResult&) const {
    s.sg = steps[k].sg;
    s.FE = steps[k].FE;
    s.watts_diff = steps[k].watts_diff;
    // Without a trace only a deficit reads the battery's reach.
    if (s.watts_diff < 0.0) {
      if (with_needs)
        energy_detail::form_battery_reach(s, charge, bat, steps[k].need);
      else
        energy_detail::form_battery_reach(s, charge, bat);
    }
  }
  void end(int, const Step&, double, RunResult&) const {}
};

// Rows formed in memory through a line writer, for a file written later.
class RowText {
 public:
  RowText(bool on, bool reference) {
    if (!on) return;
    file_ = open_memstream(&data_, &size_);
    if (file_ == nullptr) throw std::bad_alloc();
    line_.emplace(file_, reference, &memo_);
  }
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;
  ~RowText() {
    line_.reset();
    if (file_ != nullptr) std::fclose(file_);
    std::free(data_);
  }
  LineWriter* line() { return line_ ? &*line_ : nullptr; }
  // The rows formed; the writer is done.
  std::string take() {
    if (!line_) return {};
    line_.reset();
    const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
    if (!closed) throw std::bad_alloc();  // a memory stream fails only for want of memory
    return std::string(data_, size_);
  }

 private:
  FILE* file_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  FormatMemo memo_;
  std::optional<LineWriter> line_;
};

// The EV file's rows repeat (the same day, the same energy): a row like the
// one before is copied whole. In reference mode every row goes through the
// line writer's printf.
class EvRowCache {
 public:
  explicit EvRowCache(bool reference) : reference_(reference) {}
  void write(LineWriter& line, int day, float energy) {
    if (reference_) {
      line.c('\n').d(day).c('\t').f(static_cast<double>(energy));
      return;
    }
    std::uint32_t bits;
    std::memcpy(&bits, &energy, sizeof bits);
    if (length_ == 0 || day != day_ || bits != bits_) {
      char* out = text_;
      *out++ = '\n';
      out = format_int(out, day);
      *out++ = '\t';
      out = format_fixed(out, static_cast<double>(energy), 6, false);
      length_ = static_cast<std::size_t>(out - text_);
      day_ = day;
      bits_ = bits;
    }
    line.raw(text_, length_);
  }

 private:
  const bool reference_;
  char text_[400] = {};  // a float's "%f" takes at most 47 characters
  std::size_t length_ = 0;
  int day_ = 0;
  std::uint32_t bits_ = 0;
};

// An EV digest step's consumption sums of its macro-BS consumption `mb`:
// the site's, and with WiFi the macro BS's and the six after WiFi.
void form_ev_step_sums(const EvYearDigest::MicroValues& m, double mb, bool wifi, double& site,
                       double& after_wifi) {
  site = energy_detail::site_consumption(&mb, [&](int i) { return m.cons[i]; });
  after_wifi =
      energy_detail::site_consumption(wifi ? &mb : nullptr, [&](int i) { return m.after_wifi[i]; });
}

// The PV production of each step for `panels` panels, kept for a moment in
// the steps' needs (formed again after it); returns the steps replayed. The
// callers sum the productions in a loop of their own: summed inside the
// replay's callback the sum went through memory at every step.
int replay_productions(const PvHours& hours, double panels, double& pv_power, YearDigest& digest) {
  StepDigest* const steps = digest.steps.get();
  int k = 0;
  replay_pv_steps(hours.hours.get(), panels, pv_power,
                  [&](double re_prod, int, int, int, int) { steps[k++].need = re_prod; });
  return k;
}

// Forms the `need` of every digest step once for the runs with efficiency
// eta; false (nothing formed) for eta 0.
bool form_digest_needs(YearDigest& digest, double eta) {
  if (eta == 0.0) return false;  // the run without banks never draws on a battery
  if (digest.need_eta != eta) {
    form_step_needs(digest.steps.get(), digest.count, eta);
    digest.need_eta = eta;
  }
  return true;
}

}  // namespace

// The steps of the chains, walked through the shared slot_cursor: the trace
// run (with its households, trace rows and prices) and any run without a
// current digest. Each step writes its results into its records.
struct YearRunner::ChainSteps {
  static constexpr bool kInterruptEveryStep = true;
  simulation& sim;
  LineWriter& ev_line;
  energy_detail::TraceWriter* trace;  // in the trace run
  const bool trace_run;
  SlotRecord* slot;
  MicroSlotRecord* micro[kMicroBs];
  float ev_energy = 0.0f;  // the last EV call's energy; not cleared per step

  ChainSteps(simulation& s, LineWriter& line, energy_detail::TraceWriter* t, bool trace_year)
      : sim(s), ev_line(line), trace(t), trace_run(trace_year), slot(s.slot_head) {
    sim.chains_.changed();  // every step writes its results into its records
    for (int i = 0; i < kMicroBs; ++i) micro[i] = sim.micro_head[i];
  }
  bool done(int) const { return slot == nullptr; }
  void begin(int k, Step& s, double charge, const Battery& bat, RunResult& result) {
    sim.slot_cursor = slot;
    form_consumption(sim, *slot, micro, sim.sg_messages[k], s);
    result.total_cons += s.consafterwifi;
    s.pre_battcharge = charge;
    energy_detail::form_battery_reach(s, charge, bat);
    if (trace_run)
      s.FromHousehold = sim.reduceEletricConsumption(slot->hh, slot->weekend, slot->day_index, s.sg,
                                                     s.watts_diff, s.grid_cons, s.FE);
    if (sim.num_EVs > 0) {
      if (sim.ev_step_runs(s.sg)) {
        ev_energy = sim.write_evs_consumption(s.sg, slot->day_index);
        result.sums.ev_energy += static_cast<double>(ev_energy);
      }
      if (!sim.options_.summary_only)
        ev_line.c('\n').d(slot->day_index).c('\t').f(static_cast<double>(ev_energy));
    }
    energy_detail::add_consumption_sums(*slot, micro, sim.wifi_enabled == 1, result.sums);
  }
  void end(int, const Step& s, double charge, RunResult& result) {
    slot->batt_charge = charge;
    slot->energ_grid = s.energ_grid;
    slot->re_waste = s.re_waste;
    slot->current_cons = s.current_cons;
    slot->batt_cycles = result.Battcycles;
    slot->count_grid = result.sums.count_grid;
    slot->count_waste = result.sums.count_waste;
    if (trace != nullptr) {
      energy_detail::form_trace_row(trace->next(), *slot, micro, s, result.sums.re_waste,
                                    ev_energy);
      trace->push();
      sim.compute_finalprice(s.sg, s.FE, s.energ_grid, s.FromHousehold);
    }
    slot = slot->next;
    for (auto& m : micro)
      if (m != nullptr) m = m->next;
    if (slot == nullptr) sim.slot_cursor = nullptr;
  }
};

namespace {

// What the EV passes of one walk of the chains share (its rebuilds for
// other panel counts too): each step's consumption after WiFi (the balance
// before the EV step) and the sums no EV step changes; and what the EV
// step's moves leave on a step with PV to spare, which read only the step's
// macro-BS consumption and the plan, the same for every panel count (each
// step's formed when a pass first meets it).
struct EvBuild {
  struct Outcome {
    double site, after_wifi;
  };
  CBuffer<double> consumption;
  double total_cons = 0.0, offload = 0.0;
  bool complete = false;
  CBuffer<Outcome> spare;
  CBuffer<unsigned char> known;  // the spare outcomes formed
  std::uint64_t walk = 0;        // of the EV digest; 0: none formed
  std::uint64_t plan_forms = 0;  // of the plan

  // The macro-BS consumption after the spare moves from `mb`: the year
  // holds few distinct values of it, so that each is moved once.
  double moved(const EvChargePlan& plan, double mb) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(mb);
    Moved& memo = moved_[((bits ^ (bits >> 31)) * 0x9E3779B97F4A7C15ULL) >> (64 - kMovedBits)];
    if (memo.known == 0 || memo.bits != bits) {
      double re = 0.0;  // the moves' production is not read after them
      double moved = mb;
      plan.move_spare(re, moved);
      memo = Moved{bits, moved, 1};
    }
    return memo.moved;
  }

  // Ready for the EV digest `ev` and the plan of `forms`.
  void keep_for(const EvYearDigest& ev, std::uint64_t forms) {
    if (!spare) {
      consumption = c_alloc_zeroed<double>(kSlots);
      spare = c_alloc_zeroed<Outcome>(kSlots);
      known = c_alloc_zeroed<unsigned char>(kSlots);
      moved_ = c_alloc_zeroed<Moved>(std::size_t{1} << kMovedBits);
    } else if (walk == ev.walk && plan_forms == forms) {
      return;
    }
    std::memset(known.get(), 0, kSlots);
    std::memset(moved_.get(), 0, sizeof(Moved) << kMovedBits);
    form_sums(ev);
    walk = ev.walk;
    plan_forms = forms;
  }

 private:
  struct Moved {
    std::uint64_t bits;
    double moved;
    unsigned char known;
  };
  static constexpr int kMovedBits = 10;
  CBuffer<Moved> moved_;  // a cache of moved(), by the bits of mb

  void form_sums(const EvYearDigest& ev) {
    total_cons = offload = 0.0;
    complete = false;
    for (int k = 0; k < ev.count; ++k) {
      const EvStepDigest& d = ev.steps[k];
      consumption[k] = d.offloads ? ev.mb_cons[k] + d.left : ev.site_cons[k];
      total_cons += consumption[k];
      offload += d.offload;
      if (d.last) complete = true;
    }
  }
};

// The steps of the EV digest: what a bank run with EVs carried over (not
// the trace run) reads. Each run starts from the records as built; the EV
// step's moves stay in the digest (`kept`) for the runs after it.
struct EvDigestSteps {
  static constexpr bool kInterruptEveryStep = false;
  const simulation& sim;
  const EvYearDigest& digest;
  EvYearDigest* kept;        // with carry-over: the digest itself
  LineWriter* ev_line;       // null: no EV rows (a study of the summaries only)
  const EvChargePlan* plan;  // null without EVs
  std::vector<simulation::EV_Device>& fleet;
  EvRowCache row_cache;
  EvFleetState state = EvFleetState::kCharged;  // the fleet stays where the plan says
  float ev_energy = 0.0f;                       // the last EV call's energy; not cleared per step

  bool done(int k) const { return k >= digest.count; }
  void begin(int k, Step& s, double charge, const Battery& bat, RunResult& result) {
    form_step(k, s, result);
    // Without a trace only a deficit reads the battery's reach.
    if (s.watts_diff < 0.0) energy_detail::form_battery_reach(s, charge, bat);
  }
  void end(int, const Step&, double, RunResult&) const {}

  // What a step is before the battery, and its EV step.
  void form_step(int k, Step& s, RunResult& result) {
    const EvStepDigest& d = digest.steps[k];
    double re = digest.re_prod[k];
    double mb = digest.mb_cons[k];
    double site = digest.site_cons[k];
    double after_wifi = digest.cons_after_wifi[k];
    s.sg = d.sg;
    s.FE = site;
    s.consafterwifi = d.offloads ? mb + d.left : s.FE;
    s.watts_diff = re - s.consafterwifi;
    result.total_cons += s.consafterwifi;
    if (sim.ev_step_runs(s.sg)) {
      const double mb_before = mb;
      ev_energy = charge_step(d.day_index, re, mb);
      result.sums.ev_energy += static_cast<double>(ev_energy);
      if (mb != mb_before)
        form_ev_step_sums(digest.micro[k], mb, sim.wifi_enabled == 1, site, after_wifi);
    }
    if (kept != nullptr) keep(k, re, mb, site, after_wifi);
    if (ev_line != nullptr) row_cache.write(*ev_line, d.day_index, ev_energy);
    YearSums& sums = result.sums;
    sums.cons_no_rod += site;
    sums.offload += d.offload;
    sums.cons_rod += after_wifi;
    if (d.last) sums.complete = true;
  }

  // The EV step on the step's PV production and macro-BS consumption.
  float charge_step(int day, double& re, double& mb) {
    // A step whose PV is not above a portion charges nothing: every EV meets
    // that test first (a NaN production is above it, as the rule reads it).
    const bool charges = plan != nullptr && plan->charge_steps != 0 && !(re <= plan->charge_step);
    if (!charges) {
      state = EvFleetState::kStart;
      return 0.0f;
    }
    return EvCharging::charge_with_plan(sim, *plan, day, re, mb, state, fleet);
  }
  void keep(int k, double re, double mb, double site, double after_wifi) const {
    kept->re_prod[k] = re;
    kept->mb_cons[k] = mb;
    kept->site_cons[k] = site;
    kept->cons_after_wifi[k] = after_wifi;
  }
};

}  // namespace

RunResult year_on_ev_digest(const simulation& sim, const EvYearDigest& digest,
                            const StepRules& rules, EvYearRun& run) {
  EvDigestSteps steps{
      sim, digest, run.kept, run.ev_line, run.plan, run.fleet, EvRowCache(run.reference)};
  double charge = rules.bat.C;  // every run starts with a full battery
  const RunResult result = energy_detail::run_steps(steps, rules, charge, sim.stop_flag()).result;
  run.state = steps.state;
  return result;
}

// The EV step of a panel count's bank runs without carry-over, done once:
// it reads only each step's PV production, macro-BS consumption and the
// plan, never the battery, so every bank run forms the same. The bank runs
// read the balance before it from `digest`, as the runs without EVs read
// theirs; the digest's sums hold what the EV step changes (the site's
// consumption sums and the EV energy).
struct YearRunner::EvPass {
  YearDigest digest;
  std::string ev_rows;                       // one run's rows of the EV file; none without it
  std::vector<simulation::EV_Device> fleet;  // as the last charging step leaves it
  EvFleetState state = EvFleetState::kCharged;
  EvBuild build;
  // Each step's EV energy (0 where the EV step does not run) and the site's
  // consumption sums after its EV step.
  CBuffer<float> energy;
  CBuffer<double> site, after_wifi;
  std::uint64_t version = 0;  // of the EV digest it was formed from; 0: none
};

namespace {

// The EV steps of a pass: each step's EV step on its PV production. The
// plan's values it reads are copied, so that they stay in registers.
struct EvPassCharging {
  const simulation& sim;
  const EvYearDigest& ev;
  const EvChargePlan& plan;
  YearRunner::EvPass& pass;
  const double needed = plan.needed;
  const float portion = plan.charge_step;
  const float spare_energy = static_cast<float>(plan.total);
  const bool smart = sim.smartCharging != 0;

  struct Charged {
    float energy;
    EvFleetState state;  // where the step leaves the fleet
  };

  // The EV step of step k (which the EV step's rule runs) on PV production
  // `re` above a portion; site and after_wifi become the step's consumption
  // sums after it.
  Charged charge(int k, double re, double& site, double& after_wifi) const {
    const double mb = ev.mb_cons[k];
    if (!EvChargePlan::spares(re, mb, needed, portion))
      return charge_in_passes(k, re, mb, site, after_wifi);
    if (smart && !day_charges(ev.steps[k].day_index)) return {0.0f, EvFleetState::kStart};
    if (pass.build.known[k] == 0) form_spare_outcome(k, mb, site, after_wifi);
    site = pass.build.spare[k].site;
    after_wifi = pass.build.spare[k].after_wifi;
    return {spare_energy, EvFleetState::kSpare};
  }
  bool day_charges(int day) const {
    return sim.smartCharging_daysInWeekCharging <= 0 ||
           day % sim.site().ev.cycle_days <= sim.smartCharging_daysInWeekCharging;
  }
  // A step without PV to spare: the fleet charged pass by pass.
  [[gnu::noinline]] Charged charge_in_passes(int k, double re, double mb, double& site,
                                             double& after_wifi) const {
    const double mb_before = mb;
    EvFleetState state = EvFleetState::kStart;
    const float energy = EvCharging::charge_with_plan(sim, plan, ev.steps[k].day_index, re, mb,
                                                      state, pass.fleet);
    if (mb != mb_before)
      form_ev_step_sums(ev.micro[k], mb, sim.wifi_enabled == 1, site, after_wifi);
    return {energy, state};
  }
  // A step with PV to spare, whose moves are not made: what they leave.
  [[gnu::noinline]] void form_spare_outcome(int k, double mb, double site,
                                            double after_wifi) const {
    const double moved = pass.build.moved(plan, mb);
    if (moved != mb) form_ev_step_sums(ev.micro[k], moved, sim.wifi_enabled == 1, site, after_wifi);
    pass.build.spare[k] = EvBuild::Outcome{site, after_wifi};
    pass.build.known[k] = 1;
  }
};

// The pass's digest steps and each step's EV step; returns where the fleet
// stands after the last one. The steps that charge nothing (their PV is not
// above a portion, which every EV meets first; a NaN is above it, as the
// rule reads it) keep their sums and add 0 to the EV energy, which no sum of
// charges leaves at -0: only the others are charged, one by one.
EvFleetState form_ev_steps(const simulation& sim, const EvYearDigest& ev, const EvChargePlan* plan,
                           YearRunner::EvPass& pass) {
  const int n = ev.count;
  const double* const re = ev.re_prod.get();
  const double* const consumption = pass.build.consumption.get();
  StepDigest* const out = pass.digest.steps.get();
  for (int k = 0; k < n; ++k)
    out[k] = StepDigest{re[k] - consumption[k], 0.0, ev.site_cons[k], ev.steps[k].sg};
  const auto count = static_cast<std::size_t>(n);
  double* const site = pass.site.get();
  double* const after_wifi = pass.after_wifi.get();
  float* const energy = pass.energy.get();
  std::memcpy(site, ev.site_cons.get(), count * sizeof(double));
  std::memcpy(after_wifi, ev.cons_after_wifi.get(), count * sizeof(double));
  std::memset(energy, 0, count * sizeof(float));
  int charged = -1;  // the last step charged, and where it leaves the fleet
  EvFleetState state = EvFleetState::kStart;
  if (plan != nullptr && plan->charge_steps != 0) {
    const EvPassCharging charging{sim, ev, *plan, pass};
    const double portion = plan->charge_step;
    for (int k = 0; k < n; ++k) {
      if (re[k] <= portion || !sim.ev_step_runs(ev.steps[k].sg)) continue;
      const EvPassCharging::Charged step = charging.charge(k, re[k], site[k], after_wifi[k]);
      energy[k] = step.energy;
      state = step.state;
      charged = k;
    }
  }
  // Where the last step that the EV step's rule runs leaves the fleet.
  int last = n - 1;
  while (last >= 0 && !sim.ev_step_runs(ev.steps[last].sg)) --last;
  if (last < 0) return EvFleetState::kCharged;  // the fleet stays where the plan says
  return last == charged ? state : EvFleetState::kStart;
}

// One run's rows of the EV file: each step's day and the energy of the
// last EV step.
std::string form_ev_rows(const simulation& sim, const EvYearDigest& ev, const float* energy,
                         bool reference) {
  RowText text(true, reference);
  LineWriter& line = *text.line();
  EvRowCache row_cache(reference);
  float last = 0.0f;  // not cleared per step
  for (int k = 0; k < ev.count; ++k) {
    if (sim.ev_step_runs(ev.steps[k].sg)) last = energy[k];
    row_cache.write(line, ev.steps[k].day_index, last);
  }
  return text.take();
}

// Forms `pass` from the EV digest: the steps' balance, the sums, the EV
// rows (with `rows`) and where the EV steps leave the fleet; the plan formed
// `plan_forms` times tells when the walk's spare outcomes still hold.
void form_ev_pass(const simulation& sim, const EvYearDigest& ev, const EvChargePlan* plan,
                  std::uint64_t plan_forms, bool rows, bool reference, YearRunner::EvPass& pass) {
  YearDigest& digest = pass.digest;
  digest.formed = false;
  if (!digest.steps) {
    digest.steps = c_alloc_zeroed<StepDigest>(kSlots);
    pass.energy = c_alloc_zeroed<float>(kSlots);
    pass.site = c_alloc_zeroed<double>(kSlots);
    pass.after_wifi = c_alloc_zeroed<double>(kSlots);
  }
  pass.fleet = sim.evs;
  pass.build.keep_for(ev, plan_forms);
  pass.state = form_ev_steps(sim, ev, plan, pass);
  pass.ev_rows = rows ? form_ev_rows(sim, ev, pass.energy.get(), reference) : std::string();
  // Each sum in step order, in a loop of its own so that they stay in registers.
  double ev_energy = 0.0, cons_no_rod = 0.0, cons_rod = 0.0;
  for (int k = 0; k < ev.count; ++k) {
    ev_energy += static_cast<double>(pass.energy[k]);
    cons_no_rod += pass.site[k];
    cons_rod += pass.after_wifi[k];
  }
  digest.count = ev.count;
  digest.total_cons = pass.build.total_cons;
  digest.sums = YearSums{};
  digest.sums.ev_energy = ev_energy;
  digest.sums.cons_no_rod = cons_no_rod;
  digest.sums.offload = pass.build.offload;
  digest.sums.cons_rod = cons_rod;
  digest.sums.complete = pass.build.complete;
  digest.need_eta = 0.0;  // no needs formed for these steps yet
  digest.generation = ev.generation;
  digest.formed = ev.formed;
}

}  // namespace

RunResult year_on_digest(const YearDigest& digest, const StepRules& rules, bool with_needs,
                         const std::atomic<int>* stop) {
  // Locals, so that the sums and the charge stay in registers.
  double charge = rules.bat.C;  // every run starts with a full battery
  DigestSteps steps{digest.steps.get(), digest.count, with_needs};
  RunResult result = energy_detail::run_steps(steps, rules, charge, stop).result;
  // The consumption does not depend on the battery: the digest summed it.
  YearSums& sums = result.sums;
  sums.cons_no_rod = digest.sums.cons_no_rod;
  sums.cons_rod = digest.sums.cons_rod;
  sums.offload = digest.sums.offload;
  sums.complete = digest.sums.complete;
  sums.ev_energy = digest.sums.ev_energy;
  result.total_cons = digest.total_cons;
  return result;
}

double form_panel_digest(const YearDigest& built, const PvHours& hours, double panels,
                         double pv_power, double eta, YearDigest& digest) {
  if (!digest.steps) digest.steps = c_alloc_zeroed<StepDigest>(kSlots);
  digest.count = built.count;
  digest.total_cons = built.total_cons;
  digest.sums = built.sums;
  digest.formed = built.formed;
  // Every replay after the first starts from the power the one before ended
  // with, and ends with it again: the caller's pv_power stands as it is.
  const int count = replay_productions(hours, panels, pv_power, digest);
  double production = 0.0;
  for (int k = 0; k < count; ++k) {
    const double re_prod = digest.steps[k].need;
    const double watts_diff = re_prod - built.consumption[k];
    digest.steps[k] = StepDigest{watts_diff, eta != 0.0 ? -watts_diff / eta : 0.0,
                                 built.steps[k].FE, built.steps[k].sg};
    production += re_prod;
  }
  digest.need_eta = eta;
  return production;
}

YearRunner::YearRunner(simulation& sim) : sim_(sim) {}

YearRunner::~YearRunner() = default;

void YearRunner::digest_year() {
  guarded(sim_.failures_, "simulation::digest_year", [&] {
    YearDigest& digest = digest_;
    digest.formed = false;
    digest.need_eta = 0.0;  // no needs formed for these steps yet
    if (!digest.steps) digest.steps = c_alloc_zeroed<StepDigest>(kSlots);
    if (!digest.consumption) digest.consumption = c_alloc_zeroed<double>(kSlots);
    YearSums sums{};
    double total_cons = 0.0;
    int k = 0;
    // The walk changes the micro records as a run would (the WiFi offload).
    sim_.walk_slots([&](const SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      if (k == kSlots) return;
      Step s;
      form_consumption(sim_, slot, m, sim_.sg_messages[k], s);
      energy_detail::add_consumption_sums(slot, m, sim_.wifi_enabled == 1, sums);
      total_cons += s.consafterwifi;
      digest.consumption[k] = s.consafterwifi;
      digest.steps[k++] = StepDigest{s.watts_diff, 0.0, s.FE, s.sg};
    });
    digest.count = k;
    digest.sums = sums;
    digest.total_cons = total_cons;
    digest.generation = sim_.chains_.generation();
    digest.formed = k == kSlots;
  });
}

bool YearRunner::digest_for_panels(double panels) {
  return guarded(sim_.failures_, "simulation::digest_for_panels", false, [&] {
    if (!sim_.pv_hours_->hours) return false;
    if (sim_.num_EVs > 0) return ev_digest_for_panels(panels);
    YearDigest& digest = digest_;
    if (!digest.current(sim_.chains_)) return false;
    digest.need_eta = 0.0;  // the needs follow watts_diff
    const int count = replay_productions(*sim_.pv_hours_, panels, sim_.pv_power, digest);
    double production = 0.0;
    for (int k = 0; k < count; ++k) {
      const double re_prod = digest.steps[k].need;
      digest.steps[k].watts_diff = re_prod - digest.consumption[k];
      production += re_prod;
    }
    sim_.pv_production_wh_ = production;
    return true;
  });
}

bool YearRunner::ev_digest_for_panels(double panels) {
  // With carry-over the digest holds what the EV step moved: it is built anew.
  EvYearDigest& digest = ev_digest_;
  if (sim_.site_.ev.carry_over || !digest.current(sim_.chains_)) return false;
  int k = 0;
  double production = 0.0;
  replay_pv_steps(sim_.pv_hours_->hours.get(), panels, sim_.pv_power,
                  [&](double re_prod, int, int, int, int) {
                    digest.re_prod[k++] = re_prod;
                    production += re_prod;
                  });
  ++ev_digest_version_;
  sim_.pv_production_wh_ = production;
  return true;
}

void YearRunner::ev_digest_year() {
  guarded(sim_.failures_, "simulation::ev_digest_year", [&] {
    EvYearDigest& digest = ev_digest_;
    digest.formed = false;
    digest.ahead_of_chains = false;
    if (!digest.steps) digest.steps = c_alloc_zeroed<EvStepDigest>(kSlots);
    if (!digest.micro) digest.micro = c_alloc_zeroed<EvYearDigest::MicroValues>(kSlots);
    if (!digest.re_prod) digest.re_prod = c_alloc_zeroed<double>(kSlots);
    if (!digest.mb_cons) digest.mb_cons = c_alloc_zeroed<double>(kSlots);
    if (!digest.site_cons) digest.site_cons = c_alloc_zeroed<double>(kSlots);
    if (!digest.cons_after_wifi) digest.cons_after_wifi = c_alloc_zeroed<double>(kSlots);
    int k = 0;
    // The walk changes the micro records as a run would (the WiFi offload).
    sim_.walk_slots([&](const SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      if (k == kSlots) return;
      Step s;
      form_consumption(sim_, slot, m, sim_.sg_messages[k], s);
      EvStepDigest& d = digest.steps[k];
      double left = 0.0;  // summed as wifi_off_load sums it
      for (int i = 0; i < kMicroBs; ++i) {
        digest.micro[k].cons[i] = m[i]->cons;
        digest.micro[k].after_wifi[i] = m[i]->cons_after_wifi;
        left += m[i]->cons_after_wifi;
      }
      d.left = left;
      d.offload = energy_detail::site_consumption(nullptr, [&](int i) { return m[i]->transload; });
      d.sg = s.sg;
      d.day_index = slot.day_index;
      d.offloads = sim_.wifi_enabled == 1 && s.sg == kSgDown;
      d.last = slot.day == kDays && slot.hh == kSlotsPerDay - 1;
      digest.re_prod[k] = slot.RE_prod;
      digest.mb_cons[k] = slot.MB_cons;
      form_ev_step_sums(digest.micro[k], slot.MB_cons, sim_.wifi_enabled == 1, digest.site_cons[k],
                        digest.cons_after_wifi[k]);
      ++k;
    });
    digest.count = k;
    digest.generation = sim_.chains_.generation();
    digest.formed = k == kSlots;
    ++digest.walk;
    ++ev_digest_version_;
  });
}

void YearRunner::ev_digest_of_rebuild() {
  if (!take_rebuilt_production()) ev_digest_year();
}

bool YearRunner::take_rebuilt_production() {
  EvYearDigest& digest = ev_digest_;
  // With carry-over the digest holds what the EV step moved.
  if (!digest.formed || sim_.site_.ev.carry_over) return false;
  int k = 0;
  for (const SlotRecord* slot = sim_.slot_head; slot != nullptr; slot = slot->next) {
    if (k == digest.count) return false;
    digest.re_prod[k++] = slot->RE_prod;
  }
  if (k != digest.count) return false;
  digest.generation = sim_.chains_.generation();
  ++ev_digest_version_;
  return true;
}

YearRunner::EvPass* YearRunner::ev_pass() {
  if (sim_.site_.ev.carry_over || !ev_digest_current()) return nullptr;
  if (!ev_pass_) ev_pass_ = std::make_unique<EvPass>();
  EvPass& pass = *ev_pass_;
  if (pass.version != ev_digest_version_ || !pass.digest.current(sim_.chains_)) {
    pass.version = 0;
    const EvChargePlan* const plan = ev_plan();
    form_ev_pass(sim_, ev_digest_, plan, sim_.ev_charging().plan_forms(),
                 !sim_.options_.summary_only, sim_.options_.reference_formatting, pass);
    pass.version = ev_digest_version_;
  }
  return &pass;
}

YearDigest* YearRunner::bank_digest() {
  if (sim_.num_EVs <= 0) return digest_current() ? &digest_ : nullptr;
  return guarded(sim_.failures_, "simulation::ev_pass", static_cast<YearDigest*>(nullptr), [&] {
    EvPass* const pass = ev_pass();
    return pass != nullptr ? &pass->digest : nullptr;
  });
}

void YearRunner::leave_ev_pass_run() {
  const EvPass& pass = *ev_pass_;
  write_ev_rows(pass.ev_rows);
  if (const EvChargePlan* const plan = ev_plan())
    sim_.ev_charging().leave_fleet(*plan, pass.state, pass.fleet);
}

void YearRunner::chains_catch_up_with_evs() {
  EvYearDigest& digest = ev_digest_;
  if (!digest.ahead_of_chains) return;
  int k = 0;
  sim_.walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&)[kMicroBs]) {
    if (k == digest.count) return;
    slot.RE_prod = digest.re_prod[k];
    slot.MB_cons = digest.mb_cons[k];
    ++k;
  });
  digest.ahead_of_chains = false;
}

StepRules YearRunner::rules_of(const Battery& bat) const {
  return StepRules{bat, sim_.site_.sg, sim_.site_.battery.sufficient_margin_wh};
}

RunResult YearRunner::year_on_ev_digest(const Battery& bat, LineWriter& ev_line) {
  const bool carry_over = sim_.site_.ev.carry_over;
  if (carry_over) ev_digest_.ahead_of_chains = true;
  const EvChargePlan* const plan = ev_plan();
  EvYearRun run{plan, sim_.evs, sim_.options_.summary_only ? nullptr : &ev_line,
                carry_over ? &ev_digest_ : nullptr, sim_.options_.reference_formatting};
  const RunResult result = sitesim::year_on_ev_digest(sim_, ev_digest_, rules_of(bat), run);
  if (plan != nullptr) sim_.ev_charging().leave_fleet(*plan, run.state);
  return result;
}

void YearRunner::write_ev_rows(std::string_view rows) {
  LineWriter& line = evs_output();
  line.flush();
  std::fwrite(rows.data(), 1, rows.size(), evs_file_.get());
}

const EvChargePlan* YearRunner::ev_plan() {
  return sim_.evs.empty() ? nullptr : &sim_.ev_charging().plan();
}

bool YearRunner::digest_runs_ready(double eta) {
  YearDigest* const digest = bank_digest();
  return digest != nullptr && form_digest_needs(*digest, eta);
}

bool YearRunner::digest_current() const { return digest_.current(sim_.chains_); }

bool YearRunner::ev_digest_current() const { return ev_digest_.current(sim_.chains_); }

LineWriter& YearRunner::evs_output() {
  if (!evs_line_) {
    if (!evs_file_) {
      const char* const name = "evs_energy_consumption.txt";
      const std::string path = sim_.output_name(name);
      evs_file_ = open_or_exit(path, "a", path == "/dev/null" ? path : name);
    }
    evs_memo_ = std::make_unique<FormatMemo>();
    evs_line_ = std::make_unique<LineWriter>(evs_file_.get(), sim_.options_.reference_formatting,
                                             evs_memo_.get());
  }
  return *evs_line_;
}

void YearRunner::close_evs_output() {
  if (evs_line_) evs_line_->flush();
  evs_line_.reset();
  evs_file_.close();
}

void YearRunner::abandon_evs_output() noexcept {
  evs_line_.reset();
  evs_file_ = CFile();
}

void YearRunner::print_year(const RunResult& totals) {
  if (sim_.options_.quiet) return;
  sim_.progress_.clear();
  std::printf("\n consumption in one year          = %lf", totals.total_cons);
  std::printf("\n consumed cycles in one year      = %lf", totals.Battcycles);
}

RunResultPtr YearRunner::finish_digest_run(const Battery& bat, const RunResult& totals) {
  // What a run on the chains leaves besides its records: the charge at the
  // start, the EV file open and flushed, its console lines.
  if (sim_.slot_head != nullptr) sim_.slot_head->batt_charge = bat.C;
  LineWriter& ev_line = evs_output();
  print_year(totals);
  RunResultPtr result(c_alloc_zeroed<RunResult>(1).release());
  *result = totals;
  ev_line.flush();
  evs_file_.flush();
  return result;
}

RunResultPtr YearRunner::year_on_chains(const Battery& bat, bool trace_run, int num_PV,
                                        int num_batt) {
  const char* const ROD = sim_.rod_enabled == 1 ? "ON" : "OFF";
  chains_catch_up_with_evs();
  if (trace_run) sim_.progress_.clear();
  if (sim_.slot_head != nullptr) sim_.slot_head->batt_charge = bat.C;
  // Every run opens the EV file (an empty one without EVs) before the trace files.
  LineWriter& ev_line = evs_output();
  std::unique_ptr<energy_detail::TraceWriter> trace;
  if (trace_run && !sim_.options_.summary_only)
    trace = std::make_unique<energy_detail::TraceWriter>(
        energy_detail::RunLabel{num_PV, num_batt, ROD, sim_.wifi_status}, bat.eta,
        sim_.options_.reference_formatting, sim_.options_.output_dir, sim_.options_.console);
  // Without carry-over a bank run with EVs leaves the records as built for
  // the runs after it (the trace run is the last run of the sweep).
  const bool keep_records = !trace_run && sim_.num_EVs > 0 && !sim_.site_.ev.carry_over;
  std::vector<std::pair<double, double>> built;
  if (keep_records)
    sim_.read_slots([&](const SlotRecord& slot, const MicroSlotRecord* const(&)[kMicroBs]) {
      built.emplace_back(slot.RE_prod, slot.MB_cons);
    });
  ChainSteps steps(sim_, ev_line, trace.get(), trace_run);
  double charge = bat.C;  // every run starts with a full battery
  const RunResult totals =
      energy_detail::run_steps(steps, rules_of(bat), charge, sim_.options_.stop).result;
  if (keep_records) {
    std::size_t k = 0;
    sim_.walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&)[kMicroBs]) {
      if (k == built.size()) return;
      slot.RE_prod = built[k].first;
      slot.MB_cons = built[k++].second;
    });
  }
  print_year(totals);
  RunResultPtr result(c_alloc_zeroed<RunResult>(1).release());
  *result = totals;
  if (trace) trace->finish();
  ev_line.flush();
  evs_file_.flush();
  if (trace_run) sim_.close_flexible_outputs();
  return result;
}

RunResultPtr YearRunner::run_year(const Battery& bat, int num_batt, int num_PV) {
  const bool trace_run = sim_.is_trace_run(num_PV, num_batt);
  if (trace_run) return year_on_chains(bat, trace_run, num_PV, num_batt);
  if (YearDigest* const digest = bank_digest()) {
    const bool with_needs = form_digest_needs(*digest, bat.eta);
    const RunResult totals = year_on_digest(*digest, rules_of(bat), with_needs, sim_.options_.stop);
    if (sim_.num_EVs > 0) leave_ev_pass_run();
    return finish_digest_run(bat, totals);
  }
  // EV charging carried over the runs: the EV digest, which keeps what it moved.
  if (sim_.num_EVs > 0 && ev_digest_current())
    return finish_digest_run(bat, year_on_ev_digest(bat, evs_output()));
  return year_on_chains(bat, trace_run, num_PV, num_batt);
}

RunResultPtr simulation::manag_batt(int usable_capacity, double batt_efficiency,
                                    double nominal_capacity, int num_batt, int num_PV) {
  return guarded(failures_, "simulation::manag_batt", RunResultPtr(), [&] {
    return runner_->run_year(battery_of(usable_capacity, batt_efficiency, nominal_capacity),
                             num_batt, num_PV);
  });
}

void simulation::digest_year() { runner_->digest_year(); }
void simulation::close_evs_output() { runner_->close_evs_output(); }
void simulation::ev_digest_year() { runner_->ev_digest_year(); }
void simulation::ev_digest_of_rebuild() { runner_->ev_digest_of_rebuild(); }
bool simulation::digest_for_panels(double panels) { return runner_->digest_for_panels(panels); }

}  // namespace sitesim
