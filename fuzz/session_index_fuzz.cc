// The session index file: an index that reads must write, and read back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "session/index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = morvu::session::decode_index(text);
  if (!index) return 0;
  auto encoded = morvu::session::encode_index(*index);
  FUZZ_CHECK(encoded.has_value());
  auto again = morvu::session::decode_index(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *index);
  return 0;
}
