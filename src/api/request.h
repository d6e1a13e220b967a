#pragma once
// One request to the Messages API and its JSON body.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "util/error.h"
#include "util/json.h"

namespace morvu::api {

// A prompt-cache mark. The API knows one kind, so constructing one yields the
// "ephemeral" mark. It goes on system blocks and tool definitions, and, when a
// request asks for it, on the last block of the conversation.
struct CacheControl {
  bool operator==(const CacheControl&) const = default;
};

// Extended thinking: with a token budget, written with "type" "enabled"; or
// adaptive, the model's own measure, written as "type" "adaptive" alone.
struct ThinkingConfig {
  std::uint32_t budget_tokens = 0;
  bool adaptive = false;
  bool operator==(const ThinkingConfig&) const = default;
};

// One block of the system prompt.
struct SystemBlock {
  std::string text;
  std::optional<CacheControl> cache_control;
  bool operator==(const SystemBlock&) const = default;
};

// One tool offered to the model: its name, description and JSON-Schema of its input.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value input_schema;
  std::optional<CacheControl> cache_control;
  bool operator==(const ToolDefinition&) const = default;
};

// One model request. It borrows the model name, the conversation and the tool
// definitions from their owners for the length of one call.
struct ApiRequest {
  std::string_view model;
  std::uint32_t max_tokens = 0;
  std::optional<ThinkingConfig> thinking;
  std::vector<SystemBlock> system;
  std::span<const Message> messages;
  std::span<const ToolDefinition> tools;
  bool stream = true;
  // Marks the last block of the last message that can carry a cache mark, so
  // that the next request reads the conversation so far from the cache. Left
  // out when the system blocks and tools already hold the API's four marks.
  bool cache_conversation = false;
};

// The most cache marks the API accepts in one request.
constexpr std::size_t max_cache_marks = 4;

// Whether the API lets `block` carry a cache mark: thinking cannot.
bool can_carry_cache_mark(const ContentBlock& block);

// Writes one tool definition: "name", "description", "input_schema" and, when
// set, "cache_control", in that order.
void write_tool_definition(json::Writer& writer, const ToolDefinition& definition);

// Writes the request body in the key order the API documents: "model",
// "max_tokens", "thinking" (only when set), "system", "messages", "tools", "stream".
void write_request(json::Writer& writer, const ApiRequest& request);

// The request body as compact JSON; fails with Json when a string is not valid UTF-8.
std::expected<std::string, AgentError> encode_request(const ApiRequest& request);

}  // namespace morvu::api
