// The pseudo-terminal driver of the tests.
#include "pty_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "util/utf8.h"

namespace morvu::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Retries after partial writes and EINTR. Any other error drops the rest without a report.
void write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Clamps at zero, so a passed deadline gives a zero-length poll instead of a negative timeout.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : 0ms;
}

// A status that is not a signal death is read as an exit code.
ExitStatus decode_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus::by_signal(WTERMSIG(status));
  return ExitStatus::with_code(WEXITSTATUS(status));
}

// A small terminal: enough of one to tell what a line editor left on screen.
class Screen {
 public:
  // Replays all the bytes in one pass. Each cell of a row holds one UTF-8 character, and row_ and
  // column_ are where the cursor ends up.
  explicit Screen(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const unsigned char byte = static_cast<unsigned char>(bytes[i]);
      if (byte == 0x1b) {
        i = escape(bytes, i + 1);
      } else if (byte == '\r') {
        column_ = 0;
        ++i;
      } else if (byte == '\n') {
        ++row_;
        ++i;
      } else if (byte == '\b') {
        if (column_ > 0) --column_;
        ++i;
      } else if (byte == '\t') {
        // Moves to the next multiple of 8: column 3 goes to 8, and column 8 goes to 16.
        column_ = (column_ / 8 + 1) * 8;
        ++i;
      } else if (byte < 0x20 || byte == 0x7f) {
        ++i;
      } else {
        // An invalid sequence becomes a fixed replacement string in one cell, and only its first
        // byte is skipped.
        std::size_t length = utf8_sequence_length(bytes.substr(i));
        put(length == 0 ? std::string("\xef\xbf\xbd") : std::string(bytes.substr(i, length)));
        i += length == 0 ? 1 : length;
      }
    }
  }

  // Trailing empty rows are dropped, while empty rows between text stay, so the joined text keeps
  // the vertical layout.
  std::string text() const {
    std::vector<std::string> shown;
    for (std::size_t row = 0; row < lines_.size(); ++row) shown.push_back(line(row));
    while (!shown.empty() && shown.back().empty()) shown.pop_back();
    std::string joined;
    for (std::size_t row = 0; row < shown.size(); ++row) {
      if (row > 0) joined += '\n';
      joined += shown[row];
    }
    return joined;
  }

  std::string line(std::size_t row) const {
    if (row >= lines_.size()) return {};
    std::string text;
    // Cells that the cursor skipped without writing show as spaces, and trailing spaces are then
    // trimmed.
    for (const std::string& cell : lines_[row]) text += cell.empty() ? " " : cell;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  std::size_t row() const { return row_; }

 private:
  // Rows are created on demand, so moving down with a newline or CSI B costs nothing until
  // something is written there.
  std::vector<std::string>& current_line() {
    if (lines_.size() <= row_) lines_.resize(row_ + 1);
    return lines_[row_];
  }

  // There is no wrapping at the terminal width: writing past the end of a row lengthens it, and
  // skipped cells stay empty.
  void put(std::string character) {
    auto& cells = current_line();
    if (cells.size() <= column_) cells.resize(column_ + 1);
    cells[column_++] = std::move(character);
  }

  // Handles the sequence after ESC starting at `i`; returns the index after it.
  std::size_t escape(std::string_view bytes, std::size_t i) {
    // A lone ESC at the end is dropped. An ESC followed by anything but '[' consumes exactly that
    // one byte.
    if (i >= bytes.size()) return i;
    if (bytes[i] != '[') return i + 1;
    ++i;
    std::string parameters;
    while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7e)) parameters += bytes[i++];
    // A sequence cut off at the end of the output is ignored.
    if (i >= bytes.size()) return i;
    const char final_byte = bytes[i];
    // atoi reads the first number: "5" gives 5, "1;2" gives 1, and an empty or "0" parameter gives
    // 1.
    const std::size_t count = parameters.empty() ? 1 : std::max(1, std::atoi(parameters.c_str()));
    switch (final_byte) {
      case 'K': {
        auto& cells = current_line();
        // "2" clears the whole row and "0" or nothing clears from the cursor on; other parameters
        // leave the row unchanged.
        if (parameters == "2")
          cells.clear();
        else if (parameters.empty() || parameters == "0") {
          if (cells.size() > column_) cells.resize(column_);
        }
        break;
      }
      case 'D':
        column_ = column_ > count ? column_ - count : 0;
        break;
      case 'C':
        column_ += count;
        break;
      case 'A':
        row_ = row_ > count ? row_ - count : 0;
        break;
      case 'B':
        row_ += count;
        break;
      case 'G':
        // The parameter counts columns from 1: ESC[5G puts the cursor on column 4, and ESC[G on
        // column 0.
        column_ = count - 1;
        break;
      case 'J':
        // Only "2" clears the screen, and the cursor stays where it was.
        if (parameters == "2") lines_.clear();
        break;
      default:  // colours and everything else leave the text alone
        break;
    }
    return i + 1;
  }

  std::vector<std::vector<std::string>> lines_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
};

}  // namespace

