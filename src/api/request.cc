#include "api/request.h"

namespace morvu::api {

namespace {

void write_cache_control(json::Writer& writer, const std::optional<CacheControl>& cache_control) {
  if (!cache_control) return;
  writer.key("cache_control");
  writer.begin_object();
  writer.key("type");
  writer.string("ephemeral");
  writer.end_object();
}

}  // namespace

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
  writer.key("messages");
  writer.begin_array();
  for (const Message& message : request.messages) write_message(writer, message);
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
