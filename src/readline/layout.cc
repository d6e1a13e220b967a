/*
 * Lays out the prompt and the edit buffer on a terminal of a given width and produces the bytes
 * that draw them. render_frame first steps from the previous frame's cursor row down to its last
 * row, then clears each row going up. It then feeds the prompt through paint_prompt, and each
 * UTF-8 unit of the text through paint_unit, into a Painter, which only counts rows and columns
 * the way the terminal will wrap them. While painting it records where the cursor's unit starts,
 * then moves the terminal cursor back from the end of the drawing to that spot. The returned
 * DrawnRows is what the next call needs as `previous`, and below_frame uses it to step past the
 * frame.
 */
#include "readline/layout.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "util/concat.h"
#include "util/utf8.h"

namespace morvu::readline {

namespace {

// An inclusive range of code points; each table below must be sorted by `first` with no overlaps,
// since in_table searches it by binary search.
struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks, joiners, variation selectors and format characters.
constexpr Range zero_width[] = {
    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF},   {0x05C1, 0x05C2},
    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670},
    {0x06D6, 0x06DC},   {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},   {0x0711, 0x0711},
    {0x0730, 0x074A},   {0x07A6, 0x07B0},   {0x07EB, 0x07F3},   {0x0816, 0x0819},   {0x081B, 0x0823},
    {0x0825, 0x0827},   {0x0829, 0x082D},   {0x0859, 0x085B},   {0x08D3, 0x08E1},   {0x08E3, 0x0902},
    {0x093A, 0x093A},   {0x093C, 0x093C},   {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957},
    {0x0962, 0x0963},   {0x0981, 0x0981},   {0x09BC, 0x09BC},   {0x09C1, 0x09C4},   {0x09CD, 0x09CD},
    {0x09E2, 0x09E3},   {0x0A01, 0x0A02},   {0x0A3C, 0x0A3C},   {0x0A41, 0x0A51},   {0x0A70, 0x0A71},
    {0x0A75, 0x0A75},   {0x0A81, 0x0A82},   {0x0ABC, 0x0ABC},   {0x0AC1, 0x0AC8},   {0x0ACD, 0x0ACD},
    {0x0AE2, 0x0AE3},   {0x0B01, 0x0B01},   {0x0B3C, 0x0B3C},   {0x0B3F, 0x0B3F},   {0x0B41, 0x0B44},
    {0x0B4D, 0x0B4D},   {0x0B56, 0x0B56},   {0x0B62, 0x0B63},   {0x0B82, 0x0B82},   {0x0BC0, 0x0BC0},
    {0x0BCD, 0x0BCD},   {0x0C00, 0x0C00},   {0x0C3E, 0x0C40},   {0x0C46, 0x0C56},   {0x0C62, 0x0C63},
    {0x0CBC, 0x0CBC},   {0x0CCC, 0x0CCD},   {0x0CE2, 0x0CE3},   {0x0D00, 0x0D01},   {0x0D41, 0x0D44},
    {0x0D4D, 0x0D4D},   {0x0D62, 0x0D63},   {0x0DCA, 0x0DCA},   {0x0DD2, 0x0DD6},   {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A},   {0x0E47, 0x0E4E},   {0x0EB1, 0x0EB1},   {0x0EB4, 0x0EBC},   {0x0EC8, 0x0ECD},
    {0x0F18, 0x0F19},   {0x0F35, 0x0F35},   {0x0F37, 0x0F37},   {0x0F39, 0x0F39},   {0x0F71, 0x0F7E},
    {0x0F80, 0x0F84},   {0x0F86, 0x0F87},   {0x0F8D, 0x0FBC},   {0x0FC6, 0x0FC6},   {0x102D, 0x1030},
    {0x1032, 0x1037},   {0x1039, 0x103A},   {0x103D, 0x103E},   {0x1058, 0x1059},   {0x105E, 0x1060},
    {0x1071, 0x1074},   {0x1082, 0x1082},   {0x1085, 0x1086},   {0x108D, 0x108D},   {0x109D, 0x109D},
    {0x1160, 0x11FF},   {0x135D, 0x135F},   {0x1712, 0x1714},   {0x1732, 0x1734},   {0x1752, 0x1753},
    {0x1772, 0x1773},   {0x17B4, 0x17B5},   {0x17B7, 0x17BD},   {0x17C6, 0x17C6},   {0x17C9, 0x17D3},
    {0x17DD, 0x17DD},   {0x180B, 0x180F},   {0x18A9, 0x18A9},   {0x1920, 0x1922},   {0x1927, 0x1928},
    {0x1932, 0x1932},   {0x1939, 0x193B},   {0x1A17, 0x1A18},   {0x1A1B, 0x1A1B},   {0x1A56, 0x1A56},
    {0x1A58, 0x1A60},   {0x1A62, 0x1A62},   {0x1A65, 0x1A6C},   {0x1A73, 0x1A7F},   {0x1AB0, 0x1AFF},
    {0x1B00, 0x1B03},   {0x1B34, 0x1B34},   {0x1B36, 0x1B3A},   {0x1B3C, 0x1B3C},   {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},
    {0x20D0, 0x20F0},   {0x2CEF, 0x2CF1},   {0x2D7F, 0x2D7F},   {0x2DE0, 0x2DFF},   {0x302A, 0x302D},
    {0x3099, 0x309A},   {0xA66F, 0xA672},   {0xA674, 0xA67D},   {0xA69E, 0xA69F},   {0xA6F0, 0xA6F1},
    {0xA802, 0xA802},   {0xA806, 0xA806},   {0xA80B, 0xA80B},   {0xA825, 0xA826},   {0xA8C4, 0xA8C5},
    {0xA8E0, 0xA8F1},   {0xA926, 0xA92D},   {0xA947, 0xA951},   {0xA980, 0xA982},   {0xA9B3, 0xA9B3},
    {0xA9B6, 0xA9B9},   {0xA9BC, 0xA9BC},   {0xAAB0, 0xAAB0},   {0xAAB2, 0xAAB4},   {0xAAB7, 0xAAB8},
    {0xAABE, 0xAABF},   {0xAAC1, 0xAAC1},   {0xABE5, 0xABE5},   {0xABE8, 0xABE8},   {0xABED, 0xABED},
    {0xFB1E, 0xFB1E},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0x101FD, 0x101FD},
    {0x1D167, 0x1D169}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East Asian wide and fullwidth characters and emoji shown as pictures.
