#include "util/process_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <array>
#include <atomic>
#include <cerrno>

namespace morvu {

namespace {

// 0 marks a free slot. Lock-free atomics, because a signal handler reads them.
constexpr std::size_t group_limit = 64;
std::array<std::atomic<pid_t>, group_limit> server_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers read the server groups");

}  // namespace

void track_server_group(pid_t group) {
  for (auto& slot : server_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void untrack_server_group(pid_t group) {
  for (auto& slot : server_groups) {
    pid_t listed = group;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

void end_servers_on_signal() {
  const int saved_errno = errno;
  bool any = false;
  for (const auto& slot : server_groups) {
    if (const pid_t group = slot.load(); group > 0) {
      ::kill(-group, SIGTERM);
      any = true;
    }
  }
  if (any) {
    const timespec step{0, 20'000'000};
    for (int round = 0; round < 100; ++round) {
      bool waiting = false;
      for (const auto& slot : server_groups) {
        const pid_t group = slot.load();
        if (group <= 0) continue;
        // WNOWAIT: an ended leader stays a zombie, so its group id cannot be
        // reused before the SIGKILL below.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
          waiting = true;
        }
      }
      if (!waiting) break;
      ::nanosleep(&step, nullptr);
    }
    for (const auto& slot : server_groups) {
      if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    }
  }
  errno = saved_errno;
}

}  // namespace morvu