std::string describe(const ExitStatus& status) {
  // A signal takes precedence over the code.
  if (status.signal != 0) return "signal " + std::to_string(status.signal);
  return "exit " + std::to_string(status.code);
}

// Frames each message as its decimal length, a colon, then the bytes: "hi" is sent as "2:hi",
// which receive splits apart again.
void ChildChannel::send(std::string_view message) const {
  // Length first, so a message may hold any bytes.
  const std::string length = std::to_string(message.size()) + ":";
  write_fully(fd_, std::string(length).append(message));
}

PtySession PtySession::start(const std::filesystem::path& binary, std::vector<std::string> args, EnvChanges env,
                             std::filesystem::path cwd, TerminalSize size, ChildSetup setup) {
  // Everything the child needs is made here: after fork, in a test process
  // whose other threads (the stand-in's) may hold the allocator's lock, the
  // child must not allocate before it executes the program.
  std::vector<std::string> words{binary.string()};
  // argv and the environment are built before launch forks, so the child only reads them.
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  // Keeps every inherited variable whose name, the text before '=', is not in `env`. The loop
  // below then adds the changed ones that have a value, so a change without a value removes the
  // variable.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool changed = std::any_of(env.begin(), env.end(), [&](const auto& change) { return change.first == name; });
    if (!changed) entries.emplace_back(text);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> environment;
  for (std::string& entry : entries) environment.push_back(entry.data());
  environment.push_back(nullptr);
  // The failure message is made before fork, like argv.
  const std::string exec_failure = "exec " + binary.string() + ": ";
  // The lambda captures locals by reference. It runs only in the child, which launch forks before
  // this function returns, so those locals still exist there. Its exit codes are 125 when setup
  // fails and 127 when execve fails; the message goes to descriptor 2, which is the terminal.
  return launch(
      [&](const ChildChannel&) {
        if (setup && !setup()) {
          write_fully(2, std::string("setup failed: ") + std::strerror(errno) + "\n");
          return 125;
        }
        ::execve(binary.c_str(), argv.data(), environment.data());
        write_fully(2, exec_failure);
        write_fully(2, std::strerror(errno));
        write_fully(2, "\n");
        return 127;
      },
      {}, cwd, size);
}

// `body` runs in the forked child after setenv and unsetenv have applied `env`, and its return
// value becomes the exit code.
PtySession PtySession::run(std::function<int(const ChildChannel&)> body, EnvChanges env, std::filesystem::path cwd,
                           TerminalSize size) {
  return launch(body, env, cwd, size);
}

