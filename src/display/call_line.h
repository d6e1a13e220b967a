#pragma once
// The one-line description of a tool call that the terminal shows.

#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace morvu::display {

// "read: {path}", "write: {path}", "edit: {path}", "bash: {command}", or the
// bare name for every other tool; an absent argument shows as "?".
std::string tool_call_line(std::string_view name, const json::Value& input);

// Describes calls of tools beyond the built-in ones (those of tool servers);
// nullopt leaves the name alone. Set while such tools are offered, null otherwise.
using CallLineHook = std::optional<std::string> (*)(std::string_view name, const json::Value& input);
void set_call_line_hook(CallLineHook hook);

}  // namespace morvu::display
