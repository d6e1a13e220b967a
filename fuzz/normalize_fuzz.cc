// The tolerant match of edit_file: the normal form's shape, and that the region
// mapped back from a match in the normal form is exactly that match.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "tool/file_tools.h"
#include "util/text.h"
#include "util/utf8.h"

namespace {

using morvu::tool::map_normalized_offset;
using morvu::tool::normalize_for_match;

void check_normal_form(std::string_view normal) {
  FUZZ_CHECK(morvu::is_valid_utf8(normal));
  FUZZ_CHECK(!normal.starts_with(' ') && !normal.ends_with(' '));
  FUZZ_CHECK(normal.find("  ") == std::string_view::npos);
  FUZZ_CHECK(normal.find_first_of("\t\n\v\f\r") == std::string_view::npos);
  FUZZ_CHECK(normalize_for_match(normal) == normal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvu::fuzz::Input input(data, size);
  const std::uint8_t mode = input.byte();
  std::string_view text;
  std::string_view old_text;
  if (mode % 2 == 0) {
    // The old text is a piece of the file, as it mostly is in practice.
    const std::size_t from = input.u16();
    const std::size_t length = input.u16();
    text = input.rest();
    const std::size_t start = morvu::floor_char_boundary(text, std::min(from, text.size()));
    const std::size_t stop = morvu::floor_char_boundary(text, std::min(start + length, text.size()));
    old_text = text.substr(start, stop - start);
  } else {
    text = input.until('\0');
    old_text = input.rest();
  }

  const std::string normal_file = normalize_for_match(text);
  const std::string normal_old = normalize_for_match(old_text);
  for (std::size_t offset : {std::size_t{0}, normal_file.size() / 2, normal_file.size(), normal_file.size() + 1}) {
    FUZZ_CHECK(map_normalized_offset(text, offset) <= text.size());
  }
  // Files and tool arguments are UTF-8 by the time they reach the match.
  if (!morvu::is_valid_utf8(text) || !morvu::is_valid_utf8(old_text)) return 0;
  check_normal_form(normal_file);
  check_normal_form(normal_old);
  if (normal_old.empty()) return 0;

  const std::size_t at = normal_file.find(normal_old);
  if (at == std::string::npos) return 0;
  const std::size_t start = map_normalized_offset(text, at);
  const std::size_t end = map_normalized_offset(text, at + normal_old.size());
  FUZZ_CHECK(start <= end && end <= text.size());
  FUZZ_CHECK(morvu::is_char_boundary(text, start) && morvu::is_char_boundary(text, end));
  const std::string_view region = text.substr(start, end - start);
  FUZZ_CHECK(normalize_for_match(region) == normal_old);
  // The region ends right after the match's last character.
  FUZZ_CHECK(normalize_for_match(text.substr(0, end)) == normal_file.substr(0, at + normal_old.size()));
  return 0;
}
