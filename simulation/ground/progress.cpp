/*
 * Turns the count of finished runs into either a bar redrawn in place or a single long-study
 * notice. Control enters through update, which picks one of the two by the flags set at
 * construction. The flag drawn_ ties draw to clear: while it is set the cursor stands on the bar's
 * line, so draw overwrites that line and clear has something to wipe. Both time estimates multiply
 * the mean time per run so far by the runs remaining.
 */
#include "ground/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace sitesim {

namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

std::string clock_text(double seconds) {
  // Rounds to the nearest second before choosing the format, so 3599.6 becomes 3600 and shows as
  // 1:00:00, not 60:00.
  const long s = seconds < 0 ? 0 : static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

// A total of zero or less turns off both bar and notice, which keeps draw from dividing by zero.
Progress::Progress(bool wanted, std::int64_t total_runs, int num_PV_panels, int num_batt_banks)
    : wanted_(wanted && total_runs > 0),
      enabled_(wanted_ && isatty(STDERR_FILENO) != 0),
      total_(total_runs),
      panels_(num_PV_panels),
      banks_(num_batt_banks),
      start_(Clock::now()) {}

Progress& Progress::operator=(Progress&& other) noexcept {
  clear();
  wanted_ = other.wanted_;
  enabled_ = other.enabled_;
  drawn_ = other.drawn_;
  estimated_ = other.estimated_;
  total_ = other.total_;
  panels_ = other.panels_;
  banks_ = other.banks_;
  start_ = other.start_;
  last_draw_ = other.last_draw_;
  // The source gives up its bar, so its destructor does not wipe the line this object now owns.
  other.wanted_ = other.enabled_ = other.drawn_ = false;
  return *this;
}

void Progress::update(std::int64_t runs_done, int num_PV, int num_batt) {
  if (!estimated_ && wanted_ && !enabled_) announce_if_long(runs_done);
  if (!enabled_) return;
  const auto now = Clock::now();
  // A wiped bar comes back at once; a shown one is redrawn at most 10 times a second.
  if (drawn_ && runs_done < total_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  draw(runs_done, num_PV, num_batt);
}

void Progress::draw(std::int64_t runs_done, int num_PV, int num_batt) {
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const double left = runs_done > 0 ? elapsed / static_cast<double>(runs_done) *
                                          static_cast<double>(total_ - runs_done)
                                    : 0.0;
  // Multiplies before the integer division: 50 of 200 runs gives 1500 / 200 = 7 cells.
  const int filled = static_cast<int>(kBarWidth * runs_done / total_);
  std::string bar(static_cast<std::size_t>(filled), '=');
  bar.resize(kBarWidth, ' ');
  std::fflush(stdout);
  std::fprintf(stderr, "%s[%s] %lld/%lld runs  PV %d/%d  banks %d/%d  %s elapsed  %s left",
               drawn_ ? "\r\033[K" : "\n", bar.c_str(), static_cast<long long>(runs_done),
               static_cast<long long>(total_), num_PV, panels_, num_batt, banks_,
               clock_text(elapsed).c_str(), clock_text(left).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::announce_if_long(std::int64_t runs_done) {
  // Set before the estimate is judged, so only the first call can print the notice.
  estimated_ = true;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const double left =
      elapsed / static_cast<double>(runs_done) * static_cast<double>(total_ - runs_done);
  // Written as a negation so that a NaN estimate also returns.
  if (!(left > 3600.0)) return;
  std::fflush(stdout);
  std::fprintf(stderr,
               "\nsitesim: %lld runs; by the first run this study takes about %s more "
               "(SIGINT stops it with whole files)\n",
               static_cast<long long>(total_), clock_text(left).c_str());
  std::fflush(stderr);
}

void Progress::clear() {
  if (!drawn_) return;
  // Wipe the bar's line and go back up to the line the console text ends on.
  std::fputs("\r\033[K\033[A", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace sitesim
