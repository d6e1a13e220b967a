/*
 * Carries JSON-RPC messages to a tool server over HTTP POST. send passes notifications and answers
 * to carry on the calling thread with a 10 s limit, and each request to carry on its own worker
 * thread. carry reads the reply as plain JSON or as server-sent events via EventReader, resumes a
 * broken stream with GET, and hands every message to receive_ under receive_mutex_. Once a
 * revision is set, listen keeps a GET stream open for messages the server sends unasked. The first
 * Mcp-Session-Id received goes on every later exchange; shutdown sets stopping_, joins all
 * threads, then ends the session with DELETE.
 */
#include "mcp/http_transport.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "api/curl_library.h"
#include "util/concat.h"
#include "util/json.h"
#include "util/text.h"

namespace morvu::mcp {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longest single curl wait, so stop flags and deadlines are checked at least this often.
constexpr milliseconds poll_slice{50};
// Handed to set_exchange_options for every exchange, including those with no overall limit.
constexpr milliseconds connect_timeout{10000};
// A notification or answer of ours is acknowledged at once by a sound server.
constexpr milliseconds short_exchange_limit{10000};
// The DELETE at shutdown waits at most 2 s, so a silent server cannot hold up the end.
constexpr milliseconds end_session_limit{2000};
// Delay before reconnecting a stream when the server sent no retry field.
constexpr milliseconds default_reconnect_delay{1000};
// At most five GET resumptions of one request's broken stream.
constexpr int max_reconnects = 5;
// Only the first 300 bytes of an error reply's body go into the error text.
constexpr std::size_t error_body_bytes = 300;

// A non-empty failure means curl cannot be used; start, perform and shutdown each check it first.
const api::CurlLibrary& curl() { return api::curl_library(); }

// ASCII-only lowering, which is all that header names and media types need here.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads server-sent events as they arrive and hands over the data of each
// message event; remembers the last event id and the server's retry delay.
class EventReader {
 public:
  explicit EventReader(std::function<void(std::string_view)> on_message) : on_message_(std::move(on_message)) {}

  // A line may be split across chunks. Complete lines are consumed and the partial tail stays in
  // pending_ for the next feed; both "\n" and "\r\n" end a line.
  void feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending_.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      take_line(line);
    }
    pending_.erase(0, start);
  }

  const std::string& last_event_id() const { return last_event_id_; }
  std::optional<milliseconds> retry() const { return retry_; }

 private:
  void take_line(std::string_view line) {
    // A blank line dispatches the event: "data: a", "data: b", "" hands over "a\nb". Events with
    // another name, no data or only whitespace are dropped.
    if (line.empty()) {
      if (has_data_ && (event_.empty() || event_ == "message") && !trim(data_).empty()) on_message_(data_);
      // Data and event type reset per event, but the last event id and retry persist, because
      // reconnection needs them.
      data_.clear();
      event_.clear();
      has_data_ = false;
      return;
    }
    if (line.front() == ':') return;  // a comment
    const std::size_t colon = line.find(':');
    // A line without a colon is a field name with an empty value.
    std::string_view field = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // Only one leading space is dropped; any further spaces belong to the value.
    if (value.starts_with(' ')) value.remove_prefix(1);
    if (field == "data") {
      if (has_data_) data_ += "\n";
      data_.append(value);
      has_data_ = true;
    } else if (field == "event") {
      event_ = std::string(value);
    } else if (field == "id") {
      last_event_id_ = std::string(value);
    } else if (field == "retry") {
      // Only all-digit values of at most nine digits are used, so stol cannot overflow; anything
      // else keeps the earlier delay.
      if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          value.size() < 10) {
        retry_ = milliseconds(std::stol(std::string(value)));
      }
    }
  }

  std::function<void(std::string_view)> on_message_;
  std::string pending_;
  std::string data_;
  std::string event_;
  bool has_data_ = false;
  std::string last_event_id_;
  std::optional<milliseconds> retry_;
};

}  // namespace

// One HTTP exchange, pumped on the calling thread until it ends, it runs out of
// time, or the transport stops.
// How long a request after initialization waits for the listening stream to open.
constexpr milliseconds listener_open_limit{2000};

