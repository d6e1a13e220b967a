#pragma once
// A small terminal emulator for tests: fed the bytes a program wrote, it keeps
// the grid of cells a terminal of the given width would show. It wraps long
// rows by itself (a character that no longer fits goes to the next row, a wide
// one included), knows the "next character wraps" state of a full row, moves
// the cursor (CR, LF, BS, CUU/CUD/CUF/CUB/CHA/CUP), erases (EL, ED) and
// ignores colours and modes. Rows never scroll away: the grid grows downwards
// as far as the program writes, so a whole session stays visible.
//
// A resize keeps the rows as they are (no reflow), cuts them at the new
// width and keeps the cursor inside it, as xterm does.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvu::testing {

class TerminalScreen {
 public:
  explicit TerminalScreen(std::size_t columns) : columns_(columns) {}

  void feed(std::string_view bytes);
  void resize(std::size_t columns);

  // Each row's text with trailing blanks removed; empty rows at the end are left out.
  std::vector<std::string> rows() const;
  // The rows joined by "\n".
  std::string text() const;
  std::size_t cursor_row() const { return row_; }
  std::size_t cursor_column() const { return column_; }
  std::size_t columns() const { return columns_; }

 private:
  struct Cell {
    std::string glyph;   // empty: blank
    bool continuation = false;  // the right half of a wide character
  };
  std::vector<Cell>& row_cells(std::size_t row);
  void put(std::string glyph, int width);
  void line_feed();
  std::size_t escape(std::string_view bytes, std::size_t i);

  std::size_t columns_;
  std::vector<std::vector<Cell>> grid_;
  std::size_t row_ = 0;
  std::size_t column_ = 0;
  bool wrap_pending_ = false;
  std::string partial_;  // a UTF-8 sequence cut between two feeds
};

}  // namespace morvu::testing
