// The stand-in of the Messages API: a small HTTP/1.1 server on its own threads.
#include "stub_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "util/concat.h"
#include "util/json.h"

#if __has_include(<openssl/ssl.h>)
#define MORVU_STUB_TLS 1
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#else
#define MORVU_STUB_TLS 0
#endif

namespace morvu::testing {

namespace {

constexpr auto io_slice = std::chrono::milliseconds(100);

std::string json_string(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 529:
      return "Overloaded";
    default:
      return "Status";
  }
}

}  // namespace

// --- Script --------------------------------------------------------------------

StreamStep StreamStep::event(std::string_view name, std::string_view data) {
  // The frame has one "event:" line, one "data:" line and a blank line. A newline inside `data`
  // would start a new line of the frame, and note_served reads only up to the first newline after
  // "data: ".
  return raw(concat("event: ", name, "\ndata: ", data, "\n\n"));
}
// Fields go in the order kind, bytes, interval, count. Raw bytes are written exactly as given, so
// a test can send frames that the event helpers would never build.
StreamStep StreamStep::raw(std::string bytes) { return StreamStep{Kind::bytes, std::move(bytes), {}, 0}; }
// The wait is cut short when the server stops. In that case serve_reply abandons the rest of the
// stream.
StreamStep StreamStep::pause(std::chrono::milliseconds length) { return StreamStep{Kind::pause, "", length, 0}; }
// Each of the `count` pings is written after a wait of `interval`, so four pings at 50 ms take
// about 200 ms. A count of 0 sends nothing, but the step still counts as one part.
StreamStep StreamStep::pings(std::chrono::milliseconds interval, int count) {
  return StreamStep{Kind::pings, "", interval, count};
}
// The connection is aborted with a TCP reset at this point in the stream, after whatever was sent
// before it.
StreamStep StreamStep::reset() { return StreamStep{Kind::reset, "", {}, 0}; }
// The stream stops here and nothing more is sent until the server shuts down.
StreamStep StreamStep::hang() { return StreamStep{Kind::hang, "", {}, 0}; }
// The stream holds at this step until open_gate has been called once more than the gates already
// passed.
StreamStep StreamStep::gate() { return StreamStep{Kind::gate, "", {}, 0}; }

namespace sse {

// Output tokens are fixed at 1. With cache accounting on, serve replaces the first such step with
// one carrying the computed usage.
StreamStep message_start(std::uint32_t input_tokens, std::uint32_t cache_write, std::uint32_t cache_read) {
  return StreamStep::event(
      "message_start",
      concat(R"({"type":"message_start","message":{"id":"msg_stub","type":"message","role":"assistant",)",
             R"("content":[],"model":"stub","stop_reason":null,"usage":{"input_tokens":)", input_tokens,
             R"(,"cache_creation_input_tokens":)", cache_write, R"(,"cache_read_input_tokens":)", cache_read,
             R"(,"output_tokens":1}}})"));
}
// The block starts with empty text. Later text_delta steps with the same index fill it in.
StreamStep text_start(std::uint32_t index) {
  return StreamStep::event("content_block_start", concat(R"({"type":"content_block_start","index":)", index,
                                                         R"(,"content_block":{"type":"text","text":""}})"));
}
namespace {
// Only `text` is escaped. `type` and `key` are placed between quotes as they are, so callers pass
// only fixed names.
StreamStep delta(std::uint32_t index, std::string_view type, std::string_view key, std::string_view text) {
  return StreamStep::event("content_block_delta",
                           concat(R"({"type":"content_block_delta","index":)", index, R"(,"delta":{"type":")", type,
                                  R"(",")", key, R"(":)", json_string(text), "}}"));
}
}  // namespace
StreamStep text_delta(std::uint32_t index, std::string_view text) { return delta(index, "text_delta", "text", text); }
// The block opens with empty thinking and an empty signature. thinking_delta and signature_delta
// fill them in.
StreamStep thinking_start(std::uint32_t index) {
  return StreamStep::event("content_block_start",
                           concat(R"({"type":"content_block_start","index":)", index,
                                  R"(,"content_block":{"type":"thinking","thinking":"","signature":""}})"));
}
StreamStep thinking_delta(std::uint32_t index, std::string_view text) {
  return delta(index, "thinking_delta", "thinking", text);
}
// The signature travels as a delta on the thinking block's index, like the thinking text.
StreamStep signature_delta(std::uint32_t index, std::string_view signature) {
  return delta(index, "signature_delta", "signature", signature);
}
// The input starts as an empty object and arrives through input_json_delta as a JSON-escaped
// string.
StreamStep tool_use_start(std::uint32_t index, std::string_view id, std::string_view name) {
  return StreamStep::event(
      "content_block_start",
      concat(R"({"type":"content_block_start","index":)", index, R"(,"content_block":{"type":"tool_use","id":)",
             json_string(id), R"(,"name":)", json_string(name), R"(,"input":{}}})"));
}
// The opaque data is sent whole in the start event. note_served records it so that a later request
// can be checked against it.
StreamStep redacted_thinking_start(std::uint32_t index, std::string_view data) {
  return StreamStep::event("content_block_start",
                           concat(R"({"type":"content_block_start","index":)", index,
                                  R"(,"content_block":{"type":"redacted_thinking","data":)", json_string(data), "}}"));
}
// The partial JSON is escaped as a string, so the client receives JSON text that it must
// concatenate and parse itself.
StreamStep input_json_delta(std::uint32_t index, std::string_view partial_json) {
  return delta(index, "input_json_delta", "partial_json", partial_json);
}
StreamStep block_stop(std::uint32_t index) {
  return StreamStep::event("content_block_stop", concat(R"({"type":"content_block_stop","index":)", index, "}"));
}
// `stop_reason` is inserted between quotes without escaping, so it must be a plain word such as
// "end_turn" or "tool_use".
StreamStep message_delta(std::string_view stop_reason, std::uint32_t output_tokens) {
  return StreamStep::event("message_delta",
                           concat(R"({"type":"message_delta","delta":{"stop_reason":")", stop_reason,
                                  R"(","stop_sequence":null},"usage":{"output_tokens":)", output_tokens, "}}"));
}
StreamStep message_stop() { return StreamStep::event("message_stop", R"({"type":"message_stop"})"); }
StreamStep ping() { return StreamStep::event("ping", R"({"type": "ping"})"); }
// The body is the same as a status reply's error body, sent as an "error" event inside an already
// open stream.
StreamStep error(std::string_view type, std::string_view message) {
  return StreamStep::event("error", error_body(type, message));
}
// Produces the error object shape {"type":"error","error":{"type":...,"message":...}}. serve uses
// it for every 400 it makes up.
std::string error_body(std::string_view type, std::string_view message) {
  return concat(R"({"type":"error","error":{"type":)", json_string(type), R"(,"message":)", json_string(message), "}}");
}

}  // namespace sse

