// The twelve console questions of a study and when each is asked: questions
// 4 to 11 only with EVs, 6 to 8 only with smart charging 1. The command line,
// the site file's [study] section, the dialogue and the study record all ask
// this one table. Question q is at index q - 1 of an Answers array.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sitesim {

inline constexpr int kQuestions = 12;

// An answer to a console question given in advance: the text its question's
// conversion reads ("%d" or "%f") and the text its prompt shows.
struct Answer {
  std::string text;
  std::string shown;
};
using Answers = std::array<std::optional<Answer>, kQuestions>;

// What has to be answered first for question q (1..12) to be asked.
enum class AskedWhen { kAlways, kWithEvs, kWithSmartCharging };

inline constexpr AskedWhen asked_when(int q) {
  if (q >= 6 && q <= 8) return AskedWhen::kWithSmartCharging;
  if (q >= 4 && q <= 11) return AskedWhen::kWithEvs;
  return AskedWhen::kAlways;
}

// True when question q is asked with `evs` EVs and smart-charging answer `smart`.
inline constexpr bool question_asked(int q, long long evs, long long smart) {
  switch (asked_when(q)) {
    case AskedWhen::kAlways:
      return true;
    case AskedWhen::kWithEvs:
      return evs > 0;
    case AskedWhen::kWithSmartCharging:
      return evs > 0 && smart == 1;
  }
  return false;
}

// Where a sweep starts and how it steps: panel counts panels_from,
// panels_from + panel_step, ... up to the answer of question 2, bank counts
// alike up to the answer of question 1 (an answer of 0 banks is one run
// without battery). A start of 0 is the site without PV, or without battery.
struct SweepPlan {
  int panels_from = 1;
  int panel_step = 1;
  int banks_from = 1;
  int bank_step = 1;

  // The sweep's key names ([study] keys and, with -- and dashes, options).
  static constexpr const char* kKeys[4] = {"panels_from", "panel_step", "banks_from", "bank_step"};
  int& at(int i) {
    return i == 0 ? panels_from : i == 1 ? panel_step : i == 2 ? banks_from : bank_step;
  }
  int at(int i) const { return const_cast<SweepPlan*>(this)->at(i); }
  bool is_default() const { return *this == SweepPlan{}; }
  bool operator==(const SweepPlan&) const = default;

  // The last count of a sweep from `from` in steps of `step` up to `last`
  // (below `from` when the sweep is empty).
  static std::int64_t last_of(std::int64_t from, std::int64_t step, std::int64_t last) {
    return last < from ? from - 1 : from + (last - from) / step * step;
  }
};

}  // namespace sitesim
