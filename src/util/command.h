#pragma once
// Running external programs: the command runner behind the `bash` tool and the
// user's shell escapes, and the plain capture used for fd and rg.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"

namespace morvu {

namespace landlock {
class Confinement;
}

// What a finished program left behind. Both texts are already converted to
// UTF-8, each invalid sequence replaced by U+FFFD.
struct CommandOutcome {
  int exit_code = 0;  // the code passed to exit, or -1 when a signal ended the process
  std::string output;
  std::string error_output;
};

// The outcome as one text: the output, then "stderr: " and the error output,
// then "exit code: N" unless it is 0, each part on its own line after the
// previous one; "(no output, exit code 0)" when there is nothing to show.
std::string format_command_output(const CommandOutcome& outcome);

// Runs `bash -c command` in `working_directory`, standard input inherited,
// the two output streams captured, and blocks the calling thread until it ends.
//
// The command runs in a process group of its own, so that on timeout or Ctrl-C
// the whole group is killed with SIGKILL and background jobs holding the
// pipes go with it. The interrupt flag and the timeout are looked at every 200
// milliseconds. Results:
// - the formatted outcome;
// - after `timeout_seconds` (at least 1) whole seconds: the formatted outcome
//   and "(timed out after Ns)", or the notice alone when the pipes stay open
//   5 seconds after the kill (a process that left the group holds them);
// - Tool "bash" "(cancelled)" when the interrupt flag is set; this waits at
//   most 5 seconds for the killed command;
// - Io when the shell cannot be started or waiting for it fails;
// - Tool "bash" "command thread panicked" when the reader ends with nothing.
// A reader thread per command drains the pipes; it is detached and may outlive
// the call when something outside the group keeps the pipes open.
// With a `confinement`, the shell is confined by it before it starts; a shell
// that cannot be confined does not run (Io).
std::expected<std::string, AgentError> run_command(const std::filesystem::path& working_directory,
                                                   std::string_view command, std::uint64_t timeout_seconds,
                                                   const landlock::Confinement* confinement = nullptr);

// Kills with SIGKILL the process group of every command of run_command that
// has not been reaped yet. Async-signal-safe: the handlers of the signals that
// end the program call it, so that no command runs on unattended after it.
void kill_running_commands();

// The first executable file named `name` in the directories of PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs `program` with `arguments` in `working_directory`, standard input from
// the null device, and waits for it without a timeout, capturing both outputs.
// Io when it cannot be started.
std::expected<CommandOutcome, AgentError> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_directory);

}  // namespace morvu