// Sent as a complete response with a computed content-length and "connection: close".
ScriptedReply ScriptedReply::status(int status_code, Headers headers, std::string body) {
  ScriptedReply reply;
  reply.kind = Kind::status;
  reply.status_code = status_code;
  reply.headers = std::move(headers);
  reply.body = std::move(body);
  return reply;
}

// The status is always 200 with an event-stream content type. The caller's headers are added after
// the fixed ones.
ScriptedReply ScriptedReply::stream(std::vector<StreamStep> steps, Headers headers) {
  ScriptedReply reply;
  reply.kind = Kind::stream;
  reply.headers = std::move(headers);
  reply.steps = std::move(steps);
  return reply;
}

// Pieces {"Hel","lo"} give seven steps: message_start, text_start(0), two text_delta(0),
// block_stop(0), message_delta(end_turn) and message_stop. That is seven parts for
// wait_for_parts_sent.
ScriptedReply ScriptedReply::text_answer(std::vector<std::string> pieces, std::uint32_t input_tokens,
                                         std::uint32_t output_tokens) {
  std::vector<StreamStep> steps = {sse::message_start(input_tokens), sse::text_start(0)};
  for (const std::string& piece : pieces) steps.push_back(sse::text_delta(0, piece));
  steps.push_back(sse::block_stop(0));
  steps.push_back(sse::message_delta("end_turn", output_tokens));
  steps.push_back(sse::message_stop());
  return stream(std::move(steps));
}

// With non-empty `text`, the text block takes index 0 and the tool block index 1. Otherwise the
// tool block is at 0. The whole input JSON goes in one delta.
ScriptedReply ScriptedReply::tool_use_answer(std::string_view id, std::string_view name, std::string_view input_json,
                                             std::string_view text) {
  std::vector<StreamStep> steps = {sse::message_start()};
  std::uint32_t index = 0;
  if (!text.empty()) {
    steps.push_back(sse::text_start(index));
    steps.push_back(sse::text_delta(index, text));
    steps.push_back(sse::block_stop(index));
    ++index;
  }
  steps.push_back(sse::tool_use_start(index, id, name));
  steps.push_back(sse::input_json_delta(index, input_json));
  steps.push_back(sse::block_stop(index));
  steps.push_back(sse::message_delta("tool_use"));
  steps.push_back(sse::message_stop());
  return stream(std::move(steps));
}

