#pragma once
// The "mcpServers" table of config.json: which tool servers to start or reach.
// Entries are judged one by one, so one bad entry costs only that server.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace morvu::context {

constexpr std::uint64_t default_call_timeout_seconds = 120;

// One configured server: a program spoken to over its standard input and
// output (`command`), or an endpoint of the Streamable HTTP transport (`url`).
struct ServerConfig {
  std::string name;
  std::string command;  // empty for an HTTP server
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string url;  // empty for a local server
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t timeout_seconds = default_call_timeout_seconds;
  bool operator==(const ServerConfig&) const = default;
};

struct ServerConfigs {
  std::vector<ServerConfig> servers;  // in the file's (key) order
  std::vector<std::string> faults;    // one text per bad entry, naming the server
};

// Names: letters, digits, "_" and "-", at least one.
bool valid_server_name(std::string_view name);

// Reads the value of "mcpServers". A value that is not an object is one fault.
ServerConfigs parse_server_configs(const json::Value& servers);

}  // namespace morvu::context
