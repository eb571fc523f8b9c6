// Yearly energy management: one run is one pass over the year's 17520 steps
// that balances consumption, PV, battery and grid, answers and scores the SG
// request of each step, offloads micro-BS traffic to WiFi on DOWN requests,
// and in the trace run (the last run of the sweep) writes the trace files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fixed_format.h"
#include "row_pipe.h"
#include "simulation.h"

namespace sitesim {

namespace energy_detail {

constexpr double kWifiCapacity = 0.6;
// Above this the battery is insufficient; the only epsilon of the model.
constexpr double kGridEpsilon = 1e-10;

const char* sg_text(int sg) { return sg == kSgUp ? "UP" : sg == kSgDown ? "DOWN" : "NULL"; }

// The battery of one run; C = 0 and eta = 0 in the run without banks.
struct Battery {
  double C;              // usable capacity, Wh
  double eta;            // charge and discharge efficiency
  double L;              // most energy per step from the battery, or into it from the grid
  double cycle_divisor;  // 2C: a cycle is 2C of throughput

  bool present() const { return C != 0.0 && eta != 0.0; }
  double cycles(double energy) const { return cycle_divisor != 0.0 ? energy / cycle_divisor : 0.0; }
};

// Flags of one step, columns 39..57 of result_check.txt; zero unless set.
struct StepFlags {
  int negative_wattsdiff = 0, empty_batt = 0, not_empty_batt = 0, grid_positive = 0;
  int up = 0, down = 0, Null = 0;
  int Ack_UP = 0, Nack_UP = 0, Ack_DOWN = 0, Nack_Down = 0;
  int CC_gt_FE = 0, CC_eq_FE = 0, CC_lt_FE = 0;
  int batt_insuff = 0, batt_suff = 0;
  int flag_grid = 0, flag_batt = 0;
};

// Everything one step forms, read by the trace rows.
struct Step {
  int sg = 2;
  double FE = 0.0;
  double consafterwifi = 0.0;
  double Sum_TransLoad = 0.0;
  double watts_diff = 0.0;
  double pre_battcharge = 0.0;
  bool empty = false;
  double batt_draw = 0.0;
  double grid_cons = 0.0;
  float FromHousehold = 0.0f;
  double energ_grid = 0.0;
  double current_cons = 0.0;
  double post_battcharge = 0.0;
  double re_waste = 0.0;
  StepFlags flags;
};

// Counters and sums of one run.
struct RunTotals {
  RunResult result{};
  YearSums sums;
};

// The step rules below are forced inline into both step loops, so that a run
// without trace keeps the step in registers and drops the flags nobody reads.

// Battery reach: what the battery would give for a deficit (also formed in a
// surplus step, where it only feeds the trace and the household call).
// `need` is -w / eta, what covering the deficit would take from the battery.
[[gnu::always_inline]] inline void form_battery_reach(Step& s, double charge, const Battery& bat,
                                                      double need) {
  s.empty = charge == 0.0;
  if (s.empty) return;
  const double a = need > charge ? charge : need;
  s.batt_draw = bat.L > a ? a : bat.L;
  s.grid_cons = -s.watts_diff - s.batt_draw * bat.eta;
}
[[gnu::always_inline]] inline void form_battery_reach(Step& s, double charge, const Battery& bat) {
  // No division for an empty battery: in the run without banks eta is 0.
  if (charge == 0.0)
    s.empty = true;
  else
    form_battery_reach(s, charge, bat, -s.watts_diff / bat.eta);
}

[[gnu::always_inline]] inline void settle_surplus(Step& s, double charge, const Battery& bat, RunTotals& run) {
  const double w = s.watts_diff;
  const double c = charge;
  // Nothing goes into the grid: what the battery cannot take is RE waste.
  if (c == bat.C) {
    s.re_waste = w;
    s.post_battcharge = bat.C;
    ++run.sums.count_waste;
  } else {
    const double n = w * bat.eta + c;
    if (n > bat.C) {
      s.re_waste = (n - bat.C) / bat.eta;
      run.result.Battcycles += bat.cycles(bat.C - c);
      s.post_battcharge = bat.C;
      ++run.sums.count_waste;
    } else {
      s.re_waste = 0.0;
      run.result.Battcycles += bat.cycles(w);  // the surplus itself, not the stored w x eta
      s.post_battcharge = n;
    }
  }
  RunResult& r = run.result;
  if (s.sg == kSgUp) {
    s.flags.up = 1;
    r.nack_UP += 1;
    s.flags.Nack_UP = 1;
    r.Penalty_nackUP += s.FE;
  } else if (s.sg == kSgDown) {
    s.flags.down = 1;
    r.ack_DOWN += 1;
    s.flags.Ack_DOWN = 1;
    r.reward_ackDOWN += s.FE - 0.0;
  } else {
    s.flags.Null = 1;
  }
}

// The household reduction counts only where the site alone would not draw
// less than FE.
[[gnu::always_inline]] inline double apply_household(double x, float from_household) {
  const double left = x - static_cast<double>(from_household);
  return left > 0.0 ? left : 0.0;
}

// Scores a DOWN request served (partly) by the grid and returns the final draw.
[[gnu::always_inline]] inline double answer_down_from_grid(Step& s, double x, RunResult& r) {
  StepFlags& f = s.flags;
  const auto acknowledge = [&](double drawn) {
    f.CC_lt_FE = 1;
    r.ack_DOWN += 1;
    f.Ack_DOWN = 1;
    r.reward_ackDOWN += s.FE - drawn;
  };
  const auto refuse_without_penalty = [&] {
    f.CC_eq_FE = 1;
    r.nack_DOWN += 1;
    f.Nack_Down = 1;
  };
  if (s.FE > x) {
    acknowledge(x);
  } else if (x == s.FE) {
    x = apply_household(x, s.FromHousehold);
    if (s.FE > x)
      acknowledge(x);
    else
      refuse_without_penalty();
  } else {
    x = apply_household(x, s.FromHousehold);
    if (s.FE > x) {
      acknowledge(x);
    } else if (x == s.FE) {
      refuse_without_penalty();
    } else {
      f.CC_gt_FE = 1;
      r.nack_DOWN += 1;
      f.Nack_Down = 1;
      r.penalty_nackDOWN += x - s.FE;
    }
  }
  return x;
}

[[gnu::always_inline]] inline void answer_up_in_deficit(Step& s, double x, RunResult& r) {
  StepFlags& f = s.flags;
  if (x > s.FE) {
    f.CC_gt_FE = 1;
    r.ack_UP += 1;
    f.Ack_UP = 1;
    r.Reward_ackUP += x - s.FE;
  } else if (x == s.FE) {
    f.CC_eq_FE = 1;
    r.nack_UP += 1;
    f.Nack_UP = 1;
  } else {
    f.CC_lt_FE = 1;
    r.nack_UP += 1;
    f.Nack_UP = 1;
    r.Penalty_nackUP += s.FE - x;
  }
}

// Deficit (w < 0): the battery is empty (charge exactly 0), insufficient
// (grid_cons above the epsilon) or sufficient.
[[gnu::always_inline]] inline void settle_deficit(simulation& sim, Step& s, double charge, const Battery& bat,
                    RunTotals& run) {
  const double w = s.watts_diff;
  const double c = charge;
  const double b = s.batt_draw;
  const double g = s.grid_cons;
  StepFlags& f = s.flags;
  RunResult& r = run.result;
  const bool insufficient = !s.empty && g > kGridEpsilon;
  const bool sufficient = !s.empty && !insufficient;
  f.negative_wattsdiff = 1;
  f.empty_batt = s.empty ? 1 : 0;
  f.not_empty_batt = s.empty ? 0 : 1;
  f.grid_positive = insufficient ? 1 : 0;
  f.batt_insuff = insufficient ? 1 : 0;
  f.batt_suff = sufficient ? 1 : 0;
  s.re_waste = 0.0;

  if (s.sg == kSgUp) {
    // The battery is never discharged on UP: the grid covers the deficit and
    // charges the battery by the smaller of what fills it and the step limit.
    double G = -w;
    if (bat.present()) {
      const double fill = -w + (bat.C - c) / bat.eta;
      const double limit = -w + bat.L;
      G = limit > fill ? fill : limit;
    }
    const double stored = (G + w) * bat.eta;
    s.energ_grid = G;
    s.current_cons = G;
    s.post_battcharge = stored + c;
    r.Battcycles += bat.cycles(stored);
    sim.set_flags_up(&f.up, &f.flag_grid, &f.flag_batt, &run.sums.count_grid);
    answer_up_in_deficit(s, G, r);
    return;
  }

  if (s.empty) {
    s.post_battcharge = 0.0;
  } else {
    s.post_battcharge = c - b;
    r.Battcycles += bat.cycles(b);
  }
  if (s.sg == kSgDown) {
    if (sufficient) {
      f.down = 1;
      f.flag_grid = 0;
      f.flag_batt = 1;
      r.ack_DOWN += 1;
      f.Ack_DOWN = 1;
      r.reward_ackDOWN += s.FE;
      s.energ_grid = 0.0;
      s.current_cons = b;
      return;
    }
    sim.set_flags_down(&f.down, &f.flag_grid, &f.flag_batt, &run.sums.count_grid, s.empty ? 0 : 1);
    s.energ_grid = answer_down_from_grid(s, s.empty ? -w : g, r);
    s.current_cons = s.energ_grid;
    return;
  }
  f.Null = 1;
  if (sufficient) {
    f.flag_grid = 0;
    f.flag_batt = 1;
    s.energ_grid = 0.0;
    s.current_cons = b;
    return;
  }
  f.flag_grid = 1;
  f.flag_batt = s.empty ? 0 : 1;
  ++run.sums.count_grid;
  s.energ_grid = s.empty ? -w : g;
  s.current_cons = s.energ_grid;
}

}  // namespace energy_detail

void simulation::set_flags_up(int* up, int* flag_grid, int* flag_batt, int* count_grid) {
  *up = 1;
  *count_grid += 1;
  *flag_batt = 0;
  *flag_grid = 1;
}

void simulation::set_flags_down(int* down, int* flag_grid, int* flag_batt, int* count_grid,
                                int use_batt) {
  *down = 1;
  *flag_grid = 1;
  *count_grid += 1;
  *flag_batt = use_batt != 0 ? 1 : 0;
}

double simulation::wifi_off_load(double* cons, double* transload, const double* traffic) {
  double sum = 0.0;
  return guarded_or("simulation::wifi_off_load", [&] { return sum; }, [&] {
    double wifi_budget = energy_detail::kWifiCapacity;
    // No sorting: a micro BS whose load does not fit is skipped.
    for (int i = 0; i < kMicroBs; ++i) {
      if (cons[i] != 0.0 && wifi_budget > traffic[i]) {
        wifi_budget -= traffic[i];
        transload[i] = traffic[i];
        cons[i] = 0.0;
      }
    }
    for (int i = 0; i < kMicroBs; ++i) sum += cons[i];
    return sum;
  });
}

namespace energy_detail {

// The trace files of one run; closed in the order of the format's documentation.
struct TraceFiles {
  CFile result_check, result_check_small, my_result_check;

