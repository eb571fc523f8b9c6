// The site file's one table of keys, its reader (toml++) and its writers.
#include "site/site_file.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string_view>
#include <variant>

#include "ground/c_file.h"

namespace sitesim {

namespace {

using FieldRef = std::variant<int*, float*, double*, bool*, std::string*,
                              std::array<float, kClasses>*, std::array<int, kClasses>*,
                              std::array<bool, kClasses>*, std::array<double, kMicroBs>*,
                              std::vector<std::string>*>;

// The accepted values of a number, per element of an array.
struct Range {
  // Both bounds are doubles even for integer keys; the int limits and the seed's upper limit
  // convert to double exactly, so in_range decides correctly at the very ends. With an open flag
  // set the bound itself is refused: min 0 with min_open turns away 0 but takes 0.001.
  double min, max;
  bool min_open, max_open;
  // The range in words, appended to messages by expected() and exported by write_site_key_ranges.
  // Nothing derives it from the numbers, so a change to a bound needs the same change here. Null
  // means there is no limit to show.
  const char* text;
};
// Infinite bounds still do not let infinity or NaN through, because in_range refuses every
// non-finite value first. For booleans and strings the range is not consulted at all, so this is
// the neutral choice for them.
constexpr Range kAny{-HUGE_VAL, HUGE_VAL, false, false, nullptr};
constexpr Range kMillion{0, 1e6, false, false, "0 <= value <= 1000000"};
constexpr Range kThousand{0, 1e3, false, false, "0 <= value <= 1000"};
constexpr Range kUnit{0, 1, false, false, "0 <= value <= 1"};
// Zero is excluded, which also keeps the divisor in too_many_banks (bank capacity times depth of
// discharge) above zero.
constexpr Range kShare{0, 1, true, false, "0 < value <= 1"};
constexpr Range kPercent{0, 100, false, false, "0 <= value <= 100"};
constexpr Range kDay{1, 365, false, false, "1 <= value <= 365"};
constexpr Range kAmount{0, 1e12, false, false, "0 <= value <= 1000000000000"};

// One key of the site's model (sections [inputs], [site.*], [costs]).
struct SiteKey {
  // Has to equal a name in kSections, dots included. The reader takes only sections listed there
  // and the writer goes through that list, so a key under any other name could be neither read nor
  // written.
  const char* section;
  const char* name;
  // A function from a model to the field instead of a pointer to one fixed object: the same table
  // row then serves the model being read, the model being written and the throwaway models used
  // just for names and types. It takes a non-const model, which is why write_site_sections works
  // on its own copy.
  FieldRef (*field)(SiteModel&);
  Range range;
  const char* comment;  // the default file's comment, or null
};

// The lambda captures nothing, so it converts to a plain function pointer and the table can be
// constexpr. The FieldRef alternative follows from the member's C++ type: changing a member from
// double to float changes how its key is parsed, printed and named in messages, without an edit to
// the table.
#define SITE_FIELD(path) [](SiteModel& m) -> FieldRef { return &m.path; }

// clang-format off
constexpr SiteKey kSiteKeys[] = {
    {"inputs", "sg_schedule", SITE_FIELD(inputs.sg_schedule), kAny,
     "SG request codes, one per half hour"},
    {"inputs", "traffic_cons", SITE_FIELD(inputs.traffic_cons), kAny,
     "must be readable; its matrix is not used"},
    {"inputs", "traffic_voice_video", SITE_FIELD(inputs.traffic_voice_video), kAny, "the same"},
    {"inputs", "traffic_bus", SITE_FIELD(inputs.traffic_bus), kAny,
     "the traffic profile of the sweep"},
    {"inputs", "pv_hourly", SITE_FIELD(inputs.pv_hourly), kAny,
     "hourly PV output of one panel, W"},
    {"inputs", "summer_classes", SITE_FIELD(inputs.summer_classes), kAny,
     "household profiles, kW"},
    {"inputs", "winter_classes", SITE_FIELD(inputs.winter_classes), kAny, nullptr},
    {"inputs", "aircon_weekday", SITE_FIELD(inputs.aircon_weekday), kAny,
     "air-conditioning shares, kW"},
    {"inputs", "aircon_holiday", SITE_FIELD(inputs.aircon_holiday), kAny, nullptr},

    {"site.macro_bs", "ntrx", SITE_FIELD(macro_bs.power.ntrx),
     {0, 1000, true, false, "0 < value <= 1000"}, "transceivers"},
    {"site.macro_bs", "pzero_w", SITE_FIELD(macro_bs.power.pzero_w), kMillion,
     "W per transceiver at zero load"},
    {"site.macro_bs", "pmax_w", SITE_FIELD(macro_bs.power.pmax_w), kMillion,
     "W radiated per transceiver at full load"},
    {"site.macro_bs", "deltap", SITE_FIELD(macro_bs.power.deltap), kThousand, "slope"},
    {"site.macro_bs", "traffic_scale", SITE_FIELD(macro_bs.traffic_scale), kThousand,
     "multiplies the macro BS's traffic load"},

    {"site.micro_bs", "ntrx", SITE_FIELD(micro_bs.power.ntrx),
     {0, 1000, true, false, "0 < value <= 1000"}, nullptr},
    {"site.micro_bs", "pzero_w", SITE_FIELD(micro_bs.power.pzero_w), kMillion, nullptr},
    {"site.micro_bs", "pmax_w", SITE_FIELD(micro_bs.power.pmax_w), kMillion, nullptr},
    {"site.micro_bs", "deltap", SITE_FIELD(micro_bs.power.deltap), kThousand, nullptr},
    {"site.micro_bs", "traffic_scale", SITE_FIELD(micro_bs.traffic_scale), kThousand,
     "mB1..mB6 (the vet_cost columns)"},

    {"site.sleep", "enabled", SITE_FIELD(sleep.enabled), kAny, "micro-BS sleep (RoD)"},
    {"site.sleep", "traffic_threshold", SITE_FIELD(sleep.traffic_threshold), kThousand,
     "a micro BS may sleep below this load (the rho column)"},
    {"site.sleep", "sleep_cons_wh", SITE_FIELD(sleep.sleep_cons_wh), kMillion,
     "Wh per half hour of a sleeping micro BS"},

    {"site.battery", "bank_capacity_wh", SITE_FIELD(battery.bank_capacity_wh),
     {1, 1e6, false, false, "1 <= value <= 1000000"}, "nominal Wh per bank"},
    {"site.battery", "depth_of_discharge", SITE_FIELD(battery.depth_of_discharge), kShare,
     "usable share of the nominal capacity"},
    {"site.battery", "efficiency", SITE_FIELD(battery.efficiency), kShare,
     "charge and discharge efficiency"},
    {"site.battery", "step_limit_c_rate", SITE_FIELD(battery.step_limit_c_rate), kPercent,
     "float32: per-step limit = rate * nominal / 2"},
    {"site.battery", "sufficient_margin_wh", SITE_FIELD(battery.sufficient_margin_wh), kUnit,
     "battery insufficient when the rest needed exceeds this"},

    {"site.wifi", "budget", SITE_FIELD(wifi.budget), kThousand,
     "traffic load WiFi takes per DOWN step"},

    {"site.sg", "reward_ack_up", SITE_FIELD(sg.reward_ack_up), kMillion, nullptr},
    {"site.sg", "penalty_nack_up", SITE_FIELD(sg.penalty_nack_up), kMillion, nullptr},
    {"site.sg", "reward_ack_down", SITE_FIELD(sg.reward_ack_down), kMillion, nullptr},
    {"site.sg", "penalty_nack_down", SITE_FIELD(sg.penalty_nack_down), kMillion, nullptr},

    {"site.households", "accept_prob", SITE_FIELD(households.accept_prob), kUnit,
     "float32, class1..class5"},
    {"site.households", "reduction_slots", SITE_FIELD(households.reduction_slots),
     {0, 17520, false, false, "0 <= value <= 17520"}, "steps a reduction is held back"},
    {"site.households", "households_per_cluster", SITE_FIELD(households.households_per_cluster),
     {1, 1e6, false, false, "1 <= value <= 1000000"}, nullptr},
    {"site.households", "holdback_percent", SITE_FIELD(households.holdback_percent), kPercent,
     "float32: own-benefit reduction"},
    {"site.households", "cluster_percent", SITE_FIELD(households.cluster_percent), kPercent,
     "float32: cluster reduction"},
    {"site.households", "ac_cut_percent", SITE_FIELD(households.ac_cut_percent), kPercent,
     "float32: summer air-conditioning cut"},
    {"site.households", "ac_cut_classes", SITE_FIELD(households.ac_cut_classes), kAny,
     "classes the cut applies to"},
    {"site.households", "summer_first_day", SITE_FIELD(households.summer_first_day), kDay,
     "summer: days 91..273; winter the rest"},
    {"site.households", "summer_last_day", SITE_FIELD(households.summer_last_day), kDay, nullptr},

    {"site.price", "tariff_per_mwh", SITE_FIELD(price.tariff_per_mwh), kMillion, nullptr},
    {"site.price", "up_over_reward_per_mwh", SITE_FIELD(price.up_over_reward_per_mwh), kMillion,
     "UP step, drawn above the forecast"},
    {"site.price", "up_under_surcharge_per_mwh", SITE_FIELD(price.up_under_surcharge_per_mwh),
     kMillion, "UP step, drawn below it"},
    {"site.price", "down_under_reward_per_mwh", SITE_FIELD(price.down_under_reward_per_mwh),
     kMillion, "DOWN step, drawn below it"},
    {"site.price", "down_over_surcharge_per_mwh", SITE_FIELD(price.down_over_surcharge_per_mwh),
     kMillion, "DOWN step, drawn above it"},

    {"site.ev", "cycle_days", SITE_FIELD(ev.cycle_days), kDay,
     "length of the charging-days cycle (day mod cycle_days)"},
    {"site.ev", "carry_over", SITE_FIELD(ev.carry_over), kAny,
     "true: EV charging adds up over the bank runs of a panel count"},

    {"costs", "currency", SITE_FIELD(costs.currency), kAny, nullptr},
    {"costs", "capex_per_panel", SITE_FIELD(costs.capex_per_panel), kAmount,
     "one panel = the whole PV system of the PV file"},
    {"costs", "capex_per_bank", SITE_FIELD(costs.capex_per_bank), kAmount, nullptr},
    {"costs", "om_per_panel_year", SITE_FIELD(costs.om_per_panel_year), kAmount, nullptr},
    {"costs", "om_per_bank_year", SITE_FIELD(costs.om_per_bank_year), kAmount, nullptr},
    {"costs", "lifetime_years", SITE_FIELD(costs.lifetime_years),
     {1, 100, false, false, "1 <= value <= 100"}, nullptr},
    {"costs", "discount_rate", SITE_FIELD(costs.discount_rate),
     {0, 1, false, true, "0 <= value < 1"}, nullptr},
    {"costs", "grid_price_per_kwh", SITE_FIELD(costs.grid_price_per_kwh), kMillion, nullptr},
    {"costs", "sg_reward_value_per_kwh", SITE_FIELD(costs.sg_reward_value_per_kwh), kMillion,
     nullptr},
    {"costs", "sg_penalty_value_per_kwh", SITE_FIELD(costs.sg_penalty_value_per_kwh), kMillion,
     nullptr},
    {"costs", "panel_peak_kw", SITE_FIELD(costs.panel_peak_kw), {0, 1e9, false, false,
     "0 <= value <= 1000000000"}, "0: the DC system size in the PV file's header"},
    {"costs", "inflation_rate", SITE_FIELD(costs.inflation_rate),
     {0, 1, false, true, "0 <= value < 1"}, "given: discount_rate is nominal"},
    {"costs", "pv_lifetime_years", SITE_FIELD(costs.pv_lifetime_years),
     {0, 100, false, false, "0 <= value <= 100"}, "0: lifetime_years"},
    {"costs", "battery_float_life_years", SITE_FIELD(costs.battery_float_life_years),
     {0, 100, false, false, "0 <= value <= 100"}, "0: lifetime_years"},
    {"costs", "battery_throughput_kwh_per_bank",
     SITE_FIELD(costs.battery_throughput_kwh_per_bank), kAmount, "0: no throughput limit"},
    {"costs", "replacement_cost_per_panel", SITE_FIELD(costs.replacement_cost_per_panel),
     kAmount, "0: capex_per_panel"},
    {"costs", "replacement_cost_per_bank", SITE_FIELD(costs.replacement_cost_per_bank), kAmount,
     "0: capex_per_bank"},
    {"costs", "grid_sell_price_per_kwh", SITE_FIELD(costs.grid_sell_price_per_kwh), kMillion,
     "PV surplus neither used nor stored"},
    {"costs", "grid_price_escalation", SITE_FIELD(costs.grid_price_escalation),
     {-1, 1, true, false, "-1 < value <= 1"}, "real, per year"},

    {"pv", "weather", SITE_FIELD(pv.weather), kAny,
     "weather file(s): EPW, TMY3, PVGIS TMY CSV, NSRDB PSM3"},
    {"pv", "kwp_per_panel", SITE_FIELD(pv.kwp_per_panel),
     {0, 1e6, true, false, "0 < value <= 1000000"},
     "kW DC per panel step; 1.0 with weather, else the PV file's DC size"},
    {"pv", "tilt_deg", SITE_FIELD(pv.tilt_deg), {0, 90, false, false, "0 <= value <= 90"},
     nullptr},
    {"pv", "azimuth_deg", SITE_FIELD(pv.azimuth_deg), {0, 360, false, false, "0 <= value <= 360"},
     "clockwise from north (180 = south)"},
    {"pv", "albedo", SITE_FIELD(pv.albedo), kUnit, nullptr},
    {"pv", "gamma_pdc", SITE_FIELD(pv.gamma_pdc), {-0.02, 0, false, false, "-0.02 <= value <= 0"},
     "per degree C"},
    {"pv", "losses_percent", SITE_FIELD(pv.losses_percent),
     {0, 99, false, false, "0 <= value <= 99"}, "soiling, wiring, mismatch, availability, ..."},
    {"pv", "dc_ac_ratio", SITE_FIELD(pv.dc_ac_ratio), {0.5, 3, false, false, "0.5 <= value <= 3"},
     nullptr},
    {"pv", "inverter_efficiency", SITE_FIELD(pv.inverter_efficiency),
     {0.5, 1, false, false, "0.5 <= value <= 1"}, "nominal"},
};
// clang-format on

#undef SITE_FIELD

// The sections in the file's order, with the comment lines under each header
// and the column the keys' comments start at.
struct Section {
  const char* name;
  const char* preamble;
  // Counted in characters from the start of the line; write_line pads the key text up to it.
  std::size_t comment_column;
};
// The order is the order of the written file. [study] has to stay first, because
// write_default_site_file takes its preamble and column from index 0. [record] is not listed:
// section() accepts it separately, and write_study_record writes it itself.
constexpr Section kSections[] = {
    {"study",
     "# Answers to the console questions; a question without an answer here (or on\n"
     "# the command line) is asked as usual.\n",
     44},
    {"inputs", "# Relative to this file's folder.\n", 50},
    {"site.macro_bs", "# Input power = (deltap * load * scale * pmax_w + pzero_w) * ntrx, W.\n",
     24},
    {"site.micro_bs", "", 24},
    {"site.sleep", "", 26},
    {"site.battery", "", 33},
    {"site.wifi", "", 33},
    {"site.sg", "# Weight of each Wh in the four SG scores (1.0: the scores are energies, Wh).\n",
     33},
    {"site.households", "", 42},
    {"site.price", "# Per MWh drawn from the SG.\n", 37},
    {"site.ev", "", 33},
    {"costs", "# For sizing; not used by the simulation. Placeholder values: set your own.\n", 33},
    {"pv",
     "# The hourly PV series from a weather file of the site (relative to this file's\n"
     "# folder); several files = several weather years. Without one, the PV file of\n"
     "# [inputs] is read, its AC power scaled by kwp_per_panel / its DC size if given.\n",
     33},
};

// One answer of [study]: the question it answers (0: the seed).
enum class AnswerKind { kWhole, kNumber, kSwitch, kSeed, kSweep };
struct StudyKey {
  const char* name;
  // From 1 to 12 for a question, stored at index question - 1 of the answers. The seed and the
  // sweep keys have 0 and must never be used to index the answers; they go to their own fields of
  // the result.
  int question;
  AnswerKind kind;
  Range range;
  const char* example;  // the default file's commented-out value
  const char* comment;
  int sweep_index = -1;  // kSweep: the field of SweepPlan (SweepPlan::kKeys)
};
// For whole numbers limited by nothing but the int they end up in.
constexpr Range kInt32{INT_MIN, INT_MAX, false, false, "-2147483648 <= value <= 2147483647"};
// clang-format off
constexpr StudyKey kStudyKeys[] = {
    {"num_batt_banks", 1, AnswerKind::kWhole,
     {INT_MIN, 2147483646, false, false, "-2147483648 <= value <= 2147483646"}, "5",
     "1: battery banks; 0 = one run without battery"},
    {"num_PV_panels", 2, AnswerKind::kWhole,
     {INT_MIN, 16777215, false, false, "-2147483648 <= value <= 16777215"}, "1",
     "2: PV panels (systems of the PV file)"},
    {"num_EVs", 3, AnswerKind::kWhole, kInt32, "0", "3: EVs; 0 or less = none"},
    {"maxEnergy", 4, AnswerKind::kNumber, kAny, "50.0", "4: Wh each EV needs (float32)"},
    {"smartCharging", 5, AnswerKind::kWhole, kInt32, "0",
     "5: 1 = on and asks 6-8; other non-zero = on"},
    {"smartCharging_maxEnergy", 6, AnswerKind::kNumber, kAny, "0.0",
     "6: Wh; an EV above it is not charged"},
    {"smartCharging_daysInWeekCharging", 7, AnswerKind::kWhole, kInt32, "7",
     "7: charging days per cycle; 0 = gate off"},
    {"smartCharging_disconnectInLowEnergy", 8, AnswerKind::kWhole, kInt32, "0",
     "8: non-zero = EVs charge in UP steps only"},
    {"start_charging_time", 9, AnswerKind::kWhole, kInt32, "20", "9: hour"},
    {"end_charging_time", 10, AnswerKind::kWhole, kInt32, "8", "10: hour"},
    {"evs_current_charge_random", 11, AnswerKind::kWhole, kInt32, "1",
     "11: 1 = random charges, 0 = EVs start empty"},
    {"wifi_enabled", 12, AnswerKind::kSwitch, kAny, "true", "12: WiFi offload on DOWN requests"},
    {"seed", 0, AnswerKind::kSeed, {0, 4294967295.0, false, false, "0 <= value <= 4294967295"},
     "1700000000", "srand() seed instead of the clock"},
    // The sweep's start and steps: not in the default file (a study without
    // them sweeps from 1 in steps of 1).
    {"panels_from", 0, AnswerKind::kSweep, {0, 16777215, false, false, "0 <= value <= 16777215"},
     "1", nullptr, 0},
    {"panel_step", 0, AnswerKind::kSweep, {1, 16777215, false, false, "1 <= value <= 16777215"},
     "1", nullptr, 1},
    {"banks_from", 0, AnswerKind::kSweep,
     {0, 2147483646, false, false, "0 <= value <= 2147483646"}, "1", nullptr, 2},
    {"bank_step", 0, AnswerKind::kSweep,
     {1, 2147483646, false, false, "1 <= value <= 2147483646"}, "1", nullptr, 3},
};
// clang-format on

// The keys of [record], as write_study_record writes them.
struct RecordKey {
  const char* name;
  bool required;  // every record since the first has it
  // The node must be a table exactly when this is true. "years" has false although its entries are
  // tables: [[record.years]] makes an array of tables, and an array is not a table to toml++.
  bool table;
};
constexpr RecordKey kRecordKeys[] = {
    {"program", true, false},      {"version", true, false},    {"commit", false, false},
    {"started", true, false},      {"outcome", true, false},    {"exit_status", true, false},
    {"runs_done", true, false},    {"runs_planned", true, false}, {"rows_before", false, true},
    {"input_sha256", true, true},
    // A study over several weather years.
    {"command_line", false, false}, {"p_levels", false, false},    {"outputs", false, true},
    {"years", false, false},
};

// ---- values as the file writes them ----

std::string number_text(double value) {
  // to_chars gives the shortest text that reads back as the same double, and 64 characters are
  // ample for it. TOML would take bare digits for an integer, so ".0" is added unless a point or
  // an exponent is there: 50 becomes "50.0", while 1000000 comes out as "1e+06" and stays. The "n"
  // in the search leaves inf and nan as they are.
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string s(text, result.ptr);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}
// A separate overload, since the shortest text depends on the type: the float 0.1 prints as "0.1"
// here, but widened to double it would print as "0.10000000149011612".
std::string number_text(float value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string s(text, result.ptr);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}
std::string toml_string(const std::string& text) {
  std::string q = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') {
      q += '\\';
      q += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
      // The escape is six characters, a backslash, "u" and four hex digits, so with the final NUL
      // it takes seven of the eight bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(ch));
      q += escape;
    } else {
      q += ch;
    }
  }
  return q + "\"";
}
// `text` has to return a std::string: the separator is a plain C string, and the sum only works
// because the other side is a string object.
template <class T, std::size_t N, class Text>
std::string array_text(const std::array<T, N>& values, Text&& text) {
  std::string s = "[";
  for (std::size_t i = 0; i < N; ++i) s += (i == 0 ? "" : ", ") + text(values[i]);
  return s + "]";
}

