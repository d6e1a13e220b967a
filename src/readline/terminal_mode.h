#pragma once
// The terminal attributes of standard input: the user's cooked mode as found
// at start, and the raw mode the line editor reads keys in.

#include <termios.h>

#include <expected>

#include "util/error.h"

namespace morvu::readline {

class TerminalMode {
 public:
  // Captures the current attributes of file descriptor 0; fails with Io when
  // standard input is not a terminal. Also arms the signal handlers that put
  // these attributes back if the program dies in raw mode.
  static std::expected<TerminalMode, AgentError> capture();

  // Raw mode derived from the saved attributes: no echo, no line buffering, no
  // signals from Ctrl-C or Ctrl-Z, no output processing, one byte per read.
  // TCSAFLUSH drops typed input the terminal holds that nobody has read yet.
  std::expected<void, AgentError> enter_raw_mode() const;
  // Back to the saved attributes, also with TCSAFLUSH.
  std::expected<void, AgentError> restore_mode() const;

  // Runs `action` with output processing on, so text it writes with plain
  // "\n" line ends starts each line at the left edge; the input side stays
  // raw and nothing typed is dropped.
  template <typename Action>
  void with_output_processing(Action&& action) const {
    const bool switched = set_output_processing(true);
    action();
    if (switched) set_output_processing(false);
  }

  const termios& saved_mode() const { return saved_mode_; }

 private:
  bool set_output_processing(bool on) const;
  explicit TerminalMode(const termios& saved_mode) : saved_mode_(saved_mode) {}
  termios saved_mode_;
};

// The raw-mode attributes made from `cooked`.
termios raw_mode_of(const termios& cooked);

}  // namespace morvu::readline