// The connection is aborted before any response byte is written.
ScriptedReply ScriptedReply::reset() {
  ScriptedReply reply;
  reply.kind = Kind::reset;
  return reply;
}

// No response is written and the connection stays open until the server stops.
ScriptedReply ScriptedReply::hang() {
  ScriptedReply reply;
  reply.kind = Kind::hang;
  return reply;
}

// Returns the first header whose name matches without regard to case. Later duplicates are never
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// --- Conversation check ---------------------------------------------------------

std::optional<std::string> conversation_fault(std::string_view body) {
  // Checks run in order: JSON syntax, then cache marks, then the message list. The first problem
  // found is the only one reported, worded like the API's 400 messages.
  auto parsed = json::parse(body);
  if (!parsed) return concat("body is not JSON: ", parsed.error());
  // The cache mark check comes before any message check, so a body with both kinds of problem
  // reports the cache one.
  if (auto fault = cache_mark_fault(body)) return fault;
  const json::Value* messages = json::member(*parsed, "messages");
  if (messages == nullptr || !messages->is_array() || messages->empty()) {
    return "messages: at least one message is required";
  }

  // The API joins consecutive messages of one role into one.
  struct Turn {
    // The role string of the merged messages. Any role is accepted here except that the first turn
    // must be "user".
    std::string role;
    std::vector<json::Value> blocks;
  };
  // Consecutive messages of one role merge, so user, user, assistant gives two turns, the first
  // holding both users' blocks. Tool pairing is then checked between whole turns.
  std::vector<Turn> turns;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& message = (*messages)[i];
    const json::Value* role = json::member(message, "role");
    const json::Value* content = json::member(message, "content");
    if (role == nullptr || !role->is_string() || content == nullptr) {
      return concat("messages.", i, ": role and content are required");
    }
    std::vector<json::Value> blocks;
    // A string content becomes one text block, so the non-empty text rule below covers both forms.
    if (content->is_string()) {
      if (content->get<std::string>().empty()) {
        return concat("messages.", i, ": all messages must have non-empty content");
      }
      blocks.push_back(json::Value{{"type", "text"}, {"text", *content}});
    } else if (content->is_array()) {
      if (content->empty()) return concat("messages.", i, ": all messages must have non-empty content");
      for (const json::Value& block : *content) blocks.push_back(block);
    } else {
      return concat("messages.", i, ".content: invalid type");
    }
    // Only blocks typed "text" are checked here. Blocks of other types pass whatever fields they
    // carry.
    for (const json::Value& block : blocks) {
      const json::Value* type = json::member(block, "type");
      const json::Value* text = json::member(block, "text");
      if (type != nullptr && *type == "text" &&
          (text == nullptr || !text->is_string() || text->get<std::string>().empty())) {
        return concat("messages.", i, ": text content blocks must be non-empty");
      }
    }
    if (!turns.empty() && turns.back().role == role->get<std::string>()) {
      for (json::Value& block : blocks) turns.back().blocks.push_back(std::move(block));
    } else {
      turns.push_back({role->get<std::string>(), std::move(blocks)});
    }
  }
  // `turns` is not empty here: `messages` had at least one entry, and each entry either joined a
  // turn or returned early.
  if (turns.front().role != "user") return "messages: the first message must use the user role";
  // A tool_result in the first turn has no assistant turn before it. The message cites index 0
  // even when the block came from a later message merged into that turn.
  for (const json::Value& block : turns.front().blocks) {
    if (const json::Value* type = json::member(block, "type"); type != nullptr && *type == "tool_result") {
      return "messages.0: unexpected tool_use_id found in tool_result blocks";
    }
  }

  // For each turn, `calls` holds its tool_use ids when it is an assistant turn. `answered` holds
  // the tool_result ids of the next turn when that turn is a user turn.
  for (std::size_t t = 0; t < turns.size(); ++t) {
    std::vector<std::string> calls;
    if (turns[t].role == "assistant") {
      for (const json::Value& block : turns[t].blocks) {
        if (const json::Value* type = json::member(block, "type"); type != nullptr && *type == "tool_use") {
          const json::Value* id = json::member(block, "id");
          // A missing or non-string id becomes "". It then pairs only with a tool_result whose id
          // is also missing or "".
          calls.push_back(id != nullptr && id->is_string() ? id->get<std::string>() : "");
        }
      }
    }
    std::vector<std::string> answered;
    if (t + 1 < turns.size() && turns[t + 1].role == "user") {
      // Results must lead the turn. [tool_result, text] passes, while [text, tool_result] is
      // rejected as soon as the late result is seen.
      bool results_first = true;
      for (const json::Value& block : turns[t + 1].blocks) {
        const json::Value* type = json::member(block, "type");
        if (type != nullptr && *type == "tool_result") {
          if (!results_first) return concat("messages: tool_result blocks must come first in a user message");
          const json::Value* id = json::member(block, "tool_use_id");
          answered.push_back(id != nullptr && id->is_string() ? id->get<std::string>() : "");
        } else {
          results_first = false;
        }
      }
    }
    // Each call needs a result in the very next turn. An assistant turn with tool_use that ends
    // the conversation has no next turn, so its first id is reported.
    for (const std::string& id : calls) {
      if (std::find(answered.begin(), answered.end(), id) == answered.end()) {
        return concat("messages: tool_use ids were found without tool_result blocks immediately after: ", id);
      }
    }
    // Results are matched against calls of the turn just before them only, and duplicates are not
    // counted.
    for (const std::string& id : answered) {
      if (std::find(calls.begin(), calls.end(), id) == calls.end()) {
        return concat("messages: unexpected tool_use_id found in tool_result blocks: ", id);
      }
    }
  }
  return std::nullopt;
}