// One name as a string, several as an array.
std::string names_text(const std::vector<std::string>& names) {
  // An empty list would come out as "[]", which assign_names refuses on reading. For the weather
  // key unset_example prevents that by showing a commented-out example instead.
  if (names.size() == 1) return toml_string(names[0]);
  std::string s = "[";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i == 0 ? "" : ", ") + toml_string(names[i]);
  return s + "]";
}

// The example a file shows, commented out, for a key that is not set.
const char* unset_example(const SiteKey& key, SiteModel& model) {
  // Only two [pv] keys have a model value that means "not given" and that the reader would refuse.
  // An empty weather list would be written as "[]", and a kwp_per_panel of 0.0 lies outside its
  // range, which excludes 0. Written as comments, they leave the file readable and the keys unset.
  if (std::strcmp(key.section, "pv") != 0) return nullptr;
  if (std::strcmp(key.name, "weather") == 0 && model.pv.weather.empty()) return "\"my-site.epw\"";
  if (std::strcmp(key.name, "kwp_per_panel") == 0 && model.pv.kwp_per_panel == 0.0) return "1.0";
  return nullptr;
}

// Turns a field into the TOML text that assign() can read back. The lambdas give the array
// branches one element printer each, so an array's elements look the same as a scalar of that
// type.
std::string value_text(const FieldRef& field) {
  const auto whole = [](int v) { return std::to_string(v); };
  const auto single = [](float v) { return number_text(v); };
  const auto dual = [](double v) { return number_text(v); };
  const auto boolean = [](bool v) { return std::string(v ? "true" : "false"); };
  // Each alternative of FieldRef has its own branch below. A type added to FieldRef needs one here
  // too, or the lambda would reach its end without returning a string.
  return std::visit(
      [&](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (std::is_same_v<T, int>) return whole(*p);
        if constexpr (std::is_same_v<T, float>) return single(*p);
        if constexpr (std::is_same_v<T, double>) return dual(*p);
        if constexpr (std::is_same_v<T, bool>) return boolean(*p);
        if constexpr (std::is_same_v<T, std::string>) return toml_string(*p);
        if constexpr (std::is_same_v<T, std::array<float, kClasses>>) return array_text(*p, single);
        if constexpr (std::is_same_v<T, std::array<int, kClasses>>) return array_text(*p, whole);
        if constexpr (std::is_same_v<T, std::array<bool, kClasses>>) return array_text(*p, boolean);
        if constexpr (std::is_same_v<T, std::array<double, kMicroBs>>) return array_text(*p, dual);
        if constexpr (std::is_same_v<T, std::vector<std::string>>) return names_text(*p);
      },
      field);
}

