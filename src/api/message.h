#pragma once
// The conversation: messages in the one JSON form used by requests and session files.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace morvu::api {

enum class Role { user, assistant };

// The model's extended thinking with the opaque signature it must get back unchanged.
struct ThinkingBlock {
  std::string thinking;
  std::string signature;  // may be empty; then it is not written
  bool operator==(const ThinkingBlock&) const = default;
};

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

// The model's request to run tool `name` with arguments `input`.
struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;
  bool operator==(const ToolUseBlock&) const = default;
};

// The answer to the tool_use block whose id equals `tool_use_id`.
struct ToolResultBlock {
  std::string tool_use_id;
  std::string content;
  std::optional<bool> is_error;  // unset for successes; the program only ever sets true
  bool operator==(const ToolResultBlock&) const = default;
};

// Thinking that the service keeps encrypted: nothing of it can be shown, and
// `data` must go back exactly as it came in every later request.
struct RedactedThinkingBlock {
  std::string data;
  bool operator==(const RedactedThinkingBlock&) const = default;
};

using ContentBlock = std::variant<ThinkingBlock, TextBlock, ToolUseBlock, ToolResultBlock, RedactedThinkingBlock>;
using Blocks = std::vector<ContentBlock>;

// Plain text or a list of blocks; written without a tag of its own.
using Content = std::variant<std::string, Blocks>;

struct Message {
  Role role = Role::user;
  Content content;
  bool operator==(const Message&) const = default;
};

std::string_view role_name(Role role);

// Writes one message, one block or one content in the program's JSON form.
void write_message(json::Writer& writer, const Message& message);
void write_block(json::Writer& writer, const ContentBlock& block);
// Writes the keys of one block into an object the caller has opened, for a
// caller that adds keys of its own (a cache mark) before closing it.
void write_block_fields(json::Writer& writer, const ContentBlock& block);
void write_content(json::Writer& writer, const Content& content);

// One message as a single line of compact JSON; fails with Json when a string
// is not valid UTF-8.
std::expected<std::string, AgentError> encode_message(const Message& message);
std::expected<std::string, AgentError> encode_block(const ContentBlock& block);

// Reads one message; the Json error carries the reader's description of the fault.
std::expected<Message, AgentError> decode_message(std::string_view text);
std::expected<ContentBlock, AgentError> decode_block(std::string_view text);

// Decoders on parsed values, for records that nest messages or blocks.
json::Decoded<Message> decode_message_value(const json::Value& value);
json::Decoded<ContentBlock> decode_block_value(const json::Value& value);
json::Decoded<Content> decode_content_value(const json::Value& value);

}  // namespace morvu::api
