// A one-line progress bar of the sweep on stderr: runs done of runs to do,
// the current panel and bank counts, the elapsed time and an estimate of the
// time left. Drawn only when stderr is a terminal, so nothing of it reaches
// a file or a pipe. Console text of the program always begins with a line
// end, so the bar sits on a line of its own below it and is wiped (`clear`)
// before the program prints. Where no bar is drawn (stderr is no terminal)
// a study that the first estimate puts over an hour says so at once, in
// one line: a sweep of days is not left to run unannounced.
#pragma once

#include <chrono>
#include <cstdint>

namespace sitesim {

class Progress {
 public:
  Progress() = default;
  Progress(bool wanted, std::int64_t total_runs, int num_PV_panels, int num_batt_banks);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  Progress& operator=(Progress&& other) noexcept;
  ~Progress() { clear(); }

  // Called after each run.
  void update(std::int64_t runs_done, int num_PV, int num_batt);
  // Wipes the bar before the program writes to the console.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;
  void draw(std::int64_t runs_done, int num_PV, int num_batt);

  void announce_if_long(std::int64_t runs_done);

  bool wanted_ = false;
  bool enabled_ = false;
  bool drawn_ = false;
  bool estimated_ = false;  // the first estimate was looked at
  std::int64_t total_ = 0;
  int panels_ = 0;
  int banks_ = 0;
  Clock::time_point start_{};
  Clock::time_point last_draw_{};
};

}  // namespace sitesim
