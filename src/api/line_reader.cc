/*
 * A buffered reader over the bytes that read_some yields: buffer_ holds one read, and start_ and
 * end_ mark its unconsumed part. read_line and read_to_end consume from that window and call fill
 * only once it is empty.
 */
#include "api/line_reader.h"

#include <algorithm>
#include <cstring>

#include "util/concat.h"

namespace morvu::api {

// False when the read yields no bytes, which the callers take as end of input.
std::expected<bool, AgentError> LineReader::fill() {
  auto got = read_some(std::span<char>(buffer_.data(), buffer_.size()));
  if (!got) return std::unexpected(std::move(got.error()));
  start_ = 0;
  end_ = *got;
  return *got > 0;
}

// Returns the bytes appended, including the newline; at end of input it returns a trailing part
// without one, or 0.
std::expected<std::size_t, AgentError> LineReader::read_line(std::string& line) {
  std::size_t appended = 0;
  for (;;) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return appended;
    }
    const char* begin = buffer_.data() + start_;
    const std::size_t available = end_ - start_;
    const void* feed = std::memchr(begin, '\n', available);
    const std::size_t take = feed ? static_cast<const char*>(feed) - begin + 1 : available;
    // The limit counts what `line` already held, and the chunk is not appended when it would pass
    // it.
    if (line.size() + take > max_line_bytes) {
      return std::unexpected(AgentError::http(concat("event stream line longer than ", max_line_bytes, " bytes")));
    }
    line.append(begin, take);
    start_ += take;
    appended += take;
    if (feed) return appended;
  }
}

// True when `limit` bytes were taken and more input followed, false when input ended first.
std::expected<bool, AgentError> LineReader::read_to_end(std::string& text, std::size_t limit) {
  std::size_t appended = 0;
  for (;;) {
    if (start_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return false;
    }
    const std::size_t take = std::min(end_ - start_, limit - appended);
    if (take == 0) return true;
    text.append(buffer_.data() + start_, take);
    start_ += take;
    appended += take;
  }
}

// Hands out at most `chunk_` bytes per call, so a line may span several fills; 0 once the string
// is used up.
std::expected<std::size_t, AgentError> StringLineReader::read_some(std::span<char> buffer) {
  const std::size_t take = std::min({buffer.size(), chunk_, bytes_.size() - position_});
  std::memcpy(buffer.data(), bytes_.data() + position_, take);
  position_ += take;
  return take;
}

}  // namespace morvu::api
