#pragma once
// Runs a program, or a function in a forked child, on a pseudo-terminal so
// tests can drive it like a user: type keys and pastes, watch what it draws,
// read what it reports, and check the terminal mode it leaves behind.
//
//   PtySession morvu = PtySession::start(binary, {}, {{"HOME", home}, {"ANTHROPIC_API_KEY", "k"}}, project);
//   ASSERT_TRUE(morvu.wait_for_text("> "));
//   morvu.type("hello\r");
//   ASSERT_TRUE(morvu.wait_for_text("bye"));
//   EXPECT_EQ(morvu.wait_exit(), ExitStatus::with_code(0));
//
// The child is a session leader with the pseudo-terminal as its controlling
// terminal and as its standard input, output and error. It starts only after
// the terminal's initial attributes have been recorded. Everything here is for
// one test thread; the destructor kills and reaps a child still running.

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal_screen.h"

namespace morvu::testing {

using namespace std::chrono_literals;

// The size of the terminal in characters.
struct TerminalSize {
  unsigned short columns = 120;
  unsigned short rows = 40;
};

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs in the forked child right before the program is executed: limits,
// dropped privileges, filters. Returns false (with errno set) when it could
// not do its work; the child then ends with status 125.
using ChildSetup = std::function<bool()>;

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  static ExitStatus with_code(int code) { return {code, 0}; }
  static ExitStatus by_signal(int signal) { return {-1, signal}; }
  bool operator==(const ExitStatus&) const = default;
};
std::string describe(const ExitStatus& status);  // "exit 0", "signal 15"

// The child's end of the report pipe: a function run under the pty sends
// results to the test through it, apart from what it draws on the terminal.
class ChildChannel {
 public:
  explicit ChildChannel(int fd) : fd_(fd) {}
  // One message; arrives whole at the test's receive().
  void send(std::string_view message) const;

 private:
  int fd_;
};

class PtySession {
 public:
  // Starts `binary` with `args`, the current environment changed by `env`, in
  // `cwd` (the test's own directory when empty), after `setup` when given.
  static PtySession start(const std::filesystem::path& binary, std::vector<std::string> args = {}, EnvChanges env = {},
                          std::filesystem::path cwd = {}, TerminalSize size = {}, ChildSetup setup = {});
  // Runs `body` in a forked child under the pty; its return value is the exit
  // status. The body may use the environment and directory as set by `env` and `cwd`.
  static PtySession run(std::function<int(const ChildChannel&)> body, EnvChanges env = {},
                        std::filesystem::path cwd = {}, TerminalSize size = {});

  PtySession(PtySession&& other) noexcept;
  PtySession& operator=(PtySession&&) = delete;
  PtySession(const PtySession&) = delete;
  ~PtySession();

  // Writes bytes as if typed (or pasted, when several arrive in one write).
  // Raw-mode programs flush input they have not read when they switch modes,
  // so wait for the prompt before typing at it.
  void type(std::string_view bytes);
  // Waits until `text` appears in the output after the previous match; a
  // match is consumed, so waiting twice for a prompt waits for two prompts.
  bool wait_for_text(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // The next message the child sent through its ChildChannel.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s);
  // Reads what the child has drawn so far, waiting up to `timeout` for more.
  void pump(std::chrono::milliseconds timeout = 0ms);

  // Every byte drawn so far, escape sequences included.
  const std::string& output() const { return output_; }
  // The output as a terminal would show it: carriage returns, line feeds,
  // erase-line, cursor moves and backspaces applied, colours dropped,
  // trailing spaces and empty last lines removed.
  std::string screen_text() const;
  // The screen line the cursor is on.
  std::string cursor_line() const;

  // Changes the terminal's width as a user dragging the window would; the
  // program gets SIGWINCH. What was drawn before stays on the rows it was
  // drawn on, cut at the new width (see TerminalScreen).
  void resize(unsigned short columns);
  // The output applied to an emulated terminal of the session's size, with
  // wrapping, resizes included.
  TerminalScreen terminal() const;
  // Waits until `done` holds for terminal(); false after `timeout`.
  bool wait_for_terminal(const std::function<bool(const TerminalScreen&)>& done,
                         std::chrono::milliseconds timeout = 5s);

  // Waits for the child to end, reading its output meanwhile.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 5s);
  bool is_running();
  pid_t pid() const { return pid_; }
  // Sends a signal to the child (only to the process this session started).
  void send_signal(int signal_number);
  // Closes the terminal's master side: the child's terminal hangs up (SIGHUP,
  // then reads fail). After this, nothing more can be typed or read.
  void hang_up();

  // The attributes of the terminal before the child started.
  const termios& initial_attributes() const { return initial_attributes_; }
  // The attributes now (they outlive the child while the session exists).
  std::optional<termios> attributes() const;

 private:
  PtySession() = default;
  static PtySession launch(const std::function<int(const ChildChannel&)>& child_main, const EnvChanges& env,
                           const std::filesystem::path& cwd, TerminalSize size);
  bool read_reports(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_fd_ = -1;
  int report_fd_ = -1;
  std::optional<ExitStatus> exit_status_;
  termios initial_attributes_{};
  std::string output_;
  std::size_t search_from_ = 0;
  std::string reports_;  // bytes of messages not yet received
  TerminalSize size_;
  std::vector<std::pair<std::size_t, unsigned short>> resizes_;  // output length at each resize, new width
};

// Whether two sets of terminal attributes are the same mode (flags and control characters).
bool same_mode(const termios& left, const termios& right);

}  // namespace morvu::testing
