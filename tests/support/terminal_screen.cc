/*
 * Turns a program's terminal output into the text a user would see on a screen of columns_
 * columns. feed walks the bytes: escape sequences go to escape, which moves the cursor or erases
 * cells, and printable UTF-8 characters go to put, which writes them into grid_ and wraps at the
 * right edge. An escape sequence or character cut between two feed calls is held in partial_ and
 * finished by the next call. row_cells grows the grid on demand, and rows and text read it back
 * with trailing spaces and trailing empty rows dropped.
 */
#include "terminal_screen.h"

#include <algorithm>
#include <cstdlib>

#include "readline/layout.h"
#include "util/utf8.h"

namespace morvu::testing {

std::vector<TerminalScreen::Cell>& TerminalScreen::row_cells(std::size_t row) {
  // The grid and the row grow so that any column below columns_ can be indexed; rows are never
  // shrunk here.
  if (grid_.size() <= row) grid_.resize(row + 1);
  std::vector<Cell>& cells = grid_[row];
  if (cells.size() < columns_) cells.resize(columns_);
  return cells;
}

void TerminalScreen::line_feed() {
  ++row_;
  row_cells(row_);
}

void TerminalScreen::put(std::string glyph, int width) {
  if (width == 0) {
    // A combining mark joins the character before it.
    std::vector<Cell>& cells = row_cells(row_);
    // With a wrap pending the cursor still sits on the last character written, otherwise that
    // character is one column back; a continuation cell steps left to its wide character, e.g. a
    // wide glyph at columns 3–4 with column_ 5 gives at 3.
    std::size_t at = wrap_pending_ ? column_ : (column_ > 0 ? column_ - 1 : 0);
    while (at > 0 && cells[at].continuation) --at;
    cells[at].glyph += glyph;
    return;
  }
  const auto columns = static_cast<std::size_t>(width);
  // A character that does not fit wraps whole: a width-2 character at column 79 of 80 goes to the
  // next row and leaves column 79 empty.
  if (wrap_pending_ || column_ + columns > columns_) {
    column_ = 0;
    line_feed();
  }
  wrap_pending_ = false;
  std::vector<Cell>& cells = row_cells(row_);
  cells[column_] = {std::move(glyph), false};
  if (columns == 2) cells[column_ + 1] = {"", true};
  column_ += columns;
  // Writing the last column keeps the cursor there with wrap_pending_ set, so only the next
  // printable character wraps, while a carriage return or a cursor escape cancels the wrap.
  if (column_ >= columns_) {
    column_ = columns_ - 1;
    wrap_pending_ = true;
  }
}

void TerminalScreen::feed(std::string_view input) {
  std::string joined = std::move(partial_) + std::string(input);
  partial_.clear();
  const std::string_view bytes = joined;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == 0x1b) {
      const std::size_t next = escape(bytes, i + 1);
      if (next == std::string_view::npos) {  // cut short: wait for the rest
        partial_ = std::string(bytes.substr(i));
        return;
      }
      i = next;
      continue;
    }
    if (byte < 0x20 || byte == 0x7f) {
      switch (byte) {
        case '\r':
          column_ = 0;
          break;
        case '\n':
          line_feed();
          break;
        case '\b':
          if (column_ > 0) --column_;
          break;
        case '\t':
          // Tab moves to the next multiple of 8, clamped to the last column: 5 becomes 8, 77
          // becomes 79 with 80 columns.
          column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
          break;
        default:
          break;
      }
      if (byte == '\r' || byte == '\n' || byte == '\b' || byte == '\t') wrap_pending_ = false;
      ++i;
      continue;
    }
    const std::string_view rest = bytes.substr(i);
    if (byte >= 0x80 && rest.size() < 4) {
      // Possibly a character cut between two writes.
      const Utf8Unit unit = next_utf8_unit(rest);
      // A tail shorter than four bytes that the decoder consumed whole and found invalid is the
      // start of a character, so it waits for the next feed.
      if (!unit.valid && unit.length == rest.size() && rest.size() > 1) {
        partial_ = std::string(rest);
        return;
      }
    }
    const Utf8Unit unit = next_utf8_unit(rest);
    if (!unit.valid) {
      // An invalid byte shows as U+FFFD, one column wide.
      put("\xef\xbf\xbd", 1);
    } else {
      put(std::string(rest.substr(0, unit.length)), byte < 0x80 ? 1 : readline::char_width(unit.code_point));
    }
    i += unit.length;
  }
}

