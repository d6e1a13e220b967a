/*
 * Builds the JSON body of one API request. write_request writes the top-level keys in a fixed
 * order and counts the cache marks already on system blocks and tools. When cache_conversation is
 * set and that count is under max_cache_marks, it sends the last message through
 * write_marked_message, which adds a cache_control object to the last block that can carry one.
 * encode_request runs a fresh writer over write_request and turns a writer failure into a Json
 * AgentError.
 */
#include "api/request.h"

namespace morvu::api {

namespace {

// Writes nothing for an unset mark, so callers can pass a field as it stands; the conversation
// mark passes CacheControl{} to force one.
void write_cache_control(json::Writer& writer, const std::optional<CacheControl>& cache_control) {
  if (!cache_control) return;
  writer.key("cache_control");
  writer.begin_object();
  writer.key("type");
  writer.string("ephemeral");
  writer.end_object();
}

// Writes the conversation's last message with a cache mark on its last block
// that can carry one. Plain text content becomes one text block, the only
// form that has room for the mark; a message with no such block is written
// unchanged.
void write_marked_message(json::Writer& writer, const Message& message) {
  const auto* blocks = std::get_if<Blocks>(&message.content);
  std::optional<std::size_t> marked;
  if (blocks) {
    // Walks from the end: the i-- > 0 test runs i from size-1 down to 0 without unsigned
    // wraparound, and an empty list leaves marked unset.
    for (std::size_t i = blocks->size(); i-- > 0;) {
      if (can_carry_cache_mark((*blocks)[i])) {
        marked = i;
        break;
      }
    }
  } else if (!std::get<std::string>(message.content).empty()) {
    marked = 0;  // the API refuses empty text blocks, marked or not
  }
  // Thinking-only blocks, an empty block list and empty text all land here and are written exactly
  // as without the setting.
  if (!marked) {
    write_message(writer, message);
    return;
  }
  writer.begin_object();
  writer.key("role");
  writer.string(role_name(message.role));
  writer.key("content");
  writer.begin_array();
  // The text content becomes a single text block, the only way to attach a mark to it.
  if (!blocks) {
    writer.begin_object();
    write_block_fields(writer, TextBlock{std::get<std::string>(message.content)});
    write_cache_control(writer, CacheControl{});
    writer.end_object();
  } else {
    // The blocks before and after the marked one go through write_block unchanged, so the marked
    // message differs from the plain one only by the cache_control key.
    for (std::size_t i = 0; i < blocks->size(); ++i) {
      if (i != *marked) {
        write_block(writer, (*blocks)[i]);
        continue;
      }
      writer.begin_object();
      write_block_fields(writer, (*blocks)[i]);
      write_cache_control(writer, CacheControl{});
      writer.end_object();
    }
  }
  writer.end_array();
  writer.end_object();
}

}  // namespace

bool can_carry_cache_mark(const ContentBlock& block) {
  // Listed by the kinds that can, so that a kind added later is kept unmarked until known to be allowed.
  return std::holds_alternative<TextBlock>(block) || std::holds_alternative<ToolUseBlock>(block) ||
         std::holds_alternative<ToolResultBlock>(block);
}

void write_tool_definition(json::Writer& writer, const ToolDefinition& definition) {
  writer.begin_object();
  writer.key("name");
  writer.string(definition.name);
  writer.key("description");
  writer.string(definition.description);
  writer.key("input_schema");
  writer.value(definition.input_schema);
  write_cache_control(writer, definition.cache_control);
  writer.end_object();
}

void write_request(json::Writer& writer, const ApiRequest& request) {
  writer.begin_object();
  writer.key("model");
  writer.string(request.model);
  writer.key("max_tokens");
  writer.number(request.max_tokens);
  // Adaptive thinking writes no budget_tokens even when budget_tokens is non-zero.
  if (request.thinking) {
    writer.key("thinking");
    writer.begin_object();
    writer.key("type");
    if (request.thinking->adaptive) {
      writer.string("adaptive");
    } else {
      writer.string("enabled");
      writer.key("budget_tokens");
      writer.number(request.thinking->budget_tokens);
    }
    writer.end_object();
  }
  writer.key("system");
  writer.begin_array();
  for (const SystemBlock& block : request.system) {
    writer.begin_object();
    writer.key("type");
    writer.string("text");
    writer.key("text");
    writer.string(block.text);
    write_cache_control(writer, block.cache_control);
    writer.end_object();
  }
  writer.end_array();
  // Counts the marks already spent. For example, one marked system block and two marked tools give
  // 3, which is under 4, so the conversation gets the fourth; with three marked tools the count is
  // 4 and no conversation mark is written.
  std::size_t marks = 0;
  for (const SystemBlock& block : request.system) marks += block.cache_control ? 1 : 0;
  for (const ToolDefinition& tool : request.tools) marks += tool.cache_control ? 1 : 0;
  const bool mark_conversation = request.cache_conversation && marks < max_cache_marks;
  writer.key("messages");
  writer.begin_array();
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    // Only the final message is marked; with no messages the loop never runs, so a requested mark
    // is silently left out.
    if (mark_conversation && i + 1 == request.messages.size()) {
      write_marked_message(writer, request.messages[i]);
    } else {
      write_message(writer, request.messages[i]);
    }
  }
  writer.end_array();
  writer.key("tools");
  writer.begin_array();
  for (const ToolDefinition& tool : request.tools) write_tool_definition(writer, tool);
  writer.end_array();
  writer.key("stream");
  writer.boolean(request.stream);
  writer.end_object();
}

std::expected<std::string, AgentError> encode_request(const ApiRequest& request) {
  json::Writer writer;
  write_request(writer, request);
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(AgentError::json(std::move(text.error())));
  return std::move(*text);
}

}  // namespace morvu::api
