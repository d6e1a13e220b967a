// decode_message on arbitrary bytes: a session line or a request message that
// reads back must also write, and what it writes must read back to the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/message.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = morvu::api::decode_message(text);
  if (!message) return 0;
  auto encoded = morvu::api::encode_message(*message);
  FUZZ_CHECK(encoded.has_value());
  FUZZ_CHECK(encoded->find('\n') == std::string_view::npos);
  auto again = morvu::api::decode_message(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *message);
  auto twice = morvu::api::encode_message(*again);
  FUZZ_CHECK(twice.has_value() && *twice == *encoded);
  return 0;
}