// --- TLS -----------------------------------------------------------------------

#if MORVU_STUB_TLS
struct StubServer::Tls {
  // The context is owned here and freed with it. It is set only by make.
  SSL_CTX* context = nullptr;
  ~Tls() {
    if (context) SSL_CTX_free(context);
  }

  // A throwaway P-256 key and a self-signed certificate for 127.0.0.1.
  static std::unique_ptr<Tls> make() {
    // Each call generates a new key and certificate, so nothing is shared between servers or runs.
    auto tls = std::make_unique<Tls>();
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) return nullptr;
    // Version value 2 selects X.509 v3, which the subject-alternative-name extension below needs.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from one minute ago for one day, so a small clock difference between client and
    // certificate does not reject it.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equals subject, which makes the certificate self-signed. A client must trust this
    // certificate explicitly or skip verification.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX extension_context;
    X509V3_set_ctx_nodb(&extension_context);
    X509V3_set_ctx(&extension_context, certificate, certificate, nullptr, nullptr, 0);
    // TLS clients match an IP host against IP entries in the subject-alternative-name extension.
    // If building the extension fails, the certificate goes out without it.
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &extension_context, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(certificate, san, -1);
      X509_EXTENSION_free(san);
    }
    // Signed with its own key, using SHA-256.
    X509_sign(certificate, key, EVP_sha256());
    tls->context = SSL_CTX_new(TLS_server_method());
    // The context is ready only if it was created and both the certificate and the key were
    // installed.
    const bool ready = tls->context && SSL_CTX_use_certificate(tls->context, certificate) == 1 &&
                       SSL_CTX_use_PrivateKey(tls->context, key) == 1;
    // The context keeps its own references to the certificate and key, so the local ones are
    // released here on both paths.
    X509_free(certificate);
    EVP_PKEY_free(key);
    // On failure the server gets a null tls_ and its connections stay plain.
    return ready ? std::move(tls) : nullptr;
  }
};
// Reports whether TLS support was compiled in. It does not say whether a given server managed to
// set it up.
bool StubServer::tls_available() { return true; }
#else
struct StubServer::Tls {
  static std::unique_ptr<Tls> make() { return nullptr; }
};
bool StubServer::tls_available() { return false; }
#endif

// --- Connections ---------------------------------------------------------------

// One accepted socket, plain or TLS. Reads and writes give up when the server
// stops, so no thread of the server ever blocks for good.
struct StubServer::Connection {
  // Each Connection lives inside serve on one of the server's threads, and the destructor joins
  // those threads before the server is gone.
  StubServer& server;
  int fd;
#if MORVU_STUB_TLS
  SSL* ssl = nullptr;
#endif

  // Both socket timeouts equal io_slice. A blocked recv, send or SSL call returns about every 100
  // ms, letting each loop re-check stopping().
  Connection(StubServer& owner, int socket) : server(owner), fd(socket) {
    // 100 ms becomes the timeval {0 s, 100000 µs}.
    const timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(io_slice).count())};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  }
  // After finish or reset, ssl is already null. After reset, SO_LINGER 0 makes this close send a
  // TCP reset instead of an orderly end.
  ~Connection() {
#if MORVU_STUB_TLS
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
#endif
    ::close(fd);
  }

  // A plain connection succeeds at once. With TLS, each timed-out SSL_accept reports WANT_READ or
  // WANT_WRITE and is retried until the server stops.
  bool handshake() {
#if MORVU_STUB_TLS
    if (!server.tls_) return true;
    ssl = SSL_new(server.tls_->context);
    SSL_set_fd(ssl, fd);
    while (!server.stopping()) {
      const int result = SSL_accept(ssl);
      if (result == 1) return true;
      const int error = SSL_get_error(ssl, result);
      // Any other error ends the handshake. serve then drops the connection, which counts in
      // connection_count but not in requests.
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) break;
    }
    SSL_free(ssl);
    ssl = nullptr;
    return false;
