// SIGINT and SIGTERM during a study. The handler only records the signal;
// the step loops look at it at step boundaries and end the study there, so
// that every file is flushed and closed with whole rows. A second signal
// ends the program at once, by that signal.
#pragma once

#include <signal.h>

namespace sitesim {

// The signal received since the handler was installed, or 0.
int interrupt_signal() noexcept;

// Installs the handler for SIGINT and SIGTERM for its lifetime; the previous
// dispositions come back when it ends. With `restart_calls` a read or write
// under way is not cut short by the signal (the sweep's files); without it a
// read waiting for the console returns, so that the study can end at once.
// One installed inside another keeps the signal already received.
class InterruptHandler {
 public:
  explicit InterruptHandler(bool restart_calls = true);
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;
  ~InterruptHandler();

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

// Ends the study with 128 + the signal when one was received.
void end_study_if_interrupted();

}  // namespace sitesim
