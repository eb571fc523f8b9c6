/*
 * Turns a CsvRun into one line of summary.csv by walking a single table of columns, each a name
 * with the function that writes its field. The header, the list of names and the rows all come
 * from that table, so they keep the same order. A row goes out either directly through add(), or
 * in two stages: format() makes the text without touching the file, and add_text() writes it
 * later. Both ways use write_fields() and check the file after the write.
 */
#include "outputs/summary_csv.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "ground/c_file.h"
#include "ground/fixed_format.h"

namespace sitesim {

namespace {

constexpr const char* kName = "summary.csv";

// A number with six decimals, its trailing zeros left out ("2.4", "0", "0.370001").
void decimal(LineWriter& line, double v) {
  // The largest double has 309 digits before the point; with a sign, the point and six decimals
  // that makes 317 characters.
  char text[400];
  char* end = format_fixed(text, v, 6);
  // Zeros are cut only from a text with a point, where the point stops the loop: "100.000000"
  // becomes "100", not "1".
  if (std::memchr(text, '.', static_cast<std::size_t>(end - text)) != nullptr) {
    while (end[-1] == '0') --end;
    // A whole number has lost all its decimals by now, so the bare point goes as well.
    if (end[-1] == '.') --end;
  }
  line.raw(text, static_cast<std::size_t>(end - text));
}
// A Wh value in kWh.
void kwh(LineWriter& line, double wh) { decimal(line, wh / 1000.0); }
// A share, or nothing when its whole is 0.
void share(LineWriter& line, double part, double whole) {
  // Writing nothing still leaves the column in place, since write_fields() adds the separator: 3
  // of 4 gives "0.75", 0 of 0 an empty field.
  if (whole != 0.0) decimal(line, part / whole);
}
// A count held as a double.
void count(LineWriter& line, double n) { line.fixed(n, 0); }

// A text field as CSV writes it: quoted when it holds a comma, a quote or a line end.
void text(LineWriter& line, const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) {
    line.s(value.c_str());
    return;
  }
  // Inner quotes are doubled and the whole is wrapped in quotes, so a,"b" is written as "a,""b""".
  std::string quoted = "\"";
  for (const char ch : value) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  line.s((quoted + "\"").c_str());
}

// Keeps a column's name beside its writer. The writer is a plain function pointer, so the lambdas
// in the table cannot capture anything and take all they need from the run.
struct CsvColumn {
  const char* name;
  void (*write)(LineWriter& line, const CsvRun& run);
};

template <int I>
void scale_field(LineWriter& line, const CsvRun& run) {
  decimal(line, run.traffic_scale[I]);
}

// The order here is the order of the file. A new column appears in the header and in every row by
// itself, but a longer row must still fit the storage in add() and format().
constexpr CsvColumn kColumns[] = {
    {"case", [](LineWriter& l, const CsvRun& r) { text(l, r.case_name); }},
    {"panels", [](LineWriter& l, const CsvRun& r) { l.d(r.panels); }},
    {"banks", [](LineWriter& l, const CsvRun& r) { l.d(r.banks); }},
    {"pv_peak_kwp",
     [](LineWriter& l, const CsvRun& r) {
       // An unknown peak leaves the field empty instead of printing a misleading 0; 10 panels of
       // 0.4 give "4".
       if (r.pv_peak_kw_per_panel > 0.0) decimal(l, r.panels * r.pv_peak_kw_per_panel);
     }},
    {"battery_nominal_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.nominal_wh); }},
    {"battery_usable_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.usable_wh); }},
    {"rod", [](LineWriter& l, const CsvRun& r) { l.d(r.rod ? 1 : 0); }},
    {"wifi", [](LineWriter& l, const CsvRun& r) { l.d(r.wifi ? 1 : 0); }},
    {"evs", [](LineWriter& l, const CsvRun& r) { l.d(r.evs > 0 ? r.evs : 0); }},
    {"seed", [](LineWriter& l, const CsvRun& r) { l.s(std::to_string(r.seed).c_str()); }},
    {"traffic_scale_mb1", scale_field<0>},
    {"traffic_scale_mb2", scale_field<1>},
    {"traffic_scale_mb3", scale_field<2>},
    {"traffic_scale_mb4", scale_field<3>},
    {"traffic_scale_mb5", scale_field<4>},
    {"traffic_scale_mb6", scale_field<5>},
    {"sleep_threshold", [](LineWriter& l, const CsvRun& r) { decimal(l, r.sleep_threshold); }},
    {"consumption_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.total_cons); }},
    {"grid_steps", [](LineWriter& l, const CsvRun& r) { l.d(r.result.sums.count_grid); }},
    {"grid_step_fraction",
     [](LineWriter& l, const CsvRun& r) { decimal(l, r.result.sums.count_grid / 17520.0); }},
    {"grid_energy_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.energ_grid); }},
    {"waste_steps", [](LineWriter& l, const CsvRun& r) { l.d(r.result.sums.count_waste); }},
    {"waste_step_fraction",
     [](LineWriter& l, const CsvRun& r) { decimal(l, r.result.sums.count_waste / 17520.0); }},
    {"pv_waste_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.re_waste); }},
    {"battery_cycles", [](LineWriter& l, const CsvRun& r) { decimal(l, r.result.Battcycles); }},
    {"ack_up", [](LineWriter& l, const CsvRun& r) { count(l, r.result.ack_UP); }},
    {"reward_ack_up_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.Reward_ackUP); }},
    {"nack_up", [](LineWriter& l, const CsvRun& r) { count(l, r.result.nack_UP); }},
    {"penalty_nack_up_kwh",
     [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.Penalty_nackUP); }},
    {"ack_down", [](LineWriter& l, const CsvRun& r) { count(l, r.result.ack_DOWN); }},
    {"reward_ack_down_kwh",
     [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.reward_ackDOWN); }},
    {"nack_down", [](LineWriter& l, const CsvRun& r) { count(l, r.result.nack_DOWN); }},
    {"penalty_nack_down_kwh",
     [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.penalty_nackDOWN); }},
    {"consumption_no_rod_kwh",
     [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.cons_no_rod); }},
    {"consumption_rod_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.cons_rod); }},
    {"micro_offload_load",
     [](LineWriter& l, const CsvRun& r) { decimal(l, r.result.sums.offload); }},
    {"pv_production_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.pv_production_wh); }},
    {"ev_energy_kwh", [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.ev_energy); }},
    {"pv_self_consumption_fraction",
     [](LineWriter& l, const CsvRun& r) {
       // What was not wasted, as a part of the production: 10000 Wh produced and 2000 Wh wasted
       // give "0.8". A year without production gives an empty field.
       share(l, r.pv_production_wh - r.result.sums.re_waste, r.pv_production_wh);
     }},
    {"pv_waste_fraction",
     [](LineWriter& l, const CsvRun& r) { share(l, r.result.sums.re_waste, r.pv_production_wh); }},
    {"renewable_fraction",
     [](LineWriter& l, const CsvRun& r) {
       // The part of the consumption that the grid did not supply: 1000 Wh consumed with 250 Wh
       // from the grid gives "0.75".
       const double consumption = r.result.total_cons;
       share(l, consumption - r.result.sums.energ_grid, consumption);
     }},
    {"ack_up_rate",
     [](LineWriter& l, const CsvRun& r) {
       share(l, r.result.ack_UP, r.result.ack_UP + r.result.nack_UP);
     }},
    {"ack_down_rate",
     [](LineWriter& l, const CsvRun& r) {
       share(l, r.result.ack_DOWN, r.result.ack_DOWN + r.result.nack_DOWN);
     }},
    {"battery_throughput_kwh",
     [](LineWriter& l, const CsvRun& r) { kwh(l, r.result.sums.battery_out); }},
};

void write_fields(LineWriter& line, const CsvRun& run) {
  for (const CsvColumn& column : kColumns) {
    column.write(line, run);
    // The address shows whether this is the last column, so a row ends in a line feed with no
    // comma before it.
    line.c(&column == std::end(kColumns) - 1 ? '\n' : ',');
  }
}

}  // namespace

std::vector<std::string> summary_csv_columns() {
  std::vector<std::string> names;
  for (const CsvColumn& column : kColumns) names.emplace_back(column.name);
  return names;
}

SummaryCsv::SummaryCsv() : file_(open_or_exit(kName, "w")) {
  file_.row_buffered();
  std::string header;
  for (const CsvColumn& column : kColumns)
    header.append(column.name).push_back(&column == std::end(kColumns) - 1 ? '\n' : ',');
  std::fputs(header.c_str(), file_.get());
}

void SummaryCsv::add(const CsvRun& run) {
  {
    // The inner block ends the LineWriter, which uses this storage, before check_written() looks
    // at the file.
    char storage[4096];
    LineWriter line(file_.get(), false, storage);
    write_fields(line, run);
  }
  file_.check_written();
}

void SummaryCsv::format(const CsvRun& run, std::string& row) {
  // The writer has no file here, so the whole row has to fit in this storage.
  char storage[32768];  // 43 fields of at most 330 characters
  LineWriter line(nullptr, false, storage);
  write_fields(line, run);
  // Copies the text out, as the storage ends with the call. No member is used, so threads can
  // format at the same time if each has its own row.
  row.assign(line.text());
}

void SummaryCsv::add_text(std::string_view row) {
  // The row already ends in the line feed from write_fields(), so nothing is added, and rows stand
  // in the file in the order of the calls.
  std::fwrite(row.data(), 1, row.size(), file_.get());
  file_.check_written();
}

}  // namespace sitesim
