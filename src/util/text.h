#pragma once
// The shared rules for text that tools hand to the model: what a line is, where
// a text may be cut, the three ways of cutting it down with a marker that says
// what was left out, and the one-hunk diff of an edit. Everything here is pure.
//
// A line ends at a line feed, which is not part of it, nor is a carriage return
// right before it. A final line feed starts no empty last line; an empty text
// has no lines; a last line without a line feed keeps a carriage return at its end.

#include <cstddef>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace morvu {

// The ASCII white space that trimming removes: space, tab, line feed, carriage
// return, form feed and vertical tab.
constexpr std::string_view white_space = " \t\n\r\f\v";

// `text` without white space at either end.
std::string_view trim(std::string_view text);

// The lines of `text`, as views into it.
std::vector<std::string_view> split_lines(std::string_view text);
// The number of lines of `text`, without building them.
std::size_t count_lines(std::string_view text);
// The same split, each piece keeping its line feed: joined, they give `text` back.
std::vector<std::string_view> split_pieces(std::string_view text);

// How many characters start in `text` (bytes that are not UTF-8 continuation bytes).
std::size_t character_count(std::string_view text);
// Whether `position` is 0, the text's length, or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t position);
// The largest boundary not after `position` (clamped to the text's length).
std::size_t floor_char_boundary(std::string_view text, std::size_t position);
// The smallest boundary not before `position` (clamped to the text's length).
std::size_t ceil_char_boundary(std::string_view text, std::size_t position);

// Keeps the beginning: a text longer than `limit` bytes is cut back to a
// character boundary at or before `limit` and gets "...\n(truncated, N bytes total)".
std::string truncate_bytes(std::string_view text, std::size_t limit);

constexpr std::size_t head_line_limit = 2000;
constexpr std::size_t head_byte_limit = 50000;

struct HeadCut {
  std::string text;
  bool truncated = false;
};

// Keeps whole lines from the beginning, at most 2000 of them and 50000 bytes,
// followed by "... (L lines, B bytes total)" when anything was left out.
HeadCut truncate_head(std::string_view text);

// truncate_head of a text that arrives piece by piece, each piece a whole line
// with its line feed, holding only what the cut keeps: for a file or a
// program's output far larger than what is returned.
class HeadCutter {
 public:
  // Whether a next piece of `size` bytes would be kept.
  bool keeps(std::size_t size) const {
    return keeping_ && kept_pieces_ < head_line_limit && text_.size() + size <= head_byte_limit;
  }
  // Counts a piece; appends it when it is kept.
  void add(std::string_view piece);
  // Counts a piece of `size` bytes that keeps() said is not kept.
  void skip(std::size_t size);
  // What truncate_head returns for the whole text.
  HeadCut finish() &&;

 private:
  std::string text_;
  std::size_t kept_pieces_ = 0;
  std::size_t lines_ = 0;
  std::size_t bytes_ = 0;
  bool keeping_ = true;
};

constexpr std::size_t tail_line_limit = 1000;
constexpr std::size_t tail_byte_limit = 30000;

// Keeps the end of a command's output, at most about the last 1000 lines and
// 30000 bytes, behind a "... (L lines, B bytes total)" line when it was cut.
std::string truncate_tail(std::string_view text);

// One edit as a single hunk of a unified diff with three lines of context:
// `file_text` is the whole file before the edit, `old_text` the part of it that
// is replaced (its first occurrence counts) and `new_text` what replaces it.
// Empty when `old_text` does not occur in `file_text`.
std::string unified_diff(std::string_view path, std::string_view file_text, std::string_view old_text,
                         std::string_view new_text);

}  // namespace morvu
