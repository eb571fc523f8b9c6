// The twelve console questions of a study and when each is asked: questions
// 4 to 11 only with EVs, 6 to 8 only with smart charging 1. The command line,
// the site file's [study] section, the dialogue and the study record all ask
// this one table. Question q is at index q - 1 of an Answers array.
#pragma once

#include <array>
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

}  // namespace sitesim