constexpr Range double_width[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18AFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202},
    {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320},
    {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3},
    {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC},
    {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596},
    {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2},
    {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB},
    {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t code_point) {
  // upper_bound finds the first range starting above the code point, so the range before it is the
  // last one starting at or below it. For 0x0301 in zero_width that is {0x0300, 0x036F}, which
  // holds it; for 0x0400 the same range is found, but 0x0400 is past its end, so the answer is
  // false.
  const Range* found = std::upper_bound(std::begin(table), std::end(table), code_point,
                                        [](char32_t value, const Range& range) { return value < range.first; });
  // A code point below the first range leaves `found` at the start of the table and is in no
  // range.
  return found != std::begin(table) && code_point <= (found - 1)->last;
}

// Row counted from the frame's first row (the prompt's), column from the left edge, both from 0.
struct Position {
  std::size_t row = 0;
  std::size_t column = 0;
};

// Writes glyphs the way the terminal will place them: it wraps by itself when
// a character no longer fits on the row, so the painter only keeps count.
class Painter {
 public:
  // Appends to `out` and only counts; column_ reaches width_ when a row fills exactly and stays
  // there until the next glyph wraps, a line break, a tab, or settle.
  Painter(std::string& out, std::size_t width) : out_(out), width_(width) {}

  // Where a glyph whose first piece takes `lead_columns` columns will start.
  Position next_position(std::size_t lead_columns) const {
    // On a full row, or when the glyph would cross the right edge, it lands at column 0 of the
    // next row: at width 10 and column 9 a two-column glyph starts at {row + 1, 0}. With
    // `lead_columns` 0 this is where the cursor stands after the last glyph.
    if (column_ >= width_ || column_ + lead_columns > width_) return {row_ + 1, 0};
    return {row_, column_};
  }
  // The cursor on a line break stands after the row's last glyph, but a full row has no column
  // width_, so it is kept on the last column.
  Position line_end_position() const { return {row_, std::min(column_, width_ - 1)}; }

