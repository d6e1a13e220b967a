#pragma once
// What the model is told about the seven tools: name, description and the JSON
// Schema of the arguments of each, sent with every main request.

#include <optional>
#include <string>
#include <vector>

#include "api/request.h"

namespace morvu::tool {

using api::CacheControl;
using api::ToolDefinition;

// The seven definitions in registry order: read_file, write_file, edit_file,
// bash, ls, find, grep. Only the last carries the cache mark, so that the whole
// list is cached as one prefix of the request.
std::vector<ToolDefinition> tool_definitions();

}  // namespace morvu::tool
