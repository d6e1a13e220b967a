/*
 * Splits text into lines and pieces, finds UTF-8 character boundaries, cuts long text to a head or
 * a tail with a "... (N lines, M bytes total)" marker, and builds a one-hunk unified diff.
 * split_lines, count_lines and split_pieces agree on what a line is: a trailing line feed does not
 * start an empty last line. truncate_head and the streaming HeadCutter keep leading whole pieces,
 * truncate_tail keeps trailing lines, and both cutters move any byte cut onto a character
 * boundary.
 */
#include "util/text.h"

#include <algorithm>

#include "util/concat.h"

namespace morvu {

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(white_space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(white_space) - first + 1);
}

namespace {

std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string size_marker(std::size_t lines, std::size_t bytes) {
  return concat("... (", lines, " lines, ", bytes, " bytes total)");
}

}  // namespace

// Empty text gives no lines; "a\r\nb\n" gives {"a", "b"} and "a\n\n" gives {"a", ""}, so the size
// always equals count_lines(text).
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // A last line without a line feed keeps its carriage return.
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(without_carriage_return(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// "a\nb" and "a\nb\n" both count 2: a final unterminated line counts as a line.
std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return text.back() == '\n' ? feeds : feeds + 1;
}

// Each piece keeps its line feed, so joining the pieces gives back the text exactly, carriage
// returns included.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    pieces.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return pieces;
}

namespace {

// UTF-8 continuation bytes are 10xxxxxx; every other byte starts a character.
bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

// Counts bytes that are not continuation bytes, so "é" (two bytes) counts once.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) count += starts_character(byte) ? 1 : 0;
  return count;
}

// Both ends of the text count as boundaries; a position past the end is not one.
bool is_char_boundary(std::string_view text, std::size_t position) {
  if (position == 0 || position == text.size()) return true;
  if (position > text.size()) return false;
  return starts_character(text[position]);
}

// Walks back to a lead byte; a position at or past the end gives the size.
std::size_t floor_char_boundary(std::string_view text, std::size_t position) {
  if (position >= text.size()) return text.size();
  while (position > 0 && !is_char_boundary(text, position)) --position;
  return position;
}

// Walks forward to a lead byte or to the end.
std::size_t ceil_char_boundary(std::string_view text, std::size_t position) {
  if (position >= text.size()) return text.size();
  while (position < text.size() && !is_char_boundary(text, position)) ++position;
  return position;
}

std::string truncate_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Cutting at the floor boundary keeps a multi-byte character from being split before the marker.
  const std::size_t cut = floor_char_boundary(text, limit);
  return concat(text.substr(0, cut), "...\n(truncated, ", text.size(), " bytes total)");
}

HeadCut truncate_head(std::string_view text) {
  const std::size_t total_lines = count_lines(text);
  if (text.size() <= head_byte_limit && total_lines <= head_line_limit) return {std::string(text), false};

  std::size_t kept_bytes = 0;
  std::size_t kept_pieces = 0;
  std::size_t start = 0;
  // Only whole pieces are kept. The loop stops at the first piece that would pass the byte limit,
  // even if later, shorter pieces would fit. A first piece over the limit leaves only the marker.
  while (start < text.size() && kept_pieces < head_line_limit) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t stop = feed == std::string_view::npos ? text.size() : feed + 1;
    if (kept_bytes + (stop - start) > head_byte_limit) break;
    kept_bytes += stop - start;
    ++kept_pieces;
    start = stop;
  }
  std::string out(text.substr(0, kept_bytes));
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += size_marker(total_lines, text.size());
  return {std::move(out), true};
}

// Takes one piece at a time, as split_pieces yields them, so lines_ and bytes_ reach the totals
// truncate_head would count.
void HeadCutter::add(std::string_view piece) {
  if (!keeps(piece.size())) {
    skip(piece.size());
    return;
  }
  text_.append(piece);
  ++kept_pieces_;
  ++lines_;
  bytes_ += piece.size();
}

void HeadCutter::skip(std::size_t size) {
  // truncate_head stops at the first piece that does not fit.
  keeping_ = false;
  ++lines_;
  bytes_ += size;
}

// Uses the same no-cut test as truncate_head; rvalue-qualified because it moves the kept text out.
HeadCut HeadCutter::finish() && {
  if (bytes_ <= head_byte_limit && lines_ <= head_line_limit) return {std::move(text_), false};
  text_ += size_marker(lines_, bytes_);
  return {std::move(text_), true};
}

std::string truncate_tail(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  const std::size_t total = lines.size();
  if (text.size() <= tail_byte_limit && total <= tail_line_limit) return std::string(text);

  // With 2500 lines and a line limit of 2000, skip is 500, and estimate sums those 500 lengths
  // plus one byte each for their feeds.
  const std::size_t skip = total > tail_line_limit ? total - tail_line_limit : 0;
  // Lines lost their carriage returns, so for CRLF text this estimate falls a
  // little before the true start of the line, never after it.
  std::size_t estimate = 0;
  for (std::size_t i = 0; i < skip; ++i) estimate += lines[i].size() + 1;
  const std::size_t byte_floor = text.size() > tail_byte_limit ? text.size() - tail_byte_limit : 0;
  // The later of the two cuts satisfies both the line limit and the byte limit; the ceil boundary
  // keeps the kept tail from starting mid-character.
  std::size_t cut = std::max(estimate, byte_floor);
  cut = cut >= text.size() ? text.size() : ceil_char_boundary(text, cut);
  return concat(size_marker(total, text.size()), "\n", text.substr(cut));
}

// Diffs only the first occurrence of old_text; returns an empty string when it is absent.
std::string unified_diff(std::string_view path, std::string_view file_text, std::string_view old_text,
                         std::string_view new_text) {
  const std::size_t position = file_text.find(old_text);
  if (position == std::string_view::npos) return "";

  std::size_t first = 0;
  if (position > 0) {
    const std::string_view prefix = file_text.substr(0, position);
    const std::size_t prefix_lines = count_lines(prefix);
    // first is the zero-based line where the match starts: prefix "a\nb" counts 2 lines without a
    // final feed, so first is 1, inside line "b".
    first = prefix.back() == '\n' ? prefix_lines : (prefix_lines > 0 ? prefix_lines - 1 : 0);
  }
  const std::vector<std::string_view> file_lines = split_lines(file_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const std::size_t n = file_lines.size();
  // An empty old_text still spans one line, so the hunk always marks a line as replaced.
  const std::size_t replaced = std::max<std::size_t>(count_lines(old_text), 1);
  const std::size_t old_end = std::min(n, first + replaced);
  first = std::min(first, old_end);
  // Three lines of context on each side, clamped to the file.
  const std::size_t start = first >= 3 ? first - 3 : 0;
  const std::size_t end = std::min(n, old_end + 3);

  std::string out = concat("--- ", path, "\n+++ ", path, "\n");
  // The new span counts the leading context, the inserted lines and the trailing context.
  out += concat("@@ -", start + 1, ",", end - start, " +", start + 1, ",",
                (first - start) + new_lines.size() + (end - old_end), " @@\n");
  for (std::size_t i = start; i < first; ++i) out += concat(" ", file_lines[i], "\n");
  for (std::size_t i = first; i < old_end; ++i) out += concat("-", file_lines[i], "\n");
  for (std::string_view line : new_lines) out += concat("+", line, "\n");
  for (std::size_t i = old_end; i < end; ++i) out += concat(" ", file_lines[i], "\n");
  return out;
}

}  // namespace morvu
