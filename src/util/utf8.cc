#include "util/utf8.h"

namespace morvu {

namespace {

struct Scan {
  std::size_t length;  // bytes of the sequence, or of its maximal ill-formed subpart
  bool valid;
};

// Matches the bytes at text[0] against the well-formed UTF-8 sequences; an
// ill-formed start yields the longest prefix that could still have been valid,
// which lenient decoding replaces by one U+FFFD.
Scan scan_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;  // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  for (; i <= need && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) break;
  }
  return {i, i == need + 1};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  if (text.empty()) return 0;
  const Scan scan = scan_sequence(text);
  return scan.valid ? scan.length : 0;
}

Utf8Unit next_utf8_unit(std::string_view text) {
  const Scan scan = scan_sequence(text);
  if (!scan.valid) return {scan.length, U'\uFFFD', false};
  const auto lead = static_cast<unsigned char>(text[0]);
  if (scan.length == 1) return {1, lead, true};
  char32_t code_point = lead & (0xFF >> (scan.length + 1));
  for (std::size_t i = 1; i < scan.length; ++i) code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return {scan.length, code_point, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Scan scan = scan_sequence(text.substr(i));
    if (!scan.valid) return false;
    i += scan.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t i = 0; i < bytes.size();) {
    const Scan scan = scan_sequence(bytes.substr(i));
    if (scan.valid) {
      out.append(bytes.substr(i, scan.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += scan.length;
  }
  return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) {
  // A byte that is not a continuation byte always begins a new character (or
  // stands alone as invalid), so only the last lead byte can be waiting.
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (byte >= 0x80 && byte < 0xC0) continue;
    if (byte >= 0xC2 && byte <= 0xF4) {
      const std::size_t length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
      if (length > back) return back;
    }
    return 0;
  }
  return 0;
}

}  // namespace morvu
