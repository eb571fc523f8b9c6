// Input data: the SG request schedule, the traffic profiles and their export,
// the PV reader that builds the year's slot chain (the forecast files:
// outputs/forecast_files.cpp).
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ground/c_file.h"
#include "inputs/input_check.h"
#include "inputs/pv_file.h"
#include "inputs/scan_int.h"
#include "model/simulation.h"

namespace sitesim {

namespace {

// The "%lf" reads of a traffic profile, counted; after the end every read
// fails alike, so none is made.
class ProfileScan {
 public:
  explicit ProfileScan(FILE* in) : in_(in) {}
  void operator()(double& target) {
    if (at_end_) return;
    const int result = std::fscanf(in_, "%lf", &target);
    at_end_ = result == EOF;
    converted_ += result == 1;
  }
  int converted() const { return converted_; }

 private:
  FILE* in_;
  int converted_ = 0;
  bool at_end_ = false;
};

[[noreturn]] void pv_file_ends_early(const std::string& shown, int values_read) {
  std::fflush(stdout);
  std::fprintf(stderr, "\nsitesim: %s ends after %d of %d hourly values\n", shown.c_str(),
               values_read, kPvHours);
  end_study(1);
}

// A reader that converted fewer numbers than its file should hold (a file
// cut short, a byte-order mark or a stray token in front) warns, naming the
// file; the values it did not reach stay as they were.
void warn_if_short(const CFile& file, int converted, int expected, const char* rest) {
  if (converted >= expected) return;
  std::fflush(stdout);
  std::fprintf(stderr, "\nsitesim: warning: %s supplies %d of %d values; %s\n", file.name().c_str(),
               converted, expected, rest);
}

// The bytes of a regular file of up to 64 MiB, read at once; null for
// anything else (a pipe, a directory, a larger file), which is walked as a
// stream. A read that fails leaves the error on the stream.
CBuffer<char> read_whole(const CFile& file, std::size_t& size) {
  struct stat status {};
  if (fstat(fileno(file.get()), &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::size_t>(status.st_size) > kMostWholePvBytes)
    return CBuffer<char>();
  CBuffer<char> bytes = c_alloc_zeroed<char>(static_cast<std::size_t>(status.st_size));
  size = std::fread(bytes.get(), 1, static_cast<std::size_t>(status.st_size), file.get());
  return bytes;
}

}  // namespace

CFile simulation::open_input(const std::string& path, std::string shown) const {
  const std::string* const bytes = checked_ ? checked_->bytes.find(path) : nullptr;
  if (bytes == nullptr || bytes->empty()) return CFile(path, "r", std::move(shown));
  FILE* const stream = fmemopen(const_cast<char*>(bytes->data()), bytes->size(), "r");
  if (stream == nullptr) return CFile(path, "r", std::move(shown));  // no memory for it
  return CFile(stream, std::move(shown));
}

TrafficMatrix::TrafficMatrix(int rows, int cols) {
  const std::size_t num_rows = rows > 0 ? static_cast<std::size_t>(rows) : 0;
  const std::size_t num_cols = cols > 0 ? static_cast<std::size_t>(cols) : 0;
  rows_ = c_alloc_zeroed<double*>(num_rows).release();
  num_rows_ = static_cast<int>(num_rows);
  for (std::size_t r = 0; r < num_rows; ++r) rows_[r] = c_alloc_zeroed<double>(num_cols).release();
}

TrafficMatrix& TrafficMatrix::operator=(TrafficMatrix&& other) noexcept {
  if (this != &other) {
    release();
    rows_ = std::exchange(other.rows_, nullptr);
    num_rows_ = std::exchange(other.num_rows_, 0);
  }
  return *this;
}

void TrafficMatrix::release() noexcept {
  for (int r = 0; r < num_rows_; ++r) std::free(rows_[r]);
  std::free(rows_);
  rows_ = nullptr;
  num_rows_ = 0;
}

CBuffer<int> simulation::read_sgmessage() {
  return guarded(failures_, "simulation::read_sgmessage", CBuffer<int>(), [&] {
    const std::string& name = site_.inputs.sg_schedule;
    CFile file = open_input(input_path(name), name);
    if (!file) {
      std::printf("Unable to open file sgmessage");
      end_study(1);
    }
    CBuffer<int> codes = c_alloc_zeroed<int>(kSgCodes);
    // Steps the file does not supply are NULL steps.
    for (int k = 0; k < kSgCodes; ++k) codes[k] = kSgNull;
    int read = 0;
    for (int k = 0; k < kSgCodes; ++k) {
      bool sign_consumed = false;
      const int result = scan_int(file.get(), codes[k], sign_consumed);
      if (result == 1) ++read;
      // At the end, or stuck on a character no read gets past, every later
      // read would fail alike and leave its step NULL.
      if (result == EOF || (result == 0 && !sign_consumed)) break;
    }
    file.exit_on_read_failure();
    file.close();
    if (read < kSgCodes) {
      std::fflush(stdout);
      std::fprintf(stderr,
                   "\nsitesim: warning: %s supplies %d of %d SG codes; "
                   "the remaining steps are NULL steps\n",
                   name.c_str(), read, kSgCodes);
    }
    if (options_.console) std::printf("\nSuccessfully SG Message array is created.");
    return codes;
  });
}

TrafficMatrix simulation::openfile_cons(const char* file_name, int rows, int cols) {
  return guarded(failures_, "simulation::openfile_cons", TrafficMatrix(), [&] {
    TrafficMatrix matr(rows, cols);
    CFile file = open_input(file_name, shown_input_name(file_name));
    if (!file) unable_to_open(file.name().c_str());
    double temp = 0.0;
    ProfileScan scan(file.get());
    for (int r = 0; r < rows; ++r) {
      scan(temp);
      scan(matr[r][0]);
      scan(matr[r][3]);
      if (!options_.quiet) {
        // The first line labels column 0 as "[1]".
        std::printf("\n %d. matr[%d][1] = %lf", r, r, matr[r][0]);
        std::printf("\n %d. matr[%d][3] = %lf", r, r, matr[r][3]);
      }
    }
    file.exit_on_read_failure();
    warn_if_short(file, scan.converted(), 3 * rows, "the rest of the traffic matrix is 0");
    file.close();
    return matr;
  });
}

TrafficMatrix& simulation::openfile_cons_data_entry(const char* file_name, TrafficMatrix& matr,
                                                    int first_col) {
  guarded(failures_, "simulation::openfile_cons_data_entry", [&] {
    CFile file = open_input(file_name, shown_input_name(file_name));
    if (!file) unable_to_open(file.name().c_str());
    double temp = 0.0;
    ProfileScan scan(file.get());
    const int cols[] = {first_col, first_col + 1, first_col + 3, first_col + 4};
    for (int r = 0; r < kSlotsPerDay; ++r) {
      scan(temp);
      for (const int c : cols) scan(matr[r][c]);
    }
    file.exit_on_read_failure();
    warn_if_short(file, scan.converted(), 5 * kSlotsPerDay, "the rest of its columns are 0");
    file.close();
  });
  return matr;
}

void simulation::write_matrix_traffic(const TrafficMatrix& matr) {
  guarded(failures_, "simulation::write_matrix_traffic", [&] {
    const char* const name = "traffic_matrix.csv";
    CFile file = open_or_exit(output_path(name), "w", name);
    FILE* const out = file.get();
    std::fputs(
        "Hour of the day, voice & data traffic weekdays, only voice traffic weekdays, only data "
        "traffic weekdays, voice & data traffic weekend, only voice traffic weekend, data "
        "traffic weekend\n",
        out);
    for (int r = 0; r < kSlotsPerDay; ++r) {
      std::fprintf(out, "Hour = %d,", r + 1);
      for (int c = 0; c < kTrafficCols; ++c) std::fprintf(out, "%lf,", matr[r][c]);
      std::fputs("\n", out);
    }
    std::printf("\nsuccessfully written to file %s", name);
    file.close();
  });
}

void simulation::load_pv_hours(const char* file_name) {
  PvHours& pv = *pv_hours_;
  // The walk of the bytes the input check read, where it read them whole.
  const std::unique_ptr<PvFileWalk> walk =
      checked_ ? checked_->pv_walk.take(file_name, pv_power) : nullptr;
  checked_.reset();
  if (walk) {
    const std::string shown = shown_input_name(file_name);
    if (walk->values < kPvHours) pv_file_ends_early(shown, walk->values);
    pv.hours = std::move(walk->hours.hours);
    pv.dc_size_kw = walk->hours.dc_size_kw;
    pv.file = file_name;
    return scale_to_panel_step(pv, shown);
  }
  CFile file = open_or_exit(file_name, "r", shown_input_name(file_name));
  if (!pv.hours) pv.hours = c_alloc_zeroed<PvHour>(kPvHours);
  std::size_t size = 0;
  const CBuffer<char> bytes = read_whole(file, size);
  int values = 0;
  if (bytes) {
    values = walk_whole_pv(bytes.get(), size, pv_power, pv);
  } else {
    int count = 0;
    double value = pv_power;
    values = walk_pv_file(file.get(), value,
                          [&](double v, bool read) { pv.hours[count++] = PvHour{v, read}; });
    pv.dc_size_kw = 0.0;
  }
  if (values < kPvHours) {
    file.exit_on_read_failure();
    pv_file_ends_early(file.name(), values);
  }
  file.exit_on_read_failure();
  file.close();
  pv.file = file_name;
  scale_to_panel_step(pv, file.name());
}

void simulation::scale_to_panel_step(PvHours& pv, const std::string& shown) const {
  // [pv] kwp_per_panel makes one panel step that many kW DC: the file's AC
  // power times kwp_per_panel / its DC size. Not given: the file as it is.
  const double kwp = site_.pv.kwp_per_panel;
  if (kwp <= 0.0 || kwp == pv.dc_size_kw) return;
  if (pv.dc_size_kw <= 0.0) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "\nsitesim: %s: [pv] kwp_per_panel needs the file's \"DC System Size (kW)\" "
                 "line\n",
                 shown.c_str());
    end_study(1);
  }
  const double factor = kwp / pv.dc_size_kw;
  for (int hour = 0; hour < kPvHours; ++hour)
    if (pv.hours[hour].read) pv.hours[hour].value *= factor;
  pv.dc_size_kw = kwp;
}

