// The simulator of one mobile-network site over one year in half-hour steps.
// One `simulation` object holds all state; every operation is one of its
// methods. The year is a chain of 17520 SlotRecords (day 1 slot 0 first) with
// six MicroSlotRecord chains in step with it, rebuilt for every panel count.
#pragma once

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "c_alloc.h"
#include "c_file.h"
#include "fixed_format.h"
#include "progress.h"
#include "pv_file.h"
#include "seeded_draws.h"

namespace sitesim {

inline constexpr int kDays = 365;
inline constexpr int kSlotsPerDay = 48;
inline constexpr int kSlots = kDays * kSlotsPerDay;  // 17520 steps of the year
inline constexpr int kSgCodes = 366 * kSlotsPerDay;  // room for a 366th day
inline constexpr int kMicroBs = 6;
inline constexpr int kClasses = 5;
inline constexpr int kTrafficCols = 6;
// SG codes: 0 is UP, 1 is DOWN, any other value is a NULL step (2 in files).
inline constexpr int kSgUp = 0;
inline constexpr int kSgDown = 1;
inline constexpr int kSgNull = 2;

// One half-hour step of the year. The reader of the PV file fills the
// calendar, RE_prod and MB_cons; each run rewrites the result fields.
struct SlotRecord {
  int day;
  int hh;
  int count_grid;
  int count_waste;
  int weekend;
  int day_index;
  double RE_prod;
  double MB_cons;
  double current_cons;
  double batt_charge;
  double batt_cycles;
  double energ_grid;
  double re_waste;
  SlotRecord* next;
};

// One half-hour step of one micro BS; record k of each of the six chains
// belongs to record k of the slot chain.
struct MicroSlotRecord {
  int day;
  int hh;
  int weekend;
  double cons;
  double cons_after_wifi;
  double transload;
  double traffic;
  MicroSlotRecord* next;
};

// One household consumption class: profiles in kW per half hour, indexed by hh.
struct ConsumptionClass {
  float accept_prob;
  int reduction_slots;
  float summer_wd[kSlotsPerDay];
  float summer_we[kSlotsPerDay];
  float winter_wd[kSlotsPerDay];
  float winter_we[kSlotsPerDay];
  float cond_wd[kSlotsPerDay];
  float cond_we[kSlotsPerDay];
};

// The ten totals of one simulated year, in the order of the summary columns.
struct RunResult {
  double total_cons;
  double Battcycles;
  double ack_UP;
  double Reward_ackUP;
  double nack_UP;
  double Penalty_nackUP;
  double ack_DOWN;
  double reward_ackDOWN;
  double nack_DOWN;
  double penalty_nackDOWN;
};
using RunResultPtr = std::unique_ptr<RunResult, FreeDeleter>;

// The rest of a run's summary row, summed while the run goes: the grid
// energy and RE waste with their step counts, and the consumption of the
// BSs without RoD, with RoD (after WiFi when it is on) and what WiFi took.
struct YearSums {
  double energ_grid = 0.0;
  double re_waste = 0.0;
  double cons_no_rod = 0.0;
  double cons_rod = 0.0;
  double offload = 0.0;
  int count_grid = 0;
  int count_waste = 0;
  bool complete = false;  // the run reached the year's last step (day 365, slot 47)
};

// One step of the current chains as a bank run without trace files or EVs
// reads it: 32 bytes instead of the 424 of the seven records.
struct StepDigest {
  double watts_diff;  // RE_prod less the consumption after WiFi
  double need;        // -watts_diff / eta for the efficiency of the latest run
  double FE;
  int sg;
};

// The 48 x 6 traffic matrix: an array of row pointers, each row its own heap
// block of doubles, zero where no profile value reached a cell.
class TrafficMatrix {
 public:
  TrafficMatrix() = default;
  TrafficMatrix(int rows, int cols);
  TrafficMatrix(TrafficMatrix&& other) noexcept { *this = std::move(other); }
  TrafficMatrix& operator=(TrafficMatrix&& other) noexcept;
  TrafficMatrix(const TrafficMatrix&) = delete;
  TrafficMatrix& operator=(const TrafficMatrix&) = delete;
  ~TrafficMatrix() { release(); }

