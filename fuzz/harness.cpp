#include "harness.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "simulation/pv_file.h"
#include "simulation/simulation.h"

namespace sitesim::fuzz {

namespace {

namespace fs = std::filesystem;

// A scratch directory, made once per process and entered; the readers open
// their files by fixed names in the working directory.
void enter_scratch_dir() {
  static const bool entered = [] {
    std::string tmpl = (fs::temp_directory_path() / "sitesim-fuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || chdir(tmpl.c_str()) != 0) std::abort();
    return true;
  }();
  (void)entered;
}

void write_file(const char* name, std::string_view bytes) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

RunOptions quiet() {
  RunOptions o;
  o.quiet = true;
  o.wait_for_key = false;
  o.seed = 1;
  return o;
}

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
  enter_scratch_dir();
  silence_stdout();
  write_file("sgmessages-a05.csv", {reinterpret_cast<const char*>(data), size});
  simulation sim(quiet());
  const CBuffer<int> codes = sim.read_sgmessage();
  check(codes != nullptr);
  // The codes are those fscanf's "%d" reads from the same bytes.
  FILE* in = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "r") : nullptr;
  for (int k = 0; k < kSgCodes; ++k) {
    int code = kSgNull;
    if (in != nullptr) (void)std::fscanf(in, "%d", &code);
    check(code == codes[k]);
  }
  if (in != nullptr) std::fclose(in);
  return 0;
}

int traffic_profiles(const std::uint8_t* data, std::size_t size) {
  enter_scratch_dir();
  silence_stdout();
  write_file("profile.txt", {reinterpret_cast<const char*>(data), size});
  simulation sim(quiet());
  TrafficMatrix matr = sim.openfile_cons("profile.txt", kSlotsPerDay, kTrafficCols);
  sim.openfile_cons_data_entry("profile.txt", matr, 1);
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
  check(values >= 0 && values <= kPvHours && from_stream.size() == static_cast<std::size_t>(values));
  check(byte_values == values && from_bytes.size() == from_stream.size());
  for (std::size_t k = 0; k < from_stream.size(); ++k)
    check(from_bytes[k].bits == from_stream[k].bits && from_bytes[k].read == from_stream[k].read);
  check(std::memcmp(&stream_power, &bytes_power, sizeof stream_power) == 0);
  return 0;
}

int household_classes(const std::uint8_t* data, std::size_t size) {
  enter_scratch_dir();
  silence_stdout();
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const char* const names[] = {"Summer_class.txt", "Winter_class.txt", "Classes_Cond_fest.txt",
                               "Classes_Cond_fer.txt"};
  std::size_t start = 0;
  for (const char* name : names) {
    const std::size_t end = std::min(all.find('\x01', start), all.size());
    write_file(name, start < all.size() ? all.substr(start, end - start) : std::string_view());
    start = end + 1;
  }
  simulation sim(quiet());
  sim.read_consumption_classes(names[0], names[1]);
  sim.read_consumptionconditioning_classes(names[2], names[3]);
  check(sim.cons_classes[1].accept_prob == 0.0f);
  return 0;
}

int console_answers(const std::uint8_t* data, std::size_t size) {
  enter_scratch_dir();
  silence_stdout();
  write_file("answers.txt", {reinterpret_cast<const char*>(data), size});
  // The first three answers decide the fleet size; a fleet of millions is a
  // legitimate request, but not one to build a thousand times a second here.
  {
    FILE* probe = std::fopen("answers.txt", "r");
    int banks = 5, panels = 1, evs = 0;
    (void)std::fscanf(probe, "%d", &banks);
    (void)std::fscanf(probe, "%d", &panels);
    (void)std::fscanf(probe, "%d", &evs);
    std::fclose(probe);
    if (evs > 64) return 0;
  }
  if (std::freopen("answers.txt", "r", stdin) == nullptr) std::abort();
  simulation sim(quiet());
  sim.ask_questions();
  check(sim.evs.size() == static_cast<std::size_t>(std::max(sim.num_EVs, 0)));
  check((sim.wifi_enabled == 1) == (std::strcmp(sim.wifi_status, "ON") == 0));
  for (const auto& ev : sim.evs) check(ev.current_charge >= 0.0f);
  return 0;
}

}  // namespace sitesim::fuzz