struct HttpTransport::Exchange {
  // Status of the last status line seen; 0 until one arrives.
  long status = 0;
  std::string content_type;
  // This exchange's session header, empty when the reply had none.
  std::string session_id;
  std::function<void(std::string_view)> on_body;  // body bytes as they come (after the headers)
  std::function<void()> on_headers;               // once the final answer's headers are complete
  std::string error;                              // the transport failure, when there was one

  // Returns false on a transport failure (see `error`) or when stopped.
  bool perform(const std::string& method, const std::string& url, const std::vector<std::string>& headers,
               const std::string& body, std::optional<milliseconds> limit, const std::atomic<bool>& stop) {
    if (!curl().failure.empty()) {
      error = curl().failure;
      return false;
    }
    CURL* easy = curl().easy_init();
    CURLM* multi = curl().multi_init();
    curl_slist* list = nullptr;
    for (const std::string& line : headers) {
      // A failed append keeps the list built so far, so only that header is left out.
      if (curl_slist* appended = curl().slist_append(list, line.c_str())) list = appended;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool ok = easy != nullptr && multi != nullptr;
    if (ok) {
      curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
      // Only http and https URLs are allowed.
      curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      if (method == "POST") {
        // CURLOPT_POSTFIELDS does not copy the body, so body must outlive the transfer; perform
        // returns only after the transfer is done.
        curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      } else if (method == "GET") {
        curl().easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      }
      // this is the user pointer for on_header and on_data; the handle is removed before perform
      // returns, so it never outlives the Exchange.
      api::set_exchange_options(easy, list, connect_timeout, error_buffer, &Exchange::on_header, &Exchange::on_data,
                                this);
      ok = curl().multi_add_handle(multi, easy) == CURLM_OK;
      if (!ok) error = "cannot start the HTTP transfer";
    } else {
      error = "cannot create an HTTP handle";
    }
    if (ok) {
      // Without a limit only the stop flag or the end of the transfer ends the loop.
      const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
      CURLcode result = CURLE_OK;
      bool finished = false;
      while (!finished) {
        // Checked every round, so shutdown ends even an endless stream within one poll slice.
        if (stop.load()) {
          ok = false;
          error = "the connection was closed";
          break;
        }
        if (Clock::now() >= deadline) {
          ok = false;
          error = "the server did not answer in time";
          break;
        }
        int running = 0;
        curl().multi_perform(multi, &running);
        int queued = 0;
        // Drains every queued message; the one DONE message for the single handle ends the loop.
        while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            finished = true;
            result = message->data.result;
          }
        }
        if (!finished) curl().multi_poll(multi, nullptr, 0, static_cast<int>(poll_slice.count()), nullptr);
      }
      if (finished && result != CURLE_OK) {
        ok = false;
        // curl's detailed message is preferred; otherwise the generic text for the result code.
        error = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl().easy_strerror(result));
      }
      // The handle leaves the multi handle before either is cleaned up.
      curl().multi_remove_handle(multi, easy);
    }
    if (list != nullptr) curl().slist_free_all(list);
    if (easy != nullptr) curl().easy_cleanup(easy);
    if (multi != nullptr) curl().multi_cleanup(multi);
    // An HTTP error status still returns true; callers judge it by status.
    return ok;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    // Each status line, interim ones included, resets status and content type, so the final
    // answer's values stand. "HTTP/1.1 404 Not Found" gives 404.
    if (line.starts_with("HTTP/")) {
      const std::size_t space = line.find(' ');
      self->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
      self->content_type.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Names match case-insensitively, and the content type is lowercased so prefix tests match
      // any case.
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-type") self->content_type = lower(value);
      if (name == "mcp-session-id") self->session_id = std::string(value);
    } else if (trim(line).empty() && self->status >= 200 && self->on_headers) {
      self->on_headers();
    }
    // Returning less than the full size would make curl abort the transfer.
    return size * count;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    if (self->on_body) self->on_body(std::string_view(data, size * count));
    return size * count;
  }
};

HttpTransport::HttpTransport(ServerConfig config) : config_(std::move(config)) {}