  void put(std::string_view shown, std::size_t columns) {
    // A glyph that would cross the edge moves whole to the next row, as the terminal moves it;
    // zero-column pieces (prompt escapes, combining marks) never wrap and stay with the glyph
    // before them.
    if (columns > 0 && column_ + columns > width_) {
      ++row_;
      column_ = 0;
    }
    out_ += shown;
    column_ += columns;
  }
  void line_break() {
    // Both bytes are written, so the next row starts at the left edge without relying on the
    // terminal to add the carriage return.
    out_ += "\r\n";
    ++row_;
    column_ = 0;
  }
  void tab() {
    if (column_ >= width_) {
      ++row_;
      column_ = 0;
    }
    // Stops are every 8 columns from the row's left edge, prompt included, and the spaces end at
    // the right edge, so a tab never wraps: after "> a" at column 3 it writes 5 spaces, and at
    // column 9 of a 10-column row only 1.
    const std::size_t spaces = std::min(8 - column_ % 8, width_ - column_);
    out_.append(spaces, ' ');
    column_ += spaces;
  }
  // Leaves the "next character wraps" state of a full last row, in which
  // cursor motion behaves differently from terminal to terminal.
  void settle() {
    // The extra row this adds is counted in the frame's rows; it is where the cursor goes after
    // text that ends on a full row.
    if (column_ >= width_) line_break();
  }
  Position position() const { return {row_, column_}; }

 private:
  std::string& out_;
  std::size_t width_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
};

// The columns the first piece of a unit takes, for placing the cursor on it.
std::size_t lead_columns(const Utf8Unit& unit) {
  // Invalid units and C1 controls show as one U+FFFD, and control bytes begin with one column ("^"
  // or a tab's first space), so each leads with 1; a combining mark gives 0, which puts the cursor
  // right after the glyph before it.
  if (!unit.valid) return 1;
  const char32_t c = unit.code_point;
  if (c < 0x20 || c == 0x7F) return 1;  // "^X", the tab's first space
  if (c >= 0x80 && c < 0xA0) return 1;
  return static_cast<std::size_t>(char_width(c));
}

void paint_unit(Painter& painter, std::string_view bytes, const Utf8Unit& unit) {
  // An invalid unit, whatever its length, shows as one U+FFFD taking one column.
  if (!unit.valid) return painter.put("\xEF\xBF\xBD", 1);
  const char32_t c = unit.code_point;
  if (c == '\n') return painter.line_break();
  if (c == '\t') return painter.tab();
  if (c < 0x20 || c == 0x7F) {
    // Written as they are, control bytes would act on the terminal.
    painter.put("^", 1);
    // XOR with 0x40 gives the caret letter: 0x01 becomes 'A', 0x1B becomes '[' and 0x7F becomes
    // '?'. The two pieces take a column each, so a wrap can fall between them.
    return painter.put(std::string(1, static_cast<char>(c ^ 0x40)), 1);
  }
  // C1 control code points are shown as U+FFFD rather than written.
  if (c >= 0x80 && c < 0xA0) return painter.put("\xEF\xBF\xBD", 1);
  // Anything else is the unit's own bytes at the width char_width gives, so a wide character that
  // does not fit moves whole to the next row.
  painter.put(bytes.substr(0, unit.length), static_cast<std::size_t>(char_width(c)));
}

// The prompt is the caller's: its escape sequences (bold, colours) take no room.
void paint_prompt(Painter& painter, std::string_view prompt) {
  std::size_t i = 0;
  while (i < prompt.size()) {
    // An escape sequence is copied whole with zero columns. After ESC [ every byte outside 0x40 to
    // 0x7E is skipped, and the first byte inside that range ends the sequence, so "\x1b[1m" is 4
    // bytes. Any other ESC takes just the byte after it, and a sequence cut off by the prompt's
    // end takes what is left.
    if (prompt[i] == '\x1b') {
      std::size_t end = i + 1;
      if (end < prompt.size() && prompt[end] == '[') {
        ++end;
        while (end < prompt.size() && (prompt[end] < 0x40 || prompt[end] > 0x7E)) ++end;
      }
      end = std::min(end + 1, prompt.size());
      painter.put(prompt.substr(i, end - i), 0);
      i = end;
      continue;
    }
    // The rest of the prompt is painted like edited text, so its tabs, control bytes and wide
    // characters take the same room they would there.
    const Utf8Unit unit = next_utf8_unit(prompt.substr(i));
    paint_unit(painter, prompt.substr(i), unit);
    i += unit.length;
  }
}

}  // namespace

