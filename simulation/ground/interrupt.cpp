#include "ground/interrupt.h"

#include <csignal>

#include "ground/study_exit.h"

namespace sitesim {

namespace {

// The one value a signal handler may set: it can reach nothing else.
volatile std::sig_atomic_t received = 0;

extern "C" void on_signal(int signal_number) {
  if (received != 0) {
    // The second signal: end now, by the signal itself.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  received = signal_number;
}

}  // namespace

int interrupt_signal() noexcept { return received; }

void end_study_if_interrupted() {
  if (received != 0) end_study(128 + received);
}

InterruptHandler::InterruptHandler(bool restart_calls) {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = restart_calls ? SA_RESTART : 0;
  sigaction(SIGINT, &action, &previous_int_);
  sigaction(SIGTERM, &action, &previous_term_);
  // A handler inside another keeps the signal the outer one received.
  if (previous_int_.sa_handler != on_signal) received = 0;
}

InterruptHandler::~InterruptHandler() {
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
}

}  // namespace sitesim
