#pragma once
// Running external programs: the one way this program starts a process, the
// command runner behind the `bash` tool and the user's shell escapes, and the
// plain capture used for fd and rg.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace morvu {

namespace landlock {
class Confinement;
}

// What one of a new process's descriptors 0, 1 and 2 becomes.
struct ChildStream {
  enum class Kind { inherit, null, descriptor };
  Kind kind = Kind::inherit;
  int fd = -1;  // with Kind::descriptor

  static ChildStream inherit() { return {}; }
  static ChildStream null() { return {Kind::null, -1}; }
  static ChildStream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// How spawn_process starts a program.
struct SpawnOptions {
  // Searched in the directories of PATH unless it holds a slash, the way
  // posix_spawnp searches.
  std::string program;
  std::vector<std::string> argv;
  // The environment; nullptr for this program's own.
  char* const* environment = nullptr;
  // Where the program starts: `directory_fd` when it is not -1, else
  // `working_directory` when set, else here.
  std::optional<std::filesystem::path> working_directory;
  int directory_fd = -1;
  // Standard input, output and error.
  std::array<ChildStream, 3> streams{};
  // A process group of its own, led by the new process.
  bool own_group = false;
  // Signals that start with default handling even where this program ignores
  // them. Signals this program handles always start with default handling.
  std::vector<int> default_signals;
  // Nothing blocked; otherwise the calling thread's mask is inherited.
  bool empty_signal_mask = false;
  // Runs in the child last before the exec (Landlock, for one): only
  // async-signal-safe calls, no allocation. Returns 0, or an errno that stops
  // the program from running.
  std::function<int()> child_setup;
};

// Starts a program as `options` say and returns its process id, or the errno
// of what failed, also in the child before the exec (the child is reaped
// then). The new process gets no descriptor of this program but 0, 1 and 2.
std::expected<pid_t, int> spawn_process(const SpawnOptions& options);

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

// Whose command it is. The model's commands do not see ANTHROPIC_API_KEY, so
// that no command it is talked into can print the key into the conversation or
// send it anywhere, and their output is kept only as far as the tail cut
// (truncate_tail) can return it, so that a flood of output costs no memory.
// The user's own commands get the environment unchanged and their whole output.
enum class CommandOrigin { model, user };

// Runs `bash -c command` in `working_directory`, standard input from the null
// device (a command runs in a group of its own, where reading the terminal
// would stop it), the two output streams captured, and blocks the calling
// thread until it ends.
//
// The command runs in a process group of its own, so that on timeout or Ctrl-C
// the whole group is killed with SIGKILL and background jobs holding the
// pipes go with it. The interrupt flag and the timeout are looked at every 200
// milliseconds. Results:
// - the formatted outcome;
// - after `timeout_seconds` (at least 1) whole seconds: the formatted outcome
//   and "(timed out after Ns)"; when something outside the group still holds
//   the pipes 5 seconds after the kill, the outcome holds what was read until
//   then;
// - Tool "bash" "(cancelled)" when the interrupt flag is set; this waits at
//   most 5 seconds for the killed command;
// - Io when the shell or the thread that reads its output cannot be started,
//   or waiting for the shell fails;
// - Tool "bash" "command thread panicked" when the reader ends with nothing.
// For the model's commands the text is already cut by truncate_tail.
// A reader thread per command drains the pipes. Once the call has returned,
// it closes them and reaps the shell, so nothing that holds them on makes the
// program read (or keep) anything more.
// With a `confinement`, the shell is confined by it before it starts; a shell
// that cannot be confined does not run (Io).
std::expected<std::string, AgentError> run_command(const std::filesystem::path& working_directory,
                                                   std::string_view command, std::uint64_t timeout_seconds,
                                                   CommandOrigin origin = CommandOrigin::model,
                                                   const landlock::Confinement* confinement = nullptr);

// One output stream of a command as text, converted from its bytes as they
// arrive (invalid UTF-8 becomes U+FFFD exactly as lossy_utf8 makes it) and
// counted, keeping only about the last `keep` bytes of it (all of it when
// `keep` is 0).
class OutputTail {
 public:
  explicit OutputTail(std::size_t keep = 0) : keep_(keep) {}
  void add(std::string_view bytes);
  // Converts what an unfinished last character left pending.
  void finish();

  // The kept end of the text; the whole text unless dropped() is true.
  const std::string& kept() const { return kept_; }
  bool dropped() const { return dropped_bytes_ > 0; }
  std::uint64_t size() const { return dropped_bytes_ + kept_.size(); }
  // Line feeds and carriage return + line feed pairs of the dropped front.
  std::uint64_t dropped_feeds() const { return dropped_feeds_; }
  std::uint64_t dropped_pairs() const { return dropped_pairs_; }

 private:
  void convert(std::string_view bytes);
  void append_text(std::string_view text);

  std::size_t keep_;
  std::string pending_;  // the start of a character whose bytes have not all arrived
  std::string kept_;
  std::uint64_t dropped_bytes_ = 0;
  std::uint64_t dropped_feeds_ = 0;
  std::uint64_t dropped_pairs_ = 0;
};

// What truncate_tail makes of the whole outcome's format_command_output, with
// a line feed and `notice` (e.g. "(timed out after 1s)") after it when the
// notice is not empty, computed from the kept ends of the two streams, which
// must keep more than tail_byte_limit bytes. Without `exit_code` there is no
// outcome and the result is the notice alone.
std::string cut_command_output(const OutputTail& output, const OutputTail& error_output,
                               std::optional<int> exit_code, std::string_view notice);

// Kills with SIGKILL the process group of every command of run_command that
// has not been reaped yet, however many there are. Async-signal-safe: the handlers of the signals that
// end the program call it, so that no command runs on unattended after it.
void kill_running_commands();

namespace testing_hooks {
// Makes the next run_command fail to start its reader thread, as when the
// system has no thread left to give. For tests.
void fail_next_reader_start();
}  // namespace testing_hooks

// The first executable file named `name` in the directories of PATH.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Runs `program` with `arguments` in `working_directory`, standard input from
// the null device, and waits for it without a timeout, capturing both outputs.
// Io when it cannot be started. With `directory_fd`, the program starts in
// that open directory instead (`working_directory` is then only named).
std::expected<CommandOutcome, AgentError> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_directory,
                                                      int directory_fd = -1);

// Like run_program, but standard output goes to `on_line` one line at a time
// as it arrives (each line with its line feed; a last one may lack it), so
// that only one line is held at once. The outcome's output stays empty, and
// its error output keeps at most the first 64 KiB.
std::expected<CommandOutcome, AgentError> run_program_lines(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            const std::filesystem::path& working_directory,
                                                            const std::function<void(std::string_view)>& on_line);

}  // namespace morvu
