// The simulator of one mobile-network site over one year in half-hour steps.
// One `simulation` object holds all state; every operation is one of its
// methods. The year is a chain of 17520 SlotRecords (day 1 slot 0 first) with
// six MicroSlotRecord chains in step with it, rebuilt for every panel count.
// Every constant of the model comes from the object's SiteModel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ground/c_alloc.h"
#include "ground/guard.h"
#include "ground/progress.h"
#include "model/chains.h"
#include "model/questions.h"
#include "model/seeded_draws.h"
#include "model/site_model.h"

namespace sitesim {

inline constexpr int kDays = 365;
inline constexpr int kSlotsPerDay = 48;
inline constexpr int kSlots = kDays * kSlotsPerDay;  // 17520 steps of the year
inline constexpr int kSgCodes = 366 * kSlotsPerDay;  // room for a 366th day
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

// The rest of a run's summary row, summed while the run goes: the grid
// energy and RE waste with their step counts, the consumption of the BSs
// without RoD, with RoD (after WiFi when it is on) and what WiFi took, and
// the energy the EVs charged, and the energy taken out of the battery (Wh).
struct YearSums {
  double energ_grid;
  double re_waste;
  double cons_no_rod;
  double cons_rod;
  double offload;
  double ev_energy;
  double battery_out;
  int count_grid;
  int count_waste;
  bool complete;  // the run reached the year's last step (day 365, slot 47)
};

// The totals of one simulated year: the ten of the summary columns, in their
// order, and the sums of the rest of the row.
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
  YearSums sums;
};
using RunResultPtr = std::unique_ptr<RunResult, FreeDeleter>;

// The two summary rows of one run as text, output_result.txt's and
// summary.csv's; empty for a run that did not reach the year's end.
struct RunRows {
  std::string summary, csv;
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
  std::optional<unsigned> seed;       // srand(seed) instead of srand(time(0))
  bool wait_for_key = true;           // the closing key wait (only on a terminal)
  bool quiet = false;                 // no per-row loader lines, no per-run lines
  bool show_progress = false;         // a progress bar on stderr, when it is a terminal
  bool reference_formatting = false;  // numbers through printf, not the fast formatter
  // Answers given in advance (options, site file), question 1..12 at index 0..11.
  Answers answers;
  // The folder the input names are relative to; empty: the working directory.
  std::string input_dir;
  // Only output_result.txt, summary.csv and the study record: no traffic
  // matrix, forecast, trace, household, price or EV file (the runs are the
  // same, the trace run's households included).
  bool summary_only = false;
  std::string case_name;  // summary.csv's case column
  // Threads for the independent bank runs of a sweep; 0: one per core.
  int jobs = 1;
  // Where the sweep starts and how it steps.
  SweepPlan sweep;
  // The folder every output is written to (and old outputs removed from);
  // empty: the working directory. Messages name the outputs without it.
  std::string output_dir;
  // No file at all: summary.csv's bytes are kept (summary_csv_text()), every
  // other output goes to the null device; implies summary_only.
  bool in_memory = false;
  // The questions, their answers and the closing messages on stdout; without
  // them a question that no answer given in advance answers ends the study
  // (status 2) instead of being read from stdin.
  bool console = true;
  // A signal number that the caller sets to stop the study at the next step
  // boundary (status 128 + it); null: SIGINT and SIGTERM stop it, through a
  // handler installed for the study.
  const std::atomic<int>* stop = nullptr;
};

// The private parts, each declared beside the source that owns it.
class LineWriter;     // ground/fixed_format.h
struct EvChargePlan;  // model/ev_charge_plan.h: what a step with PV to spare does to the fleet
enum class EvFleetState : unsigned char;
struct PvHours;          // inputs/pv_file.h: the PV file as its first read met it
struct CheckedInputs;    // inputs/input_check.h: what the check read, for the readers
struct FlexibleOutputs;  // outputs/flexible_outputs.h: the household and price files
class SummaryCsv;        // outputs/summary_csv.h: summary.csv
struct CsvRun;
class CFile;          // ground/c_file.h
class EvCharging;     // model/ev_charging.h: the EV step and its plan
class YearRunner;     // run/year_runner.h: the bank runs, their step sources and digests
class ParallelSweep;  // run/parallel_sweep.h: the sweep on the threads of --jobs
struct YearDigest;    // run/year_digest.h: the year as the bank runs read it
class InputSnapshot;  // inputs/input_snapshot.h: the inputs, read once
namespace energy_detail {
struct Battery;
struct StepRules;
}  // namespace energy_detail

