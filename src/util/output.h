#pragma once
// Unbuffered writes to the standard streams. Everything the program shows goes
// straight to the descriptor, so streamed text appears the moment it is written
// and nothing is lost in a buffer when the program ends.

#include <string_view>

namespace morvu {

// Writes all of `text` to `fd`, retrying after interruptions and short writes.
// Returns false when the descriptor refuses it.
bool write_all(int fd, std::string_view text);

inline void print_out(std::string_view text) { write_all(1, text); }
inline void print_err(std::string_view text) { write_all(2, text); }

}  // namespace morvu
