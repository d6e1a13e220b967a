#include "readline/terminal_guard.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iterator>
#include <vector>

#include "util/process.h"
#include "util/process_table.h"

namespace morvu::readline {

namespace {

// Written only on the main thread before raw mode is ever entered, read by the handlers.
termios guarded_mode{};
std::atomic<bool> have_mode{false};
std::atomic<bool> raw_active{false};
std::atomic<bool> paste_active{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handlers need lock-free flags");

// Every signal whose default action ends the process, apart from SIGINT (a
// key) and SIGKILL (cannot be caught); the real-time signals are added at run time.
constexpr int fatal_signals[] = {SIGTERM, SIGHUP,  SIGQUIT,   SIGABRT, SIGSEGV, SIGBUS,  SIGFPE,
                                 SIGILL,  SIGTRAP, SIGSYS,    SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                                 SIGPROF, SIGXCPU, SIGXFSZ,   SIGPIPE, SIGIO,   SIGPWR,  SIGSTKFLT};

extern "C" void on_fatal_signal(int signal_number) {
  const int saved_errno = errno;
  restore_terminal_if_raw();
  kill_running_commands();
  end_servers_on_signal();
  errno = saved_errno;
  // SA_RESETHAND has put back the default action; the signal is blocked while
  // this handler runs, so the raised one is delivered as soon as it returns.
  // A fault signal (SIGSEGV) simply recurs on return and then kills.
  raise(signal_number);
}

}  // namespace

void guard_terminal_mode(const termios& saved_mode) {
  if (!raw_active.load()) guarded_mode = saved_mode;
  if (have_mode.exchange(true)) return;
  std::vector<int> signals(std::begin(fatal_signals), std::end(fatal_signals));
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) signals.push_back(signal_number);
  for (const int signal_number : signals) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    // A signal the user's shell asked us to ignore (nohup) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

void set_raw_mode_active(bool active) { raw_active.store(active); }

void set_bracketed_paste_active(bool active) { paste_active.store(active); }

void restore_terminal_if_raw() {
  if (paste_active.exchange(false)) {
    // write is async-signal-safe; a failure leaves nothing better to do.
    [[maybe_unused]] const ssize_t written =
        ::write(STDOUT_FILENO, bracketed_paste_off.data(), bracketed_paste_off.size());
  }
  if (!have_mode.load() || !raw_active.exchange(false)) return;
  // tcsetattr is async-signal-safe. TCSANOW: a dying program must not wait
  // for output to drain to a terminal that may be stuck.
  tcsetattr(STDIN_FILENO, TCSANOW, &guarded_mode);
}

}  // namespace morvu::readline
