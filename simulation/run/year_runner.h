// The year runner: the simulation's bank runs, each a pass of the one step
// loop (run/step_loop.h) over a step source: the seven chains (the trace run,
// and any run without a current digest), the year's digest (bank runs
// without EVs) or the EV digest (bank runs with EVs). It owns the digests
// and the EV file, which every run flushes. Member of the simulation, which
// it reads and whose chains it may change.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "ground/c_file.h"
#include "ground/fixed_format.h"
#include "model/energy_step.h"
#include "model/simulation.h"
#include "run/year_digest.h"

namespace sitesim {

struct PvHours;
struct EvChargePlan;
enum class EvFleetState : unsigned char;

// What a year on the EV digest changes besides its totals: the fleet it
// charges, where its EV step leaves it, its EV rows (null: none) and, with
// carry-over, the digest itself.
struct EvYearRun {
  const EvChargePlan* plan;  // null without EVs
  std::vector<simulation::EV_Device>& fleet;
  LineWriter* ev_line;
  EvYearDigest* kept;
  bool reference;  // rows through printf
  EvFleetState state{};
};

// A year with EVs on the EV digest. Without carry-over (run.kept null) it
// reads only the digest, the plan and the state and changes only run's
// fleet and rows: several threads may run years at once.
RunResult year_on_ev_digest(const simulation& sim, const EvYearDigest& digest,
                            const energy_detail::StepRules& rules, EvYearRun& run);

// A year of battery `rules.bat` on `digest` (with the steps' needs for its
// efficiency when `with_needs`). It reads only the digest: several threads
// may run years at once. `stop`: the study's stop flag (null: the signal handler's).
RunResult year_on_digest(const YearDigest& digest, const energy_detail::StepRules& rules,
                         bool with_needs, const std::atomic<int>* stop);

// Forms in `digest` the digest of `panels` panels from `built` (a digest of a
// build) and the PV hours, the replay starting from `pv_power`, with the
// needs for efficiency eta; returns the PV production of the year, Wh.
double form_panel_digest(const YearDigest& built, const PvHours& hours, double panels,
                         double pv_power, double eta, YearDigest& digest);

class YearRunner {
 public:
  struct EvPass;  // the EV step of a panel count's bank runs, done once
  explicit YearRunner(simulation& sim);
  ~YearRunner();

  // Condenses the chains, SG schedule and WiFi answer into the digest of the
  // bank runs without trace and EVs; current until the chains change.
  void digest_year();
  // The same for the bank runs with EVs: the chains' values of each step.
  void ev_digest_year();
  // The same after a rebuild for another panel count: only the PV
  // production taken again where a whole EV digest of an earlier build serves.
  void ev_digest_of_rebuild();
  // Re-forms the digest (with EVs: the EV digest) for `panels` panels from
  // the PV hours; false (nothing changed) when it is not current, or holds
  // EV charging carried over.
  bool digest_for_panels(double panels);
  // One year of battery `bat`: the trace run through the chains with its
  // files; other runs on the digest that serves. Null after a caught failure.
  RunResultPtr run_year(const energy_detail::Battery& bat, int num_batt, int num_PV);
  // The digest the bank runs of the panel count read: the year's digest, or
  // with EVs (without carry-over) the EV pass's, formed on first use; null
  // when none is current (the runs go through the chains or the EV digest).
  YearDigest* bank_digest();
  // The needs of bank_digest() for efficiency eta, formed once; false for eta
  // 0 or without a bank digest.
  bool digest_runs_ready(double eta);
  // After a bank run on the EV pass: its EV rows appended to the EV file and
  // the fleet left where the run's last EV step leaves it.
  void leave_ev_pass_run();
  // The digests, current while the chains have not changed since they were formed.
  const YearDigest& digest() const { return digest_; }
  const EvYearDigest& ev_digest() const { return ev_digest_; }
  // The EV charging plan of the fleet, formed on first use (null without EVs).
  const EvChargePlan* ev_plan();
  // Appends EV rows formed elsewhere, in the order of the runs.
  void write_ev_rows(std::string_view rows);
  bool digest_current() const;
  bool ev_digest_current() const;
  // What a run on a digest leaves besides its totals: the EV file open and
  // flushed, its console lines; a copy of the totals.
  RunResultPtr finish_digest_run(const energy_detail::Battery& bat, const RunResult& totals);
  // Closes the EV file, which the first run opens (in append mode).
  void close_evs_output();
  // Lets the EV file go when the study ends early; nothing more is checked.
  void abandon_evs_output() noexcept;

 private:
  struct ChainSteps;

  bool ev_digest_for_panels(double panels);
  // After a rebuild: the rebuilt chains' PV production into the whole EV
  // digest of an earlier build; false (the digest left to a walk) without one.
  bool take_rebuilt_production();
  // The EV pass of the EV digest as it stands, formed when it is not; null
  // when the EV digest is not current or the EV step carries over the runs.
  EvPass* ev_pass();
  LineWriter& evs_output();
  RunResultPtr year_on_chains(const energy_detail::Battery& bat, bool trace_run, int num_PV,
                              int num_batt);
  RunResult year_on_ev_digest(const energy_detail::Battery& bat, LineWriter& ev_line);
  // Takes the EV digest's carried PV production and macro-BS consumption back
  // into the chains, before a run on the chains.
  void chains_catch_up_with_evs();
  void print_year(const RunResult& totals);
  energy_detail::StepRules rules_of(const energy_detail::Battery& bat) const;

  simulation& sim_;
  YearDigest digest_;
  EvYearDigest ev_digest_;
  std::uint64_t ev_digest_version_ = 0;  // counts the changes of the EV digest's PV production
  std::unique_ptr<EvPass> ev_pass_;
  CFile evs_file_;
  std::unique_ptr<FormatMemo> evs_memo_;  // the EV file's few distinct values
  std::unique_ptr<LineWriter> evs_line_;  // made when the file opens
};

}  // namespace sitesim