class simulation {
 public:
  struct EV_Device {
    float current_charge = 0.0f;
    int start_charging_time = 0;
    int end_charging_time = 0;
    bool charged = false;
    float maxEnergy = 0.0f;
  };

  // A state with every field zero but the switches; `site` gives every
  // constant of the model (its sleep switch sets rod_enabled).
  explicit simulation(RunOptions options = {}, SiteModel site = {});
  simulation(const simulation&) = delete;
  simulation& operator=(const simulation&) = delete;
  ~simulation();

  // Run driver.
  // The whole study: questions, inputs, sweep, summary and closing messages.
  // Returns the exit status: 0 after a complete study; 1 after a failure
  // (an input or output that cannot be used, a caught failure, a run
  // without result); 128 + N after signal N.
  int Do_Work();
  // Asks the console questions (answers given in advance are shown, not
  // read) into the state's answer fields, builds the EV fleet and sets the
  // WiFi switch and text.
  void ask_questions();
  // Derives the battery of `num_batt` banks of `bank_capacity` Wh and runs
  // one year (manag_batt); null after a caught failure.
  RunResultPtr battery(int num_batt, int num_PV, double batt_efficiency, int bank_capacity);

  // Run summary.
  // Appends the summary row of one run to `fd`: the ten totals and the run's
  // sums; writes nothing for a run that did not reach the year's end.
  void write_file(FILE* fd, const double* vet_cost, double rho, double total_cons,
                  double Battcycles, float num_PV, double num_batt, double ack_UP,
                  double Reward_ackUP, double nack_UP, double Penalty_nackUP, double ack_DOWN,
                  double reward_ackDOWN, double nack_DOWN, double penalty_nackDOWN,
                  const YearSums& sums);

  // Inputs.
  // Reads the SG schedule into a new array of 17568 codes (NULL where the
  // file supplies none); a file that cannot be read ends the study.
  CBuffer<int> read_sgmessage();
  // Reads a traffic profile into a new rows x cols matrix: per row, columns
  // 0 and 3 after a leading number.
  TrafficMatrix openfile_cons(const char* file_name, int rows, int cols);
  // Reads the voice and data columns of a profile into `matr` from `first_col` on.
  TrafficMatrix& openfile_cons_data_entry(const char* file_name, TrafficMatrix& matr,
                                          int first_col);
  // Writes traffic_matrix.csv.
  void write_matrix_traffic(const TrafficMatrix& matr);
  // Builds the slot chain of `panels` panels from the PV file (read on the
  // first call, replayed after) and the macro BS's forecast consumption.
  void read_PVWatts_file(const char* file_name, const TrafficMatrix& matr, double panels);
  // Builds the slot chain of `panels` panels and the six micro chains, then
  // puts lightly loaded micro BSs to sleep when the sleep switch is on; with
  // `forecasts` writes the two forecast files, before and after the sleep.
  // `helpers`: the micro chains on threads of their own (not while the
  // sweep's pool has every core).
  void build_year_chains(const TrafficMatrix& matr, double panels, bool forecasts,
                         bool helpers = true);
  // Writes a forecast consumption file of the current chains.
  void write_consumption_pvwatts(const char* file_name);

  // Base-station model.
  // Input power in W of a macro (1) or micro (2) BS at traffic `load` x `scale`.
  double define_cell_parameter(int bs_type, double load, double scale);
  // Builds the micro chain at `head` (one of micro_head) beside the slot chain.
  void manag_micro(const TrafficMatrix& matr, double scale, MicroSlotRecord** head);
  // The six micro chains, as manag_micro builds each with the traffic
  // multipliers of the site, filled on six threads where they can start
  // (with `on_threads`; else all on this one).
  void build_micro_chains(const TrafficMatrix& matr, bool on_threads = true);
  // Puts lightly loaded micro BSs to sleep in the current chains, handing
  // their load to the macro BS.
  void manag_sleep(const TrafficMatrix& matr, double traffic_threshold, double macro_max_power,
                   double micro_max_power, int sleep_cons, const double* vet_cost);

