// Run driver: presets, removal of old outputs, the console questions, the EV
// fleet, loading of the inputs, the sweep over panel and bank counts, the run
// summary file and the closing messages.
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "ground/interrupt.h"
#include "ground/numeric.h"
#include "ground/spare_threads.h"
#include "inputs/input_check.h"
#include "inputs/input_snapshot.h"
#include "inputs/pv_file.h"
#include "model/energy_step.h"
#include "model/ev_charge_plan.h"
#include "model/ev_charging.h"
#include "model/simulation.h"
#include "outputs/flexible_outputs.h"
#include "outputs/study_outputs.h"
#include "outputs/summary_columns.h"
#include "outputs/summary_csv.h"
#include "run/console.h"
#include "run/parallel_sweep.h"
#include "run/year_digest.h"
#include "run/year_lanes.h"
#include "run/year_runner.h"

namespace sitesim {

namespace {

constexpr int kPageMakers = 4;  // threads that make the chains' pages ahead

// What one summary row shows.
struct SummaryRow {
  float num_PV;
  double num_batt;
  const char* rod;
  const double* vet_cost;
  double rho;
  const double* totals;  // the ten totals of RunResult, in its order
  const YearSums& sums;
  const char* wifi;
};

// One column of output_result.txt: its name and how its field is written.
struct SummaryColumn {
  const char* name;
  void (*write)(LineWriter& line, const SummaryRow& row);
};

template <int I>
void vet_cost_field(LineWriter& line, const SummaryRow& row) {
  line.f(row.vet_cost[I]);
}
template <int I>
void total_field(LineWriter& line, const SummaryRow& row) {
  line.f(row.totals[I]);
}

// Every number is "%f" but the grid energy ("%.2f") and the waste share ("%6.2f").
constexpr SummaryColumn kSummaryColumns[] = {
    {"num_PV", [](LineWriter& l, const SummaryRow& r) { l.f(static_cast<double>(r.num_PV)); }},
    {"BatteryBank", [](LineWriter& l, const SummaryRow& r) { l.f(r.num_batt); }},
    {"RoD", [](LineWriter& l, const SummaryRow& r) { l.s(r.rod); }},
    {"vet_cost[1]", vet_cost_field<0>},
    {"vet_cost[2]", vet_cost_field<1>},
    {"vet_cost[3]", vet_cost_field<2>},
    {"vet_cost[4]", vet_cost_field<3>},
    {"vet_cost[5]", vet_cost_field<4>},
    {"vet_cost[6]", vet_cost_field<5>},
    {"rho", [](LineWriter& l, const SummaryRow& r) { l.f(r.rho); }},
    {"total_cons", total_field<0>},
    {"#energyfromSG", [](LineWriter& l, const SummaryRow& r) { l.d(r.sums.count_grid); }},
    {"P_fromSG", [](LineWriter& l, const SummaryRow& r) { l.f(r.sums.count_grid / 17520.0); }},
    {"TotEnergyfromSG", [](LineWriter& l, const SummaryRow& r) { l.fixed(r.sums.energ_grid, 2); }},
    {"#REwaste", [](LineWriter& l, const SummaryRow& r) { l.d(r.sums.count_waste); }},
    {"P_REwaste",
     [](LineWriter& l, const SummaryRow& r) { l.fixed(r.sums.count_waste / 17520.0, 2, 6); }},
    {"TotEnergyextra", [](LineWriter& l, const SummaryRow& r) { l.f(r.sums.re_waste); }},
    {"#Battcycles", total_field<1>},
    {"ack_UP", total_field<2>},
    {"Reward_ackUP", total_field<3>},
    {"nack_UP", total_field<4>},
    {"Penalty_nackUP", total_field<5>},
    {"ack_DOWN", total_field<6>},
    {"reward_ackDOWN", total_field<7>},
    {"nack_DOWN", total_field<8>},
    {"penalty_nackDOWN", total_field<9>},
    {"WiFi", [](LineWriter& l, const SummaryRow& r) { l.s(r.wifi); }},
    {"Totalcons_noROD", [](LineWriter& l, const SummaryRow& r) { l.f(r.sums.cons_no_rod); }},
    {"Totalcons_ROD", [](LineWriter& l, const SummaryRow& r) { l.f(r.sums.cons_rod); }},
    {"TotalMicro_offload", [](LineWriter& l, const SummaryRow& r) { l.f(r.sums.offload); }},
};
static_assert(std::size(kSummaryColumns) == 30);

void write_summary_fields(LineWriter& line, const SummaryRow& row) {
  for (const SummaryColumn& column : kSummaryColumns) {
    column.write(line, row);
    line.c(&column == std::end(kSummaryColumns) - 1 ? '\n' : '\t');
  }
}

void write_summary_header(FILE* fd) {
  std::string header;
  for (const SummaryColumn& column : kSummaryColumns)
    header.append(column.name).push_back(&column == std::end(kSummaryColumns) - 1 ? '\n' : '\t');
  std::fputs(header.c_str(), fd);
}

// The cores this process may run on.
int cores_available() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The path without the input folder in front, as the site names the file.
std::string shown_name(const std::string& input_dir, const char* path) {
  const std::size_t n = input_dir.size();
  if (n != 0 && std::strncmp(path, input_dir.c_str(), n) == 0 && path[n] == '/')
    return path + n + 1;
  return path;
}

// An interrupt before the sweep ends the study as one during it does; a
// caller's flag (`stop`) ends it without a word.
void stop_if_interrupted(const std::atomic<int>* stop, std::int64_t runs_done,
                         std::int64_t runs_planned) {
  if (stop != nullptr) return end_study_if_interrupted(stop);
  if (interrupt_signal() == 0) return;
  std::fflush(stdout);
  std::fprintf(stderr, "\nsitesim: interrupted after %lld of %lld runs\n",
               static_cast<long long>(runs_done), static_cast<long long>(runs_planned));
  end_study_if_interrupted();
}

}  // namespace

std::vector<std::string> summary_column_names() {
  std::vector<std::string> names;
  for (const SummaryColumn& column : kSummaryColumns) names.emplace_back(column.name);
  return names;
}

bool file_exists(const std::string& name) {
  struct stat buffer {};
  return stat(name.c_str(), &buffer) == 0;
}

namespace {

// Writes a zero into every whole page of a zeroed block, which makes the
// pages: the part of a block's first touch that is the kernel's.
void make_pages(void* block, std::size_t bytes) noexcept {
  constexpr std::uintptr_t kPage = 4096;
  const auto from = (reinterpret_cast<std::uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(block) + bytes) & ~(kPage - 1);
  for (std::uintptr_t page = from; page < to; page += kPage)
    *reinterpret_cast<volatile char*>(page) = 0;
}

using ChainBlocks = std::array<std::pair<void*, std::size_t>, kMicroBs + 1>;

// Makes the pages of `blocks` on `threads` threads, this one among them: it
// starts the others (off the sweep's thread, where each start costs about
// 50 us) and makes the share of any that cannot start.
void make_pages_on_threads(const ChainBlocks& blocks, int threads) noexcept {
  const auto share = [&blocks, threads](int t) {
    for (std::size_t b = static_cast<std::size_t>(t); b < blocks.size();
         b += static_cast<std::size_t>(threads))
      make_pages(blocks[b].first, blocks[b].second);
  };
  std::thread others[kMicroBs];
  int started = 1;
  for (; started < threads; ++started) {
    try {
      others[started - 1] = std::thread(share, started);
    } catch (const std::exception&) {  // no thread, or no memory for its state
      break;
    }
  }
  for (int t = 0; t < threads; ++t)
    if (t == 0 || t >= started) share(t);
  for (std::thread& other : others)
    if (other.joinable()) other.join();
}

}  // namespace

void ChainStorage::make_pages_ahead(int threads) {
  if (threads <= 0 || !spare_threads_allowed() || slots_) return;
  slots_ = c_alloc_zeroed<SlotRecord>(kSlots);
  for (CBuffer<MicroSlotRecord>& block : micro_) block = c_alloc_zeroed<MicroSlotRecord>(kSlots);
  // The first rebuild fills the blocks on one thread: in the pages made
  // here they stay in its caches for the walks that follow it.
  ChainBlocks blocks{};
  blocks[0] = {slots_.get(), sizeof(SlotRecord) * kSlots};
  for (std::size_t k = 0; k < kMicroBs; ++k)
    blocks[k + 1] = {micro_[k].get(), sizeof(MicroSlotRecord) * kSlots};
  const int count = std::min(threads, kMicroBs + 1);
  try {
    page_maker_ = std::thread([blocks, count] { make_pages_on_threads(blocks, count); });
    pages_made_ahead_ = true;
  } catch (const std::exception&) {  // no thread: the pages are made as the chains are filled
  }
}

SlotRecord* ChainStorage::slots_for_rebuild() {
  wait_for_pages();
  changed();
  if (!slots_) slots_ = c_alloc_zeroed<SlotRecord>(kSlots);
  return slots_.get();
}

MicroSlotRecord* ChainStorage::micro_for_rebuild(int index) {
  wait_for_pages();
  changed();
  CBuffer<MicroSlotRecord>& block = micro_[index];
  if (!block) block = c_alloc_zeroed<MicroSlotRecord>(kSlots);
  return block.get();
}

simulation::simulation(RunOptions options, SiteModel site)
    : rod_enabled(site.sleep.enabled ? 1 : 0),
      options_(std::move(options)),
      site_(std::move(site)),
      vet_cost_(site_.micro_bs.traffic_scale),
      // Without a seed every draw would reseed with the clock's second; the
      // second the study starts stands for all of them, so that the study
      // record can name it and the study can be run again.
      seed_(options_.seed ? *options_.seed : static_cast<unsigned>(std::time(nullptr))),
      ev_charging_(std::make_unique<EvCharging>(*this)),
      pv_hours_(std::make_unique<PvHours>()),
      flexible_(std::make_unique<FlexibleOutputs>()),
      runner_(std::make_unique<YearRunner>(*this)) {
  if (options_.in_memory) options_.summary_only = true;
  flexible_->discard = options_.summary_only;
  flexible_->dir = options_.output_dir;
}

simulation::~simulation() = default;

std::string simulation::source_path(const std::string& name) const {
  if (options_.input_dir.empty() || (!name.empty() && name[0] == '/')) return name;
  return options_.input_dir + "/" + name;
}

std::string simulation::input_path(const std::string& name) const {
  return snapshot_ != nullptr ? snapshot_->read_path(source_path(name)) : source_path(name);
}

std::string simulation::shown_input_name(const char* path) const {
  if (snapshot_ != nullptr)
    return shown_name(options_.input_dir, snapshot_->source_of(path).c_str());
  return shown_name(options_.input_dir, path);
}

void simulation::draw_ev_charges(int cap) {
  // The remainder needs a non-zero divisor: with a whole part of 0 the EVs
  // start empty and nothing is drawn.
  const bool random = evs_current_charge_random > 0 && cap != 0;
  const int* const draws = random ? draws_.first(seed_, evs.size()) : nullptr;
  for (std::size_t i = 0; i < evs.size(); ++i)
    evs[i].current_charge = random ? static_cast<float>(draws[i] % cap) : 0.0f;
}

template <class T>
void simulation::ask(int question, const char* prompt, T& target) {
  const auto& given = options_.answers[static_cast<std::size_t>(question - 1)];
  if (!options_.console) {
    if (!given) {
      std::fprintf(stderr, "sitesim: question %d has no answer given in advance\n", question);
      end_study(2);
    }
    (void)convert_answer(given->text.c_str(), target);
    return;
  }
  show_prompt(prompt);
  if (given) {
    (void)convert_answer(given->text.c_str(), target);
    std::printf("%s\n", given->shown.c_str());
  } else if (interrupt_signal() == 0) {  // after a signal no read waits: the study ends
    read_answer(target);
  }
}

void simulation::ask_questions() {
  ask(1, "\n BATTERY_BANK num (recommended=5) = ", num_batt_banks);
  ask(2, "\n PV_PANEL num  (recommended=1)= ", num_PV_panels);
  ask(3, "\n EVs num  (recommended=0)= ", num_EVs);
  if (num_EVs > 0) ask_ev_questions();
  answer_wifi();
}

void simulation::ask_ev_questions() {
  evs_current_charge_random = 1;
  float maxEnergy = 50.0f;
  int tsmartCharging = 0;
  float tsmartCharging_maxEnergy = 0.0f;
  int tsmartCharging_daysInWeekCharging = 7;
  int tsmartCharging_disconnectInLowEnergy = 0;
  int start_charging_time = 20;
  int end_charging_time = 8;
  ask(4, "\n EVs Max Energy Needed  (recommended=50)= ", maxEnergy);
  ask(5, "\n Enable EVs Smart Charging (recommended=0, 1 to enable and 0 to disable) = ",
      tsmartCharging);
  smartCharging = tsmartCharging;
  if (question_asked(6, num_EVs, tsmartCharging)) {
    ask(6,
        "\n Enable EVs Max Energy Charging (Note: Disconnect in max we set)(recommended=0, "
        "zero value means disable this) = ",
        tsmartCharging_maxEnergy);
    smartCharging_maxEnergy = static_cast<double>(tsmartCharging_maxEnergy);
    ask(7,
        "\n EVs Charging in week(days in week) (recommended=7, zero value means disable "
        "this) = ",
        tsmartCharging_daysInWeekCharging);
    smartCharging_daysInWeekCharging = tsmartCharging_daysInWeekCharging;
    ask(8,
        "\n Disconnect EVs for Charging in low energy (recommended=0, 1 to enable and 0 to "
        "disable) = ",
        tsmartCharging_disconnectInLowEnergy);
    smartCharging_disconnectInLowEnergy = tsmartCharging_disconnectInLowEnergy;
  }
  ask(9, "\n EVs start charging time (recommended=20)= ", start_charging_time);
  ask(10, "\n EVs end charging time (recommended=8)= ", end_charging_time);
  ask(11,
      "\n EVs current charge random \n(Note:if not all devices current charge will be "
      "zero(0 to false and 1 for true)(recommended=1))= ",
      evs_current_charge_random);
  build_ev_fleet(maxEnergy, start_charging_time, end_charging_time);
}

void simulation::build_ev_fleet(float maxEnergy, int start_charging_time, int end_charging_time) {
  evs.reserve(static_cast<std::size_t>(num_EVs));
  for (int i = 0; i < num_EVs; ++i) {
    EV_Device newDevice;
    newDevice.start_charging_time = start_charging_time;
    newDevice.end_charging_time = end_charging_time;
    newDevice.maxEnergy = maxEnergy;
    newDevice.charged = false;
    evs.push_back(newDevice);
  }
  draw_ev_charges(to_int_truncated(maxEnergy));
}

void simulation::answer_wifi() {
  int answer = 0;  // a read that converts nothing means "off"
  ask(12, "\n To Turn ON wifi enter 1. Otherwise press any keys to disable it = ", answer);
  wifi_enabled = answer == 1 ? 1 : 0;
  std::strcpy(wifi_status, wifi_enabled == 1 ? "ON" : "OFF");
  if (!options_.console) return;
  if (wifi_enabled == 1)
    std::printf("\n WiFi is %s now. Press Enter!!!", wifi_status);
  else
    std::printf("\n WiFi is %s. Press Enter!!!", wifi_status);
}

RunResultPtr simulation::battery(int num_batt, int num_PV, double batt_efficiency,
                                 int bank_capacity) {
  return guarded(failures_, "simulation::battery", RunResultPtr(), [&] {
    BatteryModel banks = site_.battery;
    banks.bank_capacity_wh = bank_capacity;
    return manag_batt(banks.usable_capacity_wh(num_batt), batt_efficiency,
                      banks.nominal_capacity_wh(num_batt), num_batt, num_PV);
  });
}

void simulation::write_file(FILE* fd, const double* vet_cost, double rho, double total_cons,
                            double Battcycles, float num_PV, double num_batt, double ack_UP,
                            double Reward_ackUP, double nack_UP, double Penalty_nackUP,
                            double ack_DOWN, double reward_ackDOWN, double nack_DOWN,
                            double penalty_nackDOWN, const YearSums& sums) {
  guarded(failures_, "simulation::write_file", [&] {
    if (!sums.complete) return;
    const double totals[] = {total_cons, Battcycles,      ack_UP,   Reward_ackUP,
                             nack_UP,    Penalty_nackUP,  ack_DOWN, reward_ackDOWN,
                             nack_DOWN,  penalty_nackDOWN};
    const SummaryRow row{num_PV, num_batt,   rod_enabled == 1 ? "ON" : "OFF", vet_cost, rho, totals,
                         sums,   wifi_status};
    char storage[4096];  // a row is short; longer fields flush on the way
    LineWriter line(fd, options_.reference_formatting, storage);
    write_summary_fields(line, row);
  });
}

void simulation::form_run_rows(int P, int banks, const RunResult& r, double pv_production_wh,
                               RunRows& rows) const {
  rows.summary.clear();
  rows.csv.clear();
  if (!r.sums.complete) return;
  const double totals[] = {r.total_cons, r.Battcycles,      r.ack_UP,   r.Reward_ackUP,
                           r.nack_UP,    r.Penalty_nackUP,  r.ack_DOWN, r.reward_ackDOWN,
                           r.nack_DOWN,  r.penalty_nackDOWN};
  const SummaryRow row{static_cast<float>(P),
                       static_cast<double>(banks),
                       rod_enabled == 1 ? "ON" : "OFF",
                       vet_cost_.data(),
                       site_.sleep.traffic_threshold,
                       totals,
                       r.sums,
                       wifi_status};
  char storage[16384];  // 30 fields of at most 330 characters
  LineWriter line(nullptr, options_.reference_formatting, storage);
  write_summary_fields(line, row);
  rows.summary.assign(line.text());
  SummaryCsv::format(csv_run_of(P, banks, r, pv_production_wh), rows.csv);
}

bool simulation::commit_run(int P, int banks, const RunResult* r, const RunRows* rows,
                            CFile& summary, SummaryCsv& csv) {
  progress_.update(++runs_done_, P, banks);
  if (r == nullptr) return false;  // no record, no summary row
  if (!r->sums.complete) return true;
  if (rows != nullptr)
    std::fwrite(rows->summary.data(), 1, rows->summary.size(), summary.get());
  else
    write_file(summary.get(), vet_cost_.data(), site_.sleep.traffic_threshold, r->total_cons,
               r->Battcycles, static_cast<float>(P), static_cast<double>(banks), r->ack_UP,
               r->Reward_ackUP, r->nack_UP, r->Penalty_nackUP, r->ack_DOWN, r->reward_ackDOWN,
               r->nack_DOWN, r->penalty_nackDOWN, r->sums);
  summary.check_written();  // a full disk stops the study at once
  if (rows != nullptr)
    csv.add_text(rows->csv);
  else
    csv.add(csv_run_of(P, banks, *r, pv_production_wh_));
  return true;
}

bool simulation::commit_bank_run(int P, int banks, const RunResult& totals, const RunRows& rows,
                                 CFile& summary, SummaryCsv& csv) {
  const bool left = num_EVs <= 0 || guarded(failures_, "simulation::manag_batt", false, [&] {
                      runner_->leave_ev_pass_run();
                      return true;
                    });
  if (!left) return commit_run(P, banks, nullptr, &rows, summary, csv);
  return commit_digest_run(P, banks, totals, rows, summary, csv);
}

bool simulation::commit_digest_run(int P, int banks, const RunResult& totals, const RunRows& rows,
                                   CFile& summary, SummaryCsv& csv) {
  const bool finished = guarded(failures_, "simulation::manag_batt", false, [&] {
    return runner_->finish_digest_run(bank_battery(banks), totals) != nullptr;
  });
  return commit_run(P, banks, finished ? &totals : nullptr, &rows, summary, csv);
}

void simulation::warn_of_input_problems() {
  guarded(failures_, "simulation::check_inputs", [&] {
    checked_ = std::make_unique<CheckedInputs>();
    const auto problems =
        check_inputs(site_.inputs, [&](const std::string& name) { return input_path(name); },
                     checked_.get(), pv_power);
    if (problems.empty()) return;
    std::fflush(stdout);
    for (const InputProblem& problem : problems)
      std::fprintf(stderr, "\nsitesim: warning: %s", problem.message().c_str());
    std::fputc('\n', stderr);
  });
}

void simulation::load_inputs(TrafficMatrix& matr) {
  const InputNames& in = site_.inputs;
  sg_messages = read_sgmessage();
  read_consumption_classes(input_path(in.summer_classes).c_str(),
                           input_path(in.winter_classes).c_str());
  read_consumptionconditioning_classes(input_path(in.aircon_holiday).c_str(),
                                       input_path(in.aircon_weekday).c_str());
  {
    // Loaded and checked, but the sweep runs on the business profile.
    TrafficMatrix residential =
        openfile_cons(input_path(in.traffic_cons).c_str(), kSlotsPerDay, kTrafficCols);
    openfile_cons_data_entry(input_path(in.traffic_voice_video).c_str(), residential, 1);
    matr = openfile_cons(input_path(in.traffic_bus).c_str(), kSlotsPerDay, kTrafficCols);
  }
  // The PV file's walk stays for its first load; the other bytes go.
  if (checked_) checked_->bytes = CheckedBytes();
  if (!options_.summary_only) write_matrix_traffic(matr);
}

void simulation::build_year_chains(const TrafficMatrix& matr, double panels, bool forecasts,
                                   bool helpers) {
  const SleepModel& sleep = site_.sleep;
  read_PVWatts_file(input_path(site_.inputs.pv_hourly).c_str(), matr, panels);
  // Helpers fill the micro chains only where they spare the faults of
  // pages not made ahead, on cores of their own.
  build_micro_chains(matr, helpers && !chains_.pages_made_ahead() && cores_available() > 1);
  if (forecasts) write_consumption_pvwatts("forecast_energy_consumption.csv");
  if (rod_enabled == 1)
    manag_sleep(matr, sleep.traffic_threshold, site_.macro_bs.power.full_load_power(),
                site_.micro_bs.power.full_load_power(), sleep.sleep_cons_wh, vet_cost_.data());
  if (forecasts) write_consumption_pvwatts("forecast_energy_consumption_ROD.csv");
}

void simulation::build_chains(const TrafficMatrix& matr, float num_PV, bool first) {
  build_year_chains(matr, static_cast<double>(num_PV), first && !options_.summary_only);
  // Runs with EVs read other values of the chains: the EV step changes them.
  // The last panel count of a single bank count has no run but the trace
  // run, which goes through the chains: no digest.
  if (num_EVs <= 0) {
    if (static_cast<std::int64_t>(num_PV) != last_panel_count() || bank_runs_per_panel_count() > 1)
      runner_->digest_year();
  } else if (first) {
    runner_->ev_digest_year();
  } else {
    runner_->ev_digest_of_rebuild();
  }
}

std::string simulation::output_path(const char* name) const {
  return sitesim::output_path(options_.output_dir, name);
}

std::string simulation::output_name(const char* name) const {
  return options_.summary_only ? std::string("/dev/null") : output_path(name);
}

bool simulation::run_bank_count(int P, int banks, CFile& summary, SummaryCsv& csv) {
  const BatteryModel& model = site_.battery;
  const RunResultPtr r = banks == 0 ? battery(0, P, 0.0, 0)
                                    : battery(banks, P, model.efficiency, model.bank_capacity_wh);
  return commit_run(P, banks, r.get(), nullptr, summary, csv);
}

bool simulation::run_bank_counts(CFile& summary, SummaryCsv& csv, float num_PV) {
  const int P = to_int_truncated(num_PV);
  if (num_batt_banks == 0) return run_bank_count(P, 0, summary, csv);
  const SweepPlan& plan = options_.sweep;
  const std::int64_t last = last_bank_count();
  bool every_run_done = true;
  std::int64_t num_batt = plan.banks_from;
  if (num_batt == 0 && num_batt <= last) {
    if (!run_bank_count(P, 0, summary, csv)) every_run_done = false;
    num_batt += plan.bank_step;
  }
  // On a digest (with EVs: the EV pass's, unless the EV step carries over)
  // the bank runs are independent: several threads run them, or one thread
  // several at once in SIMD lanes (the trace run, the last run of the sweep,
  // goes through the chains after them).
  const std::int64_t runs = (last - num_batt) / plan.bank_step + (P == last_panel_count() ? 0 : 1);
  if (num_batt <= last && runner_->bank_digest() != nullptr) {
    if (parallel_ && P == last_panel_count()) parallel_->retire();  // the pool's last round
    num_batt =
        parallel_
            ? parallel_->run_banks(P, num_batt, plan.bank_step, runs, summary, csv, every_run_done)
            : run_banks_in_lanes(P, num_batt, plan.bank_step, runs, summary, csv, every_run_done);
  }
  for (; num_batt <= last; num_batt += plan.bank_step)
    if (!run_bank_count(P, static_cast<int>(num_batt), summary, csv)) every_run_done = false;
  return every_run_done;
}

CsvRun simulation::csv_run_of(int panels, int banks, const RunResult& r,
                              double pv_production_wh) const {
  const BatteryModel& b = site_.battery;
  const double usable = b.usable_capacity_wh(banks);
  const double nominal = b.nominal_capacity_wh(banks);
  const double peak =
      site_.costs.panel_peak_kw > 0.0 ? site_.costs.panel_peak_kw : pv_hours_->dc_size_kw;
  return CsvRun{options_.case_name,
                panels,
                banks,
                peak,
                nominal,
                usable,
                rod_enabled == 1,
                wifi_enabled == 1,
                num_EVs,
                seed_,
                vet_cost_.data(),
                site_.sleep.traffic_threshold,
                r,
                pv_production_wh};
}

std::int64_t simulation::last_panel_count() const {
  const SweepPlan& plan = options_.sweep;
  return SweepPlan::last_of(plan.panels_from, plan.panel_step, num_PV_panels);
}

std::int64_t simulation::run_banks_in_lanes(int P, std::int64_t from, std::int64_t step,
                                            std::int64_t runs, CFile& summary, SummaryCsv& csv,
                                            bool& every_run_done) {
  const int width = year_lane_width();
  if (width == 0) return from;  // the scalar loop, run by run
  const bool with_needs = runner_->digest_runs_ready(site_.battery.efficiency);
  const YearDigest& digest = *runner_->bank_digest();  // the caller found one
  int banks[kMaxYearLanes];
  RunResult years[kMaxYearLanes];
  RunRows rows;
  for (std::int64_t i = 0; i < runs; i += width) {
    const int n = static_cast<int>(std::min<std::int64_t>(width, runs - i));
    for (int j = 0; j < n; ++j) banks[j] = static_cast<int>(from + (i + j) * step);
    bank_years(*this, digest, banks, n, with_needs, years);
    for (int j = 0; j < n; ++j) {
      form_run_rows(P, banks[j], years[j], pv_production_wh_, rows);
      if (!commit_bank_run(P, banks[j], years[j], rows, summary, csv)) every_run_done = false;
    }
  }
  return from + std::max<std::int64_t>(runs, 0) * step;
}

const YearDigest& simulation::year_digest() const { return runner_->digest(); }

std::int64_t simulation::last_bank_count() const {
  const SweepPlan& plan = options_.sweep;
  // A study of 0 banks is one run without battery.
  return num_batt_banks == 0 ? 0
                             : SweepPlan::last_of(plan.banks_from, plan.bank_step, num_batt_banks);
}

bool simulation::is_trace_run(int num_PV, int num_batt) const {
  return num_PV == last_panel_count() && num_batt == last_bank_count();
}

std::int64_t simulation::bank_runs_per_panel_count() const {
  if (num_batt_banks == 0) return 1;
  const SweepPlan& plan = options_.sweep;
  const std::int64_t last = last_bank_count();
  return last < plan.banks_from ? 0 : (last - plan.banks_from) / plan.bank_step + 1;
}

bool simulation::run_panel_count(std::int64_t p, CFile& summary, SummaryCsv& csv,
                                 const TrafficMatrix& matr) {
  const float num_PV = static_cast<float>(p);
  // Only RE_prod depends on the panel count: between the first panel count
  // (forecast files) and the last (trace run) a sweep needs no chains, only
  // the digest of its bank runs (but for EV charging carried over the runs).
  const bool first = p == options_.sweep.panels_from;
  const bool chains_read = first || p == last_panel_count() || (num_EVs > 0 && site_.ev.carry_over);
  if (chains_read || !digest_for_panels(static_cast<double>(num_PV)))
    build_chains(matr, num_PV, first);
  return run_bank_counts(summary, csv, num_PV);
}

bool simulation::run_sweep(CFile& summary, SummaryCsv& csv, const TrafficMatrix& matr) {
  bool every_run_done = true;
  const SweepPlan& plan = options_.sweep;
  const std::int64_t last = last_panel_count();
  const std::int64_t panel_counts =
      last < plan.panels_from ? 0 : (last - plan.panels_from) / plan.panel_step + 1;
  runs_planned_ = panel_counts * bank_runs_per_panel_count();
  progress_ = Progress(options_.show_progress, runs_planned_, num_PV_panels, num_batt_banks);
  if (options_.jobs != 1 && bank_runs_per_panel_count() > 1)
    parallel_ = std::make_unique<ParallelSweep>(*this, job_threads());
  try {
    // An int counter: a float one stops growing at 2^24 and never ends.
    std::int64_t p = plan.panels_from;
    if (parallel_ && num_EVs <= 0 && num_batt_banks > 0 && p < last)
      p = run_first_panel_count_on_pool(summary, csv, matr, every_run_done);
    for (; p <= last; p += plan.panel_step)
      if (!run_panel_count(p, summary, csv, matr)) every_run_done = false;
  } catch (const StudyExit& exit) {
    progress_.clear();
    if (exit.status > 128 && options_.console) {
      std::fflush(stdout);
      std::fprintf(stderr, "\nsitesim: interrupted after %lld of %lld runs\n",
                   static_cast<long long>(runs_done_), static_cast<long long>(runs_planned_));
    }
    throw;
  }
  progress_.clear();
  runner_->close_evs_output();
  return every_run_done;
}

std::int64_t simulation::run_first_panel_count_on_pool(CFile& summary, SummaryCsv& csv,
                                                       const TrafficMatrix& matr,
                                                       bool& every_run_done) {
  // Without EVs the panel counts after the first are independent: once the
  // first one's chains and digest are built, the pool runs the rest of the
  // sweep in one round.
  const SweepPlan& plan = options_.sweep;
  const float num_PV = static_cast<float>(plan.panels_from);
  build_chains(matr, num_PV, true);
  const bool round = runner_->digest_current();
  if (!(round ? run_sweep_round(summary, csv, matr) : run_bank_counts(summary, csv, num_PV)))
    every_run_done = false;
  return round ? last_panel_count() + 1 : plan.panels_from + plan.panel_step;
}

bool simulation::run_sweep_round(CFile& summary, SummaryCsv& csv, const TrafficMatrix& matr) {
  const SweepPlan& plan = options_.sweep;
  const int first = to_int_truncated(static_cast<float>(plan.panels_from));
  bool every_run_done = true;
  int first_from = 0;  // the first panel count's first bank run on the pool
  if (plan.banks_from == 0) {
    if (!run_bank_count(first, 0, summary, csv)) every_run_done = false;
    first_from = 1;
  }
  const double eta = site_.battery.efficiency;
  const ParallelSweep::PanelRuns first_runs{nullptr, runner_->digest_runs_ready(eta),
                                            pv_production_wh_};
  // The pool's threads read the first panel count's digest, which they take
  // from the runner, and the PV hours, which the build leaves alone; the rows
  // bring their own PV output. The pool has every core: the last panel
  // count's micro chains are filled on this thread (helpers of their own
  // would wait for a core, for many times the fill's length on a busy machine).
  const std::int64_t P = last_panel_count();
  if (!parallel_->run_round(first_from, first_runs, summary, csv, [&] {
        build_year_chains(matr, static_cast<double>(static_cast<float>(P)), false, false);
        runner_->digest_year();
        const bool with_needs = runner_->digest_runs_ready(eta);
        return ParallelSweep::PanelRuns{runner_->bank_digest(), with_needs, pv_production_wh_};
      }))
    every_run_done = false;
  // The trace run, the last of the sweep, on the chains.
  if (!run_bank_count(static_cast<int>(P), static_cast<int>(last_bank_count()), summary, csv))
    every_run_done = false;
  return every_run_done;
}

int simulation::job_threads() const {
  return options_.jobs > 0 ? options_.jobs : cores_available();
}

void simulation::print_closing_messages() {
  if (!options_.console) return;
  std::printf("\n successfully written to file \"result_check.txt\"");
  std::printf("\n successfully written to file \"result_check_small.txt\"");
  std::printf("\n successfully written to file \"my_result_check.txt\"");
  std::printf("\n successfully written to file \"evs_energy_consumption.txt\"");
}

void simulation::close_outputs_after_failure() noexcept {
  // Each line writer hands its rows to its stream before the stream closes.
  flexible_->abandon();
  runner_->abandon_evs_output();
  parallel_.reset();
  checked_.reset();
  chains_.wait_for_pages();
}

int simulation::Do_Work() {
  try {
    num_batt_banks = 5;
    num_PV_panels = 1;
    smartCharging = 0;
    smartCharging_maxEnergy = 0.0;
    smartCharging_daysInWeekCharging = 7;
    smartCharging_disconnectInLowEnergy = 0;
    // The chains' pages are made while the inputs are checked and loaded.
    chains_.make_pages_ahead(std::min(cores_available() - 1, kPageMakers));
    if (!options_.in_memory) remove_whole_outputs(options_.output_dir);
    stop_if_interrupted(options_.stop, runs_done_, runs_planned_);
    ask_questions();
    stop_if_interrupted(options_.stop, runs_done_, runs_planned_);
    warn_of_input_problems();
    TrafficMatrix matr;
    load_inputs(matr);
    stop_if_interrupted(options_.stop, runs_done_, runs_planned_);

    // A caller that stops the study itself keeps the process's signals.
    std::optional<InterruptHandler> interrupts;
    if (options_.stop == nullptr) interrupts.emplace();
    const char* const result_name = "output_result.txt";
    CFile fd = open_or_exit(options_.in_memory ? "/dev/null" : output_path(result_name), "w",
                            options_.in_memory ? "/dev/null" : result_name);
    fd.row_buffered();
    write_summary_header(fd.get());
    SummaryCsv csv(output_path("summary.csv"), options_.in_memory ? &summary_csv_text_ : nullptr);
    const bool every_run_done = run_sweep(fd, csv, matr);
    parallel_.reset();  // the pool's threads end with the sweep
    checked_.reset();   // the PV file's walk, where no panel count took it
    chains_.wait_for_pages();

    print_closing_messages();
    sg_messages.reset();
    if (options_.console) std::printf("\n simulation Finished \n\n Enter key to exit");
    fd.close();
    csv.close();
    failures_.report();
    std::fflush(stdout);
    if (options_.wait_for_key) wait_for_key();
    return every_run_done && !failures_.any() ? 0 : 1;
  } catch (const StudyExit& exit) {
    close_outputs_after_failure();
    failures_.report();
    return exit.status;
  } catch (const std::exception& e) {
    std::printf("\nFailed in function=%s, exp=%s", "simulation::Do_Work", e.what());
  } catch (...) {
    std::printf("\nFailed in function=%s, exp=%s", "simulation::Do_Work", "unknown exception");
  }
  close_outputs_after_failure();
  std::fflush(stdout);
  if (options_.wait_for_key) wait_for_key();
  return 1;
}

}  // namespace sitesim
