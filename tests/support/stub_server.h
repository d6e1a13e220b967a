#pragma once
// A local stand-in of the Messages API for tests and demos.
//
// It listens on 127.0.0.1 on a port the kernel picks and answers each
// connection (one request per connection) with the next reply of its script:
// a status with headers and a body, a stream of server-sent events with
// optional pauses, keep-alive pings, a reset or a hang, or no answer at all.
// Every request it reads is recorded with its headers and body, and a test
// can wait for a request to arrive or for a part of an answer to be sent.
//
// Like the API it refuses, with a 400 error, a request that sends back a
// redacted_thinking block whose data it never gave out, or whose latest
// assistant message (the answer it gave, known by its tool calls or texts)
// lacks the redacted thinking that answer had.
//
//   StubServer server({ScriptedReply::status(529, {{"retry-after", "7"}}, overloaded_body),
//                      ScriptedReply::text_answer("Hello")});
//   auto body = api::send_request(request, "key", server.url());
//   server.requests()[0].header("x-api-key");
//
// With StubOptions::tls it speaks TLS with a self-signed certificate made at
// start-up, which no client that checks certificates accepts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "prompt_cache.h"

namespace morvu::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One step of a streamed answer.
struct StreamStep {
  enum class Kind { bytes, pause, pings, reset, hang, gate };
  Kind kind = Kind::bytes;
  std::string bytes;                     // bytes: sent as they are
  std::chrono::milliseconds interval{};  // pause: its length; pings: the time between two pings
  int count = 0;                         // pings: how many

  // "event: {name}\ndata: {data}\n\n".
  static StreamStep event(std::string_view name, std::string_view data);
  static StreamStep raw(std::string bytes);
  static StreamStep pause(std::chrono::milliseconds length);
  // `count` keep-alive "ping" events, each after `interval` of silence.
  static StreamStep pings(std::chrono::milliseconds interval, int count);
  // Ends the connection with a TCP reset.
  static StreamStep reset();
  // Sends nothing more and keeps the connection open until the server stops.
  static StreamStep hang();
  // Waits until the test opens a gate with StubServer::open_gate (each opening
  // lets one gate pass), so a test can look at the client between two steps.
  static StreamStep gate();
};

// Events of the Messages API, with the keys the client reads.
namespace sse {
StreamStep message_start(std::uint32_t input_tokens = 10, std::uint32_t cache_write = 0, std::uint32_t cache_read = 0);
StreamStep text_start(std::uint32_t index);
StreamStep text_delta(std::uint32_t index, std::string_view text);
StreamStep thinking_start(std::uint32_t index);
StreamStep thinking_delta(std::uint32_t index, std::string_view text);
StreamStep signature_delta(std::uint32_t index, std::string_view signature);
StreamStep tool_use_start(std::uint32_t index, std::string_view id, std::string_view name);
// A block of thinking the service keeps encrypted: it starts with all its data and has no deltas.
StreamStep redacted_thinking_start(std::uint32_t index, std::string_view data);
StreamStep input_json_delta(std::uint32_t index, std::string_view partial_json);
StreamStep block_stop(std::uint32_t index);
StreamStep message_delta(std::string_view stop_reason, std::uint32_t output_tokens = 5);
StreamStep message_stop();
StreamStep ping();
// The "error" event the API sends when it fails in the middle of an answer.
StreamStep error(std::string_view type, std::string_view message);
// The JSON error body of a failed status: {"type":"error","error":{"type":...,"message":...}}.
std::string error_body(std::string_view type, std::string_view message);
}  // namespace sse

// What the server does with one request.
struct ScriptedReply {
  enum class Kind { status, stream, reset, hang };
  Kind kind = Kind::status;
  int status_code = 200;
  Headers headers;  // added to the answer's own
  std::string body;
  std::vector<StreamStep> steps;

