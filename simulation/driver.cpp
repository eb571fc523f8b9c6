// Run driver: presets, removal of old outputs, the console questions, the EV
// fleet, loading of the inputs, the sweep over panel and bank counts, the run
// summary file and the closing messages.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "console.h"
#include "numeric.h"
#include "simulation.h"

namespace sitesim {

namespace {

// Do_Work deletes these before the questions. energy.cpp opens the result_check files and the EV
// file in append mode, so rows left from an earlier program run would otherwise stay in front of
// the new ones.
constexpr const char* kOldOutputs[] = {"evs_energy_consumption.txt", "output_result.txt",
                                       "my_result_check.txt", "result_check_small.txt",
                                       "result_check.txt"};
constexpr double kLoadThreshold = 0.37;  // micro-BS sleep threshold, also the summary's rho
constexpr double kMacroMaxPower = 840.0;
constexpr double kMicroMaxPower = 144.76;
constexpr int kSleepCons = 0;
// Nominal Wh of one bank; battery() makes 70% of it usable, 1680 Wh per bank.
constexpr int kBankCapacity = 2400;
// Applied on the way in and again on the way out: 100 Wh of surplus stores 85 Wh, which covers
// 72.25 Wh of a later deficit.
constexpr double kBattEfficiency = 0.85;

// The 30 column names have to stay in the order in which write_file prints its values; a column
// added or moved here needs the same change there.
void write_summary_header(FILE* fd) {
  std::fputs(
      "num_PV\tBatteryBank\tRoD\tvet_cost[1]\tvet_cost[2]\tvet_cost[3]\tvet_cost[4]\t"
      "vet_cost[5]\tvet_cost[6]\t"
      "rho\ttotal_cons\t#energyfromSG\tP_fromSG\tTotEnergyfromSG\t#REwaste\tP_REwaste\t"
      "TotEnergyextra\t#Battcycles\tack_UP\tReward_ackUP\tnack_UP\tPenalty_nackUP\t"
      "ack_DOWN\treward_ackDOWN\tnack_DOWN\tpenalty_nackDOWN\tWiFi\tTotalcons_noROD\t"
      "Totalcons_ROD\tTotalMicro_offload\n",
      fd);
}

}  // namespace

// True for whatever stat can reach, a directory included; a failing stat, for whatever reason,
// counts as absent.
bool file_exists(const std::string& name) {
  struct stat buffer {};
  return stat(name.c_str(), &buffer) == 0;
}

// Without a seed option the clock in whole seconds is the seed, so a repeatable fleet needs the
// option.
unsigned simulation::generator_seed() const {
  return options_.seed ? *options_.seed : static_cast<unsigned>(std::time(nullptr));
}

// Gives each EV the remainder of its draw by cap: with cap 50 a draw of 123 becomes a charge of
// 23. Charges are therefore whole numbers below cap.
void simulation::draw_ev_charges(int cap) {
  // The remainder needs a non-zero divisor: with a whole part of 0 the EVs
  // start empty and nothing is drawn.
  const bool random = evs_current_charge_random > 0 && cap != 0;
  const int* const draws = random ? draws_.first(generator_seed(), evs.size()) : nullptr;
  for (std::size_t i = 0; i < evs.size(); ++i)
    evs[i].current_charge = random ? static_cast<float>(draws[i] % cap) : 0.0f;
}

// Questions count from 1 and answers from 0. An answer given in the options replaces the console
// read, and the result of its conversion is dropped, so callers set target to a default first.
template <class T>
void simulation::ask(int question, const char* prompt, T& target) {
  show_prompt(prompt);
  const auto& given = options_.answers[question - 1];
  if (given) {
    (void)convert_answer(given->c_str(), target);
    // Echoed so that the console output shows the answer after its prompt, as if it had been
    // typed.
    std::printf("%s\n", given->c_str());
  } else {
    read_answer(target);
  }
}

// The question numbers are fixed positions in options_.answers: 4 to 11 are used only with EVs,
// and 6 to 8 only when smart charging is answered with 1. A skipped question leaves its given
// answer unused and does not shift the later ones.
void simulation::ask_questions() {
  ask(1, "\n BATTERY_BANK num (recommended=5) = ", num_batt_banks);
  ask(2, "\n PV_PANEL num  (recommended=1)= ", num_PV_panels);
  ask(3, "\n EVs num  (recommended=0)= ", num_EVs);
  if (num_EVs > 0) {
    evs_current_charge_random = 1;
    float maxEnergy = 50.0f;
    int tsmartCharging = 0;
    float tsmartCharging_maxEnergy = 0.0f;
    int tsmartCharging_daysInWeekCharging = 7;
    int tsmartCharging_disconnectInLowEnergy = 0;
    int start_charging_time = 20;
    int end_charging_time = 8;
    ask(4, "\n EVs Max Energy Needed  (recommended=50)= ", maxEnergy);
    ask(5,
        "\n Enable EVs Smart Charging (recommended=0, 1 to enable and 0 to disable) = ",
        tsmartCharging);
    smartCharging = tsmartCharging;
    // Any other answer is still stored in smartCharging, while the three detail settings keep the
    // presets from Do_Work.
    if (tsmartCharging == 1) {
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
    // Comes after question 11 because the fleet draws its starting charges according to that
    // answer.
    build_ev_fleet(maxEnergy, start_charging_time, end_charging_time);
  }
  answer_wifi();
}

// Appends num_EVs identical devices and then sets their charges, since the draw covers evs as it
// stands. The energy limit loses its fraction as the cap: 50.9 gives 50, and 0.5 gives 0, which
// leaves the fleet empty.
void simulation::build_ev_fleet(float maxEnergy, int start_charging_time,
                                int end_charging_time) {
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
  // The steps test wifi_enabled while the summary and trace rows print wifi_status, so the two
  // have to change together.
  wifi_enabled = answer == 1 ? 1 : 0;
  if (wifi_enabled == 1) {
    std::strcpy(wifi_status, "ON");
    std::printf("\n WiFi is %s now. Press Enter!!!", wifi_status);
  } else {
    std::strcpy(wifi_status, "OFF");
    std::printf("\n WiFi is %s. Press Enter!!!", wifi_status);
  }
}

// Turns a bank count into the two capacities manag_batt needs: the usable one bounds the charge,
// the nominal one sets the step limit. Five banks of 2400 give 8400 usable and 12000 nominal,
// hence about 600 Wh per step.
RunResultPtr simulation::battery(int num_batt, int num_PV, double batt_efficiency,
                                 int bank_capacity) {
  return guarded("simulation::battery", RunResultPtr(), [&] {
    // The bracket first: 9 banks give 15120, not 15119.
    const int usable_capacity = to_int_truncated(num_batt * (bank_capacity * 0.7));
    // Widened before the multiplication, because an int product overflows from 894785 banks of
    // 2400 on.
    const double nominal_capacity =
        static_cast<double>(static_cast<std::int64_t>(num_batt) * bank_capacity);
    return manag_batt(usable_capacity, batt_efficiency, nominal_capacity, num_batt, num_PV);
  });
}

void simulation::write_file(FILE* fd, const double* vet_cost, double rho, double total_cons,
                            double Battcycles, float num_PV, double num_batt, double ack_UP,
                            double Reward_ackUP, double nack_UP, double Penalty_nackUP,
                            double ack_DOWN, double reward_ackDOWN, double nack_DOWN,
                            double penalty_nackDOWN) {
  guarded("simulation::write_file", [&] {
    // The sums come from last_run_, which manag_batt overwrites on each run, so the row has to be
    // written before the next run starts.
    const char* const ROD = rod_enabled == 1 ? "ON" : "OFF";
    // The run summed the step columns as it went.
    const YearSums& sums = last_run_;
    // complete is set when a pass reaches the last slot of the last day; a shorter pass leaves no
    // row.
    if (!sums.complete) return;
    // One row in the columns of the header: every number is "%f" but the
    // grid energy ("%.2f") and the waste share ("%6.2f").
    LineWriter row(fd, options_.reference_formatting);
    const auto tab = [&] { row.c('\t'); };
    row.f(static_cast<double>(num_PV)), tab(), row.f(num_batt), tab(), row.s(ROD), tab();
    for (int i = 0; i < kMicroBs; ++i) row.f(vet_cost[i]), tab();
    row.f(rho), tab(), row.f(total_cons), tab();
    // The share is a fraction of the year's 365 x 48 steps: 8760 steps with grid energy print as
    // 0.500000.
    row.d(sums.count_grid), tab(), row.f(sums.count_grid / 17520.0), tab();
    row.fixed(sums.energ_grid, 2), tab();
    row.d(sums.count_waste), tab(), row.fixed(sums.count_waste / 17520.0, 2, 6), tab();
    row.f(sums.re_waste), tab(), row.f(Battcycles), tab();
    for (const double v : {ack_UP, Reward_ackUP, nack_UP, Penalty_nackUP, ack_DOWN, reward_ackDOWN,
                           nack_DOWN, penalty_nackDOWN})
      row.f(v), tab();
    row.s(wifi_status), tab();
    row.f(sums.cons_no_rod), tab(), row.f(sums.cons_rod), tab(), row.f(sums.offload).c('\n');
  });
}

// The order matters: PV and micro records are built first, the sleep step works on them, and the
// digest comes last because it copies consumption and balance out of the finished records.
void simulation::build_chains(const TrafficMatrix& matr, float num_PV, const double* vet_cost) {
  read_PVWatts_file("pv_watts_file.csv", matr, static_cast<double>(num_PV));
  for (int k = 0; k < kMicroBs; ++k) manag_micro(matr, vet_cost[k], &micro_head[k]);
  // Written before manag_sleep, and its ROD counterpart after it, so the pair shows the forecast
  // on both sides of that step; one panel count is enough for both files.
  if (num_PV == 1.0f) write_consumption_pvwatts("forecast_energy_consumption.csv");
  if (rod_enabled == 1)
    manag_sleep(matr, kLoadThreshold, kMacroMaxPower, kMicroMaxPower, kSleepCons, vet_cost);
  if (num_PV == 1.0f) write_consumption_pvwatts("forecast_energy_consumption_ROD.csv");
  // Runs with EVs go step by step through the chains: the fleet changes as it charges.
  if (num_EVs <= 0) digest_year();
}

// Runs each bank count for each panel count in ascending order, so the run with both at their
// maximum, which manag_batt traces, comes last. Returns false if any run failed, but carries on
// with the rest.
bool simulation::run_sweep(FILE* fd, const TrafficMatrix& matr) {
  const double vet_cost[kMicroBs] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
  bool every_run_done = true;
  // Without banks there is still one run per panel count: 3 panels give 3 runs, against 15 with 5
  // banks.
  const std::int64_t runs_per_panel = num_batt_banks == 0 ? 1 : std::max(num_batt_banks, 0);
  progress_ = Progress(options_.show_progress, std::max(num_PV_panels, 0) * runs_per_panel,
                       num_PV_panels, num_batt_banks);
  std::int64_t runs_done = 0;
  // An int counter: a float one stops growing at 2^24 and never ends.
  for (std::int64_t p = 1; p <= num_PV_panels; ++p) {
    const float num_PV = static_cast<float>(p);
    // Only RE_prod depends on the panel count: between the first panel count
    // (forecast files) and the last (trace run) a sweep without EVs needs no
    // chains, only the digest for its bank runs.
    const bool chains_read = p == 1 || p == num_PV_panels || num_EVs > 0;
    // With 4 panels and no EVs, counts 1 and 4 build the chains while 2 and 3 just refresh the
    // digest's balances. If no current digest exists the call returns false and the chains are
    // built after all.
    if (chains_read || !digest_for_panels(static_cast<double>(num_PV)))
      build_chains(matr, num_PV, vet_cost);

    const int P = to_int_truncated(num_PV);
    const auto run = [&](int num_batt, double efficiency, int bank_capacity) {
      const RunResultPtr r = battery(num_batt, P, efficiency, bank_capacity);
      // Counted before the result is checked, so a failed run still moves the progress on.
      progress_.update(++runs_done, P, num_batt);
      if (!r) {
        every_run_done = false;  // no record, no summary row
        return;
      }
      write_file(fd, vet_cost, kLoadThreshold, r->total_cons, r->Battcycles, num_PV,
                 static_cast<double>(num_batt), r->ack_UP, r->Reward_ackUP, r->nack_UP,
                 r->Penalty_nackUP, r->ack_DOWN, r->reward_ackDOWN, r->nack_DOWN,
                 r->penalty_nackDOWN);
    };
    if (num_batt_banks == 0) {
      // Zero capacity and efficiency make Battery::present() false, so the grid covers deficits
      // and surplus is waste.
      run(0, 0.0, 0);
    } else {
      for (std::int64_t num_batt = 1; num_batt <= num_batt_banks; ++num_batt)
        run(static_cast<int>(num_batt), kBattEfficiency, kBankCapacity);
    }
  }
  progress_.clear();
  // The runs share this file and only flush it, so it is closed once, after the last of them.
  close_evs_output();
  return every_run_done;
}

// Returns 0 when each run of the sweep succeeded, and 1 after a failed run or an exception.
int simulation::Do_Work() {
  try {
    // These presets stand for settings whose questions are skipped or whose answers convert to
    // nothing.
    num_batt_banks = 5;
    num_PV_panels = 1;
    smartCharging = 0;
    smartCharging_maxEnergy = 0.0;
    smartCharging_daysInWeekCharging = 7;
    smartCharging_disconnectInLowEnergy = 0;
    for (const char* name : kOldOutputs)
      if (file_exists(name)) (void)std::remove(name);

    ask_questions();

    sg_messages = read_sgmessage();
    read_consumption_classes("Summer_class.txt", "Winter_class.txt");
    read_consumptionconditioning_classes("Classes_Cond_fest.txt", "Classes_Cond_fer.txt");
    TrafficMatrix matr;
    {
      // Loaded and checked, but the sweep runs on the business profile.
      TrafficMatrix residential = openfile_cons("prof_cons_RM.txt", kSlotsPerDay, kTrafficCols);
      openfile_cons_data_entry("prof_cons_RM_voice_video.dat", residential, 1);
      matr = openfile_cons("prof_bus_MI.txt", kSlotsPerDay, kTrafficCols);
    }
    write_matrix_traffic(matr);

    CFile fd = open_or_exit("output_result.txt", "w");
    write_summary_header(fd.get());

    const bool every_run_done = run_sweep(fd.get(), matr);

    std::printf("\n successfully written to file \"result_check.txt\"");
    std::printf("\n successfully written to file \"result_check_small.txt\"");
    std::printf("\n successfully written to file \"my_result_check.txt\"");
    std::printf("\n successfully written to file \"evs_energy_consumption.txt\"");
    // Both the digest and the step loop index these messages, so they can go only once the sweep
    // is over.
    sg_messages.reset();
    std::printf("\n simulation Finished \n");
    std::printf("\n Enter key to exit");
    // Closed explicitly because the destructor ignores errors, whereas close() ends the program
    // with status 1 if a summary row did not reach the file.
    fd.close();
    std::fflush(stdout);
    if (options_.wait_for_key) wait_for_key();
    return every_run_done ? 0 : 1;
  } catch (const std::exception& e) {
    std::printf("\nFailed in function=%s, exp=%s", "simulation::Do_Work", e.what());
  } catch (...) {
    std::printf("\nFailed in function=%s, exp=%s", "simulation::Do_Work", "unknown exception");
  }
  // Flushed before the wait, so that the reason is visible while the program sits at the prompt.
  std::fflush(stdout);
  if (options_.wait_for_key) wait_for_key();
  return 1;
}

}  // namespace sitesim
