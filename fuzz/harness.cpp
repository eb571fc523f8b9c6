#include "harness.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "inputs/pv_file.h"
#include "weather/pv_series.h"
#include "model/simulation.h"
#include "site/site_file.h"
#include "tests/support/quiet_options.h"

namespace sitesim::fuzz {

namespace {

namespace fs = std::filesystem;

std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An input file of a reader that lives in memory (a memfd): the reader opens
// it by a path like any file, /proc/self/fd/N, and no byte reaches a disk. A
// file on disk cost a write-back each time it was truncated for the next input.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("sitesim-fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }

  // From now on the file holds exactly `bytes`.
  void assign(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    if (ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) std::abort();
  }
  const char* path() const { return path_.c_str(); }

 private:
  int fd_;
  std::string path_;
};

// A directory of the process's own that holds one link, `name`, to a file
// elsewhere, for a reader that opens its input by a fixed name in the working
// directory. It is made under TMPDIR (fuzz/run.sh points that into its own
// scratch, which goes even after a crash) and removed when the process ends.
class FixedNameDir {
 public:
  FixedNameDir(const char* name, const char* target) {
    std::string path = (fs::temp_directory_path() / "sitesim-fuzz-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
    path_ = path;
    if (symlink(target, (path_ / name).c_str()) != 0) std::abort();
    dir_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    home_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0 || home_ < 0) std::abort();
  }
  FixedNameDir(const FixedNameDir&) = delete;
  FixedNameDir& operator=(const FixedNameDir&) = delete;
  ~FixedNameDir() {
    ::close(dir_);
    ::close(home_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  // Runs `body` in the directory and returns to the working directory of
  // before: the process's own, in which libFuzzer resolves the relative paths
  // it was given, stays what it was between inputs.
  template <class Body>
  auto run(Body&& body) {
    struct Return {
      int home;
      ~Return() {
        if (fchdir(home) != 0) std::abort();
      }
    };
    if (fchdir(dir_) != 0) std::abort();
    const Return back{home_};
    return body();
  }

 private:
  fs::path path_;
  int dir_ = -1;
  int home_ = -1;
};

RunOptions quiet() { return sitesim::testing::quiet_options(); }

// Console text of the readers goes nowhere.
void silence_stdout() {
  static const bool silenced = std::freopen("/dev/null", "w", stdout) != nullptr;
  (void)silenced;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

int sg_schedule(const std::uint8_t* data, std::size_t size) {
  silence_stdout();
  static MemoryFile file;
  static FixedNameDir dir("sgmessages-a05.csv", file.path());
  file.assign(as_text(data, size));
  const CBuffer<int> codes = dir.run([] { return simulation(quiet()).read_sgmessage(); });
  check(codes != nullptr);
  // The codes are those fscanf's "%d" reads from the same bytes. A read that
  // converts nothing and consumes nothing leaves the stream as it was, so
  // every read after it would do the same: the codes left are NULL steps.
  FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r") : nullptr;
  int k = 0;
  while (k < kSgCodes && in != nullptr) {
    const long at = std::ftell(in);
    int code = kSgNull;
    const int read = std::fscanf(in, "%d", &code);
    check(code == codes[k++]);
    if (read != 1 && std::ftell(in) == at) break;
  }
  if (in != nullptr) std::fclose(in);
  static const std::vector<int> nulls(kSgCodes, kSgNull);
  const auto left = static_cast<std::size_t>(kSgCodes - k);
  check(std::memcmp(codes.get() + k, nulls.data(), left * sizeof(int)) == 0);
  return 0;
}

int traffic_profiles(const std::uint8_t* data, std::size_t size) {
  silence_stdout();
  static MemoryFile file;
  file.assign(as_text(data, size));
  simulation sim(quiet());
  TrafficMatrix matr = sim.openfile_cons(file.path(), kSlotsPerDay, kTrafficCols);
  sim.openfile_cons_data_entry(file.path(), matr, 1);
  check(matr.rows() == kSlotsPerDay);
  return 0;
}

int pv_file(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
  if (in == nullptr) return 0;
  // The walk over a stream and the walk over the bytes meet the same hours.
  struct Hour {
    std::uint64_t bits;
    bool read;
  };
  std::vector<Hour> from_stream, from_bytes;
  const auto keep = [](std::vector<Hour>& hours) {
    return [&hours](double v, bool read) {
      std::uint64_t bits;
      std::memcpy(&bits, &v, sizeof bits);
      hours.push_back({bits, read});
    };
  };
  double stream_power = 0.0, bytes_power = 0.0;
  const int values = walk_pv_file(in, stream_power, keep(from_stream));
  std::fclose(in);
  const int byte_values =
      walk_pv_bytes(reinterpret_cast<const char*>(data), size, bytes_power, keep(from_bytes));
  check(values >= 0 && values <= kPvHours &&
        from_stream.size() == static_cast<std::size_t>(values));
  check(byte_values == values && from_bytes.size() == from_stream.size());
  for (std::size_t k = 0; k < from_stream.size(); ++k)
    check(from_bytes[k].bits == from_stream[k].bits && from_bytes[k].read == from_stream[k].read);
  check(std::memcmp(&stream_power, &bytes_power, sizeof stream_power) == 0);
  return 0;
}

int household_classes(const std::uint8_t* data, std::size_t size) {
  silence_stdout();
  // Summer, winter, holiday and weekday classes, in the order of the input.
  static MemoryFile files[4];
  const std::string_view all = as_text(data, size);
  std::size_t start = 0;
  for (MemoryFile& file : files) {
    const std::size_t end = std::min(all.find('\x01', start), all.size());
    file.assign(start < all.size() ? all.substr(start, end - start) : std::string_view());
    start = end + 1;
  }
  simulation sim(quiet());
  sim.read_consumption_classes(files[0].path(), files[1].path());
  sim.read_consumptionconditioning_classes(files[2].path(), files[3].path());
  check(sim.cons_classes[1].accept_prob == 0.0f);
  return 0;
}

int console_answers(const std::uint8_t* data, std::size_t size) {
  silence_stdout();
  // The first three answers decide the fleet size; a fleet of millions is a
  // legitimate request, but not one to build a thousand times a second here.
  if (size > 0) {
    FILE* probe = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (probe == nullptr) std::abort();
    int banks = 5, panels = 1, evs = 0;
    (void)std::fscanf(probe, "%d", &banks);
    (void)std::fscanf(probe, "%d", &panels);
    (void)std::fscanf(probe, "%d", &evs);
    std::fclose(probe);
    if (evs > 64) return 0;
  }
  static MemoryFile answers;
  answers.assign(as_text(data, size));
  if (std::freopen(answers.path(), "r", stdin) == nullptr) std::abort();
  simulation sim(quiet());
  sim.ask_questions();
  check(sim.evs.size() == static_cast<std::size_t>(std::max(sim.num_EVs, 0)));
  check((sim.wifi_enabled == 1) == (std::strcmp(sim.wifi_status, "ON") == 0));
  for (const auto& ev : sim.evs) check(ev.current_charge >= 0.0f);
  return 0;
}

// The default file of `model`, as --print-site writes it.
std::string default_file_of(const SiteModel& model) {
  char* text = nullptr;
  std::size_t length = 0;
  FILE* out = open_memstream(&text, &length);
  if (out == nullptr) std::abort();
  write_default_site_file(out, model);
  std::fclose(out);
  std::string copy(text, length);
  std::free(text);
  return copy;
}

int site_file(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file, again;
  file.assign(as_text(data, size));
  std::string error;
  const std::optional<SiteFile> site = read_site_file(file.path(), error);
  if (!site) {
    check(error.starts_with("sitesim: "));
    return 0;
  }
  // Every key the file gave is in the model: written back as the default
  // file of that model and read again it gives the same model, key by key.
  const std::string written = default_file_of(site->model);
  again.assign(written);
  const std::optional<SiteFile> reread = read_site_file(again.path(), error);
  check(reread.has_value());
  check(default_file_of(reread->model) == written);
  return 0;
}

namespace {

// One weather reader on the bytes: a year it accepts feeds every model hour
// exactly once, and its PV file has the layout a study walks, with finite
// powers the inverter never exceeds.
int weather_reader(weather::WeatherFormat format, const std::uint8_t* data, std::size_t size) {
  weather::WeatherMessages messages;
  const auto year = weather::read_weather_as(format, as_text(data, size), "fuzz", messages);
  if (!year) {
    if (messages.error.rfind("sitesim: fuzz", 0) != 0) std::abort();
    return 0;
  }
  std::vector<double> shares(weather::kYearHours, 0.0);
  for (const weather::WeatherRow& row : year->rows) {
    if (row.hour < 0 || row.hour >= weather::kYearHours) std::abort();
    shares[static_cast<std::size_t>(row.hour)] += row.share;
  }
  for (const double share : shares)
    if (share != 1.0) std::abort();
  const PvModel pv;
  const auto series = weather::pv_series(*year, pv);
  for (const weather::PvHourValues& h : series)
    if (!(h.ac_w >= 0.0 && h.ac_w <= 1000.0 / pv.dc_ac_ratio + 1e-9)) std::abort();
  const std::string text = weather::pv_file_text(*year, pv, series, {"fuzz", ""});
  double power = 0.0;
  const int hours = walk_pv_bytes(text.data(), text.size(), power, [](double, bool read) {
    if (!read) std::abort();
  });
  if (hours != kPvHours) std::abort();
  return 0;
}

}  // namespace

int epw_weather(const std::uint8_t* data, std::size_t size) {
  return weather_reader(weather::WeatherFormat::kEpw, data, size);
}
int tmy3_weather(const std::uint8_t* data, std::size_t size) {
  return weather_reader(weather::WeatherFormat::kTmy3, data, size);
}
int pvgis_weather(const std::uint8_t* data, std::size_t size) {
  return weather_reader(weather::WeatherFormat::kPvgis, data, size);
}
int psm3_weather(const std::uint8_t* data, std::size_t size) {
  return weather_reader(weather::WeatherFormat::kPsm3, data, size);
}

}  // namespace sitesim::fuzz