  void close_all() {
    result_check.close();
    result_check_small.close();
    my_result_check.close();
  }
};

TraceFiles open_trace_files(bool trace_run) {
  TraceFiles files;
  if (!trace_run) return files;
  files.result_check = CFile("result_check.txt", "a");
  files.my_result_check = CFile("my_result_check.txt", "w");
  if (!files.result_check) unable_to_open("result_check.txt");
  std::printf("\n file \"result_check.txt\" successfully opened.");
  std::fputs(
      "day\thh\t#PV\tBatteryBank\tRoD\tWiFi\tSGmessage\tSGmessage\tFE\tMB_cons\tmB1_cons\t"
      "mB2_cons\tmB3_cons\tmB4_cons\tmB5_cons\tmB6_cons\tSum_cons\tMB_Consumo\toffload_mB1\t"
      "offload_mB2\toffload_mB3\toffload_mB4\toffload_mB5\toffload_mB6\tReduced_cons\t"
      "transload_mB1\ttransload_mB2\ttransload_mB3\ttransload_mB4\ttransload_mB5\t"
      "transload_mB6\tSum_TransLoad\tRE_prod\twatts_diff\tFromHousehold\tpre_battcharge\t"
      "post_battcharge\t"
      "current_cons\tnegative_wattsdiff\tempty_batt\tnot_empty_batt\tGrid>0\t"
      "Grid<0\tUP\tDown\tNull\tAck_UP\tNack_UP\tAck_DOWN\tNack_Down\tCC>FE\tCC==FE\tCC<FE\t"
      "Batt_Insuff\tBatt_Suff\tGrid\tBattery\tenerg_grid\n",
      files.result_check.get());
  if (!files.my_result_check) unable_to_open("my_result_check.txt");
  files.result_check_small = open_or_exit("result_check_small.txt", "a");
  std::printf("\n file \"result_check_small.txt\" successfully opened.");
  std::fputs(
      "day\thh\tSGmessage\tFE\tconsafterwifi\twatts_diff\tFromHousehold\t"
      "RE_prod\tBatt_prod\tgrid_cons\tenerg_grid\n",
      files.result_check_small.get());
  std::printf("\n Wait to calculate results ...");
  return files;
}

// Identifies the run in the trace rows.
struct RunLabel {
  int num_PV;
  int num_batt;
  const char* rod;
  const char* wifi;
};

// What the three trace rows of one step print, as the step leaves the
// records; formed by the run, which hands it to the trace thread.
struct TraceRow {
  int day_index = 0, hh = 0;
  double MB_cons = 0.0, RE_prod = 0.0;
  double cons[kMicroBs] = {}, cons_after_wifi[kMicroBs] = {}, transload[kMicroBs] = {};
  Step s;
  double waste_total = 0.0;  // the run's RE waste up to this step
  float ev_energy = 0.0f;
};

void form_trace_row(TraceRow& row, const SlotRecord& slot, MicroSlotRecord* const (&m)[kMicroBs],
                    const Step& s, double waste_total, float ev_energy) {
  row.day_index = slot.day_index;
  row.hh = slot.hh;
  row.MB_cons = slot.MB_cons;
  row.RE_prod = slot.RE_prod;
  for (int i = 0; i < kMicroBs; ++i) {
    row.cons[i] = m[i]->cons;
    row.cons_after_wifi[i] = m[i]->cons_after_wifi;
    row.transload[i] = m[i]->transload;
  }
  row.s = s;
  row.waste_total = waste_total;
  row.ev_energy = ev_energy;
}

// The three groups of micro columns of result_check.txt, which repeat with the hour.
struct MicroGroups {
  GroupMemo<kMicroBs> cons, cons_after_wifi, transload;
};

void write_result_check_row(LineWriter& line, MicroGroups* groups, const RunLabel& run,
                            const TraceRow& row) {
  const Step& s = row.s;
  const StepFlags& f = s.flags;
  const auto tab = [&] { line.c('\t'); };
  line.d(row.day_index), tab(), line.d(row.hh), tab(), line.d(run.num_PV), tab();
  line.d(run.num_batt), tab(), line.s(run.rod), tab(), line.s(run.wifi), tab();
  line.s(sg_text(s.sg)), tab(), line.d(s.sg), tab(), line.f(s.FE), tab(), line.f(row.MB_cons), tab();
  line.f_group(row.cons, '\t', groups ? &groups->cons : nullptr);
  line.f(s.FE), tab(), line.f(row.MB_cons), tab();
  line.f_group(row.cons_after_wifi, '\t', groups ? &groups->cons_after_wifi : nullptr);
  line.f(s.consafterwifi), tab();
  line.f_group(row.transload, '\t', groups ? &groups->transload : nullptr);
  line.f(s.Sum_TransLoad), tab(), line.f(row.RE_prod), tab(), line.f(s.watts_diff), tab();
  line.f(static_cast<double>(s.FromHousehold)), tab(), line.f(s.pre_battcharge), tab();
  line.f(s.post_battcharge), tab(), line.f(s.current_cons), tab();
  const int flags[] = {f.negative_wattsdiff, f.empty_batt, f.not_empty_batt, f.grid_positive,
                       0 /* Grid<0 */, f.up, f.down, f.Null, f.Ack_UP, f.Nack_UP, f.Ack_DOWN,
                       f.Nack_Down, f.CC_gt_FE, f.CC_eq_FE, f.CC_lt_FE, f.batt_insuff,
                       f.batt_suff, f.flag_grid, f.flag_batt};
  for (const int flag : flags) line.d(flag), tab();
  line.f(s.energ_grid).c('\n');
}

void write_result_check_small_row(LineWriter& line, const TraceRow& row, double eta) {
  const Step& s = row.s;
  line.d(row.day_index).c('\t').d(row.hh).c('\t').s(sg_text(s.sg)).c('\t');
  line.f(s.FE).c('\t').f(s.consafterwifi).c('\t').f(s.watts_diff).c('\t');
  line.f(static_cast<double>(s.FromHousehold)).c('\t').f(row.RE_prod).c('\t');
  line.f(s.batt_draw * eta).c('\t').f(s.grid_cons).c('\t').f(s.energ_grid).c('\n');
}

void write_my_result_check_row(LineWriter& line, const TraceRow& row) {
  const Step& s = row.s;
  line.d(row.day_index).c('\t').d(row.hh).c('\t').f(s.pre_battcharge).c('\t');
  line.f(s.post_battcharge).c('\t').f(s.current_cons).c('\t').f(s.energ_grid).c('\t');
  line.f(s.re_waste).c('\t').f(row.waste_total).c('\t').f(static_cast<double>(row.ev_energy));
  line.c('\n');
}

void write_ev_row(LineWriter& line, const SlotRecord& slot, float ev_energy) {
  line.c('\n').d(slot.day_index).c('\t').f(static_cast<double>(ev_energy));
}

// Everything one run carries from step to step.
struct RunState {
  RunState(const Battery& battery, bool trace, CFile& evs_file, const RunLabel& run_label,
           bool reference)
      : bat(battery),
        trace_run(trace),
        label(run_label),
        evs(evs_file),
        files(open_trace_files(trace)),
        memos(trace ? std::make_unique<FormatMemo[]>(3) : nullptr),
        micro_groups(trace ? std::make_unique<MicroGroups>() : nullptr),
        ev_line(evs.get(), reference),
        check_line(files.result_check.get(), reference, memo(0)),
        small_line(files.result_check_small.get(), reference, memo(1)),
        my_line(files.my_result_check.get(), reference, memo(2)),
        charge(battery.C) {
    if (trace)
      trace_rows = std::make_unique<RowPipe<TraceRow>>(
          [this](const TraceRow* rows, std::size_t count) { write_trace_thread_rows(rows, count); });
  }