HttpTransport::~HttpTransport() { shutdown(); }

std::expected<void, std::string> HttpTransport::start(Receive receive, Closed closed) {
  // An unusable curl fails start; Client::connect then marks the connection closed.
  if (!curl().failure.empty()) return std::unexpected(curl().failure);
  receive_ = std::move(receive);
  closed_ = std::move(closed);
  return {};
}

void HttpTransport::set_protocol_version(std::string version) {
  // Guarded because header_lines reads it from worker threads.
  std::lock_guard lock(mutex_);
  protocol_version_ = std::move(version);
}

std::vector<std::string> HttpTransport::header_lines(bool with_body) const {
  std::vector<std::string> lines;
  // Content-Type comes first only with a body, so without one Accept is element 0; carry and
  // listen rely on that when they overwrite headers[0].
  if (with_body) lines.push_back("Content-Type: application/json");
  lines.push_back("Accept: application/json, text/event-stream");
  // An empty Expect header keeps curl from sending "Expect: 100-continue" and waiting for it.
  lines.push_back("Expect:");
  {
    std::lock_guard lock(mutex_);
    if (!session_id_.empty()) lines.push_back(concat("Mcp-Session-Id: ", session_id_));
    if (!protocol_version_.empty()) lines.push_back(concat("MCP-Protocol-Version: ", protocol_version_));
  }
  // Configured headers come last, after the protocol ones.
  for (const auto& [name, value] : config_.headers) lines.push_back(concat(name, ": ", value));
  return lines;
}

void HttpTransport::deliver_error(const std::string& request_id, const std::string& text) {
  // request_id is the serialized id, so parsing it restores the original type, or null if it
  // fails. Code -32000 lets the client show, say, "HTTP status 500 (-32000)".
  const json::Value message = {{"jsonrpc", "2.0"},
                               {"id", json::parse(request_id).value_or(json::Value())},
                               {"error", {{"code", -32000}, {"message", text}}}};
  auto written = json::write(message);
  if (!written) return;
  // Serializes deliveries from caller, worker and listener threads into receive_.
  std::lock_guard lock(receive_mutex_);
  receive_(*written);
}

std::expected<void, std::string> HttpTransport::send(std::string message) {
  if (stopping_.load()) return std::unexpected("the connection was closed");
  std::optional<std::string> request_id;
  // Only a message with both id and method is a request; answers to the server and notifications
  // go through synchronously.
  if (auto parsed = json::parse(message); parsed && parsed->is_object()) {
    const json::Value* id = json::member(*parsed, "id");
    if (id != nullptr && json::member(*parsed, "method") != nullptr) {
      if (auto text = json::write(*id)) request_id = std::move(*text);
    }
  }
  if (!request_id) {
    // Carried on the calling thread, bounded by short_exchange_limit.
    carry(message, std::nullopt);
    // Once initialized, the server may speak first: listen for it.
    std::unique_lock lock(mutex_);
    // Starts the listener once, on the first non-request after a revision is set, which in
    // Client::connect is notifications/initialized.
    if (!protocol_version_.empty() && !listener_.joinable() && !stopping_.load()) {
      try {
        listener_ = std::thread([this] { listen(); });
      } catch (const std::system_error&) {
        // Without a thread the server's own messages are missed; answers still arrive.
        listener_settled_ = true;
      }
    }
    // The listening stream opens before the next request goes out: a server
    // may answer a request on it, and a stream that opened late could be
    // taken for the one the client resumes.
    if (listener_.joinable()) {
      // Waits at most 2 s; listen settles once its stream's headers arrive or when it gives up.
      listener_cv_.wait_for(lock, listener_open_limit, [this] { return listener_settled_ || stopping_.load(); });
    }
    return {};
  }
  std::lock_guard lock(mutex_);
  // Threads of earlier requests that have ended are joined here, so they do not pile up.
  std::erase_if(workers_, [](Worker& worker) {
    // done is set at the end of carry, so this join does not block.
    if (!worker.done->load()) return false;
    worker.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    // The worker owns its copy of the message and id; done is shared so send can tell when it has
    // finished.
    std::thread thread([this, message = std::move(message), request_id, done] {
      carry(message, request_id);
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), done});
  } catch (const std::system_error& failure) {
    // The failed send leads Client::send_value to treat the connection as closed.
    return std::unexpected(concat("cannot start a thread: ", failure.what()));
  }
  return {};
}