// A key line, its comment at the section's column (three spaces at least).
void write_line(FILE* out, const std::string& code, const char* comment, std::size_t column) {
  std::fputs(code.c_str(), out);
  if (comment != nullptr) {
    // With column 24, a key text of 10 characters gets 14 blanks and one of 22 gets 2. From 23 on
    // the comment no longer fits the column and follows after 3 blanks.
    const std::size_t pad = code.size() + 2 <= column ? column - code.size() : 3;
    // "%*s" with an empty string prints just the padding, as many blanks as `pad` says.
    std::fprintf(out, "%*s# %s", static_cast<int>(pad), "", comment);
  }
  std::fputc('\n', out);
}

// `record`: a study record, which leaves out a [pv] section at its defaults,
// so that the record of a study without one keeps its bytes.
void write_site_sections(FILE* out, SiteModel model, bool record) {
  // Compares the whole [pv] model with a default one, so a single changed key is enough to bring
  // the full section into a record.
  const bool default_pv = model.pv == PvModel{};
  for (const Section& section : kSections) {
    // The callers write [study] before calling this, as its lines come from kStudyKeys and differ
    // between the default file and a record.
    if (std::strcmp(section.name, "study") == 0) continue;
    if (record && default_pv && std::strcmp(section.name, "pv") == 0) continue;
    // The preamble follows the header directly, so each one in kSections is either empty or ends
    // in a newline; otherwise the first key would land on its comment line.
    std::fprintf(out, "\n[%s]\n%s", section.name, section.preamble);
    for (const SiteKey& key : kSiteKeys) {
      if (std::strcmp(key.section, section.name) != 0) continue;
      const char* const unset = unset_example(key, model);
      write_line(out,
                 (unset != nullptr ? std::string("# ") + key.name + " = " + unset
                                   : std::string(key.name) + " = " + value_text(key.field(model))),
                 key.comment, section.comment_column);
    }
  }
}