  // Hands the last lines to the streams, closes the trace files and leaves
  // the EV file, flushed, open for the next run.
  void close_files() {
    if (trace_rows) trace_rows->finish();
    for (LineWriter* line : {&ev_line, &check_line, &small_line, &my_line}) line->flush();
    files.close_all();
    evs.flush();
  }
  // The trace files' memos, none outside the trace run.
  FormatMemo* memo(int file) { return memos ? &memos[file] : nullptr; }

  // The trace thread's part: result_check.txt and my_result_check.txt; the
  // run writes result_check_small.txt and the household and price files,
  // which take about as long.
  void write_trace_thread_rows(const TraceRow* rows, std::size_t count) {
    for (const TraceRow* row = rows; row != rows + count; ++row) {
      write_result_check_row(check_line, micro_groups.get(), label, *row);
      write_my_result_check_row(my_line, *row);
    }
  }

  const Battery bat;
  const bool trace_run;
  const RunLabel label;
  CFile& evs;
  TraceFiles files;
  std::unique_ptr<FormatMemo[]> memos;  // for the three trace files
  std::unique_ptr<MicroGroups> micro_groups;  // for result_check.txt
  LineWriter ev_line, check_line, small_line, my_line;  // one line writer per file
  // Declared after what it writes to, so that it stops first.
  std::unique_ptr<RowPipe<TraceRow>> trace_rows;
  RunTotals totals;
  double charge;           // every run starts with a full battery
  float ev_energy = 0.0f;  // the last EV call's energy; not cleared per step
};

// The consumption sums of the summary row, of the records as the step leaves
// them (EVs move energy into MB_cons); each step's total is formed first,
// left to right, then added to its sum.
void add_consumption_sums(const SlotRecord& slot, MicroSlotRecord* const (&m)[kMicroBs],
                          bool wifi, YearSums& sums) {
  const auto micro_total = [&](double MicroSlotRecord::*field, const double* first) {
    double total = first != nullptr ? *first + m[0]->*field : m[0]->*field;
    for (int i = 1; i < kMicroBs; ++i) total += m[i]->*field;
    return total;
  };
  sums.cons_no_rod += micro_total(&MicroSlotRecord::cons, &slot.MB_cons);
  sums.offload += micro_total(&MicroSlotRecord::transload, nullptr);
  sums.cons_rod += micro_total(&MicroSlotRecord::cons_after_wifi, wifi ? &slot.MB_cons : nullptr);
  if (slot.day == kDays && slot.hh == kSlotsPerDay - 1) sums.complete = true;
}

// What a step consumes before the battery: FE, and on a DOWN request with
// WiFi on what is left after the offload, which the micro records keep.
void form_consumption(simulation& sim, const SlotRecord& slot,
                      MicroSlotRecord* const (&m)[kMicroBs], int sg, Step& s) {
  s.sg = sg;
  s.FE = slot.MB_cons + m[0]->cons + m[1]->cons + m[2]->cons + m[3]->cons + m[4]->cons +
         m[5]->cons;
  s.consafterwifi = s.FE;
  const bool wifi = sim.wifi_enabled == 1;
  if (wifi) {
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

// Settles the step against the battery and carries the charge on.
[[gnu::always_inline]] inline void settle_step(simulation& sim, Step& s, const Battery& bat,
                                               double& charge, RunTotals& totals) {
  if (s.watts_diff < 0.0)
    settle_deficit(sim, s, charge, bat, totals);
  else
    settle_surplus(s, charge, bat, totals);
  charge = s.post_battcharge;
  totals.sums.energ_grid += s.energ_grid;
  totals.sums.re_waste += s.re_waste;
}

}  // namespace energy_detail

using energy_detail::RunState;
using energy_detail::Step;

void simulation::digest_year() {
  guarded("simulation::digest_year", [&] {
    digest_current_ = false;
    digest_need_eta_ = 0.0;  // no needs formed for these steps yet
    if (!digest_) digest_ = c_alloc_zeroed<StepDigest>(kSlots);
    if (!digest_consumption_) digest_consumption_ = c_alloc_zeroed<double>(kSlots);
    YearSums sums;
    double total_cons = 0.0;
    int k = 0;
    walk_slots([&](const SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
      if (k == kSlots) return;
      Step s;
      energy_detail::form_consumption(*this, slot, m, sg_messages[k], s);
      energy_detail::add_consumption_sums(slot, m, wifi_enabled == 1, sums);
      total_cons += s.consafterwifi;
      digest_consumption_[k] = s.consafterwifi;
      digest_[k++] = StepDigest{s.watts_diff, 0.0, s.FE, s.sg};
    });
    digest_steps_ = k;
    digest_sums_ = sums;
    digest_total_cons_ = total_cons;
    digest_current_ = k == kSlots;
  });
}

bool simulation::digest_for_panels(double panels) {
  return guarded("simulation::digest_for_panels", false, [&] {
    if (!digest_current_ || !pv_hours_) return false;
    int k = 0;
    replay_pv_steps(panels, [&](double re_prod, int, int, int, int) {
      digest_[k].watts_diff = re_prod - digest_consumption_[k];
      ++k;
    });
    digest_need_eta_ = 0.0;  // the needs follow watts_diff
    return true;
  });
}

bool simulation::form_digest_needs(double eta) {
  if (eta == 0.0) return false;  // the run without banks never draws on a battery
  if (digest_need_eta_ != eta) {
    for (int k = 0; k < digest_steps_; ++k) digest_[k].need = -digest_[k].watts_diff / eta;
    digest_need_eta_ = eta;
  }
  return true;
}

void simulation::run_on_digest(RunState& run) {
  // Locals, so that the sums and the charge stay in registers.
  const energy_detail::Battery bat = run.bat;
  energy_detail::RunTotals totals = run.totals;
  double charge = run.charge;
  const StepDigest* const steps = digest_.get();
  const bool with_needs = form_digest_needs(bat.eta);
  for (int k = 0; k < digest_steps_; ++k) {
    Step s;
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
    energy_detail::settle_step(*this, s, bat, charge, totals);
  }
  run.totals = totals;
  run.charge = charge;
  // The consumption does not depend on the battery: the digest summed it.
  YearSums& sums = run.totals.sums;
  sums.cons_no_rod = digest_sums_.cons_no_rod;
  sums.cons_rod = digest_sums_.cons_rod;
  sums.offload = digest_sums_.offload;
  sums.complete = digest_sums_.complete;
  run.totals.result.total_cons = digest_total_cons_;
}

void simulation::run_on_chains(RunState& run) {
  int k = 0;
  walk_slots([&](SlotRecord& slot, MicroSlotRecord* const(&m)[kMicroBs]) {
    Step s;
    energy_detail::form_consumption(*this, slot, m, sg_messages[k], s);
    run.totals.result.total_cons += s.consafterwifi;
    s.pre_battcharge = run.charge;
    energy_detail::form_battery_reach(s, run.charge, run.bat);

    if (run.trace_run)
      s.FromHousehold = reduceEletricConsumption(slot.hh, slot.weekend, slot.day_index, s.sg,
                                                 s.watts_diff, s.grid_cons, s.FE);
    if (num_EVs > 0) {
      // With disconnect-in-low-energy under smart charging, EVs charge only on UP.
      const bool up_only = smartCharging != 0 && smartCharging_disconnectInLowEnergy != 0;
      if (!up_only || s.sg == kSgUp) run.ev_energy = write_evs_consumption(s.sg, slot.day_index);
      energy_detail::write_ev_row(run.ev_line, slot, run.ev_energy);
    }
    energy_detail::add_consumption_sums(slot, m, wifi_enabled == 1, run.totals.sums);

    energy_detail::settle_step(*this, s, run.bat, run.charge, run.totals);
    const YearSums& sums = run.totals.sums;
    slot.batt_charge = run.charge;
    slot.energ_grid = s.energ_grid;
    slot.re_waste = s.re_waste;
    slot.current_cons = s.current_cons;
    slot.batt_cycles = run.totals.result.Battcycles;
    slot.count_grid = sums.count_grid;
    slot.count_waste = sums.count_waste;

    if (run.trace_run) {
      energy_detail::TraceRow& row = run.trace_rows->next();
      energy_detail::form_trace_row(row, slot, m, s, sums.re_waste, run.ev_energy);
      energy_detail::write_result_check_small_row(run.small_line, row, run.bat.eta);
      run.trace_rows->push();
      compute_finalprice(s.sg, s.FE, s.energ_grid, s.FromHousehold);
    }
    ++k;
  });
}

CFile& simulation::evs_output() {
  if (!evs_file_)
    evs_file_ = open_or_exit("evs_energy_consumption.txt", "a");
  return evs_file_;
}

void simulation::close_evs_output() { evs_file_.close(); }

RunResultPtr simulation::manag_batt(int usable_capacity, double batt_efficiency,
                                    double nominal_capacity, int num_batt, int num_PV) {
  return guarded("simulation::manag_batt", RunResultPtr(), [&] {
    const char* const ROD = rod_enabled == 1 ? "ON" : "OFF";
    // The 0.1 of the step limit is single precision: 0.10000000149011612.
    const energy_detail::Battery bat{static_cast<double>(usable_capacity), batt_efficiency,
                                     static_cast<double>(0.1f) * nominal_capacity / 2.0,
                                     static_cast<double>(std::int64_t{2} * usable_capacity)};
    const bool trace_run = num_PV == num_PV_panels && num_batt == num_batt_banks;

    if (trace_run) progress_.clear();
    if (slot_head != nullptr) slot_head->batt_charge = bat.C;
    RunState run(bat, trace_run, evs_output(),
                 energy_detail::RunLabel{num_PV, num_batt, ROD, wifi_status},
                 options_.reference_formatting);
    if (trace_run || num_EVs > 0 || !digest_current_)
      run_on_chains(run);
    else
      run_on_digest(run);
    last_run_ = run.totals.sums;

    if (!options_.quiet) {
      progress_.clear();
      std::printf("\n consumption in one year          = %lf", run.totals.result.total_cons);
      std::printf("\n consumed cycles in one year      = %lf", run.totals.result.Battcycles);
    }
    RunResultPtr result(c_alloc_zeroed<RunResult>(1).release());
    *result = run.totals.result;
    run.close_files();
    if (trace_run) close_flexible_outputs();
    return result;
  });
}

}  // namespace sitesim
