#pragma once
// UTF-8 checks and lenient decoding for bytes that come from outside
// (program output, file names, environment values).

#include <cstddef>
#include <string>
#include <string_view>

namespace morvu {

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The text with each invalid sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart, as lenient decoders commonly do.
std::string lossy_utf8(std::string_view bytes);

// The length of the valid UTF-8 sequence starting at `text[0]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text);

// How many bytes at the end of `bytes` begin a character whose other bytes
// have not come yet (0 to 3): a reader of pieces holds them for the next piece.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// One unit of lenient decoding: a character, or an ill-formed subpart that
// lossy_utf8 shows as one U+FFFD.
struct Utf8Unit {
  std::size_t length;     // bytes taken, at least 1 for non-empty text
  char32_t code_point;    // U+FFFD for an ill-formed subpart
  bool valid;
};
// The unit starting at `text[0]`; `text` must not be empty.
Utf8Unit next_utf8_unit(std::string_view text);

}  // namespace morvu