  // Yearly energy management.
  // Condenses the current chains, SG schedule and WiFi answer into the
  // per-step data of the bank runs that write no trace and have no EVs; it
  // is current until the chains change. (The WiFi offload does not depend
  // on the battery, so every run would offload the same.)
  void digest_year();
  // The same for the bank runs with EVs (but the trace run): the chains'
  // values of each step, with the PV production and macro-BS consumption
  // that the EV step changes; current until the chains change.
  void ev_digest_year();
  // The same after a rebuild of the chains for another panel count of the
  // study, which changes only their PV production: a whole EV digest of an
  // earlier build takes it from the slot chain (the whole walk when there is
  // none, or the EV step carries over the runs).
  void ev_digest_of_rebuild();
  // Re-forms the digest for `panels` panels from the PV hours, without the
  // chains: only RE_prod depends on the panel count. False (nothing
  // changed) when the digest is not current.
  bool digest_for_panels(double panels);
  // Runs one year of 17520 steps with the given battery (C = usable Wh, eta,
  // nominal Wh): in the trace run also the trace, household and price files;
  // with EVs the EV step and file. Null after a caught failure.
  RunResultPtr manag_batt(int usable_capacity, double batt_efficiency, double nominal_capacity,
                          int num_batt, int num_PV);
  // The flags and grid count of an UP step served by the grid. (Defined
  // here: the step loops keep the step in registers only where they inline it.)
  static void set_flags_up(int* up, int* flag_grid, int* flag_batt, int* count_grid) {
    *up = 1;
    *count_grid += 1;
    *flag_batt = 0;
    *flag_grid = 1;
  }
  // The flags and grid count of a DOWN step served (partly) by the grid.
  static void set_flags_down(int* down, int* flag_grid, int* flag_batt, int* count_grid,
                             int use_batt) {
    *down = 1;
    *flag_grid = 1;
    *count_grid += 1;
    *flag_batt = use_batt != 0 ? 1 : 0;
  }
  // Offloads whole micro BSs to WiFi while their traffic fits the budget;
  // returns the micro BSs' consumption left.
  double wifi_off_load(double* cons, double* transload, const double* traffic);

  // Flexible loads and prices.
  // Reads the summer and winter profiles of the five classes.
  void read_consumption_classes(const char* summer_path, const char* winter_path);
  // Reads the air-conditioning shares of the five classes.
  void read_consumptionconditioning_classes(const char* holiday_path, const char* weekday_path);
  // One step of the households in the trace run: writes the four household
  // files' rows and returns the energy the class clusters gave up, Wh.
  float reduceEletricConsumption(int hh, int weekend, int day, int sg, double watts_diff,
                                 double grid_cons, double FE);
  // Appends the step's price with and without the households.
  void compute_finalprice(int sg, double FE, double energ_grid, float FromHousehold);
  // The EV step at slot_cursor: charges the fleet from the step's PV
  // production and returns the energy charged, Wh.
  float write_evs_consumption(int sg, int day);

  // Closes the household and price files that the trace run keeps open.
  void close_flexible_outputs();
  // Closes the EV file, which the first run opens (in append mode) and every
  // run flushes.
  void close_evs_output();
  // True when the EV step runs in a step of SG code `sg`: with
  // disconnect-in-low-energy under smart charging, only on UP.
  bool ev_step_runs(int sg) const {
    return smartCharging == 0 || smartCharging_disconnectInLowEnergy == 0 || sg == kSgUp;
  }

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

