#include "site.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "outputs/summary_columns.h"

namespace sitesim::testing {

Site::Site(int, RunOptions options, SiteModel model)
    : dir_("site"), cwd_(dir_.path()), sim(std::move(options), std::move(model)) {}

Site::Site(const Inputs& inputs, RunOptions options, SiteModel model)
    : Site(0, std::move(options), std::move(model)) {
  write_inputs(dir_.path(), inputs);
  load();
}

Site::Site(ExampleInputs, RunOptions options, SiteModel model)
    : Site(0, std::move(options), std::move(model)) {
  copy_examples(dir_.path());
  load();
}

void Site::load() {
  const InputNames& in = sim.site().inputs;
  sim.sg_messages = sim.read_sgmessage();
  sim.read_consumption_classes(in.summer_classes.c_str(), in.winter_classes.c_str());
  sim.read_consumptionconditioning_classes(in.aircon_holiday.c_str(), in.aircon_weekday.c_str());
  matr = sim.openfile_cons(in.traffic_bus.c_str(), kSlotsPerDay, kTrafficCols);
  make_trace_run(-1, -1);
  set_wifi(false);
}

void Site::set_wifi(bool on) {
  std::strcpy(sim.wifi_status, on ? "ON" : "OFF");
  sim.wifi_enabled = on ? 1 : 0;
}

void Site::build_chains(double panels, bool with_sleep) {
  sim.rod_enabled = with_sleep ? 1 : 0;
  sim.build_year_chains(matr, panels, false);
}

void Site::add_evs(int count, float max_energy, int start, int end) {
  for (int i = 0; i < count; ++i) {
    simulation::EV_Device ev;
    ev.maxEnergy = max_energy;
    ev.start_charging_time = start;
    ev.end_charging_time = end;
    sim.evs.push_back(ev);
  }
  sim.num_EVs = static_cast<int>(sim.evs.size());
}

RunResultPtr Site::run_year(int banks, int panels) {
  const BatteryModel& battery = sim.site().battery;
  if (banks == 0) return sim.battery(0, panels, 0.0, 0);
  return sim.battery(banks, panels, battery.efficiency, battery.bank_capacity_wh);
}

void write_summary_row(FILE* out, simulation& sim, const RunResult& r, float num_PV, int banks) {
  const SiteModel& model = sim.site();
  sim.write_file(out, model.micro_bs.traffic_scale.data(), model.sleep.traffic_threshold,
                 r.total_cons, r.Battcycles, num_PV, banks, r.ack_UP, r.Reward_ackUP, r.nack_UP,
                 r.Penalty_nackUP, r.ack_DOWN, r.reward_ackDOWN, r.nack_DOWN, r.penalty_nackDOWN,
                 r.sums);
}

std::string summary_row(simulation& sim, const RunResult& r, float num_PV, int banks) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* row = open_memstream(&text, &size);
  write_summary_row(row, sim, r, num_PV, banks);
  std::fclose(row);
  std::string line(text, size);
  std::free(text);
  return line;
}

std::string summary_field(const std::string& row, const std::string& name) {
  const std::vector<std::string> names = summary_column_names();
  const std::vector<std::string> fields = split(row.substr(0, row.find('\n')), '\t');
  for (std::size_t c = 0; c < names.size() && c < fields.size(); ++c)
    if (names[c] == name) return fields[c];
  throw std::out_of_range("no summary column " + name);
}

}  // namespace sitesim::testing
