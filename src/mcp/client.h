#pragma once
// One connection to a tool server: JSON-RPC 2.0 requests, answers and
// notifications over a transport, and the protocol steps morvu uses
// (initialization, listing the tools, calling one).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/transport.h"
#include "util/json.h"

namespace morvu::mcp {

// The newest protocol revision offered, and every revision accepted in answer.
constexpr std::string_view latest_protocol_version = "2025-11-25";
bool supported_protocol_version(std::string_view version);

enum class FailureKind {
  timeout,    // no answer in time; the request was cancelled
  cancelled,  // Ctrl-C; the request was cancelled
  closed,     // the connection is gone (the server ended or broke the protocol)
  remote,     // the server answered with a JSON-RPC error
};

struct Failure {
  FailureKind kind;
  std::string message;
};

// A tool as the server lists it.
struct RemoteTool {
  std::string name;
  std::string description;
  json::Value input_schema;
};

class Client {
 public:
  struct Handlers {
    // The server said its tool list changed.
    std::function<void()> tools_changed;
    // Answers a request of the server other than ping; nullopt means the
    // method is not known here. Runs on a transport thread.
    std::function<std::optional<json::Value>(const std::string& method, const json::Value& params)> server_request;
    // The connection ended or broke; runs once, on a transport thread.
    std::function<void(const std::string& reason)> closed;
  };

  Client(std::unique_ptr<Transport> transport, Handlers handlers);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the transport, then initializes: offers the newest revision, accepts
  // any older one the server answers with, and confirms with
  // notifications/initialized. Returns the agreed revision.
  std::expected<std::string, std::string> connect(std::chrono::milliseconds timeout);

  // Every page of tools/list.
  std::expected<std::vector<RemoteTool>, Failure> list_tools(std::chrono::milliseconds timeout);

  // tools/call; Ctrl-C (the interrupt flag) cancels it.
  std::expected<json::Value, Failure> call_tool(const std::string& name, const json::Value& arguments,
                                                std::chrono::milliseconds timeout);

  // One request; on timeout, or on Ctrl-C when `interruptible`, the server is
  // told with notifications/cancelled.
  std::expected<json::Value, Failure> request(const std::string& method, json::Value params,
                                              std::chrono::milliseconds timeout, bool interruptible);
  void notify(const std::string& method, json::Value params);

  // Why the connection ended; empty while it is open.
  std::string closed_reason() const;

  // Ends the connection; no handler runs after it returns.
  void shutdown();

 private:
  struct Pending {
    std::optional<json::Value> result;
    std::optional<Failure> failure;
  };

  void receive(std::string_view text);
  void handle(const json::Value& message);
  void on_closed(const std::string& reason);
  void respond(const json::Value& id, std::expected<json::Value, std::pair<int, std::string>> outcome);
  bool send_value(const json::Value& message);

  std::unique_ptr<Transport> transport_;
  Handlers handlers_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::map<std::int64_t, Pending> pending_;
  std::int64_t next_id_ = 1;
  std::string closed_reason_;
  bool shut_down_ = false;
};

}  // namespace morvu::mcp