void HttpTransport::carry(const std::string& message, const std::optional<std::string>& request_id) {
  bool answered = false;
  // Every message is passed on, including server messages and answers to other requests; only this
  // request's answer sets answered.
  const auto deliver = [this, &request_id, &answered](std::string_view text) {
    if (request_id) {
      // The answer to this request ends the wait for it.
      if (auto parsed = json::parse(text); parsed && parsed->is_object()) {
        const json::Value* id = json::member(*parsed, "id");
        if (id != nullptr && json::member(*parsed, "method") == nullptr) {
          // Ids compare as serialized JSON: an answer with id 7 matches a request sent with 7 but
          // not one sent with "7".
          if (auto written = json::write(*id); written && *written == *request_id) answered = true;
        }
      }
    }
    std::lock_guard lock(receive_mutex_);
    receive_(text);
  };

  EventReader events(deliver);
  std::string json_body;
  Exchange exchange;
  // The session id is taken as soon as the headers are in: the answer to
  // initialize may arrive in a stream that stays open, and the next message
  // must already carry it.
  const auto remember_session = [this](const Exchange& answered) {
    if (answered.session_id.empty()) return;
    std::lock_guard lock(mutex_);
    // Only the first session id is kept; later ones are ignored.
    if (session_id_.empty()) session_id_ = answered.session_id;
  };
  exchange.on_body = [&exchange, &events, &json_body, &remember_session](std::string_view bytes) {
    remember_session(exchange);
    if (exchange.content_type.starts_with("text/event-stream")) {
      events.feed(bytes);
    } else {
      json_body.append(bytes);
    }
  };
  // Requests get no overall limit, because the client times them out itself and sends
  // notifications/cancelled; other messages get 10 s.
  const std::optional<milliseconds> limit = request_id ? std::nullopt : std::optional(short_exchange_limit);
  if (!exchange.perform("POST", config_.url, header_lines(true), message, limit, stopping_)) {
    // A stop during shutdown reports nothing, since the client is already closing.
    if (stopping_.load()) return;
    if (request_id) deliver_error(*request_id, exchange.error);
    // A transport failure ends the whole connection through closed_.
    if (closed_) closed_(exchange.error);
    return;
  }
  remember_session(exchange);
  // 202 or 204 without a body is the normal reply to a notification or answer.
  if (exchange.status == 202 || exchange.status == 204) return;
  if (exchange.status < 200 || exchange.status >= 300) {
    bool lost_session = false;
    {
      std::lock_guard lock(mutex_);
      // A 404 while holding a session id means the server dropped the session, which ends the
      // connection; other error statuses fail only this request.
      lost_session = exchange.status == 404 && !session_id_.empty();
    }
    std::string text = concat("HTTP status ", exchange.status);
    if (const std::string_view body = trim(json_body); !body.empty()) {
      // Status 500 with body "boom" gives "HTTP status 500: boom".
      text += concat(": ", body.substr(0, error_body_bytes));
    }
    if (request_id) deliver_error(*request_id, text);
    if (lost_session && closed_) closed_("the server ended the session");
    return;
  }
  if (!exchange.content_type.starts_with("text/event-stream")) {
    if (!trim(json_body).empty()) deliver(json_body);
    // A JSON body that was not this request's answer leaves the request failing with this error.
    if (request_id && !answered) deliver_error(*request_id, "the server answered without a result");
    return;
  }
  // A stream that ends before the answer is resumed with GET from the last
  // event seen, after the delay the server asked for.
  for (int attempt = 0; request_id && !answered && attempt < max_reconnects; ++attempt) {
    if (events.last_event_id().empty()) break;
    const auto until = Clock::now() + events.retry().value_or(default_reconnect_delay);
    while (Clock::now() < until) {
      if (stopping_.load()) return;
      // Sleeps in poll slices so a shutdown is noticed during the wait.
      std::this_thread::sleep_for(std::min<Clock::duration>(poll_slice, until - Clock::now()));
    }
    std::vector<std::string> headers = header_lines(false);
    // headers[0] is Accept, since header_lines(false) adds no Content-Type.
    headers[0] = "Accept: text/event-stream";
    headers.push_back(concat("Last-Event-ID: ", events.last_event_id()));
    Exchange resumed;
    // The same reader and flag carry across attempts, so the last event id advances and an answer
    // on any attempt counts.
    resumed.on_body = [&resumed, &events](std::string_view bytes) {
      if (resumed.content_type.starts_with("text/event-stream")) events.feed(bytes);
    };
    if (!resumed.perform("GET", config_.url, headers, "", std::nullopt, stopping_)) {
      if (stopping_.load()) return;
      break;
    }
    // A resumption answered with a non-2xx status is not retried.
    if (resumed.status < 200 || resumed.status >= 300) break;
  }
  if (request_id && !answered) deliver_error(*request_id, "the server ended the stream without an answer");
}

