#pragma once
// The line editor: draws the prompt line itself in raw mode, edits a byte
// buffer with the keys of KeyMachine, keeps an input history that survives
// restarts, and hands Tab and Ctrl-G to completion and the external editor.
// It knows nothing of commands: the caller gives the prompt and the Ctrl-O
// action and gets back a line or the news that input has ended.

#include <signal.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "readline/history.h"
#include "readline/key_machine.h"
#include "readline/terminal_mode.h"
#include "util/error.h"

namespace morvu::readline {

// A submitted line, decoded leniently as UTF-8; possibly empty.
struct Line {
  std::string text;
  bool operator==(const Line&) const = default;
};
// Ctrl-D on an empty line, or standard input at its end.
struct EndOfInput {
  bool operator==(const EndOfInput&) const = default;
};
using LineResult = std::variant<Line, EndOfInput>;

// Run for Ctrl-O after the editor has moved to a new line; the editor redraws
// the prompt and the text being edited afterwards. May write to the terminal.
using ToggleAction = std::function<void()>;
// Run once when the first key of a line has been read, before it is handled:
// work started there overlaps the typing of the line.
using FirstKeyAction = std::function<void()>;

// One per program: the history and the buffered keyboard input carry over
// from one prompt to the next. Used on the main thread only.
class LineEditor {
 public:
  // Captures the terminal attributes of standard input (Io when it is not a
  // terminal), loads the history from HOME/.morvu/history and takes the
  // current directory as the base of "@" completion.
  static std::expected<LineEditor, AgentError> create(const std::filesystem::path& history_file);

  // Reads one line at `prompt`. Holds standard input in raw mode for the whole
  // call, with the terminal's bracketed paste on, and always leaves it in the
  // saved mode with bracketed paste off, then writes "\n". The line is drawn
  // over as many rows as the terminal's width asks, again when the terminal is
  // resized, and once for all the keys that arrived together. Fails with
  // Io when the terminal cannot be switched, read or written, or the external
  // editor's file cannot be written or read back; the text typed is lost then.
  std::expected<LineResult, AgentError> read_line(std::string_view prompt, const ToggleAction& on_toggle = {},
                                                  const FirstKeyAction& on_first_key = {});

  // Shows `question` on standard error and reads one key in raw mode straight
  // from the terminal: the bytes of one read (a key that sends a sequence
  // arrives whole), "\x03" when a SIGINT came instead, empty at the end of
  // input. Keys typed before the question is shown are dropped by the switch
  // to raw mode, which comes first; text buffered for the next prompt stays
  // where it is.
  std::expected<std::string, AgentError> read_key(std::string_view question) const;

  std::expected<void, AgentError> enter_raw_mode() const { return mode_.enter_raw_mode(); }
  std::expected<void, AgentError> restore_mode() const { return mode_.restore_mode(); }

  std::span<const std::string> history() const { return history_.entries(); }
  const std::filesystem::path& history_path() const { return history_.path(); }
  const std::filesystem::path& working_dir() const { return working_dir_; }

  LineEditor(LineEditor&&) = default;
  LineEditor& operator=(LineEditor&&) = default;
  // Leaves raw mode if a read_line is somehow still holding it.
  ~LineEditor();

 private:
  LineEditor(TerminalMode mode, History history, std::filesystem::path working_dir);
  std::expected<LineResult, AgentError> edit_line(std::string_view prompt, const ToggleAction& on_toggle,
                                                  const FirstKeyAction& on_first_key, const sigset_t& wait_mask);

  TerminalMode mode_;
  History history_;
  std::filesystem::path working_dir_;
};

}  // namespace morvu::readline
