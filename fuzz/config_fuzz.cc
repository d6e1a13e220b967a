// The configuration file's text: parsed or rejected with a reason, never more.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = morvu::context::parse_file_config(text);
  if (!config) FUZZ_CHECK(!config.error().empty());
  return 0;
}
