/*
 * Moves standard input between the cooked attributes found at capture and the raw attributes
 * derived from them, keeping the terminal guard's raw flag in step so a dying program's handlers
 * restore the right mode. capture must come first: it reads the attributes and arms the guard.
 * Entering and restoring use TCSAFLUSH retried on EINTR; output processing alone is toggled with
 * TCSANOW.
 */
#include "readline/terminal_mode.h"

#include <unistd.h>

#include <cerrno>

#include "readline/terminal_guard.h"

namespace morvu::readline {

namespace {

// TCSAFLUSH waits for output to drain, which a signal can interrupt.
int set_mode(const termios& mode) {
  int result;
  do {
    result = tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

termios raw_mode_of(const termios& cooked) {
  termios raw = cooked;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // Eight-bit characters, so bytes of multibyte input arrive unchanged.
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return raw;
}

std::expected<TerminalMode, AgentError> TerminalMode::capture() {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return std::unexpected(AgentError::io_errno(errno));
  guard_terminal_mode(mode);
  return TerminalMode(mode);
}

std::expected<void, AgentError> TerminalMode::enter_raw_mode() const {
  const termios raw = raw_mode_of(saved_mode_);
  // Marked before the switch, so a signal arriving during it still restores.
  set_raw_mode_active(true);
  if (set_mode(raw) != 0) {
    // errno is saved first, as clearing the flag could overwrite it.
    const int error = errno;
    set_raw_mode_active(false);
    return std::unexpected(AgentError::io_errno(error));
  }
  return {};
}

bool TerminalMode::set_output_processing(bool on) const {
  termios mode = raw_mode_of(saved_mode_);
  if (on) mode.c_oflag |= OPOST;
  // TCSANOW rather than TCSAFLUSH, so switching output processing drops no typed input.
  return tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

std::expected<void, AgentError> TerminalMode::restore_mode() const {
  if (set_mode(saved_mode_) != 0) return std::unexpected(AgentError::io_errno(errno));
  // Cleared only after success: a failed restore leaves the handlers still able to restore.
  set_raw_mode_active(false);
  return {};
}

}  // namespace morvu::readline
