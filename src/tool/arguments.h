#pragma once
// Reading a tool call's arguments. The model's input is taken as it comes:
// a value of the wrong type counts as absent, so defaults apply and required
// arguments are reported missing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace morvu::tool {

// The argument when `input` is an object whose `key` holds a JSON string.
std::optional<std::string> string_argument(const json::Value& input, std::string_view key);

// The argument when `key` holds a JSON number that is a non-negative integer
// within the unsigned 64-bit range; negative, fractional or quoted numbers are absent.
std::optional<std::uint64_t> integer_argument(const json::Value& input, std::string_view key);

}  // namespace morvu::tool