int char_width(char32_t code_point) {
  // Every code point below the first zero-width range takes one column without a table lookup;
  // above it the zero-width table is asked before the double-width one.
  if (code_point < 0x300) return 1;
  if (in_table(zero_width, code_point)) return 0;
  if (in_table(double_width, code_point)) return 2;
  return 1;
}

Frame render_frame(std::string_view prompt, const EditBuffer& edit, std::size_t width, DrawnRows previous) {
  width = std::max<std::size_t>(width, 2);  // room for one wide character
  Frame frame;
  std::string& out = frame.bytes;
  // The terminal cursor is still on the previous frame's cursor row. For previous {3, 0} this
  // writes "\x1b[2B", two "\r\x1b[K\x1b[A" and a final "\r\x1b[K", leaving the cursor at column 0
  // of the old first row, where this frame's row 0 begins.
  out = below_frame(previous);
  for (std::size_t row = 1; row < previous.rows; ++row) out += "\r\x1b[K\x1b[A";
  out += "\r\x1b[K";

  Painter painter(out, width);
  paint_prompt(painter, prompt);
  const std::string_view text = edit.bytes;
  std::optional<Position> cursor;
  // The cursor is taken at the first unit starting at or after the cursor byte, before that unit
  // is painted, so it marks where that unit starts: in "\xc3\xa9x" with cursor 1 it stands on the
  // 'x'.
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Unit unit = next_utf8_unit(text.substr(at));
    // A cursor inside a character stands after it.
    if (!cursor && at >= edit.cursor) {
      // On a line break the cursor stays at the end of the row the break closes: for "ab\ncd" with
      // cursor 2 it is row 0, column 4, after "> ab".
      cursor = unit.valid && unit.code_point == '\n' ? painter.line_end_position()
                                                      : painter.next_position(lead_columns(unit));
    }
    paint_unit(painter, text.substr(at), unit);
    at += unit.length;
  }
  // A cursor at the end of the text stands where a further glyph would start, which after a full
  // row is column 0 of the next row.
  if (!cursor) cursor = painter.next_position(0);
  // Settling only after the cursor is found makes the painted end, and with it the terminal
  // cursor, fall on that same next row.
  painter.settle();

  const Position end = painter.position();
  // The terminal cursor is now at the painted end; on the cursor's row it moves by the column
  // difference, so an end at 5 and a cursor at 3 give "\x1b[2D".
  if (cursor->row == end.row) {
    if (end.column > cursor->column) out += concat("\x1b[", end.column - cursor->column, "D");
    if (end.column < cursor->column) out += concat("\x1b[", cursor->column - end.column, "C");
  } else {
    // Up by the row difference, back to the left edge, then right by the cursor's column; no
    // rightward move is written for column 0.
    out += concat("\x1b[", end.row - cursor->row, "A\r");
    if (cursor->column > 0) out += concat("\x1b[", cursor->column, "C");
  }
  // rows includes settle's extra row. For "> " and 21 bytes at width 10 the text ends on row 2, so
  // with the cursor at byte 3 this is {3, 0}.
  frame.drawn = {end.row + 1, cursor->row};
  return frame;
}

std::string below_frame(DrawnRows drawn) {
  // The rows below the cursor number rows - 1 - cursor_row; when the cursor is on the last row
  // nothing is written, and that subtraction never goes below zero. {3, 0} gives "\x1b[2B".
  if (drawn.rows <= drawn.cursor_row + 1) return {};
  return concat("\x1b[", drawn.rows - 1 - drawn.cursor_row, "B");
}

}  // namespace morvu::readline