// Handles the sequence after ESC at `i`; returns the index after it, or npos
// when the bytes end inside it.
std::size_t TerminalScreen::escape(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return std::string_view::npos;
  // ESC followed by anything other than '[' consumes just that one byte.
  if (bytes[i] != '[') return i + 1;
  ++i;
  std::string parameters;
  while (i < bytes.size() && (bytes[i] < 0x40 || bytes[i] > 0x7e)) parameters += bytes[i++];
  if (i >= bytes.size()) return std::string_view::npos;
  const char final_byte = bytes[i];
  if (!parameters.empty() && parameters[0] == '?') return i + 1;  // private modes change nothing shown
  const int first = parameters.empty() ? 0 : std::atoi(parameters.c_str());
  // A missing or zero count means 1, so ESC[C and ESC[0C both move one column; K and J test
  // `first` itself, where 0 means from the cursor on.
  const std::size_t count = first <= 0 ? 1 : static_cast<std::size_t>(first);
  std::vector<Cell>& cells = row_cells(row_);
  switch (final_byte) {
    case 'A':
      row_ = row_ > count ? row_ - count : 0;
      break;
    case 'B':
      row_ += count;
      row_cells(row_);
      break;
    case 'C':
      column_ = std::min(columns_ - 1, column_ + count);
      break;
    case 'D':
      column_ = column_ > count ? column_ - count : 0;
      break;
    case 'G':
      // Columns are 1-based in the sequence: ESC[5G puts the cursor on column 4.
      column_ = std::min(columns_ - 1, count - 1);
      break;
    case 'H': {
      const std::size_t semicolon = parameters.find(';');
      // ESC[3;7H gives row 2 and column 6; the row is not clamped, since the grid grows to it.
      const int column = semicolon == std::string::npos ? 1 : std::atoi(parameters.c_str() + semicolon + 1);
      row_ = count - 1;
      column_ = std::min(columns_ - 1, static_cast<std::size_t>(std::max(column, 1)) - 1);
      row_cells(row_);
      break;
    }
    case 'K':
      if (first == 0) std::fill(cells.begin() + static_cast<std::ptrdiff_t>(column_), cells.end(), Cell{});
      if (first == 1) std::fill(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(column_) + 1, Cell{});
      if (first == 2) std::fill(cells.begin(), cells.end(), Cell{});
      break;
    case 'J':
      if (first == 0) {
        std::fill(cells.begin() + static_cast<std::ptrdiff_t>(column_), cells.end(), Cell{});
        // Erasing to the end of the screen also drops every row below the cursor.
        grid_.resize(row_ + 1);
      }
      if (first == 2) {
        for (auto& row : grid_) std::fill(row.begin(), row.end(), Cell{});
      }
      break;
    default:  // colours and the rest leave the cells alone
      return i + 1;
  }
  // Only the handled cursor and erase sequences cancel a pending wrap; the default case returns
  // early and keeps it.
  wrap_pending_ = false;
  return i + 1;
}

void TerminalScreen::resize(std::size_t columns) {
  columns_ = columns;
  for (auto& row : grid_) {
    row.resize(columns);
    // A wide character whose right half was cut off goes altogether.
    if (!row.empty() && !row.back().glyph.empty() &&
        readline::char_width(next_utf8_unit(row.back().glyph).code_point) == 2) {
      row.back() = Cell{};
    }
  }
  column_ = std::min(column_, columns_ - 1);
  wrap_pending_ = false;
}

std::vector<std::string> TerminalScreen::rows() const {
  std::vector<std::string> shown;
  for (const auto& cells : grid_) {
    std::string text;
    for (const Cell& cell : cells) {
      // A continuation cell is skipped because the wide glyph before it already fills both
      // columns; an empty cell prints as a space.
      if (cell.continuation) continue;
      text += cell.glyph.empty() ? " " : cell.glyph;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    shown.push_back(std::move(text));
  }
  while (!shown.empty() && shown.back().empty()) shown.pop_back();
  return shown;
}

std::string TerminalScreen::text() const {
  std::string joined;
  const std::vector<std::string> shown = rows();
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += shown[i];
  }
  return joined;
}

}  // namespace morvu::testing
