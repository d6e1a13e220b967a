#include "readline/key_machine.h"

#include "util/utf8.h"

namespace morvu::readline {

namespace {
constexpr unsigned char escape_byte = 0x1B;
}  // namespace

std::size_t word_right(std::string_view text, std::size_t cursor) {
  while (cursor < text.size() && text[cursor] == ' ') ++cursor;
  while (cursor < text.size() && text[cursor] != ' ') ++cursor;
  return cursor;
}

std::size_t word_left(std::string_view text, std::size_t cursor) {
  while (cursor > 0 && text[cursor - 1] == ' ') --cursor;
  while (cursor > 0 && text[cursor - 1] != ' ') --cursor;
  return cursor;
}

KeyMachine::KeyMachine(std::span<const std::string> history) : history_(history), history_pos_(history.size()) {}

bool KeyMachine::read_error_is_fatal() const { return state_ != State::modifier && state_ != State::delete_tail; }

bool KeyMachine::pasting() const { return state_ == State::paste || state_ == State::paste_escape; }

bool KeyMachine::ends_batch(unsigned char byte) const {
  if (state_ != State::ground) return false;
  switch (byte) {
    case 0x03:  // Ctrl-C
    case 0x04:  // Ctrl-D
    case 0x07:  // Ctrl-G
    case 0x09:  // Tab
    case 0x0A:
    case 0x0D:  // Enter
    case 0x0F:  // Ctrl-O
      return true;
    default:
      return false;
  }
}

unsigned char KeyMachine::take_replay() {
  const auto byte = static_cast<unsigned char>(replay_[replay_pos_++]);
  if (replay_pos_ == replay_.size()) {
    replay_.clear();
    replay_pos_ = 0;
  }
  return byte;
}

KeyAction KeyMachine::feed_end() {
  switch (state_) {
    case State::ground:
      return edit_.bytes.empty() ? KeyAction::end_of_input : KeyAction::submit;
    case State::escape:
    case State::bracket:
      state_ = State::ground;
      return KeyAction::none;
    case State::modifier:
      return modifier_byte(0);
    case State::delete_tail:
      return delete_at_cursor();
    case State::paste_marker:
      // What was taken for a marker goes back to be read as keys; the end of
      // input comes again after them.
      replay_ += marker_;
      state_ = State::ground;
      return KeyAction::none;
    case State::paste_escape:
      state_ = State::paste;
      for (const char byte : marker_) paste_byte(static_cast<unsigned char>(byte));
      [[fallthrough]];
    case State::paste:
      finish_paste();
      return feed_end();
  }
  return KeyAction::none;
}

KeyAction KeyMachine::feed(unsigned char byte) {
  switch (state_) {
    case State::ground:
      return ground(byte);
    case State::escape:
      // Only CSI sequences are understood; ESC O (SS3) and the like lose both
      // bytes and the rest of the sequence is read as ordinary keys.
      state_ = byte == '[' ? State::bracket : State::ground;
      return KeyAction::none;
    case State::bracket:
      state_ = State::ground;
      return after_bracket(byte);
    case State::modifier:
      return modifier_byte(byte);
    case State::delete_tail:
      // The "~" of ESC [ 3 ~, or whatever came instead: taken without a look.
      return delete_at_cursor();
    case State::paste_marker:
      return marker_byte(byte);
    case State::paste:
      paste_byte(byte);
      return KeyAction::none;
    case State::paste_escape:
      return paste_escape_byte(byte);
  }
  return KeyAction::none;
}

KeyAction KeyMachine::ground(unsigned char byte) {
  std::string& text = edit_.bytes;
  std::size_t& cursor = edit_.cursor;
  switch (byte) {
    case 0x01:  // Ctrl-A
      cursor = 0;
      return KeyAction::redraw;
    case 0x03:  // Ctrl-C: history position and saved line stay as they are
      text.clear();
      cursor = 0;
      return KeyAction::cancel_line;
    case 0x04:  // Ctrl-D
      return text.empty() ? KeyAction::end_of_input : KeyAction::none;
    case 0x05:  // Ctrl-E
      cursor = text.size();
      return KeyAction::redraw;
    case 0x07:  // Ctrl-G
      return KeyAction::edit_externally;
    case 0x08:
    case 0x7F:  // Backspace
      if (cursor == 0) return KeyAction::none;
      text.erase(cursor - 1, 1);
      --cursor;
      return KeyAction::redraw;
    case 0x09:  // Tab
      return KeyAction::complete;
    case 0x0A:
    case 0x0D:  // Enter
      return KeyAction::submit;
    case 0x0B:  // Ctrl-K
      text.erase(cursor);
      return KeyAction::redraw;
    case 0x0E:  // Ctrl-N
      return next_entry();
    case 0x0F:  // Ctrl-O
      return KeyAction::toggle_output;
    case 0x10:  // Ctrl-P
      return previous_entry();
    case 0x15:  // Ctrl-U
      text.clear();
      cursor = 0;
      return KeyAction::redraw;
    case 0x17: {  // Ctrl-W
      const std::size_t start = word_left(text, cursor);
      text.erase(start, cursor - start);
      cursor = start;
      return KeyAction::redraw;
    }
    case escape_byte:
      state_ = State::escape;
      return KeyAction::none;
    default:
      if (byte < 0x20) return KeyAction::none;
      text.insert(cursor, 1, static_cast<char>(byte));
      ++cursor;
      return KeyAction::redraw;
  }
}

KeyAction KeyMachine::after_bracket(unsigned char byte) {
  std::size_t& cursor = edit_.cursor;
  switch (byte) {
    case 'A':
      return previous_entry();
    case 'B':
      return next_entry();
    case 'C':
      if (cursor >= edit_.bytes.size()) return KeyAction::none;
      ++cursor;
      return KeyAction::redraw;
    case 'D':
      if (cursor == 0) return KeyAction::none;
      --cursor;
      return KeyAction::redraw;
    case 'F':
      cursor = edit_.bytes.size();
      return KeyAction::redraw;
    case 'H':
      cursor = 0;
      return KeyAction::redraw;
    case '1':
      // Ctrl+Right is ESC [ 1 ; 5 C and Ctrl+Left ESC [ 1 ; 5 D. Exactly three
      // more bytes are taken, whatever they are (ESC [ 1 ~ swallows two keys).
      modifier_.clear();
      state_ = State::modifier;
      return KeyAction::none;
    case '3':
      state_ = State::delete_tail;
      return KeyAction::none;
    case '2':
      // ESC [ 2 0 0 ~ starts a paste; anything else after ESC [ 2 is read
      // as keys, as every unknown sequence is.
      marker_.clear();
      state_ = State::paste_marker;
      return KeyAction::none;
    default:
      return KeyAction::none;
  }
}

KeyAction KeyMachine::modifier_byte(unsigned char byte) {
  modifier_.push_back(static_cast<char>(byte));
  if (modifier_.size() < 3) return KeyAction::none;
  state_ = State::ground;
  if (modifier_ == ";5C") {
    edit_.cursor = word_right(edit_.bytes, edit_.cursor);
    return KeyAction::redraw;
  }
  if (modifier_ == ";5D") {
    edit_.cursor = word_left(edit_.bytes, edit_.cursor);
    return KeyAction::redraw;
  }
  return KeyAction::none;
}

KeyAction KeyMachine::delete_at_cursor() {
  state_ = State::ground;
  if (edit_.cursor >= edit_.bytes.size()) return KeyAction::none;
  edit_.bytes.erase(edit_.cursor, 1);
  return KeyAction::redraw;
}

KeyAction KeyMachine::previous_entry() {
  if (history_pos_ == 0) return KeyAction::none;
  if (history_pos_ == history_.size()) saved_line_ = lossy_utf8(edit_.bytes);
  --history_pos_;
  show(history_[history_pos_]);
  return KeyAction::redraw;
}

KeyAction KeyMachine::next_entry() {
  if (history_pos_ >= history_.size()) return KeyAction::none;
  ++history_pos_;
  show(history_pos_ == history_.size() ? saved_line_ : history_[history_pos_]);
  return KeyAction::redraw;
}

KeyAction KeyMachine::marker_byte(unsigned char byte) {
  marker_.push_back(static_cast<char>(byte));
  const std::string_view start_tail = paste_start.substr(3);  // "00~"
  const std::string_view end_tail = paste_end.substr(3);      // "01~"
  if (marker_ == start_tail) {
    state_ = State::paste;
    pasted_.clear();
    after_cr_ = false;
    return KeyAction::none;
  }
  if (marker_ == end_tail) {  // an end without a start: nothing to do
    state_ = State::ground;
    return KeyAction::none;
  }
  if (start_tail.starts_with(marker_) || end_tail.starts_with(marker_)) return KeyAction::none;
  state_ = State::ground;
  replay_ += marker_;
  return KeyAction::none;
}

// Pasted text goes in as it is, line breaks and tabs included; a carriage
// return (alone or before a line feed) becomes one line feed, and other
// control bytes, which would act as keys, are dropped.
void KeyMachine::paste_byte(unsigned char byte) {
  const bool was_cr = after_cr_;
  after_cr_ = byte == '\r';
  if (byte == escape_byte) {
    marker_.clear();
    state_ = State::paste_escape;
    return;
  }
  if (byte == '\r') {
    pasted_.push_back('\n');
  } else if (byte == '\n') {
    if (!was_cr) pasted_.push_back('\n');
  } else if (byte == '\t' || (byte >= 0x20 && byte != 0x7F)) {
    pasted_.push_back(static_cast<char>(byte));
  }
}

KeyAction KeyMachine::paste_escape_byte(unsigned char byte) {
  marker_.push_back(static_cast<char>(byte));
  const std::string_view end_tail = paste_end.substr(1);  // "[201~"
  if (marker_ == end_tail) {
    finish_paste();
    return KeyAction::redraw;
  }
  if (end_tail.starts_with(marker_)) return KeyAction::none;
  // Not the end: the escape is dropped and the bytes after it are pasted text.
  state_ = State::paste;
  const std::string taken = std::move(marker_);
  marker_.clear();
  for (const char taken_byte : taken) paste_byte(static_cast<unsigned char>(taken_byte));
  return KeyAction::none;
}

void KeyMachine::finish_paste() {
  state_ = State::ground;
  edit_.bytes.insert(edit_.cursor, pasted_);
  edit_.cursor += pasted_.size();
  pasted_.clear();
  pasted_.shrink_to_fit();
}

void KeyMachine::show(std::string text) {
  edit_.bytes = std::move(text);
  edit_.cursor = edit_.bytes.size();
}

}  // namespace morvu::readline
