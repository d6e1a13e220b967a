#pragma once
// A readable byte stream with an 8192-byte buffer and line reads: the shape in
// which a response body reaches the event-stream decoder.

#include <array>
#include <cstddef>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"

namespace morvu::api {

// Buffers the bytes of a source and hands them out a line at a time.
// Subclasses supply the bytes through read_some.
class LineReader {
 public:
  static constexpr std::size_t buffer_size = 8192;
  // The longest line read_line accepts: far above anything the API sends, and
  // a bound on what a broken or hostile stream can make the program hold.
  static constexpr std::size_t max_line_bytes = 64 * 1024 * 1024;

  LineReader() = default;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  virtual ~LineReader() = default;

  // Appends the next line, up to and including its line feed, to `line` and
  // returns the number of bytes appended; 0 means the stream has ended. A read
  // cut short by Ctrl-C fails with the Io error of EINTR, keeping what was
  // appended so far; calling again goes on where it stopped. A line that grows
  // past max_line_bytes fails with the Http error "event stream line longer
  // than 67108864 bytes".
  std::expected<std::size_t, AgentError> read_line(std::string& line);

  // Appends everything up to the end of the stream to `text`, at most `limit`
  // bytes; `true` when the stream had more.
  std::expected<bool, AgentError> read_to_end(std::string& text,
                                              std::size_t limit = std::numeric_limits<std::size_t>::max());

 protected:
  // Reads at least one byte into `buffer` unless the stream has ended (0).
  virtual std::expected<std::size_t, AgentError> read_some(std::span<char> buffer) = 0;

 private:
  std::expected<bool, AgentError> fill();

  std::array<char, buffer_size> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// A line reader over bytes held in memory, handed out at most `chunk` bytes per
// read so that tests can place buffer boundaries anywhere.
class StringLineReader final : public LineReader {
 public:
  explicit StringLineReader(std::string bytes, std::size_t chunk = buffer_size)
      : bytes_(std::move(bytes)), chunk_(chunk == 0 ? 1 : chunk) {}

 protected:
  std::expected<std::size_t, AgentError> read_some(std::span<char> buffer) override;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t position_ = 0;
};

}  // namespace morvu::api