  double* operator[](int row) { return rows_[row]; }
  const double* operator[](int row) const { return rows_[row]; }
  int rows() const { return num_rows_; }

 private:
  void release() noexcept;

  double** rows_ = nullptr;
  int num_rows_ = 0;
};

// Choices that do not come from the console dialogue.
struct RunOptions {
  std::optional<unsigned> seed;  // srand(seed) instead of srand(time(0))
  bool wait_for_key = true;      // the closing key wait (only on a terminal)
  bool quiet = false;            // no per-row loader lines, no per-run lines
  bool show_progress = false;    // a progress bar on stderr, when it is a terminal
  bool reference_formatting = false;  // numbers through printf, not the fast formatter
  // Answers given in advance, question 1..12 at index 0..11, as text that
  // the question's own conversion reads.
  std::array<std::optional<std::string>, 12> answers;
};

namespace energy_detail {
struct RunState;
}

class simulation {
 public:
  struct EV_Device {
    float current_charge = 0.0f;
    int start_charging_time = 0;
    int end_charging_time = 0;
    bool charged = false;
    float maxEnergy = 0.0f;
  };

  simulation() = default;
  explicit simulation(RunOptions options) : options_(std::move(options)) {}
  simulation(const simulation&) = delete;
  simulation& operator=(const simulation&) = delete;

  // Run driver. Returns the exit status: 0 after a complete run, 1 after a
  // caught failure or a run that produced no result.
  int Do_Work();
  // The console questions, the EV fleet and the WiFi answer (a step of Do_Work).
  void ask_questions();
  RunResultPtr battery(int num_batt, int num_PV, double batt_efficiency, int bank_capacity);

  // Run summary.
  void write_file(FILE* fd, const double* vet_cost, double rho, double total_cons,
                  double Battcycles, float num_PV, double num_batt, double ack_UP,
                  double Reward_ackUP, double nack_UP, double Penalty_nackUP, double ack_DOWN,
                  double reward_ackDOWN, double nack_DOWN, double penalty_nackDOWN);

  // Inputs.
  CBuffer<int> read_sgmessage();
  TrafficMatrix openfile_cons(const char* file_name, int rows, int cols);
  TrafficMatrix& openfile_cons_data_entry(const char* file_name, TrafficMatrix& matr,
                                          int first_col);
  void write_matrix_traffic(const TrafficMatrix& matr);
  void read_PVWatts_file(const char* file_name, const TrafficMatrix& matr, double panels);
  void write_consumption_pvwatts(const char* file_name);

  // Base-station model.
  double define_cell_parameter(int bs_type, double load, double scale);
  void manag_micro(const TrafficMatrix& matr, double scale, MicroSlotRecord** head);
  void manag_sleep(const TrafficMatrix& matr, double traffic_threshold, double macro_max_power,
                   double micro_max_power, int sleep_cons, const double* vet_cost);

  // Yearly energy management.
  // Condenses the current chains, SG schedule and WiFi answer into the
  // per-step data of the bank runs that write no trace and have no EVs;
  // rebuilding a chain drops it. (The WiFi offload does not depend on the
  // battery, so every run would offload the same.)
  void digest_year();
  // Re-forms the digest for `panels` panels from the last digest_year and the
  // PV hours, without the chains: only RE_prod depends on the panel count.
  // The chains stay those of the last build; false (nothing changed) when
  // there is no complete digest of a build of this program run.
  bool digest_for_panels(double panels);
  RunResultPtr manag_batt(int usable_capacity, double batt_efficiency, double nominal_capacity,
                          int num_batt, int num_PV);
  void set_flags_up(int* up, int* flag_grid, int* flag_batt, int* count_grid);
  void set_flags_down(int* down, int* flag_grid, int* flag_batt, int* count_grid, int use_batt);
  double wifi_off_load(double* cons, double* transload, const double* traffic);