  // A complete answer; "content-length" and "connection: close" are added.
  static ScriptedReply status(int status_code, Headers headers, std::string body);
  // A 200 answer of content type "text/event-stream" whose body is the steps,
  // ended by closing the connection after the last one.
  static ScriptedReply stream(std::vector<StreamStep> steps, Headers headers = {});
  // A full streamed answer: message_start, one text block holding `text`
  // (sent as one delta per piece), message_delta "end_turn", message_stop.
  static ScriptedReply text_answer(std::vector<std::string> pieces, std::uint32_t input_tokens = 10,
                                   std::uint32_t output_tokens = 5);
  static ScriptedReply text_answer(std::string_view text) {
    return text_answer(std::vector<std::string>{std::string(text)});
  }
  // A streamed answer that asks for one tool: optional text, then a tool_use
  // block whose input JSON text is sent in one delta; stop reason "tool_use".
  static ScriptedReply tool_use_answer(std::string_view id, std::string_view name, std::string_view input_json,
                                       std::string_view text = "");
  // Closes the connection with a reset after reading the request.
  static ScriptedReply reset();
  // Reads the request and never answers, until the server stops.
  static ScriptedReply hang();
};

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // names as sent, in order
  std::string body;

  // The value of the first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// What the real API would refuse in a request body: a conversation with an
// unanswered tool_use, a tool_result that answers nothing in the message
// before it, an empty text block or an empty message (consecutive messages of
// one role are joined first, as the API does), more than four cache marks or
// one on a thinking block. Nothing when the body passes.
std::optional<std::string> conversation_fault(std::string_view body);

struct StubOptions {
  bool tls = false;
  // Answers a request whose conversation_fault is set with the 400 error the
  // API gives, without using up a scripted reply.
  bool check_conversation = false;
  // The answer to requests beyond the script; without it they get a 400 error
  // body saying that the script has run out.
  std::optional<ScriptedReply> fallback;
  // Reports the input of every streamed answer as the API's prompt cache
  // bills it (see prompt_cache.h) in place of the usage its script gives.
  bool cache_accounting = false;
};

class StubServer {
 public:
  explicit StubServer(std::vector<ScriptedReply> replies = {}, StubOptions options = {});
  // Stops: ends pauses and hangs, closes every connection and joins all threads.
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  // "http://127.0.0.1:{port}/v1/messages" (or "https://..." with TLS).
  std::string url() const;
  std::uint16_t port() const { return port_; }

  void add_reply(ScriptedReply reply);
  // Lets one StreamStep::gate pass: one waiting now, or the next to come.
  void open_gate();
  std::vector<RecordedRequest> requests() const;
  // Waits until at least `count` requests were recorded; false after `timeout`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until the answer to the request of number `request` (from 0, in the
  // order requests were read) has written its first `parts` parts to the
  // socket: the steps of a stream, each one whole (its head is no part), or a
  // status answer as one part. What is written may not have been read yet.
  // False after `timeout`.
  bool wait_for_parts_sent(std::size_t request, std::size_t parts, std::chrono::milliseconds timeout) const;
  // Connections accepted so far, including those that never sent a request.
  std::size_t connection_count() const;

  // Whether this build can serve TLS.
  static bool tls_available();

 private:
  struct Connection;
  struct Tls;

  void accept_loop();
  void serve(int fd);
  void serve_reply(Connection& connection, const ScriptedReply& reply, std::size_t request);
  // Counts one more part of the answer to `request` as written.
  void part_sent(std::size_t request);
  // Sleeps for `length` or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds length);
  bool stopping() const;
  // Notes the redacted thinking of a streamed reply about to be served.
  void note_served(const ScriptedReply& reply);
  // Why the API would refuse the redacted thinking of this request body.
  std::optional<std::string> redacted_thinking_fault(std::string_view body) const;

  // A served answer that held redacted thinking, and what identifies it when
  // it comes back as an assistant message.
  struct ServedThinking {
    std::vector<std::string> data;  // in block order
    std::vector<std::string> tool_ids;
    std::vector<std::string> texts;
  };

  StubOptions options_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::size_t> parts_sent_;  // by request, as requests_
  std::vector<ServedThinking> served_thinking_;
  std::size_t connections_ = 0;
  std::size_t gates_open_ = 0;
  PromptCache prompt_cache_;
  std::vector<std::thread> connection_threads_;
  std::thread accept_thread_;
};

}  // namespace morvu::testing