// ---- reading ----

// What went wrong where, as the message shows it.
struct Problem {
  // Counted from 1. 0 stands for a problem of the file as a whole, such as a missing record key,
  // and message() then leaves the number out.
  std::size_t line;
  std::string text;
};

// The array also holds the terminating NUL, hence the "- 1" where read_site_text cuts the mark
// off.
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
// Must stay the beginning of the first line write_study_record writes. It lets whole_record()
// recognise a record that was cut off before its [record] section.
constexpr const char* kRecordHeader = "# Study record:";
// No site file comes near this; a larger one (or an endless device) is refused.
constexpr std::size_t kMostSiteFileBytes = std::size_t{16} << 20;

// The bytes of the site file, at most kMostSiteFileBytes; false with the
// message when it cannot be read (a directory, a device without end).
bool read_site_bytes(const std::string& path, std::string& bytes, std::string& error) {
  const auto fail = [&](const std::string& why) {
    error = "sitesim: cannot read site file " + path + ": " + why;
    return false;
  };
  const CFile file(path.c_str(), "rb");
  struct stat status {};
  // The order of the test matters: fileno is reached only with an open file, and errno still
  // belongs to whichever of the two calls failed.
  if (!file || fstat(fileno(file.get()), &status) != 0) return fail(std::strerror(errno));
  // On Linux fopen can open a directory for reading and only the read fails, so it is turned away
  // here with the usual system message.
  if (S_ISDIR(status.st_mode)) return fail(std::strerror(EISDIR));
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
    // Tested before the append, so `bytes` never grows past the limit and an endless device stops
    // after about 16 MiB. A file of exactly 16777216 bytes is still accepted; one byte more is
    // not.
    if (bytes.size() + n > kMostSiteFileBytes)
      return fail("larger than " + std::to_string(kMostSiteFileBytes >> 20) +
                  " MiB, more than any site file holds");
    bytes.append(buffer, n);
  }
  // fread returns 0 both at the end of the file and on a read error. Without this check a failed
  // read would pass for a shorter file.
  if (std::ferror(file.get()) != 0) return fail(std::strerror(errno));
  return true;
}

// The site file's text and its lines. toml++ reads numbers of at most 128
// characters; a longer one is handed to it shortened (its digits cut in the
// middle, blanks after it, so that every column stays where it was), and its
// own text is kept for raw(), which reads every float.
class Reader {
 public:
  // The initialisers rely on the order of the members: text_ takes the argument first, then
  // parsed_ copies text_. The lines are views into text_, so a Reader must stay where it was
  // built; in a copy they would still point at the original object.
  Reader(std::string path, std::string text)
      : path_(std::move(path)), text_(std::move(text)), parsed_(text_) {
    std::size_t start = 0;
    for (std::size_t end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
      starts_.push_back(start);
      lines_.push_back(std::string_view(text_).substr(start, end - start));
    }
    // What follows the last newline counts as a line as well, even when empty: "a\nb" gives starts
    // 0 and 2, "a\n" gives "a" and an empty line. So there is at least one line, also for an empty
    // text.
    starts_.push_back(start);
    lines_.push_back(std::string_view(text_).substr(start));
  }

  // The source text of a node, as the file writes it.
  std::string raw(const toml::node& node) const {
    const toml::source_region& r = node.source();
    // An empty result means the text is not available as one piece: the node has no position, or
    // it spans several lines. shown() then says "the value" instead.
    if (r.begin.line == 0 || r.begin.line != r.end.line || r.begin.line > lines_.size()) return "";
    const std::string_view line = lines_[r.begin.line - 1];
    const std::size_t from = byte_of(line, r.begin.column), to = byte_of(line, r.end.column);
    // lines_ holds the unshortened text while the node's end comes from the shortened one, so
    // slicing would cut a long number off. The start is the same in both, which makes line and
    // byte a fitting key for the full text.
    const auto original = originals_.find({r.begin.line, from});
    if (original != originals_.end()) return original->second;
    return std::string(line.substr(from, to > from ? to - from : 0));
  }

  const std::string& path() const { return path_; }
  const std::string& parsed() const { return parsed_; }
  bool says_it_is_a_record() const { return text_.starts_with(kRecordHeader); }

  // Shortens the float at `at`, where toml++ found it too long; false when
  // it is no float (an integer of that many digits is out of range anyway).
  bool shorten_number_at(const toml::source_position& at) {
    // toml++ counts lines from 1; a position outside the text cannot be repaired and leaves the
    // parse error to stand.
    if (at.line == 0 || at.line > lines_.size()) return false;
    // The line as toml++ read it, with the numbers shortened before.
    const std::string_view line =
        std::string_view(parsed_).substr(starts_[at.line - 1], lines_[at.line - 1].size());
    // The reported position may lie inside the number, so the search goes back over number
    // characters to its start and forward to the blank, comma, bracket or "#" that ends the value.
    std::size_t from = byte_of(line, at.column), to = from;
    const auto in_number = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || std::strchr("+-._eE", c) != nullptr;
    };
    while (from > 0 && in_number(line[from - 1])) --from;
    while (to < line.size() && std::strchr(" \t\r,]}#", line[to]) == nullptr) ++to;
    const std::string number(line.substr(from, to - from));
    // The sign is skipped to look for "0x": the digits of a hexadecimal integer may include an
    // "e", which would otherwise pass for an exponent. If there is nothing but signs, or nothing
    // at all, the comparison starts at 0, as compare would throw on npos.
    const std::size_t digits = number.find_first_not_of("+-");
    if (number.find_first_of(".eE") == std::string::npos ||
        number.compare(digits == std::string::npos ? 0 : digits, 2, "0x") == 0)
      return false;
    std::string shortened = shortened_number(number);
    // Refusing a number that gets no shorter, or one shortened before, makes
    // parse_with_long_numbers end: each repeat of its loop has to add a new entry to originals_.
    if (shortened.size() >= number.size() || originals_.count({at.line, from}) != 0) return false;
    // Blanks fill the number up to its old length. The offsets in starts_ and the columns toml++
    // reports therefore hold for text_ and parsed_ alike.
    shortened.resize(number.size(), ' ');
    parsed_.replace(starts_[at.line - 1] + from, number.size(), shortened);
    originals_[{at.line, from}] = number;
    return true;
  }

 private:
  // Each run of more than 16 digits (and underscores) kept to its first and
  // last few digits: the same TOML form, in fewer characters.
  static std::string shortened_number(const std::string& number) {
    // Only the form has to survive, as the value is later read from the original text. Signs,
    // point and exponent letter are copied one by one, and each digit run is treated separately:
    // the 20 digits 12345678901234567890 become 1234567890, the first five and the last five.
    std::string out;
    std::size_t i = 0;
    while (i < number.size()) {
      std::size_t end = i;
      while (end < number.size() && (std::isdigit(static_cast<unsigned char>(number[end])) ||
                                     number[end] == '_'))
        ++end;
      if (end == i) {
        out += number[i++];
        continue;
      }
      std::string run = number.substr(i, end - i);
      if (run.size() > 16) {
        // Both cut points move off underscores, because TOML wants a digit on each side of one.
        // The cut then joins two digits and cannot leave a form such as "12__34".
        std::size_t head = 4, tail = run.size() - 5;
        while (head < run.size() && run[head] == '_') ++head;
        while (tail > head && run[tail] == '_') --tail;
        if (tail > head + 1) run = run.substr(0, head + 1) + run.substr(tail);
      }
      out += run;
      i = end;
    }
    return out;
  }

  // The byte offset of a 1-based column counted in UTF-8 code points.
  static std::size_t byte_of(std::string_view line, std::size_t column) {
    // Bytes of the form 10xxxxxx continue a character and are stepped over with it. In "é = 1" the
    // "é" takes two bytes, so column 2 is byte 2 and column 5, the digit, is byte 5. A column past
    // the end gives the length of the line.
    std::size_t at = 0;
    for (std::size_t c = 1; c < column && at < line.size(); ++c) {
      ++at;
      while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  }

  std::string path_;
  std::string text_;
  std::string parsed_;  // the text toml++ parses
  // Byte offset of each line, valid in both text_ and parsed_ because a replacement keeps the
  // length.
  std::vector<std::size_t> starts_;
  std::vector<std::string_view> lines_;
  std::map<std::pair<std::size_t, std::size_t>, std::string> originals_;  // line, byte: text
};