#else
    return true;
#endif
  }

  // Some bytes, or 0 at the end of the input or when the server stops.
  std::size_t read(char* buffer, std::size_t size) {
    // Loops until bytes arrive, the peer closes or the server stops. A timeout only means another
    // look at stopping().
    while (!server.stopping()) {
#if MORVU_STUB_TLS
      if (ssl) {
        const int got = SSL_read(ssl, buffer, static_cast<int>(size));
        if (got > 0) return static_cast<std::size_t>(got);
        const int error = SSL_get_error(ssl, got);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        return 0;
      }
#endif
      // recv returns 0 when the peer closed. A timeout shows up as EAGAIN or EWOULDBLOCK and is
      // retried.
      const ssize_t got = ::recv(fd, buffer, size, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      return 0;
    }
    return 0;
  }

  // Sends everything or returns false. Partial writes are continued from where they stopped.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // Checked before every attempt, so a client that stops reading holds the thread for at most
      // one io_slice after shutdown begins.
      if (server.stopping()) return false;
#if MORVU_STUB_TLS
      if (ssl) {
        const int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (sent > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
          continue;
        }
        const int error = SSL_get_error(ssl, sent);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        return false;
      }
#endif
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on this call. The constructor also
      // ignores SIGPIPE for TLS writes.
      const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  // Ends the output in order: TLS close_notify, then the end of the TCP stream.
  void finish() {
#if MORVU_STUB_TLS
    // close_notify is sent before the TCP half-close, so a TLS client sees a clean end of stream
    // rather than a truncation.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
#endif
    ::shutdown(fd, SHUT_WR);
  }

  // Makes the close that follows send a TCP reset instead of an orderly end.
  void reset() {
    // Linger on with a zero timeout makes close discard unsent data and send a reset.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
#if MORVU_STUB_TLS
    // The TLS session is freed without a shutdown, so no close_notify reaches the client before
    // the reset.
    if (ssl) {
      SSL_free(ssl);
      ssl = nullptr;
    }
#endif
  }

  // Reads one request: the request line, the headers and a body of "content-length" bytes.
  std::optional<RecordedRequest> read_request() {
    // Reads until the blank line that ends the headers. Bytes already read past it become the
    // start of the body.
    std::string data;
    char buffer[16384];
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t got = read(buffer, sizeof buffer);
      // A connection that closes before its headers are complete yields no request, and nothing is
      // recorded.
      if (got == 0) return std::nullopt;
      data.append(buffer, got);
    }
    RecordedRequest request;
    std::string_view head(data.data(), header_end);
    std::size_t line_end = head.find("\r\n");
    // "POST /v1/messages HTTP/1.1" gives method "POST" and target "/v1/messages". The version is
    // not kept.
    const std::string_view request_line = head.substr(0, line_end);
    const std::size_t first_space = request_line.find(' ');
    const std::size_t second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      // Lines without a colon are skipped. Names keep the case they were sent in, and values are
      // trimmed.
      if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
      }
      head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    }
    std::size_t length = 0;
    if (auto value = request.header("content-length")) length = std::stoul(*value);
    // Sent before the body is read, for clients that wait for permission before sending it.
    if (auto expect = request.header("expect"); expect && equals_ignoring_case(*expect, "100-continue")) {
      write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    request.body = data.substr(header_end + 4);
    // Reads until `length` bytes of body are there. Without content-length, `length` is 0 and only
    // the bytes already read are kept.
    while (request.body.size() < length) {
      const std::size_t got = read(buffer, sizeof buffer);
      if (got == 0) return std::nullopt;
      request.body.append(buffer, got);
    }
    return request;
  }
};

// --- Server --------------------------------------------------------------------

