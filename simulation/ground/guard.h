// Method guards. Every method of the simulation runs its body through one:
// an exception raised inside is caught, the failure is reported and counted,
// and the method returns its neutral value, so the run goes on where the
// rules say it goes on. "\nFailed in function=NAME" is printed the first time
// a method fails; the count of every method that failed is reported on
// standard error at the end of the study, and a failure makes the exit status
// 1. A StudyExit (the end of the study) passes through.
#pragma once

#include <cstdio>
#include <cstring>

#include "ground/study_exit.h"

namespace sitesim {

class FailureLog {
 public:
  // Counts a failure of `function` (a string literal); prints its message
  // the first time. Never allocates: it runs where memory may have run out.
  void caught(const char* function) noexcept {
    for (Entry& e : entries_) {
      if (e.function != nullptr && std::strcmp(e.function, function) != 0) continue;
      if (e.function == nullptr) {
        e.function = function;
        std::printf("\nFailed in function=%s", function);
      }
      ++e.count;
      return;
    }
    ++uncounted_;  // more failing methods than entries
  }
  bool any() const noexcept { return entries_[0].count > 0 || uncounted_ > 0; }
  // One line per failing method on standard error.
  void report() const noexcept {
    for (const Entry& e : entries_)
      if (e.count > 0)
        std::fprintf(stderr, "\nsitesim: %s failed %lld time%s\n", e.function, e.count,
                     e.count == 1 ? "" : "s");
  }

 private:
  struct Entry {
    const char* function = nullptr;
    long long count = 0;
  };
  Entry entries_[32];
  long long uncounted_ = 0;
};

// Runs a method body; an exception raised inside is logged with the method's
// qualified name and the method returns `fallback`.
template <class Body, class R>
R guarded(FailureLog& log, const char* function, R fallback, Body&& body) {
  try {
    return body();
  } catch (const StudyExit&) {
    throw;
  } catch (...) {
    log.caught(function);
    return fallback;
  }
}
// As above, for a method whose result after a failure is what it had formed
// so far: `on_failure` computes it.
template <class Body, class OnFailure>
auto guarded_or(FailureLog& log, const char* function, OnFailure&& on_failure, Body&& body)
    -> decltype(body()) {
  try {
    return body();
  } catch (const StudyExit&) {
    throw;
  } catch (...) {
    log.caught(function);
    return on_failure();
  }
}
template <class Body>
void guarded(FailureLog& log, const char* function, Body&& body) {
  try {
    body();
  } catch (const StudyExit&) {
    throw;
  } catch (...) {
    log.caught(function);
  }
}

}  // namespace sitesim
