#include "readline/line_editor.h"

#include <unistd.h>

#include <array>
#include <cerrno>

#include "context/config.h"
#include "readline/complete.h"
#include "readline/terminal_guard.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/utf8.h"

namespace morvu::readline {

namespace {

// Keyboard input, read from standard input in blocks and handed out one byte
// at a time. It lives as long as the process: bytes that arrived together
// with a line break (a paste, or type-ahead) and were not taken by one
// read_line are the first keys of the next one.
class InputBuffer {
 public:
  enum class Status { byte, end, error };
  struct Read {
    Status status;
    unsigned char byte = 0;
    int error = 0;
  };

  Read next() {
    if (position_ == filled_) {
      ssize_t got;
      do {
        got = ::read(STDIN_FILENO, block_.data(), block_.size());
      } while (got < 0 && errno == EINTR);  // a SIGINT sent from outside only sets the interrupt flag
      if (got < 0) return {Status::error, 0, errno};
      if (got == 0) return {Status::end};
      position_ = 0;
      filled_ = static_cast<std::size_t>(got);
    }
    return {Status::byte, static_cast<unsigned char>(block_[position_++])};
  }

 private:
  std::array<char, 8192> block_{};
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

InputBuffer& keyboard() {
  static InputBuffer buffer;
  return buffer;
}

std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return count;
}

std::expected<void, AgentError> write_frame(std::string_view frame) {
  if (!write_all(STDOUT_FILENO, frame)) return std::unexpected(AgentError::io_errno(errno));
  return {};
}

}  // namespace

std::string render_line(std::string_view prompt, const EditBuffer& edit) {
  const std::string shown = lossy_utf8(edit.bytes);
  std::string frame = concat("\r\x1b[K", prompt, shown);
  if (edit.cursor < edit.bytes.size()) {
    // The cursor moves by columns, so count the characters shown after it,
    // not the bytes: "é" is two bytes but one column.
    const std::size_t total = character_count(shown);
    const std::size_t before = character_count(lossy_utf8(std::string_view(edit.bytes).substr(0, edit.cursor)));
    if (total > before) frame += concat("\x1b[", total - before, "D");
  }
  return frame;
}

std::expected<LineEditor, AgentError> LineEditor::create() {
  auto mode = TerminalMode::capture();
  if (!mode) return std::unexpected(std::move(mode.error()));
  History history = History::load(context::state_directory(context::home_directory()) / "history");
  std::error_code error;
  std::filesystem::path working_dir = std::filesystem::current_path(error);
  if (error) working_dir = ".";
  return LineEditor(*mode, std::move(history), std::move(working_dir));
}

LineEditor::LineEditor(TerminalMode mode, History history, std::filesystem::path working_dir)
    : mode_(mode), history_(std::move(history)), working_dir_(std::move(working_dir)) {}

LineEditor::~LineEditor() { restore_terminal_if_raw(); }

std::expected<LineResult, AgentError> LineEditor::read_line(std::string_view prompt, const ToggleAction& on_toggle,
                                                           const FirstKeyAction& on_first_key) {
  if (auto entered = mode_.enter_raw_mode(); !entered) return std::unexpected(std::move(entered.error()));
  auto outcome = edit_line(prompt, on_toggle, on_first_key);
  // Whatever happened, the user gets their terminal back before anything else.
  auto restored = mode_.restore_mode();
  const bool wrote = write_all(STDOUT_FILENO, "\n");
  const int write_error = errno;
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (!wrote) return std::unexpected(AgentError::io_errno(write_error));
  return outcome;
}

std::expected<std::string, AgentError> LineEditor::read_key(std::string_view question) const {
  if (auto entered = mode_.enter_raw_mode(); !entered) return std::unexpected(std::move(entered.error()));
  // Raw mode does no output processing: each line must start at the left edge itself.
  std::string shown;
  for (const char c : question) {
    if (c == '\n') shown.push_back('\r');
    shown.push_back(c);
  }
  (void)write_all(STDERR_FILENO, shown);
  std::array<char, 64> key{};
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, key.data(), key.size());
  } while (got < 0 && errno == EINTR && !interrupt_requested());
  const int read_error = errno;
  auto restored = mode_.restore_mode();
  if (got < 0 && read_error == EINTR) return std::string("\x03");
  if (got < 0) return std::unexpected(AgentError::io_errno(read_error));
  if (!restored) return std::unexpected(std::move(restored.error()));
  return std::string(key.data(), static_cast<std::size_t>(got));
}

std::expected<LineResult, AgentError> LineEditor::edit_line(std::string_view prompt, const ToggleAction& on_toggle,
                                                           const FirstKeyAction& on_first_key) {
  KeyMachine machine(history_.entries());
  if (auto drawn = write_frame(render_line(prompt, machine.edit())); !drawn) return std::unexpected(drawn.error());

  bool first_key = true;
  for (;;) {
    const InputBuffer::Read read = keyboard().next();
    if (first_key && on_first_key) on_first_key();
    first_key = false;
    KeyAction action;
    if (read.status == InputBuffer::Status::byte) {
      action = machine.feed(read.byte);
    } else if (read.status == InputBuffer::Status::end || !machine.read_error_is_fatal()) {
      action = machine.feed_end();
    } else {
      return std::unexpected(AgentError::io_errno(read.error));
    }

    std::string frame;
    switch (action) {
      case KeyAction::none:
        continue;
      case KeyAction::redraw:
        break;
      case KeyAction::cancel_line:
        frame = "\r\n";
        break;
      case KeyAction::toggle_output:
        if (auto moved = write_frame("\r\n"); !moved) return std::unexpected(moved.error());
        // The action prints blocks with "\n" line ends, meant for a cooked terminal.
        if (on_toggle) mode_.with_output_processing(on_toggle);
        break;
      case KeyAction::complete: {
        const Completion completion = complete_path(machine.edit(), working_dir_);
        if (!completion.changed && completion.candidates.empty()) continue;
        if (!completion.candidates.empty()) frame = candidate_listing(completion.candidates);
        break;
      }
      case KeyAction::edit_externally:
        if (auto edited = edit_externally(machine.edit(), mode_); !edited) return std::unexpected(edited.error());
        break;
      case KeyAction::submit: {
        std::string text = lossy_utf8(machine.edit().bytes);
        history_.add(text);
        return Line{std::move(text)};
      }
      case KeyAction::end_of_input:
        return EndOfInput{};
    }
    frame += render_line(prompt, machine.edit());
    if (auto drawn = write_frame(frame); !drawn) return std::unexpected(drawn.error());
  }
}

}  // namespace morvu::readline
