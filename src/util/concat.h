#pragma once
// Building texts from pieces, in place of a formatting library the compiler lacks.

#include <concepts>
#include <string>
#include <string_view>

namespace morvu {

namespace detail {
inline void append_piece(std::string& out, std::string_view piece) { out.append(piece); }
inline void append_piece(std::string& out, const char* piece) { out.append(piece); }
inline void append_piece(std::string& out, const std::string& piece) { out.append(piece); }
inline void append_piece(std::string& out, char piece) { out.push_back(piece); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append_piece(std::string& out, T number) {
  out.append(std::to_string(number));
}
}  // namespace detail

// Joins texts, characters and integers (written in plain decimal) into one string.
template <typename... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace morvu