StubServer::StubServer(std::vector<ScriptedReply> replies, StubOptions options)
    : options_(std::move(options)), replies_(replies.begin(), replies.end()) {
  // A client that goes away mid-answer must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // tls_ stays null when TLS is not requested or cannot be set up, and every connection is then
  // plain.
  if (options_.tls) tls_ = Tls::make();
  // No test can run without the server: say why it could not start, at once.
  const auto fail = [this](const char* step) {
    // errno is saved first because close may change it before the exception is built.
    const int error = errno;
    // A constructor that throws runs no destructor, so the listening socket is closed here.
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::system_error(error, std::generic_category(), concat("stub server: ", step));
  };
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  const int yes = 1;
  // SO_REUSEADDR lets a new server bind even while an earlier socket on that port is still winding
  // down.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port. getsockname reads it back, so servers in parallel
  // tests do not collide.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind to 127.0.0.1");
  if (::listen(listen_fd_, 64) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) fail("getsockname");
  port_ = ntohs(address.sin_port);
  // Without it the accept loop could never be told to stop.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // The accept thread starts last, once the socket and the wake pipe it polls exist.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

// Order matters: set stopping_, wake condition waiters (pause and gate), wake poll through the
// pipe, join the accept thread, then join the connection threads. Each connection thread sees
// stopping_ within one io_slice.
StubServer::~StubServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The byte's value does not matter. Its arrival alone ends the accept loop's poll.
  if (wake_pipe_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_pipe_[1], &byte, 1);
  }
  // Must finish before connection_threads_ is walked, since only the accept loop adds to it.
  accept_thread_.join();
  // No thread is added once the accept loop has ended.
  for (std::thread& thread : connection_threads_) thread.join();
  ::close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

// The scheme follows options_.tls, and the path is always /v1/messages.
std::string StubServer::url() const {
  return concat(options_.tls ? "https" : "http", "://127.0.0.1:", port_, "/v1/messages");
}

// Queued after the replies already scripted. serve takes them from the front, one per accepted
// request.
void StubServer::add_reply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

// Opens are counted, and each gate step uses one. Opening before the stream reaches a gate lets it
// pass at once, and two opens let two gates pass.
void StubServer::open_gate() {
  {
    std::lock_guard lock(mutex_);
    ++gates_open_;
  }
  changed_.notify_all();
}

// A copy taken under the lock, so the caller can read it while connection threads keep recording.
std::vector<RecordedRequest> StubServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// serve notifies after each request is recorded, and the predicate is re-checked on every wakeup
// until the timeout.
bool StubServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// `request` is the 0-based order in which requests were recorded. The result stays false until
// that request has been recorded.
bool StubServer::wait_for_parts_sent(std::size_t request, std::size_t parts, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return request < parts_sent_.size() && parts_sent_[request] >= parts; });
}

// serve appends the request's counter before serving it, so the index always exists here.
void StubServer::part_sent(std::size_t request) {
  {
    std::lock_guard lock(mutex_);
    ++parts_sent_[request];
  }
  changed_.notify_all();
}

std::size_t StubServer::connection_count() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool StubServer::stopping() const {
  std::lock_guard lock(mutex_);
  return stopping_;
}

// Returns true after the full length has passed and false as soon as the server is stopping.
// Stream steps use false to abandon the reply.
bool StubServer::pause(std::chrono::milliseconds length) {
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, length, [&] { return stopping_; });
}