  // Flexible loads and prices.
  void read_consumption_classes(const char* summer_path, const char* winter_path);
  void read_consumptionconditioning_classes(const char* holiday_path, const char* weekday_path);
  float reduceEletricConsumption(int hh, int weekend, int day, int sg, double watts_diff,
                                 double grid_cons, double FE);
  void compute_finalprice(int sg, double FE, double energ_grid, float FromHousehold);
  float write_evs_consumption(int sg, int day);

  // Closes the household and price files that the trace run keeps open.
  void close_flexible_outputs();
  // Closes the EV file, which the first run opens (in append mode) and every
  // run flushes.
  void close_evs_output();

  // State, in the order of the data model.
  ConsumptionClass cons_classes[kClasses] = {};
  float pending_reduction[kClasses] = {};
  float pending_slots[kClasses] = {};
  SlotRecord* slot_tail = nullptr;
  SlotRecord* slot_cursor = nullptr;
  SlotRecord* slot_head = nullptr;
  MicroSlotRecord* micro_head[kMicroBs] = {};
  double pv_power = 0.0;
  int rod_enabled = 1;
  char wifi_status[4] = {};
  CBuffer<int> sg_messages;
  int wifi_enabled = 1;
  int num_batt_banks = 0;
  int num_EVs = 0;
  int evs_current_charge_random = 0;
  std::vector<EV_Device> evs;
  int num_PV_panels = 0;
  int smartCharging = 0;
  double smartCharging_maxEnergy = 0.0;
  int smartCharging_daysInWeekCharging = 0;
  int smartCharging_disconnectInLowEnergy = 0;

 private:
  // The household and price files: opened in append mode on first use and
  // kept open until the end of the trace run (the bytes are those of a
  // reopen per call).
  struct FlexibleOutput {
    CFile file;
    std::unique_ptr<LineWriter> line;  // made when the file opens
    std::unique_ptr<GroupMemo<kClasses - 1>> classes;  // a class file's groups of fields
  };
  struct FlexibleOutputs {
    FlexibleOutput nomanagement, reducedforcluster, management, amountreduction;
    FlexibleOutput energyprice, energyprice_nohouse;
    std::unique_ptr<FormatMemo> memo;  // the few distinct values of these files
  };

  // Visits every slot record with the six micro records beside it, through
  // the shared slot_cursor; a complete walk leaves the cursor null.
  template <class Visit>
  void walk_slots(Visit&& visit);

  // Reads the PV file's hourly values into pv_hours_; an unreadable or
  // short file ends the program.
  void load_pv_hours(const char* file_name);
  // Replays the PV hours as the year's half-hour steps for `panels` panels,
  // in order: on_step(re_prod, traffic column, day, hh, weekend). Carries
  // pv_power on as a read of the file does.
  template <class OnStep>
  void replay_pv_steps(double panels, OnStep&& on_step);
  // srand's seed: --seed, else the wall-clock second.
  unsigned generator_seed() const;
  template <class T>
  void ask(int question, const char* prompt, T& target);
  void build_ev_fleet(float maxEnergy, int start_charging_time, int end_charging_time);
  void answer_wifi();
  bool run_sweep(FILE* fd, const TrafficMatrix& matr);
  // The chains of one panel count (and the forecast files for one panel),
  // with their digest when there are no EVs.
  void build_chains(const TrafficMatrix& matr, float num_PV, const double* vet_cost);
  float draw_probability();
  // Sets every EV's charge: with random charges a draw below the whole part
  // `cap` of maxEnergy (0 when cap is 0), else 0.
  void draw_ev_charges(int cap);
  // The line writer of a household or price file, which opens on first use;
  // a failed open ends the program.
  LineWriter& flexible_line(FlexibleOutput& output, const char* name, const char* failure_prefix);
  GroupMemo<kClasses - 1>& class_groups(FlexibleOutput& output);

