#pragma once
// How JSON-RPC messages travel to and from one server. A transport delivers
// every message it receives, as text, to the receiver given at start; the
// client above it matches answers to requests.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace morvu::mcp {

class Transport {
 public:
  // Called on the transport's own threads, one message at a time.
  using Receive = std::function<void(std::string_view message)>;
  // Called once when the transport can carry no more messages, with the reason.
  using Closed = std::function<void(const std::string& reason)>;

  virtual ~Transport() = default;

  // Starts the transport; an error says why the server cannot be reached.
  virtual std::expected<void, std::string> start(Receive receive, Closed closed) = 0;
  // Sends one message (compact JSON, no line break). May block while the
  // message is handed over, never while its answer is awaited.
  virtual std::expected<void, std::string> send(std::string message) = 0;
  // The protocol revision agreed on at initialization, for transports that
  // repeat it with every message.
  virtual void set_protocol_version(std::string /*version*/) {}
  // Ends the exchange and releases everything; no callback runs after it returns.
  virtual void shutdown() = 0;
};

}  // namespace morvu::mcp
