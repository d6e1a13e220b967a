/*
 * Connects to the configured tool servers in the background, offers their tools next to the
 * built-in ones and routes calls back to the right server. The constructor makes one Server per
 * config, and start launches one connect per server, each on its own thread. request_tools
 * rebuilds the name-to-route table on each request, and run_call and describe_call look calls up
 * in it. Each Server's mutex and condition variable carry its state between the connecting threads
 * and callers, and a generation number stops an older client's late results or close from
 * overwriting a newer start.
 */
#include "mcp/manager.h"

#include <algorithm>
#include <atomic>

#include "display/call_line.h"
#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/text.h"

namespace morvu::mcp {

namespace {

constexpr std::size_t call_line_argument_bytes = 80;
constexpr std::string_view name_prefix = "mcp__";

// Read by the display hook through describe_active_call, so the hook reaches the manager without
// holding a pointer of its own.
std::atomic<Manager*> active_manager{nullptr};

std::optional<std::string> describe_active_call(std::string_view name, const json::Value& input) {
  Manager* manager = active_manager.load();
  if (manager == nullptr) return std::nullopt;
  return manager->describe_call(name, input);
}

bool allowed_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The size of the bytes that base64 text stands for.
std::size_t decoded_size(std::string_view base64) {
  std::size_t symbols = 0, padding = 0;
  for (const char c : base64) {
    if (c == '=') {
      ++padding;
    } else if (c != '\n' && c != '\r' && c != ' ') {
      ++symbols;
    }
  }
  (void)padding;
  return symbols * 3 / 4;
}

std::string string_member(const json::Value& object, std::string_view key) {
  const json::Value* value = json::member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Binary content is shown as its MIME type and size, never its bytes, e.g. "[image/png, 3 bytes]"
// for the data "QUJD".
std::string binary_line(const json::Value& item, std::string_view data_key) {
  std::string mime = string_member(item, "mimeType");
  if (mime.empty()) mime = "application/octet-stream";
  return concat("[", mime, ", ", decoded_size(string_member(item, data_key)), " bytes]");
}

std::string compact(const json::Value& value) {
  auto text = json::write(value);
  return text ? std::move(*text) : std::string();
}

// Prints the error to stderr as well as returning it, so the user sees it even though the result
// goes to the model.
api::ToolResultBlock error_result(const std::string& id, const std::string& text) {
  print_err(concat("* error: ", text, "\n"));
  return api::ToolResultBlock{id, text, true};
}

}  // namespace

// Builds "mcp__<server>__<tool>" with any byte outside [A-Za-z0-9_-] turned into '_' and the
// result cut to max_tool_name_bytes. For example, server "my.srv" and tool "read" give
// "mcp__my_srv__read". A clash with `taken` tries the suffixes "_2", "_3" and so on, shortening
// the base so that the suffix still fits. The chosen name is appended to `taken`, so later calls
// avoid it.
std::string offered_tool_name(std::string_view server, std::string_view tool, std::vector<std::string>& taken) {
  std::string name = concat(name_prefix, server, "__", tool);
  for (char& c : name) {
    if (!allowed_name_byte(c)) c = '_';
  }
  if (name.size() > max_tool_name_bytes) name.resize(max_tool_name_bytes);
  const auto used = [&taken](const std::string& candidate) {
    return std::find(taken.begin(), taken.end(), candidate) != taken.end();
  };
  if (used(name)) {
    for (std::size_t number = 2;; ++number) {
      const std::string suffix = concat("_", number);
      std::string candidate = name.substr(0, std::min(name.size(), max_tool_name_bytes - suffix.size())) + suffix;
      if (!used(candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  taken.push_back(name);
  return name;
}

std::pair<std::string, bool> format_call_result(const json::Value& result) {
  std::vector<std::string> parts;
  bool has_text = false;
  if (const json::Value* content = json::member(result, "content"); content != nullptr && content->is_array()) {
    for (const json::Value& item : *content) {
      const std::string type = string_member(item, "type");
      if (type == "text") {
        parts.push_back(string_member(item, "text"));
        has_text = true;
      } else if (type == "image" || type == "audio") {
        parts.push_back(binary_line(item, "data"));
      } else if (type == "resource") {
        const json::Value* resource = json::member(item, "resource");
        if (resource != nullptr && json::member(*resource, "text") != nullptr) {
          parts.push_back(string_member(*resource, "text"));
          has_text = true;
        } else if (resource != nullptr) {
          parts.push_back(binary_line(*resource, "blob"));
        }
      } else if (type == "resource_link") {
        parts.push_back(concat("[resource ", string_member(item, "uri"), "]"));
      } else {
        parts.push_back(compact(item));
      }
    }
  }
  // structuredContent is shown only when no text part came back, so a result is not repeated once
  // in text and once in JSON.
  if (!has_text) {
    if (const json::Value* structured = json::member(result, "structuredContent"); structured && !structured->is_null()) {
      parts.push_back(compact(*structured));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n";
    text += parts[i];
  }
  const json::Value* is_error = json::member(result, "isError");
  // A result counts as an error only when isError is present and is the boolean true.
  return {truncate_tail(text), is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()};
}

std::string call_line(std::string_view server, std::string_view tool, const json::Value& arguments) {
  std::string line = concat(server, ": ", tool);
  if (arguments.is_object() && !arguments.empty()) {
    std::string shown = compact(arguments);
    // Long arguments are cut at a character boundary to at most 77 bytes and then "..." is added,
    // so the shown JSON stays within 80 bytes.
    if (shown.size() > call_line_argument_bytes) {
      shown.resize(floor_char_boundary(shown, call_line_argument_bytes - 3));
      shown += "...";
    }
    line += concat(" ", shown);
  }
  return line;
}

Manager::Manager(std::vector<ServerConfig> servers, std::filesystem::path working_directory,
                 std::filesystem::path log_directory, TransportFactory factory,
                 std::chrono::milliseconds startup_wait)
    : configs_(std::move(servers)),
      working_directory_(std::move(working_directory)),
      log_directory_(std::move(log_directory)),
      factory_(std::move(factory)),
      startup_wait_(startup_wait) {
  // servers_ keeps the order of configs_, so a route's server index also finds its config in
  // configs_.
  for (const ServerConfig& config : configs_) {
    auto server = std::make_unique<Server>();
    server->config = config;
    servers_.push_back(std::move(server));
  }
}

Manager::~Manager() {
  if (active_manager.load() == this) set_active_manager(nullptr);
  stopping_.store(true);
  // Shutting the clients down first makes the connecting threads give up at once.
  for (auto& server : servers_) {
    std::shared_ptr<Client> client;
    {
      std::lock_guard lock(server->mutex);
      client = server->client;
    }
    if (client) client->shutdown();
  }
  // Joining after the first pass waits only for threads whose client has already been told to give
  // up.
  for (std::thread& starter : starters_) starter.join();
  // A second pass catches a client that a connect installed after the first pass read the pointer,
  // and drops ownership of every client.
  for (auto& server : servers_) {
    std::shared_ptr<Client> client;
    {
      std::lock_guard lock(server->mutex);
      client = std::move(server->client);
    }
    if (client) client->shutdown();
  }
}

std::unique_ptr<Transport> Manager::make_transport(const ServerConfig& config) const {
  if (factory_) return factory_(config);
  if (!config.url.empty()) return std::make_unique<HttpTransport>(config);
  // Without a factory or URL the server runs as a local process whose output is logged to
  // "<name>.log" in the log directory.
  return std::make_unique<StdioTransport>(config, working_directory_, log_directory_ / concat(config.name, ".log"));
}

void Manager::start() {
  for (std::size_t index = 0; index < servers_.size(); ++index) {
    try {
      starters_.emplace_back([this, index] { connect(index); });
    } catch (const std::system_error&) {
      // Here the connect blocks start until that server has connected or failed.
      connect(index);  // no thread to be had: start it here
    }
  }
}

void Manager::connect(std::size_t index) {
  Server& server = *servers_[index];
  std::shared_ptr<Client> old;
  std::shared_ptr<Client> client;
  std::uint64_t generation;
  {
    std::lock_guard lock(server.mutex);
    // Once the destructor has set stopping_, no new client is made, which is what lets the
    // destructor's second pass find every client.
    if (stopping_.load()) return;
    old = std::move(server.client);
    // Bumping the generation makes the closed handler and the result below ignore everything from
    // earlier clients of this server.
    generation = ++server.generation;
    server.state = State::starting;
    server.tools.clear();
    Client::Handlers handlers;
    // Captures the Server by reference, which holds because each Server lives behind a unique_ptr
    // and keeps its address.
    handlers.tools_changed = [&server] {
      std::lock_guard changed_lock(server.mutex);
      server.tools_stale = true;
    };
    handlers.closed = [&server, generation](const std::string& reason) {
      std::lock_guard closed_lock(server.mutex);
      // A close during startup is ignored here because connect reports that failure itself; only a
      // server that was ready can be restarted later.
      if (server.generation != generation || server.state != State::ready) return;
      server.state = State::failed;
      server.failure = reason;
      server.restart_allowed = true;
      server.failure_reported = false;
      server.changed.notify_all();
    };
    client = std::make_shared<Client>(make_transport(server.config), std::move(handlers));
    server.client = client;
  }
  // The old client is shut down outside the lock, since its shutdown may run its closed handler,
  // which takes the same mutex.
  if (old) old->shutdown();

  std::string failure;
  std::vector<RemoteTool> tools;
  // A slow server may take longer than the first request waits: it joins a
  // later one. Its own call timeout bounds the start.
  const std::chrono::seconds limit(server.config.timeout_seconds);
  auto version = client->connect(limit);
  if (!version) {
    failure = version.error();
  } else if (auto listed = client->list_tools(limit); !listed) {
    failure = listed.error().message;
  } else {
    tools = std::move(*listed);
  }

  std::lock_guard lock(server.mutex);
  // A newer connect has begun meanwhile, so this attempt's outcome is dropped.
  if (server.generation != generation) return;
  if (failure.empty()) {
    server.state = State::ready;
    server.tools = std::move(tools);
    server.tools_stale = false;
  } else {
    server.state = State::failed;
    server.failure = std::move(failure);
    server.failure_reported = false;
  }
  server.changed.notify_all();
}

std::vector<api::ToolDefinition> Manager::request_tools(std::span<const api::ToolDefinition> builtin) {
  std::vector<api::ToolDefinition> offered(builtin.begin(), builtin.end());
  // Cache marks are stripped from every definition so that only the last one, set below, carries a
  // mark.
  for (api::ToolDefinition& definition : offered) definition.cache_control.reset();
  std::vector<std::string> taken;
  for (const api::ToolDefinition& definition : offered) taken.push_back(definition.name);
  std::map<std::string, Route, std::less<>> routes;

  for (std::size_t index = 0; index < servers_.size(); ++index) {
    Server& server = *servers_[index];
    std::unique_lock lock(server.mutex);
    // Only the first request waits for a starting server. It polls every 50 ms so that Ctrl-C is
    // noticed.
    if (server.state == State::starting && !server.waited) {
      // Ctrl-C ends the wait: the request goes out without the servers still starting.
      const auto until = std::chrono::steady_clock::now() + startup_wait_;
      while (server.state == State::starting && !interrupt_requested() && std::chrono::steady_clock::now() < until) {
        server.changed.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    server.waited = true;
    if (server.state == State::starting) {
      if (!server.failure_reported) {
        print_err(concat("* warning: mcp server ", server.config.name,
                         " is not ready yet; its tools join a later request\n"));
        server.failure_reported = true;
      }
      continue;
    }
    if (server.state == State::failed) {
      if (!server.failure_reported) {
        print_err(concat("* warning: mcp server ", server.config.name, ": ", server.failure, "\n"));
        server.failure_reported = true;
      }
      // A server that broke after working keeps its tools on offer: the next
      // call of one of them starts it again.
      if (!server.restart_allowed) continue;
    }
    // The stale flag is cleared before the refresh. If listing fails, the previous tools stay on
    // offer until the server reports another change.
    if (server.state == State::ready && server.tools_stale) {
      server.tools_stale = false;
      std::shared_ptr<Client> client = server.client;
      // The lock is released during the list call so that the closed and changed handlers can
      // still take it.
      lock.unlock();
      auto listed = client->list_tools(startup_wait_);
      lock.lock();
      if (listed) server.tools = std::move(*listed);
    }
    for (const RemoteTool& remote : server.tools) {
      std::string name = offered_tool_name(server.config.name, remote.name, taken);
      offered.push_back(api::ToolDefinition{name, remote.description, remote.input_schema, std::nullopt});
      routes.emplace(std::move(name), Route{index, remote.name});
    }
  }
  // Marks the end of the tool list for caching; with no tools at all nothing is marked.
  if (!offered.empty()) offered.back().cache_control = api::CacheControl{};
  std::lock_guard lock(routes_mutex_);
  // The route table is replaced whole, so a name offered earlier but gone now is reported as an
  // unknown tool.
  routes_ = std::move(routes);
  return offered;
}

bool Manager::owns(std::string_view name) const {
  std::lock_guard lock(routes_mutex_);
  return routes_.find(name) != routes_.end();
}

std::optional<std::string> Manager::describe_call(std::string_view name, const json::Value& input) const {
  std::lock_guard lock(routes_mutex_);
  const auto found = routes_.find(name);
  if (found == routes_.end()) return std::nullopt;
  return call_line(configs_[found->second.server].name, found->second.tool, input);
}

std::expected<std::shared_ptr<Client>, std::string> Manager::ready_client(std::size_t index) {
  Server& server = *servers_[index];
  std::unique_lock lock(server.mutex);
  // Clearing restart_allowed before connecting lets only one caller restart a broken server. Later
  // callers only wait for that start.
  if (server.state == State::failed && server.restart_allowed) {
    server.restart_allowed = false;
    lock.unlock();
    connect(index);
    lock.lock();
  }
  // Waits at most startup_wait_; a server still starting after that yields an error rather than a
  // blocked call.
  server.changed.wait_for(lock, startup_wait_, [&server] { return server.state != State::starting; });
  if (server.state == State::ready) return server.client;
  if (server.state == State::starting) return std::unexpected("is still starting");
  return std::unexpected(server.failure);
}

api::ToolResultBlock Manager::run_call(const tool::ToolCall& call) {
  if (interrupt_requested()) return api::ToolResultBlock{call.id, "(cancelled)", true};
  Route route;
  {
    std::lock_guard lock(routes_mutex_);
    const auto found = routes_.find(call.name);
    if (found == routes_.end()) return error_result(call.id, concat("tool ", call.name, ": unknown tool"));
    route = found->second;
  }
  const ServerConfig& config = configs_[route.server];
  auto client = ready_client(route.server);
  if (!client) return error_result(call.id, concat("mcp server ", config.name, ": ", client.error()));

  const auto timeout = std::chrono::seconds(config.timeout_seconds);
  // The call gets the server's own timeout, not startup_wait_.
  auto result = (*client)->call_tool(route.tool, call.input, timeout);
  if (!result) {
    const Failure& failure = result.error();
    switch (failure.kind) {
      case FailureKind::cancelled:
        return api::ToolResultBlock{call.id, "(cancelled)", true};
      case FailureKind::timeout:
        return error_result(call.id, concat("mcp server ", config.name, ": ", route.tool, " timed out after ",
                                            config.timeout_seconds, "s"));
      case FailureKind::remote:
      case FailureKind::closed:
        return error_result(call.id, concat("mcp server ", config.name, ": ", failure.message));
    }
  }
  auto [text, is_error] = format_call_result(*result);
  // The text has already been cut by truncate_tail and is now also held to the per-result byte
  // limit.
  text = truncate_bytes(text, tool::tool_result_byte_limit);
  // A server-reported tool error goes back flagged as an error and is also printed, like transport
  // failures.
  if (is_error) return error_result(call.id, text);
  return api::ToolResultBlock{call.id, std::move(text), std::nullopt};
}

std::string Manager::session_report() const {
  std::string report;
  for (const auto& server : servers_) {
    std::lock_guard lock(server->mutex);
    const char* state = server->state == State::ready ? "ready" : server->state == State::starting ? "starting" : "failed";
    report += concat("  mcp:      ", server->config.name, " (", state, ", ", server->tools.size(), " tools)\n");
  }
  return report;
}

void set_active_manager(Manager* manager) {
  active_manager.store(manager);
  // The display hook is installed only while a manager is active, and clearing the manager removes
  // the hook too.
  display::set_call_line_hook(manager != nullptr ? &describe_active_call : nullptr);
}

std::string active_session_report() {
  Manager* manager = active_manager.load();
  return manager != nullptr ? manager->session_report() : std::string();
}

}  // namespace morvu::mcp
