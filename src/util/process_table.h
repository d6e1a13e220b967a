#pragma once
// The process groups of the running local servers, kept where the handlers of
// the signals that end the program can reach them: no server may outlive morvu.

#include <sys/types.h>

namespace morvu {

// Lists a server's process group (its leader's id) while it runs.
void track_server_group(pid_t group);
// Takes it off the list; done before the leader is reaped, so a listed id is always ours.
void untrack_server_group(pid_t group);

// Sends SIGTERM to every listed group, waits up to two seconds for them to go,
// then sends SIGKILL to what is left. Async-signal-safe.
void end_servers_on_signal();

}  // namespace morvu
