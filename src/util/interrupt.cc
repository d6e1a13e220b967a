/*
 * Keeps two atomic flags. One is set by the SIGINT handler and cleared by the agent loop; the
 * other lets only one line break be printed per interrupt.
 */
#include "util/interrupt.h"

#include <signal.h>

#include <atomic>

namespace morvu {

namespace {
std::atomic<bool> interrupted{false};
std::atomic<bool> break_given{false};  // touched by the threads that print, never by the handler
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
}  // namespace

void request_interrupt() { interrupted.exchange(true); }
bool interrupt_requested() { return interrupted.load(); }
bool clear_interrupt() {
  break_given.store(false);
  // break_given is reset first, so the next interrupt again earns one line break.
  return interrupted.exchange(false);
}

std::string_view line_break_after_interrupt() {
  // The exchange both tests and marks: only the first call after an interrupt finds it false and
  // returns the break, and later calls return nothing.
  if (!interrupted.load() || break_given.exchange(true)) return {};
  return "\n";
}

extern "C" void on_interrupt_signal(int) { request_interrupt(); }

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace morvu
