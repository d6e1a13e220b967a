// Frames drawn into an emulated terminal: what ends up on which row, and where
// the cursor stands.
#include "readline/layout.h"

#include <gtest/gtest.h>

#include "terminal_screen.h"

namespace morvu::readline {
namespace {

using morvu::testing::TerminalScreen;

// What the emulated screen shows after the bytes are fed: the text of its rows and the cursor's
// row and column, both from 0. Comparing whole values checks layout and cursor together.
struct Shown {
  std::vector<std::string> rows;
  std::size_t row;
  std::size_t column;
  bool operator==(const Shown&) const = default;
};

// googletest finds this through argument lookup, so a failed comparison prints rows and cursor
// instead of raw bytes.
void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "cursor " << shown.row << "," << shown.column << " rows";
  for (const std::string& row : shown.rows) *out << " [" << row << "]";
}

// One frame from a fresh row: the default DrawnRows is one row with the cursor on it, so only that
// row is cleared, and the screen is as wide as the frame was laid out for.
Shown draw(std::string_view prompt, std::string text, std::size_t cursor, std::size_t width) {
  TerminalScreen screen(width);
  screen.feed(render_frame(prompt, EditBuffer{std::move(text), cursor}, width, {}).bytes);
  return {screen.rows(), screen.cursor_row(), screen.cursor_column()};
}

TEST(Layout, PlacesTextAndCursorAtWidth10) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t cursor;
    Shown shown;
  };
  // The prompt takes 2 columns, so 8 text bytes fill a row: cursor 7 is 'h' on column 9, and
  // cursor 8 is 'i', which the terminal has wrapped to the next row.
  const Case cases[] = {
      {"fits", "abc", 1, {{"> abc"}, 0, 3}},
      {"wraps", "abcdefghij", 10, {{"> abcdefgh", "ij"}, 1, 2}},
      {"cursor on the wrap column", "abcdefghij", 8, {{"> abcdefgh", "ij"}, 1, 0}},
      {"cursor before the last column", "abcdefghij", 7, {{"> abcdefgh", "ij"}, 0, 9}},
      {"row exactly full", "abcdefgh", 8, {{"> abcdefgh"}, 1, 0}},
      {"wide character does not fit the last column", "abcdefg\xe6\xbc\xa2", 10, {{"> abcdefg", "\xe6\xbc\xa2"}, 1, 2}},
      {"cursor on a wrapped wide character", "abcdefg\xe6\xbc\xa2", 7, {{"> abcdefg", "\xe6\xbc\xa2"}, 1, 0}},
      {"emoji takes two columns", "\xf0\x9f\x98\x80x", 4, {{"> \xf0\x9f\x98\x80x"}, 0, 4}},
      {"combining mark takes none", "e\xcc\x81x", 3, {{"> e\xcc\x81x"}, 0, 3}},
      {"cursor inside a character stands after it", "\xc3\xa9x", 1, {{"> \xc3\xa9x"}, 0, 3}},
      {"invalid byte is one U+FFFD", "a\xff" "b", 2, {{"> a\xef\xbf\xbd" "b"}, 0, 4}},
      {"line breaks start rows", "ab\ncd", 1, {{"> ab", "cd"}, 0, 3}},
      {"cursor on a line break", "ab\ncd", 2, {{"> ab", "cd"}, 0, 4}},
      {"full row then a line break", "abcdefgh\nx", 10, {{"> abcdefgh", "x"}, 1, 1}},
      {"tab to the next stop", "a\tb", 3, {{"> a     b"}, 0, 9}},
      {"control bytes shown as ^X", "a\x01" "b\x1b", 4, {{"> a^Ab^["}, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(draw("> ", c.text, c.cursor, 10), c.shown);
  }
}

TEST(Layout, PromptEscapesTakeNoRoom) {
  // The bold and reset sequences take no columns, so the text wraps after the same 8 bytes as with
  // a plain "> ".
  EXPECT_EQ(draw("\x1b[1m>\x1b[0m ", "abcdefghij", 10, 10), (Shown{{"> abcdefgh", "ij"}, 1, 2}));
}

TEST(Layout, OneRowIsDrawnAsBefore) {
  // "p> ", 'h' and the two-byte 'é' put cursor byte 3 at column 5 and the end at column 8, hence
  // the move 3 left; with the cursor at the end no move follows.
  EXPECT_EQ(render_frame("p> ", EditBuffer{"h\xc3\xa9llo", 3}, 80, {}).bytes, "\r\x1b[Kp> h\xc3\xa9llo\x1b[3D");
  EXPECT_EQ(render_frame("p> ", EditBuffer{"abc", 3}, 80, {}).bytes, "\r\x1b[Kp> abc");
}

// Each frame clears exactly the rows of the one before, wherever its cursor
// was, and leaves what was above alone.
TEST(Layout, RedrawClearsTheRowsDrawnBefore) {
  TerminalScreen screen(10);
  // The frames start on screen row 1, so row 0 shows that clearing stops at each frame's first
  // row.
  screen.feed("above\r\n");
  DrawnRows drawn;
  // Each call passes the rows the last frame drew, as the editor does between keys.
  auto show = [&](std::string text, std::size_t cursor) {
    const Frame frame = render_frame("> ", EditBuffer{std::move(text), cursor}, 10, drawn);
    drawn = frame.drawn;
    screen.feed(frame.bytes);
    return Shown{screen.rows(), screen.cursor_row(), screen.cursor_column()};
  };
  EXPECT_EQ(show("abcdefghijklmnopqrstu", 3), (Shown{{"above", "> abcdefgh", "ijklmnopqr", "stu"}, 1, 5}));
  EXPECT_EQ(drawn, (DrawnRows{3, 0}));
  // The previous cursor was on row 0 of three, so this frame first steps down two rows before
  // clearing upward; byte 12 is 'm', column 4 of the second text row.
  EXPECT_EQ(show("abcdefghijklmnopqrst", 12), (Shown{{"above", "> abcdefgh", "ijklmnopqr", "st"}, 2, 4}));
  // Three shorter rows replace three longer ones, and nothing of the old text remains on any of
  // them.
  EXPECT_EQ(show("ab\ncd\nef", 0), (Shown{{"above", "> ab", "cd", "ef"}, 1, 2}));
  // A one-row frame after a three-row one clears the two rows below it, and drawn shrinks back to
  // one row.
  EXPECT_EQ(show("x", 1), (Shown{{"above", "> x"}, 1, 3}));
  EXPECT_EQ(drawn, (DrawnRows{1, 0}));
  // After a full last row the cursor has moved to a row of its own.
  EXPECT_EQ(show("abcdefgh", 8), (Shown{{"above", "> abcdefgh"}, 2, 0}));
  // From row 0 of three rows, two rows down reach the last one; from the last row no move is
  // written.
  EXPECT_EQ(below_frame({3, 0}), "\x1b[2B");
  EXPECT_EQ(below_frame({3, 2}), "");
}

TEST(Layout, CharacterWidths) {
  EXPECT_EQ(char_width(U'a'), 1);
  EXPECT_EQ(char_width(U'\u00e9'), 1);
  EXPECT_EQ(char_width(U'\u0301'), 0);  // combining acute accent
  EXPECT_EQ(char_width(U'\u200d'), 0);  // zero-width joiner
  EXPECT_EQ(char_width(U'\u6f22'), 2);  // CJK ideograph
  EXPECT_EQ(char_width(U'\uac00'), 2);  // Hangul syllable
  EXPECT_EQ(char_width(U'\uff21'), 2);  // fullwidth A
  EXPECT_EQ(char_width(U'\U0001F600'), 2);
  // No table holds U+2500, so it falls through to one column.
  EXPECT_EQ(char_width(U'\u2500'), 1);  // box drawing
  // One column, the same one column paint_unit counts when it shows an invalid byte as U+FFFD.
  EXPECT_EQ(char_width(U'\ufffd'), 1);
}

}  // namespace
}  // namespace morvu::readline
