/*
 * Reads typed arguments out of a tool call's JSON input, turning a missing key, a non-object input
 * or a wrongly typed value into an empty optional.
 */
#include "tool/arguments.h"

namespace morvu::tool {

std::optional<std::string> string_argument(const json::Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const json::Value* value = json::member(input, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> integer_argument(const json::Value& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const json::Value* value = json::member(input, key);
  if (value == nullptr) return std::nullopt;
  // Unsigned JSON numbers are returned as they are.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Signed integers count only when non-negative, so -1 is absent; fractional numbers fail both
  // checks and are absent too.
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

}  // namespace morvu::tool