  // The EV file, opened by the first run that needs it.
  CFile& evs_output();
  // The step loop over the chains (trace run, EVs, or no digest) and over the digest.
  void run_on_chains(energy_detail::RunState& run);
  void run_on_digest(energy_detail::RunState& run);
  // Forms the `need` of every digest step once for the runs with efficiency
  // eta; false (nothing formed) for eta 0.
  bool form_digest_needs(double eta);

  RunOptions options_;
  CBuffer<StepDigest> digest_;
  CBuffer<double> digest_consumption_;  // each step's consumption after WiFi
  bool digest_current_ = false;
  int digest_steps_ = 0;
  double digest_total_cons_ = 0.0;
  YearSums digest_sums_;
  double digest_need_eta_ = 0.0;  // the eta of the digest's needs; 0: none formed
  YearSums last_run_;  // the sums of the latest run, for its summary row
  CBuffer<PvHour> pv_hours_;  // the PV file as the first read met it
  std::string pv_hours_file_;
  CBuffer<SlotRecord> slot_storage_;
  CBuffer<MicroSlotRecord> micro_storage_[kMicroBs];
  FlexibleOutputs flexible_;
  CFile evs_file_;
  Progress progress_;
  SeededDraws draws_;  // every draw of rand() goes through it
};

template <class Visit>
void simulation::walk_slots(Visit&& visit) {
  MicroSlotRecord* micro[kMicroBs];
  for (int i = 0; i < kMicroBs; ++i) micro[i] = micro_head[i];
  // The walk follows a local pointer: the member only shows the visitor's step.
  for (SlotRecord* slot = slot_head; slot != nullptr; slot = slot->next) {
    slot_cursor = slot;
    visit(*slot, micro);
    for (auto& m : micro)
      if (m != nullptr) m = m->next;
  }
  slot_cursor = nullptr;
}

template <class OnStep>
void simulation::replay_pv_steps(double panels, OnStep&& on_step) {
  int week_day = 4;
  int col = 0;
  int weekend = 0;
  double prev = 0.0;
  for (int hour = 0; hour < kPvHours; ++hour) {
    // A field that was no number repeats the power before it, across calls too.
    if (pv_hours_[hour].read) pv_power = pv_hours_[hour].value;
    const double v = pv_power;
    const int d = hour / 24 + 1;
    const int h = hour % 24;
    if (h == 0) {
      ++week_day;
      if (d < kDays ? week_day > 5 : week_day == 6) {
        col = 3;
        weekend = 1;
      }
    }
    // First half of the hour: the mean of the previous and this hour's power.
    on_step((v + prev) * panels / 4.0, col, d, 2 * h, weekend);
    prev = v;
    on_step(panels * v / 2.0, col, d, 2 * h + 1, weekend);
    if (h == 23 && d < kDays && week_day == 7) {
      week_day = 0;
      col = 0;
      weekend = 0;
    }
  }
}

// Runs a method body; an exception raised inside is reported with the
// method's qualified name and the method returns `fallback`.
template <class Body, class R>
R guarded(const char* function, R fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    std::printf("\nFailed in function=%s", function);
    return fallback;
  }
}
// As above, for a method whose result after a failure is what it had formed
// so far: `on_failure` computes it.
template <class Body, class OnFailure>
auto guarded_or(const char* function, OnFailure&& on_failure, Body&& body) noexcept
    -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    std::printf("\nFailed in function=%s", function);
    return on_failure();
  }
}
template <class Body>
void guarded(const char* function, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    std::printf("\nFailed in function=%s", function);
  }
}

// True when the file-status query on the path succeeds.
bool file_exists(const std::string& name);

}  // namespace sitesim