  // The EV charging of the fleet: its plan and the EV step.
  EvCharging& ev_charging() { return *ev_charging_; }
  // The site's model, as the rules read it.
  const SiteModel& site() const { return site_; }
  // The year's digest as the bank runs read it (current or not).
  const YearDigest& year_digest() const;
  // The path an input name of the site opens (relative to the site's
  // folder): its copy in the snapshot of the inputs, when there is one.
  std::string input_path(const std::string& name) const;
  // The path of an input name as the site names it (no copy).
  std::string source_path(const std::string& name) const;
  // Reads the inputs from `snapshot` from now on; it outlives the study.
  void read_inputs_from(const InputSnapshot* snapshot) { snapshot_ = snapshot; }
  // The failures the guards caught so far.
  const FailureLog& failures() const { return failures_; }
  // The seed of every srand(): --seed or the site file's, else the clock's
  // second when the state was made (the same for the whole study).
  unsigned seed() const { return seed_; }
  // Where the sweep starts and how it steps.
  const SweepPlan& sweep() const { return options_.sweep; }
  // True for the last run of the sweep, which writes the traces.
  bool is_trace_run(int num_PV, int num_batt) const;
  // The step rules of the run without battery.
  energy_detail::StepRules rules_without_battery() const;
  // The step rules of a year with `banks` banks of the site's model (1 or more).
  energy_detail::StepRules rules_for_banks(int banks) const;
  // The two summary rows of a run of P panels and `banks` banks (empty for a
  // run that did not reach the year's end): the one builder of both.
  void form_run_rows(int P, int banks, const RunResult& r, double pv_production_wh,
                     RunRows& rows) const;
  // The sweep's last panel and bank counts, and how many bank runs a panel count has.
  std::int64_t last_panel_count() const;
  std::int64_t last_bank_count() const;
  std::int64_t bank_runs_per_panel_count() const;
  // Runs of the sweep: planned (once the questions are answered) and done.
  std::int64_t runs_planned() const { return runs_planned_; }
  std::int64_t runs_done() const { return runs_done_; }
  // summary.csv's bytes, of a study run in memory.
  const std::string& summary_csv_text() const { return summary_csv_text_; }
  // The caller's stop flag (RunOptions::stop), or null.
  const std::atomic<int>* stop_flag() const { return options_.stop; }
  // The folder the outputs are written to; empty: the working directory.
  const std::string& output_dir() const { return options_.output_dir; }
  // The path an output name opens: in the output folder.
  std::string output_path(const char* name) const;

 private:
  // Visits every slot record with the six micro records beside it, through
  // the shared slot_cursor; a complete walk leaves the cursor null. The
  // visitor may change the records: the walk counts as a change of the chains.
  template <class Visit>
  void walk_slots(Visit&& visit);
  // The same walk for a visitor that only reads.
  template <class Visit>
  void read_slots(Visit&& visit);

  // Reads the PV file's hourly values; an unreadable or short file ends the study.
  void load_pv_hours(const char* file_name);
  // Scales the hours read to one panel step of [pv] kwp_per_panel, if given.
  void scale_to_panel_step(PvHours& pv, const std::string& shown) const;
  template <class T>
  void ask(int question, const char* prompt, T& target);
  void ask_ev_questions();
  void build_ev_fleet(float maxEnergy, int start_charging_time, int end_charging_time);
  void answer_wifi();
  // Warns on stderr, once, of what the input check finds.
  void warn_of_input_problems();
  void load_inputs(TrafficMatrix& matr);
  bool run_sweep(CFile& summary, SummaryCsv& csv, const TrafficMatrix& matr);
  bool run_bank_counts(CFile& summary, SummaryCsv& csv, float num_PV);
  // The run of `banks` banks of panel count P through battery(), committed.
  bool run_bank_count(int P, int banks, CFile& summary, SummaryCsv& csv);
  // `runs` bank counts from `from` by `step` of panel count P on the digest,
  // on the sweep's thread, a group of SIMD lanes at a time (none without
  // lanes); returns the next bank count to run.
  std::int64_t run_banks_in_lanes(int P, std::int64_t from, std::int64_t step, std::int64_t runs,
                                  CFile& summary, SummaryCsv& csv, bool& every_run_done);
  // The battery of `banks` banks of the site's model, and the step rules of a
  // year with it.
  energy_detail::Battery bank_battery(int banks) const;
  energy_detail::Battery battery_of(int usable_capacity, double batt_efficiency,
                                    double nominal_capacity) const;
  // Commits a run in the sweep's order: its progress, then its rows (formed
  // on a worker, or by write_file and summary.csv's writer when null); false
  // for a run without result (null).
  bool commit_run(int P, int banks, const RunResult* r, const RunRows* rows, CFile& summary,
                  SummaryCsv& csv);
  // The same for a run formed on a digest, whose EV file and console lines
  // are left first.
  bool commit_digest_run(int P, int banks, const RunResult& totals, const RunRows& rows,
                         CFile& summary, SummaryCsv& csv);
  // The same for a bank run on the runner's bank digest: with EVs, the EV
  // pass's rows and fleet are left first.
  bool commit_bank_run(int P, int banks, const RunResult& totals, const RunRows& rows,
                       CFile& summary, SummaryCsv& csv);
  CsvRun csv_run_of(int panels, int banks, const RunResult& r, double pv_production_wh) const;
  YearRunner& year_runner() { return *runner_; }
  const PvHours& pv_hours() const { return *pv_hours_; }
  double pv_production_wh() const { return pv_production_wh_; }
  void set_pv_production_wh(double wh) { pv_production_wh_ = wh; }
  int job_threads() const;
  // A file the study writes, or the null device when it writes only the summaries.
  std::string output_name(const char* name) const;
  // The chains of one panel count (and the forecast files for the first of
  // the sweep), with their digest.
  void build_chains(const TrafficMatrix& matr, float num_PV, bool first);
  // The chains or digest of panel count p and its bank runs.
  bool run_panel_count(std::int64_t p, CFile& summary, SummaryCsv& csv, const TrafficMatrix& matr);
  // Under --jobs without EVs: the first panel count's chains, then the rest
  // of the sweep in one round of the pool (run_sweep_round) or, where they
  // have no digest, the first panel count's runs; returns the panel count to
  // run next. `every_run_done` turns false when a run has no result.
  std::int64_t run_first_panel_count_on_pool(CFile& summary, SummaryCsv& csv,
                                             const TrafficMatrix& matr, bool& every_run_done);
  // The first panel count's bank runs, the middle ones and the last one's but
  // its trace run on the pool's threads, while the sweep's thread builds the
  // chains and digest of the last one; then its trace run.
  bool run_sweep_round(CFile& summary, SummaryCsv& csv, const TrafficMatrix& matr);

