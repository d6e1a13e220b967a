#include "readline/key_machine.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvu::readline {
namespace {

// Feeds `keys`, where '\xff' stands for a read that returned no bytes (the
// machine itself never sees 0xFF as a marker; no case here types it).
KeyAction feed_all(KeyMachine& machine, std::string_view keys) {
  KeyAction last = KeyAction::none;
  for (const char key : keys) {
    last = key == '\xff' ? machine.feed_end() : machine.feed(static_cast<unsigned char>(key));
  }
  return last;
}

TEST(KeyMachine, EndOfInputAndEscapeTails) {
  struct Case {
    std::string keys;
    std::string text;
    std::size_t cursor;
    KeyAction last;
  };
  const Case cases[] = {
      {"\xff", "", 0, KeyAction::end_of_input},               // nothing typed
      {"abc\xff", "abc", 3, KeyAction::submit},                // end of input acts as Enter
      {"abc\x04", "abc", 3, KeyAction::none},                  // Ctrl-D on text does nothing
      {"\x04", "", 0, KeyAction::end_of_input},
      {"ab\x1b\xff" "c", "abc", 3, KeyAction::redraw},         // empty read after ESC abandons it
      {"ab\x1b[\xff" "c", "abc", 3, KeyAction::redraw},        // ... and after ESC [
      {"ab\x01\x1b[3\xff", "b", 0, KeyAction::redraw},         // Delete completes on an empty read
      {"ab\x1b[1\xff\xff\xff", "ab", 2, KeyAction::none},      // the three modifier bytes read as 0
      {"a b\x01\x1b[1;5\xff", "a b", 0, KeyAction::none},      // ";5\0" is no word motion
      {"ab\x1b[1~xyz", "abz", 3, KeyAction::redraw},           // ESC [ 1 ~ swallows two more keys
      {"ab\x1bOH", "abH", 3, KeyAction::redraw},               // ESC O is dropped, H is typed
      {"ab\x1b\x1b[D", "ab[D", 4, KeyAction::redraw},          // ESC ESC: both dropped
      {"ab\x01\x1b[3x", "b", 0, KeyAction::redraw},            // any byte ends Delete
      {"ab\x1b[3~", "ab", 2, KeyAction::none},                 // Delete at the end
      {"ab\x1b[C", "ab", 2, KeyAction::none},                  // Right at the end
      {"\x1b[D", "", 0, KeyAction::none},                      // Left at 0
      {"\x7f", "", 0, KeyAction::none},                        // Backspace at 0
      {"\x01", "", 0, KeyAction::redraw},                      // Ctrl-A redraws even at 0
      {"ab\x0b", "ab", 2, KeyAction::redraw},                  // Ctrl-K at the end
      {"\x17", "", 0, KeyAction::redraw},                      // Ctrl-W on nothing
      {"a\x02\x06\x1c\x1f" "b", "ab", 2, KeyAction::redraw},   // other control bytes are ignored
      {"a\x02", "a", 1, KeyAction::none},
      {"\x80\xfe", "\x80\xfe", 2, KeyAction::redraw},          // high bytes are inserted as they are
      {"ab\x03", "", 0, KeyAction::cancel_line},
      {"ab\x0f", "ab", 2, KeyAction::toggle_output},
      {"ab\x09", "ab", 2, KeyAction::complete},
      {"ab\x07", "ab", 2, KeyAction::edit_externally},
      {"\r", "", 0, KeyAction::submit},
      {"x\n", "x", 1, KeyAction::submit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    KeyMachine machine({});
    EXPECT_EQ(feed_all(machine, c.keys), c.last);
    EXPECT_EQ(machine.edit().bytes, c.text);
    EXPECT_EQ(machine.edit().cursor, c.cursor);
  }
}

TEST(KeyMachine, ReadErrorsAreFatalExceptInSequenceTails) {
  KeyMachine machine({});
  EXPECT_TRUE(machine.read_error_is_fatal());
  feed_all(machine, "\x1b");
  EXPECT_TRUE(machine.read_error_is_fatal());
  feed_all(machine, "[");
  EXPECT_TRUE(machine.read_error_is_fatal());
  feed_all(machine, "1");
  EXPECT_FALSE(machine.read_error_is_fatal());
  feed_all(machine, ";5C\x1b[3");
  EXPECT_FALSE(machine.read_error_is_fatal());
  feed_all(machine, "~");
  EXPECT_TRUE(machine.read_error_is_fatal());
}

TEST(KeyMachine, HistoryNavigation) {
  const std::vector<std::string> history = {"one", "two"};
  struct Case {
    std::string keys;
    std::string text;
    KeyAction last;
  };
  const Case cases[] = {
      {"\x1b[A", "two", KeyAction::redraw},
      {"\x10\x10", "one", KeyAction::redraw},
      {"\x10\x10\x10", "one", KeyAction::none},                // Up at the oldest entry
      {"\x1b[B", "", KeyAction::none},                         // Down on the new line
      {"abc\x1b[A\x1b[B", "abc", KeyAction::redraw},           // the new line comes back
      {"\x1b[AX\x1b[B\x1b[A", "two", KeyAction::redraw},       // edits to a recalled entry are lost
      {"abc\x10\x03\x0e", "abc", KeyAction::redraw},           // Ctrl-C keeps the saved line
      {"\xc3\x10\x0e", "\xef\xbf\xbd", KeyAction::redraw},     // the saved line is decoded leniently
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    KeyMachine machine(history);
    EXPECT_EQ(feed_all(machine, c.keys), c.last);
    EXPECT_EQ(machine.edit().bytes, c.text);
    EXPECT_EQ(machine.edit().cursor, c.text.size());
  }
}

TEST(KeyMachine, WordMotion) {
  struct Case {
    std::string text;
    std::size_t from;
    std::size_t right, left;
  };
  const Case cases[] = {
      {"  x y", 0, 3, 0},   // over the spaces, then the word; stops on the space after it
      {"ab  cd", 6, 6, 4},  // left from the end stops just after the spaces
      {"ab  cd", 4, 6, 0},  // left from a word start skips the spaces and the word before
      {"a\tb c", 0, 3, 0},  // a tab belongs to the word
      {"", 0, 0, 0},
      {"   ", 3, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(word_right(c.text, c.from), c.right);
    EXPECT_EQ(word_left(c.text, c.from), c.left);
  }
}

}  // namespace
}  // namespace morvu::readline