void HttpTransport::listen() {
  // Settles at most once and wakes send's wait for the listener.
  const auto settle = [this] {
    std::lock_guard lock(mutex_);
    if (listener_settled_) return;
    listener_settled_ = true;
    listener_cv_.notify_all();
  };
  // Settles on every return, so a server without a listening stream releases send's wait at once
  // instead of after 2 s.
  struct SettleOnReturn {
    const decltype(settle)& run;
    ~SettleOnReturn() { run(); }
  } settle_on_return{settle};
  std::string last_event_id;
  // Each ended stream is reopened after the retry delay, resuming from the last event id seen.
  while (!stopping_.load()) {
    EventReader events([this](std::string_view text) {
      std::lock_guard lock(receive_mutex_);
      receive_(text);
    });
    std::vector<std::string> headers = header_lines(false);
    headers[0] = "Accept: text/event-stream";
    if (!last_event_id.empty()) headers.push_back(concat("Last-Event-ID: ", last_event_id));
    Exchange stream;
    stream.on_body = [&stream, &events](std::string_view bytes) {
      if (stream.content_type.starts_with("text/event-stream")) events.feed(bytes);
    };
    stream.on_headers = settle;
    const bool ok = stream.perform("GET", config_.url, headers, "", std::nullopt, stopping_);
    // A server without such a stream answers 405 (or anything but a stream): done.
    if (!ok || stream.status != 200 || !stream.content_type.starts_with("text/event-stream")) return;
    // A stream that sent no ids keeps the earlier id for the next reconnect.
    if (!events.last_event_id().empty()) last_event_id = events.last_event_id();
    const auto until = Clock::now() + events.retry().value_or(default_reconnect_delay);
    while (Clock::now() < until) {
      if (stopping_.load()) return;
      std::this_thread::sleep_for(std::min<Clock::duration>(poll_slice, until - Clock::now()));
    }
  }
}

void HttpTransport::shutdown() {
  // Only the first call does the work, and send refuses new messages from here on.
  if (stopping_.exchange(true)) return;
  std::vector<Worker> workers;
  std::thread listener;
  {
    std::lock_guard lock(mutex_);
    // Threads are taken out under the lock and joined without it, because workers lock mutex_ in
    // header_lines and remember_session.
    workers = std::move(workers_);
    listener = std::move(listener_);
  }
  // Each perform sees stopping_ and ends within a poll slice, so these joins return.
  for (Worker& worker : workers) worker.thread.join();
  if (listener.joinable()) listener.join();
  std::string session;
  {
    std::lock_guard lock(mutex_);
    session = session_id_;
  }
  if (!session.empty() && curl().failure.empty()) {
    // The server may forget the session now; a server that does not allow it answers 405.
    std::atomic<bool> never{false};
    // A separate flag that is never set, because stopping_ is already true and would end this
    // exchange before it starts.
    Exchange end;
    (void)end.perform("DELETE", config_.url, header_lines(false), "", end_session_limit, never);
  }
}

}  // namespace morvu::mcp
