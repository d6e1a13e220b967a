/*
 * Turns the JSON value of "mcpServers" into server configurations, one entry at a time.
 * parse_server_configs walks the object's members and hands each to parse_entry. It either keeps
 * the result or records one fault text naming the server, so a bad entry never stops the others.
 * parse_entry checks the name, requires exactly one of "command" and "url", and reads only the
 * fields of that kind. string_map reads "env" and "headers". Absent and null members are treated
 * alike throughout.
 */
#include "context/server_config.h"

#include "util/concat.h"

namespace morvu::context {

namespace {

// Absent or null gives an empty list. Otherwise every value must be a string, and the first
// non-string rejects the whole member, e.g. {"A": 1}. Pairs keep the order items() yields.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> string_map(const json::Value& entry,
                                                                                       std::string_view key) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const json::Value* value = json::member(entry, key);
  if (value == nullptr || value->is_null()) return pairs;
  if (!value->is_object()) return std::unexpected(concat("\"", key, "\" must be an object of strings"));
  for (const auto& [name, text] : value->items()) {
    if (!text.is_string()) return std::unexpected(concat("\"", key, "\" must be an object of strings"));
    pairs.emplace_back(name, text.get<std::string>());
  }
  return pairs;
}

std::expected<ServerConfig, std::string> parse_entry(const std::string& name, const json::Value& entry) {
  if (!valid_server_name(name)) return std::unexpected("the name may hold only letters, digits, \"_\" and \"-\"");
  if (!entry.is_object()) return std::unexpected("the entry must be an object");
  ServerConfig server;
  server.name = name;
  const json::Value* command = json::member(entry, "command");
  const json::Value* url = json::member(entry, "url");
  const bool has_command = command != nullptr && !command->is_null();
  const bool has_url = url != nullptr && !url->is_null();
  if (has_command == has_url) return std::unexpected("needs either \"command\" or \"url\"");
  if (has_command) {
    // get_ref is reached only once is_string holds, because || stops at the first true test.
    if (!command->is_string() || command->get_ref<const std::string&>().empty()) {
      return std::unexpected("\"command\" must be a non-empty string");
    }
    server.command = command->get<std::string>();
    if (const json::Value* args = json::member(entry, "args"); args != nullptr && !args->is_null()) {
      if (!args->is_array()) return std::unexpected("\"args\" must be an array of strings");
      for (const json::Value& argument : *args) {
        if (!argument.is_string()) return std::unexpected("\"args\" must be an array of strings");
        server.args.push_back(argument.get<std::string>());
      }
    }
    auto env = string_map(entry, "env");
    if (!env) return std::unexpected(std::move(env.error()));
    server.env = std::move(*env);
  } else {
    if (!url->is_string()) return std::unexpected("\"url\" must be a string");
    server.url = url->get<std::string>();
    if (!server.url.starts_with("http://") && !server.url.starts_with("https://")) {
      return std::unexpected("\"url\" must start with http:// or https://");
    }
    auto headers = string_map(entry, "headers");
    if (!headers) return std::unexpected(std::move(headers.error()));
    server.headers = std::move(*headers);
  }
  // Read for both kinds. 5 passes, while -1, 2.5 and 0 fail since they are not positive unsigned
  // numbers. When absent, the struct's default of 120 seconds stays.
  if (const json::Value* timeout = json::member(entry, "timeout"); timeout != nullptr && !timeout->is_null()) {
    if (!timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0) {
      return std::unexpected("\"timeout\" must be a whole number of seconds, 1 or more");
    }
    server.timeout_seconds = timeout->get<std::uint64_t>();
  }
  return server;
}

}  // namespace

// ASCII only: every byte of a multi-byte UTF-8 character falls outside these ranges, so "café"
// fails, as does "".
bool valid_server_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

ServerConfigs parse_server_configs(const json::Value& servers) {
  ServerConfigs result;
  // A null value means no table at all: no servers and no fault.
  if (servers.is_null()) return result;
  if (!servers.is_object()) {
    result.faults.push_back("\"mcpServers\" must be an object; no server is started");
    return result;
  }
  for (const auto& [name, entry] : servers.items()) {
    auto server = parse_entry(name, entry);
    if (server) {
      result.servers.push_back(std::move(*server));
    } else {
      // For example, the key "my server" gives "mcp server my server: the name may hold only
      // letters, digits, "_" and "-"; not started".
      result.faults.push_back(concat("mcp server ", name, ": ", server.error(), "; not started"));
    }
  }
  return result;
}

}  // namespace morvu::context
