// The three cuts of long tool output, on texts long enough to be cut: the input
// is repeated to the chosen length. Each cut keeps an unchanged piece of the
// text within its limits, cut at a character boundary, and states the whole
// text's size in its marker. The streaming forms of two cuts (HeadCutter, and
// OutputTail with cut_command_output) give exactly what the cuts give.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "util/concat.h"
#include "util/process.h"
#include "util/text.h"
#include "util/utf8.h"

namespace {

using morvu::concat;

std::string marker(std::string_view text) {
  return concat("... (", morvu::count_lines(text), " lines, ", text.size(), " bytes total)");
}

void check_bytes(std::string_view text, std::size_t limit, bool valid) {
  const std::string cut = morvu::truncate_bytes(text, limit);
  if (text.size() <= limit) {
    FUZZ_CHECK(cut == text);
    return;
  }
  const std::string tail = concat("...\n(truncated, ", text.size(), " bytes total)");
  FUZZ_CHECK(cut.size() >= tail.size() && cut.ends_with(tail));
  const std::string_view kept = std::string_view(cut).substr(0, cut.size() - tail.size());
  FUZZ_CHECK(kept.size() <= limit && text.starts_with(kept));
  FUZZ_CHECK(morvu::is_char_boundary(text, kept.size()));
  // Only the partial character at the limit is dropped.
  if (valid) FUZZ_CHECK(limit - kept.size() < 4 && morvu::is_valid_utf8(cut));
}

void check_head(std::string_view text, bool valid) {
  const morvu::HeadCut cut = morvu::truncate_head(text);
  const bool fits = text.size() <= morvu::head_byte_limit && morvu::count_lines(text) <= morvu::head_line_limit;
  FUZZ_CHECK(cut.truncated == !fits);
  if (fits) {
    FUZZ_CHECK(cut.text == text);
    return;
  }
  const std::string tail = marker(text);
  FUZZ_CHECK(cut.text.ends_with(tail));
  std::string_view kept = std::string_view(cut.text).substr(0, cut.text.size() - tail.size());
  FUZZ_CHECK(kept.empty() || kept.back() == '\n');
  // Whole pieces from the start, within both limits; a last piece without its
  // line feed gets one.
  if (!text.starts_with(kept)) {
    FUZZ_CHECK(text.starts_with(kept.substr(0, kept.size() - 1)));
    kept.remove_suffix(1);
  }
  FUZZ_CHECK(kept.size() <= morvu::head_byte_limit);
  FUZZ_CHECK(morvu::split_pieces(kept).size() <= morvu::head_line_limit);
  FUZZ_CHECK(kept.size() == text.size() || kept.empty() || kept.back() == '\n');
  // One more piece would have broken a limit.
  if (kept.size() < text.size()) {
    const std::size_t feed = text.find('\n', kept.size());
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    FUZZ_CHECK(next > morvu::head_byte_limit || morvu::split_pieces(kept).size() == morvu::head_line_limit);
  }
  if (valid) FUZZ_CHECK(morvu::is_valid_utf8(cut.text));
}

void check_tail(std::string_view text, bool valid) {
  const std::string cut = morvu::truncate_tail(text);
  if (text.size() <= morvu::tail_byte_limit && morvu::count_lines(text) <= morvu::tail_line_limit) {
    FUZZ_CHECK(cut == text);
    return;
  }
  const std::string head = concat(marker(text), "\n");
  FUZZ_CHECK(cut.starts_with(head));
  const std::string_view kept = std::string_view(cut).substr(head.size());
  FUZZ_CHECK(text.ends_with(kept));
  FUZZ_CHECK(kept.size() <= morvu::tail_byte_limit);
  FUZZ_CHECK(morvu::is_char_boundary(text, text.size() - kept.size()));
  if (valid) FUZZ_CHECK(morvu::is_valid_utf8(cut));
}

// The streaming forms hold only what the cuts keep and must cut exactly alike:
// HeadCutter fed piece by piece, and a command's two streams kept as their ends.
void check_streaming(std::string_view text, std::size_t split) {
  if (text.empty() || text.back() == '\n') {
    morvu::HeadCutter cutter;
    for (std::string_view piece : morvu::split_pieces(text)) cutter.add(piece);
    const morvu::HeadCut cut = std::move(cutter).finish();
    const morvu::HeadCut whole = morvu::truncate_head(text);
    FUZZ_CHECK(cut.text == whole.text && cut.truncated == whole.truncated);
  }
  split = std::min(split, text.size());
  const std::string_view output = text.substr(0, split), error_output = text.substr(split);
  const std::size_t chunk = split % 4093 + 1;
  morvu::OutputTail output_tail(32768), error_tail(32768);
  for (std::size_t at = 0; at < output.size(); at += chunk) output_tail.add(output.substr(at, chunk));
  for (std::size_t at = 0; at < error_output.size(); at += chunk) error_tail.add(error_output.substr(at, chunk));
  output_tail.finish();
  error_tail.finish();
  const int code = static_cast<int>(split % 3) - 1;
  const std::string whole = morvu::format_command_output(
      morvu::CommandOutcome{code, morvu::lossy_utf8(output), morvu::lossy_utf8(error_output)});
  FUZZ_CHECK(morvu::cut_command_output(output_tail, error_tail, code, "") == morvu::truncate_tail(whole));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvu::fuzz::Input input(data, size);
  // Lengths up to about 130000 bytes reach every limit of the three cuts.
  const std::size_t length = static_cast<std::size_t>(input.u16()) * 2;
  const std::size_t limit = input.u16();
  const std::string_view unit = input.rest();
  std::string text(unit);
  if (!unit.empty()) {
    while (text.size() < length) text += unit;
  }
  // Repetition can split nothing that the unit did not already split, so a
  // valid unit gives a valid text.
  const bool valid = morvu::is_valid_utf8(text);
  check_bytes(text, limit, valid);
  check_head(text, valid);
  check_tail(text, valid);
  check_streaming(text, limit * 4);
  return 0;
}