void simulation::read_PVWatts_file(const char* file_name, const TrafficMatrix& matr,
                                   double panels) {
  guarded(failures_, "simulation::read_PVWatts_file", [&] {
    // The file is read on the first call; later calls replay what it held.
    if (!pv_hours_->hours || pv_hours_->file != file_name) load_pv_hours(file_name);

    // The micro chains belong to the chain being replaced; their blocks are reused.
    for (auto*& head : micro_head) head = nullptr;
    slot_head = slot_tail = slot_cursor = nullptr;
    SlotRecord* const records = chains_.slots_for_rebuild();
    const double macro_scale = site_.macro_bs.traffic_scale;
    int made = 0;
    const auto append = [&](double re_prod, double load, int day, int hh, int weekend) {
      SlotRecord& rec = records[made++];
      rec = SlotRecord{};
      rec.RE_prod = re_prod;
      rec.MB_cons = define_cell_parameter(1, load, macro_scale) / 2.0;
      rec.weekend = weekend;
      rec.day = day;
      rec.hh = hh;
      rec.day_index = day;
      rec.next = nullptr;
      if (slot_tail == nullptr)
        slot_head = &rec;
      else
        slot_tail->next = &rec;
      slot_tail = &rec;
    };

    double production = 0.0;
    replay_pv_steps(pv_hours_->hours.get(), panels, pv_power,
                    [&](double re_prod, int col, int day, int hh, int weekend) {
                      append(re_prod, matr[hh][col], day, hh, weekend);
                      production += re_prod;
                    });
    pv_production_wh_ = production;
    slot_cursor = slot_head;
  });
}

}  // namespace sitesim
