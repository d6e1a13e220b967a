#pragma once
// The key handling of the line editor as a plain state machine: fed one input
// byte at a time, it edits its buffer and tells the terminal layer what to do
// next. It never touches the terminal, so every key can be tested directly.
//
// Everything counts bytes: the cursor is a byte index and motion and deletion
// move by one byte, so a multi-byte character takes several presses.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace morvu::readline {

// The text being edited and the edit position (a byte index, 0 to size).
struct EditBuffer {
  std::string bytes;
  std::size_t cursor = 0;
};

// What the terminal layer does after a byte has been handled.
enum class KeyAction {
  none,             // nothing to draw: the key did not apply, or a sequence is incomplete
  redraw,           // draw the line again
  cancel_line,      // Ctrl-C: the buffer is emptied; move to a new line, then redraw
  toggle_output,    // Ctrl-O: move to a new line, run the caller's action, redraw
  complete,         // Tab: complete the path after "@"
  edit_externally,  // Ctrl-G: hand the buffer to the user's editor
  submit,           // Enter, or end of input with text in the buffer
  end_of_input,     // Ctrl-D or end of input on an empty buffer
};

// The terminal's markers around pasted text while bracketed paste is on.
inline constexpr std::string_view paste_start = "\x1b[200~";
inline constexpr std::string_view paste_end = "\x1b[201~";

class KeyMachine {
 public:
  // `history` (oldest first) is borrowed for the life of the machine and must not change.
  explicit KeyMachine(std::span<const std::string> history);

  // Handles one input byte.
  KeyAction feed(unsigned char byte);
  // Handles a read that returned no bytes. Outside an escape sequence this is
  // end of input; inside one it abandons or completes the sequence.
  KeyAction feed_end();
  // Whether a failed read ends the call now. While the tail of a Ctrl+arrow or
  // Delete sequence is read, a failed read counts like an empty one.
  bool read_error_is_fatal() const;

  // Whether text between the paste markers is being taken: it is inserted as
  // one piece when the end marker comes, and nothing is drawn meanwhile.
  bool pasting() const;
  // Whether `byte` would act on more than the buffer (move to a new line,
  // run something, submit): what is pending on screen is drawn before it.
  bool ends_batch(unsigned char byte) const;

  // Bytes taken while telling an ESC [ 2 sequence from a paste marker that
  // turned out to be keys after all; they are fed again, one at a time,
  // before any new input.
  bool has_replay() const { return replay_pos_ < replay_.size(); }
  unsigned char take_replay();

  const EditBuffer& edit() const { return edit_; }
  // For completion and the external editor, which replace text and cursor.
  EditBuffer& edit() { return edit_; }

 private:
  enum class State { ground, escape, bracket, modifier, delete_tail, paste_marker, paste, paste_escape };

  KeyAction ground(unsigned char byte);
  KeyAction after_bracket(unsigned char byte);
  KeyAction modifier_byte(unsigned char byte);
  KeyAction delete_at_cursor();
  KeyAction previous_entry();
  KeyAction next_entry();
  void show(std::string text);
  KeyAction marker_byte(unsigned char byte);
  void paste_byte(unsigned char byte);
  KeyAction paste_escape_byte(unsigned char byte);
  void finish_paste();

  std::span<const std::string> history_;
  EditBuffer edit_;
  std::size_t history_pos_;
  std::string saved_line_;
  State state_ = State::ground;
  std::string modifier_;  // bytes read after ESC [ 1
  std::string marker_;    // bytes read after ESC [ 2, or after ESC inside a paste
  std::string pasted_;    // the paste so far, cleaned, not yet in the buffer
  bool after_cr_ = false; // the last pasted byte was a carriage return
  std::string replay_;
  std::size_t replay_pos_ = 0;
};

// Word motion: only the space byte separates words.
std::size_t word_right(std::string_view text, std::size_t cursor);
std::size_t word_left(std::string_view text, std::size_t cursor);

}  // namespace morvu::readline