// Parses the reader's text, shortening every float toml++ finds too long.
toml::table parse_with_long_numbers(Reader& reader) {
  // Parsing starts afresh after each shortened number, since toml++ stops at the first error; a
  // file with three overlong floats is parsed four times. Any other error, or a number that cannot
  // be shortened, is rethrown to read_site_text.
  for (;;) {
    try {
      return toml::parse(reader.parsed(), std::string_view(reader.path()));
    } catch (const toml::parse_error& e) {
      // The case is recognised by the wording of toml++'s message. If a toml++ with other wording
      // is used, the two phrases have to follow it, or long floats are reported as parse errors.
      const std::string_view what = e.description();
      const bool too_long = what.find("exceeds length limit") != std::string_view::npos ||
                            what.find("numeric value too long") != std::string_view::npos;
      if (!too_long || !reader.shorten_number_at(e.source().begin))
        throw;
    }
  }
}

std::string type_name(const FieldRef& field) {
  // Indexed by the position of the type in FieldRef, so the two lists must keep the same order.
  // The element counts are written out and have to agree with kClasses and kMicroBs.
  static constexpr const char* kNames[] = {"integer",
                                           "float32",
                                           "float64",
                                           "boolean",
                                           "string",
                                           "array of 5 float32s",
                                           "array of 5 integers",
                                           "array of 5 booleans",
                                           "array of 6 float64s",
                                           "string or array of strings"};
  return kNames[field.index()];
}
const char* element_type(const FieldRef& field) {
  // The numbers are positions in FieldRef: 5 to 8 are the fixed-size arrays. Null tells assign()
  // that the field is no such array and takes a single value.
  switch (field.index()) {
    case 5:
      return "float32";
    case 6:
      return "integer";
    case 7:
      return "boolean";
    case 8:
      return "float64";
    default:
      return nullptr;
  }
}

// A bound of a range as TOML: a finite number, or nothing for an open end.
void write_bound(FILE* out, const char* name, double value) {
  // TOML could express inf, but the bound is left out, so a key without limits lists just its
  // type.
  if (std::isfinite(value)) std::fprintf(out, ", %s = %s", name, number_text(value).c_str());
}

// For a float64 with kUnit this gives "(expected float64, 0 <= value <= 1)"; without range words,
// just "(expected float64)".
std::string expected(const std::string& type, const Range& range) {
  return "(expected " + type + (range.text != nullptr ? std::string(", ") + range.text : "") + ")";
}

bool in_range(double v, const Range& r) {
  // Needed even for kAny, whose bounds are infinite: TOML allows inf and nan as floats, and a
  // decimal too large for its type turns into infinity in strtof or strtod.
  if (!std::isfinite(v)) return false;
  // With kShare, 0 fails here because 0 > 0 is false, while 1 passes the closed upper bound below.
  // A discount rate of 1 fails below, because its upper bound is open.
  if (r.min_open ? !(v > r.min) : !(v >= r.min)) return false;
  return r.max_open ? v < r.max : v <= r.max;
}

// What a TOML node holds, in the words of the messages.
const char* toml_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// Parses one number as its key's type: integers exactly, float32 to the
// nearest float of the decimal text (strtof), float64 as strtod.
template <class T>
std::optional<T> number_of(const toml::node& node, const Reader& reader) {
  // An integer is welcome for a float key too, so "ntrx = 2" works like "ntrx = 2.0". The reverse
  // does not hold: a float for an int key gives no value, even 2.0.
  if (const auto* i = node.as_integer()) {
    const std::int64_t v = i->get();
    if constexpr (std::is_same_v<T, int>) {
      // No value here means "too large", not "wrong type"; assign_element tells the two apart by
      // asking whether the node is an integer.
      if (v < INT_MIN || v > INT_MAX) return std::nullopt;
      return static_cast<int>(v);
    } else {
      return static_cast<T>(v);  // the nearest value, as from the decimal text
    }
  }
  if constexpr (std::is_same_v<T, int>) {
    return std::nullopt;
  } else {
    if (!node.is_floating_point()) return std::nullopt;
    // The source text is read instead of the double toml++ has parsed. Going through a double
    // would round a float32 twice, and for a shortened number that double is a different value.
    std::string text = reader.raw(node);
    // TOML allows underscores between digits but strtof and strtod stop at them: "1_000.5" would
    // be read as 1.
    std::erase(text, '_');
    if constexpr (std::is_same_v<T, float>)
      return std::strtof(text.c_str(), nullptr);
    else
      return std::strtod(text.c_str(), nullptr);
  }
}

// The number type of a scalar field or of an array's elements.
template <class T>
struct ElementOf {
  using type = T;
};
template <class T, std::size_t N>
struct ElementOf<std::array<T, N>> {
  using type = T;
};

// Walks the parsed tree once, storing values in the result as it goes, and stops at the first
// problem. By then the result may be partly filled, so a caller must drop it when check() returns
// a Problem. It holds references only: the reader and the result have to outlive it.
class SiteChecker {
 public:
  SiteChecker(const Reader& reader, SiteFile& result) : reader_(reader), result_(result) {}

