#pragma once
// Where the prompt and the text being edited land on a terminal of a given
// width, and the bytes that draw them there. The text wraps over as many rows
// as it needs; between keys the editor remembers only how many rows it drew
// and which of them holds the cursor, so that the next frame can clear
// exactly those rows.

#include <cstddef>
#include <string>
#include <string_view>

#include "readline/key_machine.h"

namespace morvu::readline {

// Columns a character takes on a terminal: 2 for East Asian wide and
// fullwidth characters and emoji, 0 for combining marks and other
// zero-width characters, 1 for the rest. Control characters are not asked about.
int char_width(char32_t code_point);

// The rows of the last frame and the row of the cursor among them, counted
// from the frame's first row. A fresh line is one row with the cursor on it.
struct DrawnRows {
  std::size_t rows = 1;
  std::size_t cursor_row = 0;
  bool operator==(const DrawnRows&) const = default;
};

struct Frame {
  std::string bytes;  // written in one piece
  DrawnRows drawn;
};

// The terminal width used when it cannot be asked.
constexpr std::size_t default_width = 80;

// One frame: up to the first row of `previous`, each of its rows cleared, the
// prompt and the text (line breaks in the text start new rows, tabs become
// spaces up to the next stop, other control bytes show as ^X, invalid bytes
// as U+FFFD), and the cursor placed at its row and column. A line that fits
// on one row is drawn as "\r\e[K", prompt, text and a move left.
Frame render_frame(std::string_view prompt, const EditBuffer& edit, std::size_t width, DrawnRows previous);

// Moves the cursor from its row to the last row of a frame, so that what is
// written next starts below the text.
std::string below_frame(DrawnRows drawn);

}  // namespace morvu::readline