PtySession PtySession::launch(const std::function<int(const ChildChannel&)>& child_main, const EnvChanges& env,
                              const std::filesystem::path& cwd, TerminalSize terminal_size) {
  // The child blocks on gate until the parent has read the terminal's attributes, so
  // initial_attributes_ holds them before the child can change them.
  int gate[2];
  int reports[2];
  // Both pipes are O_CLOEXEC, so an exec in the child also closes its end of the report channel.
  if (::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(reports, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  winsize size{};
  size.ws_row = terminal_size.rows;
  size.ws_col = terminal_size.columns;

  PtySession session;
  session.size_ = terminal_size;
  // forkpty makes the child's standard streams the terminal's other side, sized to terminal_size.
  session.pid_ = ::forkpty(&session.master_fd_, nullptr, nullptr, &size);
  if (session.pid_ < 0) throw std::runtime_error("forkpty failed");
  if (session.pid_ == 0) {
    // The child: wait until the parent has recorded the terminal's attributes.
    ::close(gate[1]);
    ::close(reports[0]);
    char go;
    // Reads the 'g', or 0 if the parent closed the pipe without writing; the child goes on in
    // either case.
    while (::read(gate[0], &go, 1) < 0 && errno == EINTR) {
    }
    ::close(gate[0]);
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Exit 126 reports a directory that could not be entered, as in PipedProcess.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const ChildChannel channel(reports[1]);
    ::_exit(child_main(channel));
  }

  ::close(gate[0]);
  ::close(reports[1]);
  // The parent keeps only the read end of reports. It sees end of file once the child exits or
  // executes.
  session.report_fd_ = reports[0];
  ::fcntl(session.master_fd_, F_SETFD, FD_CLOEXEC);
  ::fcntl(session.master_fd_, F_SETFL, ::fcntl(session.master_fd_, F_GETFL) | O_NONBLOCK);
  ::tcgetattr(session.master_fd_, &session.initial_attributes_);
  // Releases the child only after the terminal is non-blocking and its attributes are recorded.
  write_fully(gate[1], "g");
  ::close(gate[1]);
  return session;
}

// The moved-from session is left with pid_ and descriptors at -1, so its destructor neither kills
// nor closes anything.
PtySession::PtySession(PtySession&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      master_fd_(std::exchange(other.master_fd_, -1)),
      report_fd_(std::exchange(other.report_fd_, -1)),
      exit_status_(other.exit_status_),
      initial_attributes_(other.initial_attributes_),
      output_(std::move(other.output_)),
      search_from_(other.search_from_),
      reports_(std::move(other.reports_)),
      size_(other.size_),
      resizes_(std::move(other.resizes_)) {}

PtySession::~PtySession() {
  // A child whose status was recorded has been reaped and is not signalled again.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_fd_ >= 0) ::close(master_fd_);
  if (report_fd_ >= 0) ::close(report_fd_);
}

// Writes are what the program reads as keyboard input. The loop stops after a hang-up or an error
// other than EINTR or EAGAIN, and the remaining bytes are dropped.
void PtySession::type(std::string_view bytes) {
  while (!bytes.empty() && master_fd_ >= 0) {
    const ssize_t written = ::write(master_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The terminal's input queue is full: wait until the child has read
        // some of it, keeping its output moving meanwhile.
        pollfd poll_fd{master_fd_, POLLIN | POLLOUT, 0};
        // Reading the child's output while waiting avoids a standstill: otherwise a child blocked
        // on a full output queue never reads its input.
        if (::poll(&poll_fd, 1, 10) > 0 && (poll_fd.revents & POLLIN) != 0) pump();
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void PtySession::pump(std::chrono::milliseconds timeout) {
  if (master_fd_ < 0) return;
  pollfd poll_fd{master_fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&poll_fd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return;
  // Take everything that is there now without waiting again. A read of EIO
  // means every holder of the terminal's other side has closed it.
  for (;;) {
    char block[4096];
    // The loop ends on EAGAIN when nothing more is there now, or on end of file or EIO after a
    // hang-up.
    const ssize_t got = ::read(master_fd_, block, sizeof block);
    if (got > 0) {
      // Output is kept raw, escape sequences included; Screen and TerminalScreen interpret it
      // later.
      output_.append(block, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;
  }
}

bool PtySession::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t found = output_.find(text, search_from_); found != std::string::npos) {
      // Later searches start past this match, so each call consumes one occurrence. With output
      // "ab ab", two waits for "ab" succeed and a third waits for new output.
      search_from_ = found + text.size();
      return true;
    }
    if (Clock::now() >= deadline) return false;
    // Waits in slices of at most 50 ms so the text is checked again after each batch of output.
    pump(std::min<std::chrono::milliseconds>(remaining(deadline), 50ms));
  }
}

bool PtySession::read_reports(std::chrono::milliseconds timeout) {
  if (report_fd_ < 0) return false;
  pollfd fds[2] = {{report_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, master_fd_ >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  // Terminal output is drained as well, so a child that writes to the terminal while reporting
  // does not block on it.
  if (fds[1].revents != 0) pump();
  // True means progress or only terminal output; false means a timeout or a closed channel.
  if (fds[0].revents == 0) return true;
  char block[4096];
  const ssize_t got = ::read(report_fd_, block, sizeof block);
  // End of file means every holder of the write end has exited or executed.
  if (got <= 0) {
    if (got < 0 && errno == EINTR) return true;
    ::close(report_fd_);
    report_fd_ = -1;
    return false;
  }
  reports_.append(block, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> PtySession::receive(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const std::size_t colon = reports_.find(':'); colon != std::string::npos) {
      // A message whose bytes have not all arrived stays in reports_ until a later read completes
      // it.
      const std::size_t length = std::stoul(reports_.substr(0, colon));
      if (reports_.size() >= colon + 1 + length) {
        std::string message = reports_.substr(colon + 1, length);
        reports_.erase(0, colon + 1 + length);
        return message;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // False with the channel still open was only a timed-out slice, and the loop goes on until the
    // deadline.
    if (!read_reports(std::min<std::chrono::milliseconds>(remaining(deadline), 50ms)) && report_fd_ < 0) {
      return std::nullopt;
    }
  }
}

// Rebuilds the screen from the whole output on every call.
std::string PtySession::screen_text() const { return Screen(output_).text(); }

std::string PtySession::cursor_line() const {
  // The row where the cursor ended after all the output.
  const Screen screen(output_);
  return screen.line(screen.row());
}

// Only the width changes; the row count stays that of the starting size.
void PtySession::resize(unsigned short columns) {
  if (master_fd_ < 0) return;
  // What the program wrote before was drawn at the old width.
  pump();
  // Records the output offset, so terminal() replays the bytes before it at the old width. The
  // pump just before makes that offset include everything written so far.
  resizes_.emplace_back(output_.size(), columns);
  winsize size{};
  size.ws_row = size_.rows;
  size.ws_col = columns;
  ::ioctl(master_fd_, TIOCSWINSZ, &size);
}

// With resizes_ holding {(100, 40)}, bytes 0..99 are fed at the starting width, the screen is
// resized to 40 columns, and the rest is fed after that.
TerminalScreen PtySession::terminal() const {
  TerminalScreen screen(size_.columns);
  std::size_t fed = 0;
  for (const auto& [at, columns] : resizes_) {
    screen.feed(std::string_view(output_).substr(fed, at - fed));
    screen.resize(columns);
    fed = at;
  }
  screen.feed(std::string_view(output_).substr(fed));
  return screen;
}

bool PtySession::wait_for_terminal(const std::function<bool(const TerminalScreen&)>& done,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The screen is rebuilt from all the output before each check.
    if (done(terminal())) return true;
    if (Clock::now() >= deadline) return false;
    pump(std::min<std::chrono::milliseconds>(remaining(deadline), 50ms));
  }
}

bool PtySession::is_running() {
  if (exit_status_) return false;
  int status;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  // The status is recorded once, and later calls return without calling waitpid.
  if (done == pid_) exit_status_ = decode_status(status);
  return !exit_status_;
}

std::optional<ExitStatus> PtySession::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (is_running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Pumping keeps the child from blocking on a full terminal; after a hang-up there is nothing
    // to pump, so the loop sleeps 10 ms instead.
    pump(10ms);
    if (master_fd_ < 0) ::usleep(10000);
  }
  // Collects what the child wrote just before it exited.
  pump();
  return exit_status_;
}

void PtySession::send_signal(int signal_number) {
  // After the child is reaped, its pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !exit_status_) ::kill(pid_, signal_number);
}

// Closing the master side is the hang-up the child sees. Afterwards type, pump and resize do
// nothing.
void PtySession::hang_up() {
  if (master_fd_ < 0) return;
  ::close(master_fd_);
  master_fd_ = -1;
}

// The terminal's current mode, for comparison with the mode recorded at launch.
std::optional<termios> PtySession::attributes() const {
  termios mode{};
  if (master_fd_ < 0 || ::tcgetattr(master_fd_, &mode) != 0) return std::nullopt;
  return mode;
}

bool same_mode(const termios& left, const termios& right) {
  // Fields other than the four flag words and c_cc, such as the speeds, are not compared.
  return left.c_iflag == right.c_iflag && left.c_oflag == right.c_oflag && left.c_cflag == right.c_cflag &&
         left.c_lflag == right.c_lflag && std::memcmp(left.c_cc, right.c_cc, sizeof left.c_cc) == 0;
}

}  // namespace morvu::testing