  std::optional<Problem> check(const toml::table& root) {
    // toml++ keeps the keys of a table sorted, so with several mistakes the one reported first
    // need not be the topmost in the file.
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      // A header such as [site.ev] arrives as a table "ev" inside a table "site". The names are
      // joined again here, so that section() can look up "site.ev" as kSections spells it.
      if (name == "site") {
        const toml::table* site = node.as_table();
        if (site == nullptr) return Problem{line(key), "site: not a table"};
        for (auto&& [sub, subnode] : *site)
          if (auto p = section("site." + std::string(sub.str()), sub, subnode)) return p;
      } else if (auto p = section(name, key, node)) {
        return p;
      }
    }
    // These two come after all sections because they compare keys with each other: the record
    // needs the complete lists of keys and checksums, the cross checks need all answers.
    if (auto p = whole_record()) return p;
    return cross_checks();
  }

 private:
  static std::size_t line(const toml::key& key) { return key.source().begin.line; }
  static std::size_t line(const toml::node& node) { return node.source().begin.line; }

  std::optional<Problem> section(const std::string& name, const toml::key& key,
                                 const toml::node& node) {
    const bool known =
        name == "record" || std::any_of(std::begin(kSections), std::end(kSections),
                                        [&](const Section& s) { return name == s.name; });
    if (!known) return Problem{line(key), "unknown section [" + name + "]"};
    const toml::table* table = node.as_table();
    if (table == nullptr) return Problem{line(key), name + ": not a table"};
    for (auto&& [entry, value] : *table) {
      const std::string full = name + "." + std::string(entry.str());
      std::optional<Problem> p;
      if (name == "study")
        p = study_key(entry, value, full);
      else if (name == "record")
        p = record_key(entry, value, full);
      else
        p = site_key(name, entry, value, full);
      if (p) return p;
    }
    return std::nullopt;
  }

  std::optional<Problem> site_key(const std::string& section, const toml::key& key,
                                  const toml::node& node, const std::string& full) {
    // Finds the key's row by section and name together, since names repeat: ntrx stands in both
    // [site.macro_bs] and [site.micro_bs]. toml++ has already refused a key given twice, so a
    // field is assigned once at most.
    for (const SiteKey& k : kSiteKeys)
      if (section == k.section && key.str() == k.name)
        return assign(node, k.field(result_.model), k.range, full);
    return Problem{line(key), full + ": unknown key"};
  }

  // Stores a node's value in the model, or says what is wrong with it.
  std::optional<Problem> assign(const toml::node& node, FieldRef field, const Range& range,
                                const std::string& full) {
    if (auto* names = std::get_if<std::vector<std::string>*>(&field))
      return assign_names(node, **names, full);
    const std::string type = type_name(field);
    if (const char* element = element_type(field)) {
      const toml::array* array = node.as_array();
      // Position 8 in FieldRef is the one array with kMicroBs elements; the other three have
      // kClasses.
      const std::size_t n = field.index() == 8 ? kMicroBs : kClasses;
      // The count must match exactly. A shorter array is not filled up from the defaults, and a
      // single number is not spread over all elements.
      if (array == nullptr || array->size() != n)
        return Problem{line(node), full + ": needs exactly " + std::to_string(n) + " values " +
                                       expected(type, range)};
      for (std::size_t i = 0; i < n; ++i)
        if (auto p = assign_element(*array->get(i), field, i, element, range, full)) return p;
      return std::nullopt;
    }
    return assign_element(node, field, 0, type.c_str(), range, full);
  }

  // Handles one number, switch or name. `i` is the element to set in an array field and has no
  // effect on a scalar; `type` is the element's type for arrays, so the message speaks of the
  // single value that is wrong.
  std::optional<Problem> assign_element(const toml::node& node, FieldRef field, std::size_t i,
                                        const char* type, const Range& range,
                                        const std::string& full) {
    const auto wrong = [&] {
      return Problem{line(node), full + ": " + shown(node) + " is " + toml_kind(node) + " " +
                                     expected(type, range)};
    };
    const auto out_of_range = [&] {
      return Problem{line(node),
                     full + ": " + shown(node) + " is out of range " + expected(type, range)};
    };
    return std::visit(
        [&](auto* p) -> std::optional<Problem> {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) {
            if (!node.is_boolean()) return wrong();
            *p = node.as_boolean()->get();
          } else if constexpr (std::is_same_v<T, std::array<bool, kClasses>>) {
            if (!node.is_boolean()) return wrong();
            (*p)[i] = node.as_boolean()->get();
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (!node.is_string()) return wrong();
            const std::string& s = node.as_string()->get();
            // TOML can put a NUL into a string through an escape, and a C string would end there,
            // naming another file than the one given.
            if (s.empty() || s.find('\0') != std::string::npos)
              return Problem{line(node), full + ": needs a name, non-empty and without NUL"};
            *p = s;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return wrong();  // names are assigned by assign_names
          } else {
            using E = typename ElementOf<T>::type;
            const std::optional<E> v = number_of<E>(node, reader_);
            // number_of gives nothing for two reasons. For an integer node it can only be an int
            // that is too large, which is a matter of range; for anything else the type is wrong.
            if (!v) return node.is_integer() ? out_of_range() : wrong();
            // The range is tested on the converted value. For a float32 share, 1.00000001 has
            // already been rounded to 1 and is accepted.
            if (!in_range(static_cast<double>(*v), range)) return out_of_range();
            if constexpr (std::is_arithmetic_v<T>)
              *p = *v;
            else
              (*p)[i] = *v;
          }
          return std::nullopt;
        },
        field);
  }

  // A name, or a non-empty array of names.
  std::optional<Problem> assign_names(const toml::node& node, std::vector<std::string>& names,
                                      const std::string& full) {
    // The names given replace the field's previous content instead of being added to it.
    names.clear();
    const auto take = [&](const toml::node& n) -> std::optional<Problem> {
      const auto* s = n.as_string();
      if (s == nullptr)
        return Problem{line(n), full + ": " + shown(n) + " is " + toml_kind(n) +
                                    " (expected string or array of strings)"};
      if (s->get().empty() || s->get().find('\0') != std::string::npos)
        return Problem{line(n), full + ": needs a name, non-empty and without NUL"};
      names.push_back(s->get());
      return std::nullopt;
    };
    const toml::array* array = node.as_array();
    if (array == nullptr) return take(node);
    if (array->empty()) return Problem{line(node), full + ": needs at least one file name"};
    for (const toml::node& element : *array)
      if (auto p = take(element)) return p;
    return std::nullopt;
  }

  std::string shown(const toml::node& node) const {
    const std::string text = reader_.raw(node);
    return text.empty() ? std::string("the value") : text;
  }

  std::optional<Problem> study_key(const toml::key& key, const toml::node& node,
                                   const std::string& full) {
    const auto k = std::find_if(std::begin(kStudyKeys), std::end(kStudyKeys),
                                [&](const StudyKey& s) { return key.str() == s.name; });
    if (k == std::end(kStudyKeys)) return Problem{line(key), full + ": unknown key"};
    // Kept for cross_checks, which finds an unwanted answer only after the whole file is read and
    // still wants to name its line. The seed and the sweep keys share entry 0, which is not read
    // there.
    study_lines_[static_cast<std::size_t>(k->question)] = line(key);
    switch (k->kind) {
      case AnswerKind::kSwitch: {
        if (!node.is_boolean())
          return Problem{line(node), full + ": " + shown(node) + " is " + toml_kind(node) +
                                         " (expected boolean)"};
        // A switch is stored as the text 1 or 0, the same form the whole-number answers have.
        const char* const text = node.as_boolean()->get() ? "1" : "0";
        answer(*k) = Answer{text, text};
        return std::nullopt;
      }
      case AnswerKind::kNumber: {
        const std::optional<float> v = number_of<float>(node, reader_);
        if (!v)
          return Problem{line(node), full + ": " + shown(node) + " is " + toml_kind(node) +
                                         " (expected float32, any finite value)"};
        if (!std::isfinite(*v))
          return Problem{line(node), full + ": " + shown(node) +
                                         " is out of range (expected float32, any finite value)"};
        // Two texts of the same float. "%a" writes it in hexadecimal, exact to the last bit; "%g"
        // is for people and keeps six significant digits, so 0.1 shows as 0.1 although the exact
        // text is that of the nearest float32.
        char exact[64], text[64];
        std::snprintf(exact, sizeof exact, "%a", static_cast<double>(*v));
        std::snprintf(text, sizeof text, "%g", static_cast<double>(*v));
        answer(*k) = Answer{exact, text};
        return std::nullopt;
      }
      case AnswerKind::kWhole:
      case AnswerKind::kSeed:
      case AnswerKind::kSweep: {
        // Only a TOML integer will do: 5.0 is refused for a whole number, a seed and a sweep key
        // alike.
        const auto* i = node.as_integer();
        if (i == nullptr)
          return Problem{line(node), full + ": " + shown(node) + " is " + toml_kind(node) + " " +
                                         expected("integer", k->range)};
        const std::int64_t v = i->get();
        // An integer beyond 2^53 may be rounded in the conversion to double, but it stays far
        // outside each of these ranges, so the decision is right. Passing this test is what lets
        // the casts below keep the value.
        if (!in_range(static_cast<double>(v), k->range))
          return Problem{line(node), full + ": " + shown(node) + " is out of range " +
                                         expected("integer", k->range)};
        if (k->kind == AnswerKind::kSeed) {
          result_.seed = static_cast<unsigned>(v);
        } else if (k->kind == AnswerKind::kSweep) {
          result_.sweep[static_cast<std::size_t>(k->sweep_index)] = static_cast<int>(v);
        } else {
          // Written anew from the number, so that 0x10 or 1_6 in the file both become the answer
          // "16".
          const std::string text = std::to_string(v);
          answer(*k) = Answer{text, text};
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // [record]: the study record's own keys; only its checksums are read, but
  // a key the record does not write is an error (a typo would disable a check).
  std::optional<Problem> record_key(const toml::key& key, const toml::node& node,
                                    const std::string& full) {
    const auto known = std::find_if(std::begin(kRecordKeys), std::end(kRecordKeys),
                                    [&](const RecordKey& k) { return key.str() == k.name; });
    if (known == std::end(kRecordKeys)) return Problem{line(key), full + ": unknown key"};
    // Noted before the value is looked at. One entry is enough for whole_record() to demand a
    // complete record, even in a file without the header line.
    record_keys_.emplace_back(key.str());
    if (known->table != node.is_table())
      return Problem{line(node), full + ": " + toml_kind(node) + " (expected " +
                                     (known->table ? "a table" : "a value") + ")"};
    if (key.str() == "input_sha256") return record_checksums(*node.as_table(), full);
    if (key.str() == "p_levels") return record_p_levels(node, full);
    // The keys left over are checked for name and kind only, and their values are not used here.
    if (key.str() != "rows_before") return std::nullopt;
    for (auto&& [file, rows] : *node.as_table())
      if (!rows.is_integer() || rows.as_integer()->get() < 0)
        return Problem{line(rows), full + "." + std::string(file.str()) +
                                       ": expected a whole number of rows"};
    return std::nullopt;
  }

  // The levels of years.csv: 50, 90, and the study's --p-level after them.
  std::optional<Problem> record_p_levels(const toml::node& node, const std::string& full) {
    const toml::array* levels = node.as_array();
    // number_text writes each level with a point or an exponent, so a record has floats
    // throughout. A list such as [50, 90] holds integers and is refused.
    if (levels == nullptr || !levels->is_homogeneous(toml::node_type::floating_point))
      return Problem{line(node), full + ": expected a list of numbers"};
    // The first two levels are the fixed ones. With [50.0, 90.0, 95.0] the study's own level is
    // 95; with two entries p_level keeps the value it had.
    if (levels->size() > 2) result_.p_level = levels->get(2)->value_or(90.0);
    return std::nullopt;
  }

  std::optional<Problem> record_checksums(const toml::table& sums, const std::string& full) {
    // This model only gives input_fields something to point into. The key names are what is
    // compared; its contents are not.
    SiteModel names;
    const auto inputs = input_fields(names);
    for (auto&& [input, sum] : sums) {
      const std::string name = full + "." + std::string(input.str());
      const std::string_view key = input.str();
      // The nine inputs, and the weather file of [pv].
      if (key != "weather" && std::none_of(inputs.begin(), inputs.end(), [&](const auto& field) {
            return key == field.first;
          }))
        return Problem{line(input), name + ": unknown key"};
      if (!sum.is_string()) return Problem{line(sum), name + ": expected a string"};
      // Stored as written, paired with its key. The text is not checked here for length or for
      // being hexadecimal.
      result_.checksums.emplace_back(input.str(), sum.as_string()->get());
    }
    return std::nullopt;
  }

  // A file that says it is a study record (its first line, or a [record]
  // section) must be one, whole: a record cut short runs as something else.
  std::optional<Problem> whole_record() const {
    // A plain site file has neither sign of a record and needs none of this. One sign is enough,
    // so a record that lost its header line or its tail is still recognised.
    if (!reader_.says_it_is_a_record() && record_keys_.empty()) return std::nullopt;
    const auto has = [&](const char* name) {
      return std::find(record_keys_.begin(), record_keys_.end(), name) != record_keys_.end();
    };
    for (const RecordKey& k : kRecordKeys)
      if (k.required && !has(k.name))
        return Problem{0, std::string("a study record, but not whole: record.") + k.name +
                              " is missing (a record cut short or edited by hand)"};
    // Each key of [inputs] needs its checksum. One for the weather file is accepted by
    // record_checksums but not demanded here.
    SiteModel names;
    for (const auto& field : input_fields(names)) {
      const std::string input = field.first;
      if (std::none_of(result_.checksums.begin(), result_.checksums.end(),
                       [&](const auto& sum) { return sum.first == input; }))
        return Problem{0, "a study record, but not whole: record.input_sha256." + input +
                              " is missing (a record cut short or edited by hand)"};
    }
    return std::nullopt;
  }

  std::optional<Answer>& answer(const StudyKey& k) {
    // Valid for questions from 1 up. For the 0 of the seed and sweep keys the index would wrap
    // around, so study_key deals with those without calling this.
    return result_.answers[static_cast<std::size_t>(k.question - 1)];
  }

  std::optional<Problem> cross_checks() const {
    const HouseholdModel& h = result_.model.households;
    // The same day for both is allowed and makes a summer of one day. The two keys are in range
    // one by one already; only their order is left to check.
    if (h.summer_first_day > h.summer_last_day)
      return Problem{0, "site.households.summer_first_day: " + std::to_string(h.summer_first_day) +
                            " is after summer_last_day " + std::to_string(h.summer_last_day) +
                            " (expected summer_first_day <= summer_last_day)"};
    // An answer must be to a question the same section's answers let be asked.
    const auto& a = result_.answers;
    // Index 2 is question 3, num_EVs, and index 4 is question 5, smartCharging. stoll cannot fail,
    // because study_key wrote the text with to_string. Without an answer num_EVs counts as 0, so
    // the EV answers need the number of EVs in the same file.
    const long long evs = a[2] ? std::stoll(a[2]->text) : 0;
    // Only the answer 1 opens the questions after it. Any other non-zero value counts as 0 here.
    const long long smart = a[4] && a[4]->text == "1" ? 1 : 0;
    for (const StudyKey& k : kStudyKeys) {
      const int q = k.question;
      if (q < 1 || !a[static_cast<std::size_t>(q - 1)] || question_asked(q, evs, smart)) continue;
      const std::size_t at = study_lines_[static_cast<std::size_t>(q)];
      // Names the outermost condition that fails: without EVs it asks for num_EVs first, even when
      // smartCharging is not 1 either.
      if (evs <= 0)
        return Problem{at, std::string("study.") + k.name +
                               ": answers a question that is not asked (needs num_EVs > 0 in "
                               "[study])"};
      return Problem{at, std::string("study.") + k.name +
                             ": answers a question that is not asked (needs smartCharging = 1 "
                             "in [study])"};
    }
    return std::nullopt;
  }

  const Reader& reader_;
  SiteFile& result_;
  // One entry per question from 1 to 12, and entry 0 for the keys without a question. A thirteenth
  // question needs a larger array. 0 means the file does not give the key.
  std::array<std::size_t, 13> study_lines_{};
  std::vector<std::string> record_keys_;  // the keys of [record] the file gives
};

// Gives "sitesim: a.toml:12: text", or "sitesim: a.toml: text" for a problem without a line.
std::string message(const std::string& path, const Problem& p) {
  return "sitesim: " + path + (p.line != 0 ? ":" + std::to_string(p.line) : "") + ": " + p.text;
}

}  // namespace

std::optional<SiteFile> read_site_file(const std::string& path, std::string& error) {
  std::string bytes;
  if (!read_site_bytes(path, bytes, error)) return std::nullopt;
  std::error_code ignored;
  // With an error code this overload does not throw; if it fails, the path is empty and so is the
  // folder. For sites/a.toml read in /work the folder is /work/sites, which the file's relative
  // names refer to.
  const auto absolute = std::filesystem::absolute(path, ignored);
  return read_site_text(std::move(bytes), path, absolute.parent_path().string(), error);
}

std::optional<SiteFile> read_site_text(std::string text, const std::string& path,
                                       const std::string& dir, std::string& error) {
  // A byte-order mark is not part of the first line: the columns toml++
  // gives count from after it.
  if (text.starts_with(kByteOrderMark)) text.erase(0, std::size(kByteOrderMark) - 1);
  // The reader has to exist before parsing and live through the check, because the checker goes
  // back to its text for every float and for the values shown in messages.
  Reader reader(path, std::move(text));
  SiteFile result;
  try {
    const toml::table root = parse_with_long_numbers(reader);
    // On a problem the half-filled result is dropped with the function's return, so a caller gets
    // either a fully checked file or none.
    if (auto problem = SiteChecker(reader, result).check(root)) {
      error = message(path, *problem);
      return std::nullopt;
    }
  } catch (const toml::parse_error& e) {
    // The position is that in the user's own file, also after numbers were shortened, since
    // shortening moves no column.
    const auto& at = e.source().begin;
    error = "sitesim: " + path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) +
            ": " + std::string(e.description());
    return std::nullopt;
  }
  result.dir = dir;
  return result;
}

// Applies the file's limits to a whole-number answer that came from elsewhere, and returns the
// range in words when it does not fit. Questions of another kind give nothing. Each kWhole row
// needs a range text, as a std::string cannot be made from null.
std::optional<std::string> answer_out_of_range(int question, long long value) {
  for (const StudyKey& k : kStudyKeys)
    if (k.question == question && k.kind == AnswerKind::kWhole &&
        !in_range(static_cast<double>(value), k.range))
      return k.range.text;
  return std::nullopt;
}

void write_default_site_file(FILE* out, const SiteModel& model) {
  std::fputs(
      "# Site file of the built-in site: every key at its default value.\n"
      "# A study run with this file is byte-identical to one without a file.\n\n"
      "[study]\n",
      out);
  // The loop in write_site_sections skips [study], so its preamble is written here.
  std::fputs(kSections[0].preamble, out);
  // Each answer is commented out, so that the default file leaves all questions open; the sweep
  // keys are not shown at all.
  for (const StudyKey& k : kStudyKeys)
    if (k.kind != AnswerKind::kSweep)
      write_line(out, std::string("# ") + k.name + " = " + k.example, k.comment,
                 kSections[0].comment_column);
  // With `record` false, [pv] is written even at its defaults, so that the file shows each key of
  // the site.
  write_site_sections(out, model, false);
}

namespace {

// The [record] keys of a study over several weather years.
void write_years_keys(FILE* out, const YearsPart& years) {
  // These are plain keys of [record] and have to be written before the next table header; after
  // [record.input_sha256] TOML would count them as part of that table.
  if (!years.command_line.empty()) {
    std::fputs("command_line = [", out);
    for (std::size_t i = 0; i < years.command_line.size(); ++i)
      std::fprintf(out, "%s%s", i == 0 ? "" : ", ", toml_string(years.command_line[i]).c_str());
    std::fputs("]\n", out);
  }
  std::fputs("p_levels = [", out);
  for (std::size_t i = 0; i < years.p_levels.size(); ++i)
    std::fprintf(out, "%s%s", i == 0 ? "" : ", ", number_text(years.p_levels[i]).c_str());
  std::fputs("]\n", out);
}

// Its outputs and years, after the record's other tables.
void write_years_tables(FILE* out, const YearsPart& years) {
  // Tables come last for the same reason: once a header is written, no plain key of [record] can
  // follow. The file names are quoted keys, as a dot in a bare key would split "years.csv" into
  // two levels.
  std::fputs("\n[record.outputs]\n", out);
  for (const auto& [file, sum] : years.outputs)
    std::fprintf(out, "%s = %s\n", toml_string(file).c_str(), toml_string(sum).c_str());
  for (const WeatherYearEntry& year : years.years)
    std::fprintf(out,
                 "\n[[record.years]]\nname = %s\nweather = %s\nweather_sha256 = %s\n"
                 "folder = %s\nrecord_sha256 = %s\n",
                 toml_string(year.name).c_str(), toml_string(year.weather).c_str(),
                 toml_string(year.weather_sha256).c_str(), toml_string(year.folder).c_str(),
                 toml_string(year.record_sha256).c_str());
}

}  // namespace

void write_study_record(FILE* out, const SiteModel& model, const StudyRecord& record) {
  std::fputs(
      "# Study record: the answers, seed, site and inputs this study used. Run it again\n"
      "# with: sitesim --site sitesim-study.toml -C NEW_DIRECTORY\n\n"
      "[study]\n",
      out);
  for (const StudyKey& k : kStudyKeys) {
    // For the seed and sweep keys this wraps to a huge number. It does no harm because each branch
    // that indexes with q first tests for a kind that has a question, so a new branch must do the
    // same.
    const std::size_t q = static_cast<std::size_t>(k.question - 1);
    std::string value;
    if (k.kind == AnswerKind::kSeed)
      value = std::to_string(record.seed);
    else if (k.kind == AnswerKind::kSweep && !record.sweep.is_default())
      value = std::to_string(record.sweep.at(k.sweep_index));
    else if (k.kind == AnswerKind::kSwitch && record.answers.whole[q])
      value = *record.answers.whole[q] == 1 ? "true" : "false";
    else if (k.kind == AnswerKind::kNumber && record.answers.number[q])
      value = number_text(*record.answers.number[q]);
    else if (k.kind == AnswerKind::kWhole && record.answers.whole[q])
      value = std::to_string(*record.answers.whole[q]);
    // An empty value marks a question without an answer, or a sweep at its default. The line is
    // left out, and on reading the record the key is simply not set.
    if (!value.empty()) write_line(out, std::string(k.name) + " = " + value, nullptr, 0);
  }
  write_site_sections(out, model, true);
  std::fprintf(out,
               "\n[record]\nprogram = \"sitesim\"\nversion = %s\nstarted = %s\n"
               "outcome = %s\nexit_status = %d\nruns_done = %lld\nruns_planned = %lld\n"
               "commit = %s\n",
               toml_string(record.version).c_str(), toml_string(record.started).c_str(),
               toml_string(record.outcome).c_str(), record.exit_status, record.runs_done,
               record.runs_planned, toml_string(record.commit).c_str());
  // Must stay between the [record] keys and the first sub-table header, as these keys belong to
  // [record] itself.
  if (record.years) write_years_keys(out, *record.years);
  // The keys are written bare, being names from the site's own table or "weather". whole_record()
  // demands one line for each input, so a record without them all cannot be run again.
  std::fputs("\n[record.input_sha256]\n", out);
  for (const auto& [key, sum] : record.checksums)
    std::fprintf(out, "%s = %s\n", key.c_str(), toml_string(sum).c_str());
  // The rows the appended files held before the study: its own come after them.
  std::fputs("\n[record.rows_before]\n", out);
  for (const auto& [file, rows] : record.rows_before)
    std::fprintf(out, "%s = %lld\n", toml_string(file).c_str(), rows);
  if (record.years) write_years_tables(out, *record.years);
}

std::optional<std::string> too_many_banks(const Answers& answers, const BatteryModel& battery) {
  if (!answers[0]) return std::nullopt;
  const long long banks = std::stoll(answers[0]->text);
  // Usable capacity has to stay below 2^31 Wh. Without an answer, or with no banks at all, there
  // is nothing to check.
  if (banks <= 0 || battery.usable_capacity(static_cast<int>(banks)) < 2147483648.0)
    return std::nullopt;
  // Rounded down to whole banks: with 1000 Wh per bank and a depth of 0.5 each bank gives 500 Wh,
  // 2147483647 / 500 is 4294967.29, and the message says 4294967. The ranges of both keys keep the
  // divisor above zero.
  const auto most = static_cast<long long>(2147483647.0 /
                                           (battery.bank_capacity_wh * battery.depth_of_discharge));
  return std::to_string(banks) +
         " battery banks exceed the usable capacity a run can hold "
         "(at most " +
         std::to_string(most) + " banks of this size)";
}

// Returns the [inputs] keys in table order, each with a pointer into the caller's model: writing
// through it changes that model, and the list must not outlive it. Every [inputs] field has to be
// a single std::string, because std::get throws for another type.
std::vector<std::pair<const char*, std::string*>> input_fields(SiteModel& model) {
  std::vector<std::pair<const char*, std::string*>> fields;
  for (const SiteKey& k : kSiteKeys)
    if (std::strcmp(k.section, "inputs") == 0)
      fields.emplace_back(k.name, std::get<std::string*>(k.field(model)));
  return fields;
}

void write_site_key_ranges(FILE* out) {
  // Needed only to ask each field for its type; its values are not printed.
  SiteModel model;
  for (const SiteKey& key : kSiteKeys) {
    const Range& range = key.range;
    // One TOML line per key with an inline table as its value. The full name is quoted, or its
    // dots would make nested tables.
    std::fprintf(out, "\"%s.%s\" = { type = \"%s\"", key.section, key.name,
                 type_name(key.field(model)).c_str());
    write_bound(out, "min", range.min);
    write_bound(out, "max", range.max);
    // The open flags mean something only beside a bound, so a key without limits has none. For
    // kThousand the line goes on with min = 0.0, max = 1000.0, min_open = false, max_open = false.
    if (std::isfinite(range.min) || std::isfinite(range.max))
      std::fprintf(out, ", min_open = %s, max_open = %s", range.min_open ? "true" : "false",
                   range.max_open ? "true" : "false");
    if (range.text != nullptr) std::fprintf(out, ", text = \"%s\"", range.text);
    std::fputs(" }\n", out);
  }
}

}  // namespace sitesim
