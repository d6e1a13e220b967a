// A client for the MCP conformance suite's client scenarios, built on morvu's
// own MCP client code. The suite starts it with the scenario's server URL as
// the last argument (and the scenario's name in MCP_CONFORMANCE_SCENARIO).
// It connects over Streamable HTTP, lists the tools and calls each of them
// with arguments made from its input schema; a server's elicitation request is
// accepted with the defaults of the requested schema.
#include <cstdio>
#include <string>

#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "util/concat.h"

namespace {

using namespace morvu;
using namespace std::chrono_literals;

// A value for each required argument, of the type its schema names.
json::Value sample_arguments(const json::Value& schema) {
  json::Value arguments = json::Value::object();
  const json::Value* properties = json::member(schema, "properties");
  const json::Value* required = json::member(schema, "required");
  if (properties == nullptr || !properties->is_object() || required == nullptr || !required->is_array()) {
    return arguments;
  }
  int counter = 0;
  for (const json::Value& name : *required) {
    if (!name.is_string()) continue;
    const json::Value* property = json::member(*properties, name.get<std::string>());
    const json::Value* type = property != nullptr ? json::member(*property, "type") : nullptr;
    const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "string";
    ++counter;
    if (kind == "number" || kind == "integer") {
      arguments[name.get<std::string>()] = counter;
    } else if (kind == "boolean") {
      arguments[name.get<std::string>()] = true;
    } else if (kind == "object") {
      arguments[name.get<std::string>()] = json::Value::object();
    } else if (kind == "array") {
      arguments[name.get<std::string>()] = json::Value::array();
    } else {
      arguments[name.get<std::string>()] = "test";
    }
  }
  return arguments;
}

// Accepts an elicitation with every default the requested schema gives.
std::optional<json::Value> answer_server(const std::string& method, const json::Value& params) {
  if (method != "elicitation/create") return std::nullopt;
  json::Value content = json::Value::object();
  if (const json::Value* schema = json::member(params, "requestedSchema")) {
    if (const json::Value* properties = json::member(*schema, "properties"); properties && properties->is_object()) {
      for (const auto& [name, property] : properties->items()) {
        if (const json::Value* fallback = json::member(property, "default")) content[name] = *fallback;
      }
    }
  }
  return json::Value{{"action", "accept"}, {"content", content}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server-url>\n", argv[0]);
    return 2;
  }
  context::ServerConfig config;
  config.name = "conformance";
  config.url = argv[argc - 1];
  mcp::Client::Handlers handlers;
  handlers.server_request = answer_server;
  mcp::Client client(std::make_unique<mcp::HttpTransport>(config), std::move(handlers));
  auto version = client.connect(10s);
  if (!version) {
    std::fprintf(stderr, "initialize failed: %s\n", version.error().c_str());
    return 1;
  }
  std::fprintf(stderr, "protocol revision %s\n", version->c_str());
  auto tools = client.list_tools(10s);
  if (!tools) {
    std::fprintf(stderr, "tools/list failed: %s\n", tools.error().message.c_str());
    return 1;
  }
  int status = 0;
  for (const mcp::RemoteTool& tool : *tools) {
    auto result = client.call_tool(tool.name, sample_arguments(tool.input_schema), 20s);
    if (!result) {
      std::fprintf(stderr, "tools/call %s failed: %s\n", tool.name.c_str(), result.error().message.c_str());
      status = 1;
      continue;
    }
    auto text = json::write(*result);
    std::printf("%s: %s\n", tool.name.c_str(), text ? text->c_str() : "?");
  }
  client.shutdown();
  return status;
}
