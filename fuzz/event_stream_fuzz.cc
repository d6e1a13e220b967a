// The event decoder on arbitrary bytes, with read sizes that place the reader's
// buffer boundaries anywhere. It must end, fail cleanly, or yield events.

#include <cstddef>
#include <cstdint>
#include <string>

#include "api/line_reader.h"
#include "fuzz_support.h"
#include "stream/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  morvu::fuzz::Input input(data, size);
  const std::uint8_t chunk = input.byte();
  const std::string body(input.rest());
  morvu::api::StringLineReader reader(body, chunk == 0 ? morvu::api::LineReader::buffer_size : chunk);
  // Every call consumes at least one line or ends the stream, so the body bounds the loop.
  for (std::size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls <= body.size() + 1);
    auto event = morvu::stream::next_event(reader);
    if (!event || !event->has_value()) break;
  }
  return 0;
}
