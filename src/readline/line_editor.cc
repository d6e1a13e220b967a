#include "readline/line_editor.h"

#include <unistd.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "readline/complete.h"
#include "readline/layout.h"
#include "readline/terminal_guard.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/utf8.h"

namespace morvu::readline {

namespace {

// Set by the SIGWINCH handler, and nothing more: the editor looks at it while
// it waits for a key and draws the line again for the new width.
std::atomic<bool> resized{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_resize_signal(int) { resized.store(true); }

// Keyboard input, read from standard input in blocks and handed out one byte
// at a time. It lives as long as the process: bytes that arrived together
// with a line break (a paste, or type-ahead) and were not taken by one
// read_line are the first keys of the next one.
class InputBuffer {
 public:
  enum class Status { filled, end, error, resized };
  struct Fill {
    Status status;
    int error = 0;
  };

  bool buffered() const { return position_ < filled_; }
  unsigned char take() { return static_cast<unsigned char>(block_[position_++]); }

  // Whether the terminal holds more input right now.
  static bool waiting() {
    pollfd poll_fd{STDIN_FILENO, POLLIN, 0};
    return ::poll(&poll_fd, 1, 0) > 0;
  }

  // Waits for input and reads a block of it. While waiting, SIGWINCH is let
  // through by `wait_mask` only, so a resize cannot slip in between the look
  // at the flag and the wait.
  Fill fill(const sigset_t& wait_mask) {
    for (;;) {
      if (resized.load()) return {Status::resized};
      pollfd poll_fd{STDIN_FILENO, POLLIN, 0};
      if (::ppoll(&poll_fd, 1, nullptr, &wait_mask) < 0) {
        if (errno == EINTR) continue;  // a resize, or a SIGINT sent from outside (it only sets the interrupt flag)
        return {Status::error, errno};
      }
      const ssize_t got = ::read(STDIN_FILENO, block_.data(), block_.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {Status::error, errno};
      }
      if (got == 0) return {Status::end};
      position_ = 0;
      filled_ = static_cast<std::size_t>(got);
      return {Status::filled};
    }
  }

 private:
  std::array<char, 65536> block_{};
  std::size_t position_ = 0;
  std::size_t filled_ = 0;
};

InputBuffer& keyboard() {
  static InputBuffer buffer;
  return buffer;
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return default_width;
}

std::expected<void, AgentError> write_frame(std::string_view frame) {
  if (!write_all(STDOUT_FILENO, frame)) return std::unexpected(AgentError::io_errno(errno));
  return {};
}

// Watches for SIGWINCH for the life of a read_line only, so that a resize
// during a turn interrupts no system call elsewhere. The signal is blocked on
// this thread except inside the wait for input (threads started meanwhile
// inherit the block).
class ResizeWatch {
 public:
  ResizeWatch() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGWINCH);
    pthread_sigmask(SIG_BLOCK, &block, &saved_mask_);
    wait_mask_ = saved_mask_;
    sigdelset(&wait_mask_, SIGWINCH);
    struct sigaction action {};
    action.sa_handler = on_resize_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, &saved_action_);
  }
  ResizeWatch(const ResizeWatch&) = delete;
  ~ResizeWatch() {
    sigaction(SIGWINCH, &saved_action_, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  const sigset_t& wait_mask() const { return wait_mask_; }

 private:
  sigset_t saved_mask_;
  sigset_t wait_mask_;
  struct sigaction saved_action_ {};
};

}  // namespace

std::expected<LineEditor, AgentError> LineEditor::create(const std::filesystem::path& history_file) {
  auto mode = TerminalMode::capture();
  if (!mode) return std::unexpected(std::move(mode.error()));
  History history = History::load(history_file);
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
  std::expected<LineResult, AgentError> outcome;
  {
    const ResizeWatch watch;
    outcome = edit_line(prompt, on_toggle, on_first_key, watch.wait_mask());
  }
  // Whatever happened, the user gets their terminal back before anything else.
  auto restored = mode_.restore_mode();
  set_bracketed_paste_active(false);
  const bool wrote = write_all(STDOUT_FILENO, concat(bracketed_paste_off, "\n"));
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
                                                           const FirstKeyAction& on_first_key,
                                                           const sigset_t& wait_mask) {
  KeyMachine machine(history_.entries());
  InputBuffer& input = keyboard();
  resized.store(false);
  std::size_t width = terminal_width();
  DrawnRows drawn;  // the fresh row the caller left the cursor on

  // Draws the line for the state the keys so far have left.
  auto draw = [&](std::string before = {}) -> std::expected<void, AgentError> {
    Frame frame = render_frame(prompt, machine.edit(), width, drawn);
    drawn = frame.drawn;
    return write_frame(before + frame.bytes);
  };

  // The terminal marks pastes from now on; the mark is taken off on every way
  // out, the signal paths included.
  set_bracketed_paste_active(true);
  if (auto shown = draw(std::string(bracketed_paste_on)); !shown) return std::unexpected(shown.error());

  bool first_key = true;
  bool dirty = false;  // keys have changed the line since it was last drawn
  for (;;) {
    std::optional<unsigned char> byte;
    bool ended = false;
    if (machine.has_replay()) {
      byte = machine.take_replay();
    } else if (input.buffered()) {
      byte = input.take();
    } else {
      // Everything that had arrived is handled: now is the time to draw, unless
      // more keys are already waiting or a paste is still coming in.
      if (resized.exchange(false)) {
        width = terminal_width();
        dirty = true;
      }
      if (dirty && !machine.pasting() && !InputBuffer::waiting()) {
        if (auto shown = draw(); !shown) return std::unexpected(shown.error());
        dirty = false;
      }
      const InputBuffer::Fill fill = input.fill(wait_mask);
      if (fill.status == InputBuffer::Status::resized) continue;
      if (fill.status == InputBuffer::Status::filled) {
        byte = input.take();
      } else if (fill.status == InputBuffer::Status::end || !machine.read_error_is_fatal()) {
        ended = true;
      } else {
        return std::unexpected(AgentError::io_errno(fill.error));
      }
    }
    if (first_key && on_first_key) on_first_key();
    first_key = false;

    // Keys that print below the line or leave the editor come after the line
    // as the keys before them left it.
    std::string before;
    if (dirty && (ended ? !machine.pasting() : machine.ends_batch(*byte))) {
      Frame frame = render_frame(prompt, machine.edit(), width, drawn);
      before = std::move(frame.bytes);
      drawn = frame.drawn;
      dirty = false;
    }
    const KeyAction action = ended ? machine.feed_end() : machine.feed(*byte);

    std::string frame;
    switch (action) {
      case KeyAction::none:
        if (!before.empty()) {
          if (auto shown = write_frame(before); !shown) return std::unexpected(shown.error());
        }
        continue;
      case KeyAction::redraw:
        dirty = true;
        if (!before.empty()) {
          if (auto shown = write_frame(before); !shown) return std::unexpected(shown.error());
        }
        continue;
      case KeyAction::cancel_line:
        before += below_frame(drawn) + "\r\n";
        drawn = {};
        break;
      case KeyAction::toggle_output: {
        if (auto moved = write_frame(before + below_frame(drawn) + "\r\n"); !moved) {
          return std::unexpected(moved.error());
        }
        before.clear();
        drawn = {};
        // The action prints blocks with "\n" line ends, meant for a cooked terminal.
        if (on_toggle) mode_.with_output_processing(on_toggle);
        break;
      }
      case KeyAction::complete: {
        const Completion completion = complete_path(machine.edit(), working_dir_);
        if (!completion.changed && completion.candidates.empty()) {
          if (!before.empty()) {
            if (auto shown = write_frame(before); !shown) return std::unexpected(shown.error());
          }
          continue;
        }
        if (!completion.candidates.empty()) {
          before += below_frame(drawn) + candidate_listing(completion.candidates);
          drawn = {};
        }
        break;
      }
      case KeyAction::edit_externally:
        // The user's editor starts on a fresh row below the text and owns the
        // terminal meanwhile, its paste marks included.
        set_bracketed_paste_active(false);
        if (auto moved = write_frame(before + below_frame(drawn) + std::string(bracketed_paste_off)); !moved) {
          return std::unexpected(moved.error());
        }
        before.clear();
        if (auto edited = edit_externally(machine.edit(), mode_); !edited) return std::unexpected(edited.error());
        set_bracketed_paste_active(true);
        before = bracketed_paste_on;
        drawn = {};
        width = terminal_width();
        break;
      case KeyAction::submit:
      case KeyAction::end_of_input: {
        // What follows the line starts below all of its rows.
        before += below_frame(drawn);
        if (!before.empty()) {
          if (auto shown = write_frame(before); !shown) return std::unexpected(shown.error());
        }
        if (action == KeyAction::end_of_input) return EndOfInput{};
        std::string text = lossy_utf8(machine.edit().bytes);
        history_.add(text);
        return Line{std::move(text)};
      }
    }
    if (auto shown = draw(std::move(before)); !shown) return std::unexpected(shown.error());
    dirty = false;
  }
}

}  // namespace morvu::readline
