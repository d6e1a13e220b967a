#pragma once
// The configured tool servers of one morvu run: starting them in the
// background, offering their tools to the model next to the built-in ones,
// routing calls to them, restarting a broken one, and ending them all.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "api/message.h"
#include "api/request.h"
#include "context/server_config.h"
#include "mcp/client.h"
#include "tool/tool.h"

namespace morvu::mcp {

using context::ServerConfig;

// The API's limit on a tool name.
constexpr std::size_t max_tool_name_bytes = 64;
// How long the first request waits for each server still starting.
constexpr auto first_request_wait = std::chrono::seconds(10);

// "mcp__{server}__{tool}" with every byte the API refuses in a name turned
// into "_", cut to 64 bytes and made unique against `taken` (which it joins).
std::string offered_tool_name(std::string_view server, std::string_view tool, std::vector<std::string>& taken);

// A tools/call result as the model sees it: the text parts joined, binary parts
// as "[{mime type}, {n} bytes]", structuredContent as compact JSON when there
// is no text; cut like command output. The flag is the result's isError.
std::pair<std::string, bool> format_call_result(const json::Value& result);

// "{server}: {tool} {arguments as compact JSON, shortened}".
std::string call_line(std::string_view server, std::string_view tool, const json::Value& arguments);

class Manager {
 public:
  // Makes the transport of a server; tests may stand in for the real ones.
  using TransportFactory = std::function<std::unique_ptr<Transport>(const ServerConfig&)>;

  // `startup_wait` bounds each wait for a server to become ready.
  Manager(std::vector<ServerConfig> servers, std::filesystem::path working_directory, std::filesystem::path log_directory,
          TransportFactory factory = {}, std::chrono::milliseconds startup_wait = first_request_wait);
  // Ends every server (closing its input, SIGTERM, SIGKILL after two seconds).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts every server on a thread of its own and returns at once.
  void start();

  // The tools of the next request: the built-in ones, then those of every ready
  // server, the cache mark on the last of all. The first call waits for servers
  // still starting, at most 10 s each; one not ready then is left out with one
  // warning line and joins a later request. Lists again where the server said
  // its tools changed. Prints on standard error; runs on the agent's thread.
  std::vector<api::ToolDefinition> request_tools(std::span<const api::ToolDefinition> builtin);

  // Whether `name` is a server tool offered in the latest request.
  bool owns(std::string_view name) const;

  // Runs one call of a server tool on the calling (tool) thread; an error
  // result names the server.
  api::ToolResultBlock run_call(const tool::ToolCall& call);

  // The call line of a server tool offered in the latest request.
  std::optional<std::string> describe_call(std::string_view name, const json::Value& input) const;

  // One line per server for /session: name, state, number of tools.
  std::string session_report() const;

  const std::vector<ServerConfig>& configs() const { return configs_; }

 private:
  enum class State { starting, ready, failed };
  struct Server {
    ServerConfig config;
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    State state = State::starting;
    std::string failure;
    // Shared with the tool threads calling it: a restart or the end of the
    // run may shut it down while a call is in flight, which then fails.
    std::shared_ptr<Client> client;
    std::vector<RemoteTool> tools;
    bool tools_stale = false;
    bool restart_allowed = false;  // broke after working: one restart at the next call
    bool waited = false;           // a request has already waited for it
    bool failure_reported = false;
    std::uint64_t generation = 0;  // counts connections, so an old one's end is told apart
  };
  struct Route {
    std::size_t server;
    std::string tool;
  };

  // Connects (or reconnects) one server; runs without holding its mutex.
  void connect(std::size_t index);
  // The server's client once it is ready, restarting it once if it broke;
  // otherwise the reason it cannot take calls.
  std::expected<std::shared_ptr<Client>, std::string> ready_client(std::size_t index);
  std::unique_ptr<Transport> make_transport(const ServerConfig& config) const;

  std::vector<ServerConfig> configs_;
  std::filesystem::path working_directory_;
  std::filesystem::path log_directory_;
  TransportFactory factory_;
  std::chrono::milliseconds startup_wait_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::thread> starters_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex routes_mutex_;
  std::map<std::string, Route, std::less<>> routes_;
};

// The manager the running agent uses, for the /session report and the call
// lines; null when no server is configured.
void set_active_manager(Manager* manager);
// The /session lines of the active manager; empty without one.
std::string active_session_report();

}  // namespace morvu::mcp
