#pragma once
// The one-line description of a tool call that the terminal shows.

#include <string>
#include <string_view>

#include "util/json.h"

namespace morvu::tool {

// "read: {path}", "write: {path}", "edit: {path}", "bash: {command}", or the
// bare name for every other tool; an absent argument shows as "?".
std::string tool_call_line(std::string_view name, const json::Value& input);

}  // namespace morvu::tool
