/*
 * Converts conversation messages and their content blocks to and from the program's JSON form.
 * Writing goes down from write_message through write_content to write_block and
 * write_block_fields, each emitting into a writer the caller owns. encode_message and encode_block
 * run a fresh writer and turn a writer failure into a Json AgentError. Reading goes the other way:
 * decode_message parses the text and hands the value to decode_message_value, which calls
 * decode_content_value, which calls decode_block_value on each array element. Faults travel as
 * json::Fault with a key path and become an AgentError only at the text-level entry points.
 */
#include "api/message.h"

#include "util/concat.h"
#include "util/overloaded.h"

namespace morvu::api {

namespace {

// Reported for any content that is neither a string nor an array of valid blocks, whatever the
// inner cause, so one message covers a wrong type, an unknown block kind and a missing field
// alike.
constexpr std::string_view untagged_content_fault = "data did not match any variant of untagged enum Content";


}  // namespace

// Role has only the two values, so anything that is not user is written as "assistant".
std::string_view role_name(Role role) { return role == Role::user ? "user" : "assistant"; }

// The object wrapper around write_block_fields; request writing calls write_block_fields directly
// when it must add a cache mark before the object closes.
void write_block(json::Writer& writer, const ContentBlock& block) {
  writer.begin_object();
  write_block_fields(writer, block);
  writer.end_object();
}

// Each kind writes "type" first and then its fields in a fixed order. The tests compare bytes
// exactly, so reordering keys here changes every encoded line.
void write_block_fields(json::Writer& writer, const ContentBlock& block) {
  std::visit(Overloaded{
                 [&](const ThinkingBlock& thinking) {
                   writer.key("type");
                   writer.string("thinking");
                   writer.key("thinking");
                   writer.string(thinking.thinking);
                   // Leaving out an empty signature matches the decoder, which turns a missing
                   // signature into "", so a block without one encodes the same way after a round
                   // trip.
                   if (!thinking.signature.empty()) {
                     writer.key("signature");
                     writer.string(thinking.signature);
                   }
                 },
                 [&](const TextBlock& text) {
                   writer.key("type");
                   writer.string("text");
                   writer.key("text");
                   writer.string(text.text);
                 },
                 [&](const ToolUseBlock& tool_use) {
                   writer.key("type");
                   writer.string("tool_use");
                   writer.key("id");
                   writer.string(tool_use.id);
                   writer.key("name");
                   writer.string(tool_use.name);
                   writer.key("input");
                   writer.value(tool_use.input);
                 },
                 [&](const ToolResultBlock& result) {
                   writer.key("type");
                   writer.string("tool_result");
                   writer.key("tool_use_id");
                   writer.string(result.tool_use_id);
                   writer.key("content");
                   writer.string(result.content);
                   // Only an unset value is left out; a set false is written as "is_error":false,
                   // so true, false and unset each stay distinct.
                   if (result.is_error) {
                     writer.key("is_error");
                     writer.boolean(*result.is_error);
                   }
                 },
                 [&](const RedactedThinkingBlock& redacted) {
                   writer.key("type");
                   writer.string("redacted_thinking");
                   writer.key("data");
                   writer.string(redacted.data);
                 },
             },
             block);
}

// A string content is written as a bare JSON string, a block list as an array; an empty list gives
// [].
void write_content(json::Writer& writer, const Content& content) {
  // Content has only the two alternatives, so when this test fails the std::get below cannot
  // throw.
  if (const auto* text = std::get_if<std::string>(&content)) {
    writer.string(*text);
    return;
  }
  writer.begin_array();
  for (const ContentBlock& block : std::get<Blocks>(content)) write_block(writer, block);
  writer.end_array();
}

void write_message(json::Writer& writer, const Message& message) {
  writer.begin_object();
  writer.key("role");
  writer.string(role_name(message.role));
  writer.key("content");
  write_content(writer, message.content);
  writer.end_object();
}

namespace {

// Consumes the writer; a writer failure, such as a string that is not valid UTF-8, comes back as a
// Json AgentError carrying the writer's error.
std::expected<std::string, AgentError> finish(json::Writer&& writer) {
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(AgentError::json(std::move(text.error())));
  return std::move(*text);
}

}  // namespace

std::expected<std::string, AgentError> encode_message(const Message& message) {
  json::Writer writer;
  write_message(writer, message);
  return finish(std::move(writer));
}

std::expected<std::string, AgentError> encode_block(const ContentBlock& block) {
  json::Writer writer;
  write_block(writer, block);
  return finish(std::move(writer));
}

// Keys other than those read here are ignored, so extra keys such as a cache_control mark decode
// without fault; the "type" string alone picks the kind.
json::Decoded<ContentBlock> decode_block_value(const json::Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  const json::Value* type = json::member(value, "type");
  // The path is empty because the fault belongs to the object itself, not to a member.
  if (!type) return std::unexpected(json::Fault{"missing field `type`", {}});
  auto kind = json::as_string(*type);
  // within adds "type" to the fault's path, so a non-string type is reported at that key.
  if (!kind) return std::unexpected(json::within(std::move(kind.error()), "type"));

  if (*kind == "thinking") {
    auto thinking = json::required_string(value, "thinking");
    if (!thinking) return std::unexpected(thinking.error());
    // A missing signature becomes "" through value_or below, the same value the writer treats as
    // absent.
    auto signature = json::optional_string(value, "signature");
    if (!signature) return std::unexpected(signature.error());
    return ThinkingBlock{std::move(*thinking), signature->value_or("")};
  }
  if (*kind == "text") {
    auto text = json::required_string(value, "text");
    if (!text) return std::unexpected(text.error());
    return TextBlock{std::move(*text)};
  }
  if (*kind == "tool_use") {
    auto id = json::required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto name = json::required_string(value, "name");
    if (!name) return std::unexpected(name.error());
    const json::Value* input = json::member(value, "input");
    // The input is taken whatever its JSON kind; only a missing key fails here.
    if (!input) return std::unexpected(json::Fault{"missing field `input`", {}});
    return ToolUseBlock{std::move(*id), std::move(*name), *input};
  }
  if (*kind == "tool_result") {
    auto id = json::required_string(value, "tool_use_id");
    if (!id) return std::unexpected(id.error());
    auto content = json::required_string(value, "content");
    if (!content) return std::unexpected(content.error());
    // The tests show a null is_error decoding as unset, the same as a missing key.
    auto is_error = json::optional_bool(value, "is_error");
    if (!is_error) return std::unexpected(is_error.error());
    return ToolResultBlock{std::move(*id), std::move(*content), *is_error};
  }
  if (*kind == "redacted_thinking") {
    auto data = json::required_string(value, "data");
    if (!data) return std::unexpected(data.error());
    return RedactedThinkingBlock{std::move(*data)};
  }
  return std::unexpected(json::Fault{
      concat("unknown variant `", *kind,
             "`, expected one of `thinking`, `text`, `tool_use`, `tool_result`, `redacted_thinking`"),
      {"type"}});
}

// String content decodes to text, an array to blocks, anything else to the untagged fault; an
// empty array gives an empty block list.
json::Decoded<Content> decode_content_value(const json::Value& value) {
  if (value.is_string()) return Content(value.get<std::string>());
  if (!value.is_array()) return std::unexpected(json::Fault{std::string(untagged_content_fault), {}});
  Blocks blocks;
  blocks.reserve(value.size());
  for (const json::Value& element : value) {
    auto block = decode_block_value(element);
    // The fault inside the array is not reported: the content as a whole matched neither form.
    if (!block) return std::unexpected(json::Fault{std::string(untagged_content_fault), {}});
    blocks.push_back(std::move(*block));
  }
  return Content(std::move(blocks));
}

// Keys may come in any order; the tests show extra top-level keys skipped and a duplicate "role"
// rejected by the reader.
json::Decoded<Message> decode_message_value(const json::Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  auto role_text = json::required_string(value, "role");
  if (!role_text) return std::unexpected(role_text.error());
  Role role;
  if (*role_text == "user") {
    role = Role::user;
  } else if (*role_text == "assistant") {
    role = Role::assistant;
  } else {
    // Only the exact lower-case names match; the fault's path points at "role".
    return std::unexpected(
        json::Fault{concat("unknown variant `", *role_text, "`, expected `user` or `assistant`"), {"role"}});
  }
  const json::Value* content = json::member(value, "content");
  // Checked here rather than in decode_content_value, because only the message knows the key is
  // required.
  if (!content) return std::unexpected(json::Fault{"missing field `content`", {}});
  auto decoded = decode_content_value(*content);
  // within prefixes "content" to the inner fault's path; for content the inner message is always
  // the untagged fault.
  if (!decoded) return std::unexpected(json::within(std::move(decoded.error()), "content"));
  return Message{role, std::move(*decoded)};
}

namespace {

// json::read parses the text and applies decode; parse faults such as a duplicate key or the
// recursion limit come from the reader before decode runs, and every fault becomes a Json
// AgentError.
template <typename T, typename Decode>
std::expected<T, AgentError> read_as(std::string_view text, Decode decode) {
  auto value = json::read<T>(text, decode);
  if (!value) return std::unexpected(AgentError::json(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

std::expected<Message, AgentError> decode_message(std::string_view text) {
  return read_as<Message>(text, decode_message_value);
}

std::expected<ContentBlock, AgentError> decode_block(std::string_view text) {
  return read_as<ContentBlock>(text, decode_block_value);
}

}  // namespace morvu::api