  void print_closing_messages();
  // Hands every open writer's rows to its file and closes the files, when
  // the study ends early.
  void close_outputs_after_failure() noexcept;
  // An input's path as the site names it (without the site's folder).
  std::string shown_input_name(const char* path) const;
  // An input at `path` opened for its reader: over the bytes the check read
  // of it, or the file itself (not open where it cannot be opened).
  CFile open_input(const std::string& path, std::string shown) const;
  float draw_probability();
  // Sets every EV's charge: with random charges a draw below the whole part
  // `cap` of maxEnergy (0 when cap is 0), else 0.
  void draw_ev_charges(int cap);

  friend class EvCharging;
  friend class YearRunner;
  friend class ParallelSweep;

  RunOptions options_;
  const SiteModel site_;
  const std::array<double, kMicroBs> vet_cost_;  // the micro BSs' traffic multipliers
  const unsigned seed_;
  double pv_production_wh_ = 0.0;  // the PV output of the year of the panel count built last
  std::int64_t runs_planned_ = 0;
  std::int64_t runs_done_ = 0;
  std::string summary_csv_text_;
  FailureLog failures_;
  ChainStorage chains_;
  std::unique_ptr<EvCharging> ev_charging_;  // the EV step and its plan
  std::unique_ptr<PvHours> pv_hours_;
  std::unique_ptr<CheckedInputs> checked_;  // from the check to the readers
  const InputSnapshot* snapshot_ = nullptr;  // owned by the caller
  std::unique_ptr<FlexibleOutputs> flexible_;
  Progress progress_;
  SeededDraws draws_;                        // every draw of rand() goes through it
  std::unique_ptr<YearRunner> runner_;       // the bank runs and their digests
  std::unique_ptr<ParallelSweep> parallel_;  // with --jobs: the sweep's threads
};

template <class Visit>
void simulation::walk_slots(Visit&& visit) {
  chains_.changed();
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

template <class Visit>
void simulation::read_slots(Visit&& visit) {
  const MicroSlotRecord* micro[kMicroBs];
  for (int i = 0; i < kMicroBs; ++i) micro[i] = micro_head[i];
  for (SlotRecord* slot = slot_head; slot != nullptr; slot = slot->next) {
    slot_cursor = slot;
    visit(std::as_const(*slot), std::as_const(micro));
    for (auto& m : micro)
      if (m != nullptr) m = m->next;
  }
  slot_cursor = nullptr;
}

// True when the file-status query on the path succeeds.
bool file_exists(const std::string& name);

}  // namespace sitesim
