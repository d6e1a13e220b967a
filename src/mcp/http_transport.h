#pragma once
// A remote server over the Streamable HTTP transport: every message is POSTed
// to the server's URL; answers come back as one JSON body or as a stream of
// server-sent events. The session id the server hands out at initialization,
// and the agreed protocol revision, go with every later message.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context/server_config.h"
#include "mcp/transport.h"

namespace morvu::mcp {

using context::ServerConfig;

class HttpTransport final : public Transport {
 public:
  explicit HttpTransport(ServerConfig config);
  ~HttpTransport() override;

  std::expected<void, std::string> start(Receive receive, Closed closed) override;
  // A notification or an answer is delivered before this returns, so messages
  // reach the server in order; a request is carried on a thread of its own,
  // which hands the answer (or an error answer when HTTP fails) to the receiver.
  std::expected<void, std::string> send(std::string message) override;
  void set_protocol_version(std::string version) override;
  // Stops every exchange, ends the session on the server (DELETE), joins the threads.
  void shutdown() override;

  struct Exchange;  // one HTTP request and its answer

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // POSTs `message` and delivers what comes back; `request_id` is the JSON
  // text of the id when the message is a request.
  void carry(const std::string& message, const std::optional<std::string>& request_id);
  std::vector<std::string> header_lines(bool with_body) const;
  void deliver_error(const std::string& request_id, const std::string& text);
  // Keeps a GET stream open for what the server sends of its own accord
  // (its requests, list changes), for as long as the server offers one.
  void listen();

  ServerConfig config_;
  Receive receive_;
  Closed closed_;
  mutable std::mutex mutex_;  // guards the session id, the revision and the workers
  std::string session_id_;
  std::string protocol_version_;
  std::vector<Worker> workers_;
  std::thread listener_;
  // Set once the listening stream's first answer has its headers (or the
  // attempt ended), so that requests after initialization follow it.
  bool listener_settled_ = false;
  std::condition_variable listener_cv_;  // with mutex_
  std::atomic<bool> stopping_{false};
  std::mutex receive_mutex_;  // one message at a time reaches the receiver
};

}  // namespace morvu::mcp
