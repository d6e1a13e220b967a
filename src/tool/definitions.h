#pragma once
// What the model is told about the seven tools: name, description and the JSON
// Schema of the arguments of each, sent with every main request.

#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace morvu::tool {

// The prompt-cache mark, written {"type":"ephemeral"}.
struct CacheControl {
  bool operator==(const CacheControl&) const = default;
};

// One tool as the request lists it.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value input_schema;
  std::optional<CacheControl> cache_control;
  bool operator==(const ToolDefinition&) const = default;
};

// The seven definitions in registry order: read_file, write_file, edit_file,
// bash, ls, find, grep. Only the last carries the cache mark, so that the whole
// list is cached as one prefix of the request.
std::vector<ToolDefinition> tool_definitions();

// Writes one definition: "name", "description", "input_schema" and, when set,
// "cache_control", in that order.
void write_tool_definition(json::Writer& writer, const ToolDefinition& definition);

}  // namespace morvu::tool