void StubServer::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // Errors other than EINTR end the loop. An interrupted poll just waits again.
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
    // Checked after every wakeup, so the wake-pipe byte or any readiness during shutdown ends the
    // loop.
    if (stopping()) return;
    if (!(watched[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The lock keeps connections_ consistent with connection_count readers.
    std::lock_guard lock(mutex_);
    ++connections_;
    // Each connection gets its own thread, kept until the destructor joins it. Each connection
    // serves one request.
    connection_threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request per connection. The reply always says "connection: close", and the socket closes
// when serve returns.
void StubServer::serve(int fd) {
  Connection connection(*this, fd);
  if (!connection.handshake()) return;
  std::optional<RecordedRequest> request = connection.read_request();
  if (!request) return;
  ScriptedReply reply;
  std::size_t number;
  {
    std::lock_guard lock(mutex_);
    // The whole choice is made under the lock, so replies are taken in the order requests finish
    // arriving and served_thinking_ is read and updated consistently.
    const std::optional<std::string> fault =
        options_.check_conversation ? conversation_fault(request->body) : std::nullopt;
    // Checked even when check_conversation is off, and it wins over every other reply. Rejected
    // requests do not use up a scripted reply.
    const std::optional<std::string> thinking_fault = redacted_thinking_fault(request->body);
    if (thinking_fault) {
      reply = ScriptedReply::status(400, {}, sse::error_body("invalid_request_error", *thinking_fault));
    } else if (fault) {
      reply = ScriptedReply::status(400, {}, sse::error_body("invalid_request_error", *fault));
    } else if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    } else if (options_.fallback) {
      // The fallback is copied, so it answers every request after the script runs out.
      reply = *options_.fallback;
    } else {
      reply = ScriptedReply::status(400, {}, sse::error_body("invalid_request_error", "stub server: no reply left"));
    }
    // Only the first message_start step is replaced, and only when prompt_cache_ returns usage for
    // this body.
    if (options_.cache_accounting && reply.kind == ScriptedReply::Kind::stream) {
      if (auto usage = prompt_cache_.account(request->body, PromptCache::Clock::now())) {
        for (StreamStep& step : reply.steps) {
          if (step.kind == StreamStep::Kind::bytes && step.bytes.starts_with("event: message_start\n")) {
            step = sse::message_start(usage->input, usage->cache_write, usage->cache_read);
            break;
          }
        }
      }
    }
    // The request's number is its position in requests_, the index wait_for_parts_sent expects.
    number = requests_.size();
    requests_.push_back(std::move(*request));
    parts_sent_.push_back(0);
    // Recorded before anything is sent, so the very next request can already be checked against
    // this answer.
    note_served(reply);
  }
  changed_.notify_all();
  // Sent outside the lock, so a slow or held stream does not block other connections or the test's
  // queries.
  serve_reply(connection, reply, number);
}

// Rebuilds the answer's blocks from its bytes steps only. Pings are generated at send time and
// never counted.
void StubServer::note_served(const ScriptedReply& reply) {
  if (reply.kind != ScriptedReply::Kind::stream) return;
  std::string bytes;
  for (const StreamStep& step : reply.steps) {
    if (step.kind == StreamStep::Kind::bytes) bytes += step.bytes;
  }
  // The blocks of the answer as a client assembles them, by index.
  struct Block {
    std::string type, data, id, text;
  };
  std::map<std::uint32_t, Block> blocks;
  // Events are split on blank lines. A final event without one is still parsed.
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\n\n", start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view event(bytes.data() + start, end - start);
    start = end + 2;
    // Only the first data line of an event is read. Events without one are skipped.
    const std::size_t data_at = event.find("data: ");
    if (data_at == std::string_view::npos) continue;
    const std::size_t data_end = event.find('\n', data_at);
    auto data = json::parse(event.substr(data_at + 6, data_end == std::string_view::npos ? event.npos
                                                                                           : data_end - data_at - 6));
    if (!data || !data->is_object()) continue;
    const json::Value* index = json::member(*data, "index");
    // Events without an unsigned index, such as message_start and message_delta, do not touch any
    // block.
    if (index == nullptr || !index->is_number_unsigned()) continue;
    Block& block = blocks[index->get<std::uint32_t>()];
    const auto text_of = [](const json::Value* object, std::string_view key) {
      const json::Value* value = object == nullptr ? nullptr : json::member(*object, key);
      return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
    };
    // A start event resets the block to its type, data and id. Deltas add only a "text" field, so
    // thinking and input deltas leave `text` unchanged.
    if (const json::Value* content = json::member(*data, "content_block")) {
      block = Block{text_of(content, "type"), text_of(content, "data"), text_of(content, "id"), ""};
    } else if (const json::Value* delta = json::member(*data, "delta")) {
      block.text += text_of(delta, "text");
    }
  }
  // Blocks are collected in index order, which is the order a client would send them back.
  ServedThinking served;
  for (const auto& [index, block] : blocks) {
    if (block.type == "redacted_thinking") served.data.push_back(block.data);
    if (block.type == "tool_use") served.tool_ids.push_back(block.id);
    if (block.type == "text" && !block.text.empty()) served.texts.push_back(block.text);
  }
  // Only answers with redacted thinking are remembered, and these are the only ones checked later.
  if (!served.data.empty()) served_thinking_.push_back(std::move(served));
}

std::optional<std::string> StubServer::redacted_thinking_fault(std::string_view body) const {
  auto parsed = json::parse(body);
  // A body that does not parse or has no message list passes here, and conversation_fault reports
  // it when enabled.
  if (!parsed) return std::nullopt;  // conversation_fault has its say on that
  const json::Value* messages = json::member(*parsed, "messages");
  if (messages == nullptr || !messages->is_array()) return std::nullopt;
  const auto field = [](const json::Value& block, std::string_view key) {
    const json::Value* value = json::member(block, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  const json::Value* latest = nullptr;
  std::size_t latest_index = 0;
  for (std::size_t i = 0; i < messages->size(); ++i) {
    const json::Value& message = (*messages)[i];
    const json::Value* content = json::member(message, "content");
    if (content == nullptr || !content->is_array()) continue;
    // The latest assistant message is taken only from messages whose content is an array.
    if (field(message, "role") == "assistant") {
      latest = &message;
      latest_index = i;
    }
    for (std::size_t j = 0; j < content->size(); ++j) {
      const json::Value& block = (*content)[j];
      // Every redacted_thinking block anywhere must carry data this server sent. Unknown data at
      // message 2, block 0 is reported as messages.2.content.0.
      if (field(block, "type") != "redacted_thinking") continue;
      const std::string data = field(block, "data");
      const bool issued = std::any_of(served_thinking_.begin(), served_thinking_.end(), [&](const ServedThinking& s) {
        return std::find(s.data.begin(), s.data.end(), data) != s.data.end();
      });
      if (!issued) return concat("messages.", i, ".content.", j, ": invalid `data` in `redacted_thinking` block");
    }
  }
  // Without an assistant message there is nothing more to compare.
  if (latest == nullptr) return std::nullopt;

  // The latest answer must come back with its redacted thinking whole and in order.
  std::vector<std::string> sent_data, sent_ids, sent_texts;
  for (const json::Value& block : (*latest)["content"]) {
    const std::string type = field(block, "type");
    if (type == "redacted_thinking") sent_data.push_back(field(block, "data"));
    if (type == "tool_use") sent_ids.push_back(field(block, "id"));
    if (type == "text") sent_texts.push_back(field(block, "text"));
  }
  // True when any string appears in both lists.
  const auto shares = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
  };
  // A served answer counts as the latest message when it shares a tool id or a text with it. Its
  // data must then match exactly and in order: served {A,B} against sent {B,A} or {A} is rejected.
  for (const ServedThinking& served : served_thinking_) {
    if (!shares(served.tool_ids, sent_ids) && !shares(served.texts, sent_texts)) continue;
    if (served.data != sent_data) {
      return concat("messages.", latest_index,
                    ": `thinking` or `redacted_thinking` blocks in the latest assistant message cannot be modified. "
                    "These blocks must remain as they were in the original response.");
    }
  }
  return std::nullopt;
}

void StubServer::serve_reply(Connection& connection, const ScriptedReply& reply, std::size_t request) {
  switch (reply.kind) {
    // No bytes are written, so the client sees its connection reset without a response.
    case ScriptedReply::Kind::reset:
      connection.reset();
      return;
    case ScriptedReply::Kind::hang:
      // Waits until the server stops. The connection is then closed with nothing sent.
      pause(std::chrono::hours(24));
      return;
    case ScriptedReply::Kind::status: {
      // An unknown code still gets a reason, "Status", from reason_phrase.
      std::string head = concat("HTTP/1.1 ", reply.status_code, " ", reason_phrase(reply.status_code), "\r\n");
      for (const auto& [name, value] : reply.headers) head += concat(name, ": ", value, "\r\n");
      head += concat("content-length: ", reply.body.size(), "\r\nconnection: close\r\n\r\n");
      // The head and body go out in one write, counted as a single part.
      if (!connection.write(head + reply.body)) return;
      part_sent(request);
      connection.finish();
      return;
    }
    case ScriptedReply::Kind::stream:
      break;
  }
  // No content-length is sent, so the client reads the event stream until the close that finish
  // starts.
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
  for (const auto& [name, value] : reply.headers) head += concat(name, ": ", value, "\r\n");
  head += "connection: close\r\n\r\n";
  // The head is not counted as a part. Only script steps are counted.
  if (!connection.write(head)) return;
  // Each step counts one part once it completes, pauses and gates included. A text_answer reply
  // reaches seven parts.
  for (const StreamStep& step : reply.steps) {
    switch (step.kind) {
      case StreamStep::Kind::bytes:
        if (!connection.write(step.bytes)) return;
        break;
      case StreamStep::Kind::pause:
        if (!pause(step.interval)) return;
        break;
      case StreamStep::Kind::pings:
        for (int i = 0; i < step.count; ++i) {
          // A wait comes before each ping, and the whole pings step counts one part after the last
          // ping.
          if (!pause(step.interval) || !connection.write(sse::ping().bytes)) return;
        }
        break;
      case StreamStep::Kind::reset:
        // Returning skips finish, so the Connection destructor closes with linger 0 and the client
        // gets a reset after the bytes already sent.
        connection.reset();
        return;
      case StreamStep::Kind::hang:
        pause(std::chrono::hours(24));
        return;
      // Blocks until a gate is opened or the server stops. Passing uses up one opening.
      case StreamStep::Kind::gate: {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || gates_open_ > 0; });
        if (stopping_) return;
        --gates_open_;
        break;
      }
    }
    // Counted after the step completes, so a test waiting for N parts knows the first N steps are
    // done.
    part_sent(request);
  }
  // The body ends when the connection closes.
  connection.finish();
}

}  // namespace morvu::testing
