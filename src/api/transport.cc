#include "api/transport.h"

#include "api/curl_library.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "util/concat.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/output.h"
#include "util/text.h"
#include "util/utf8.h"

namespace morvu::api {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long one wait for network activity may last before the reader looks at
// the interrupt flag and its deadlines again; keeps Ctrl-C well under 200 ms.
constexpr milliseconds poll_slice{50};
constexpr std::size_t error_body_limit = 4096;

template <typename Function>
bool resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));
  return function != nullptr;
}

CurlLibrary load_curl() {
  CurlLibrary curl;
  // The library is never unloaded: curl keeps global state for the whole process.
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    curl.failure = concat("cannot load libcurl: ", ::dlerror());
    return curl;
  }
  const bool complete = resolve(library, "curl_global_init", curl.global_init) &&
                        resolve(library, "curl_easy_init", curl.easy_init) &&
                        resolve(library, "curl_easy_cleanup", curl.easy_cleanup) &&
                        resolve(library, "curl_easy_setopt", curl.easy_setopt) &&
                        resolve(library, "curl_easy_getinfo", curl.easy_getinfo) &&
                        resolve(library, "curl_easy_strerror", curl.easy_strerror) &&
                        resolve(library, "curl_multi_init", curl.multi_init) &&
                        resolve(library, "curl_multi_cleanup", curl.multi_cleanup) &&
                        resolve(library, "curl_multi_add_handle", curl.multi_add_handle) &&
                        resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle) &&
                        resolve(library, "curl_multi_perform", curl.multi_perform) &&
                        resolve(library, "curl_multi_poll", curl.multi_poll) &&
                        resolve(library, "curl_multi_info_read", curl.multi_info_read) &&
                        resolve(library, "curl_slist_append", curl.slist_append) &&
                        resolve(library, "curl_slist_free_all", curl.slist_free_all);
  if (!complete) {
    curl.failure = "cannot load libcurl: a function is missing";
    return curl;
  }
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
}

const CurlLibrary& curl() { return curl_library(); }

struct EasyCleanup {
  void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
struct MultiCleanup {
  void operator()(CURLM* handle) const { curl().multi_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// One HTTP exchange on a curl multi handle, pumped by whoever waits for it: first
// send_request until the headers are in, then the reader of the body. The object
// stays at one address because curl's callbacks hold a pointer to it.
class Exchange final : public LineReader {
 public:
  Exchange(std::string body, milliseconds idle_timeout) : body_(std::move(body)), idle_timeout_(idle_timeout) {}

  ~Exchange() override {
    if (multi_ && easy_) curl().multi_remove_handle(multi_.get(), easy_.get());
  }

  // Builds the request and starts it; an error is the Http failure to report.
  std::expected<void, AgentError> start(std::string_view api_key, std::string_view api_url,
                                        milliseconds response_timeout) {
    easy_.reset(curl().easy_init());
    multi_.reset(curl().multi_init());
    if (!easy_ || !multi_) return std::unexpected(AgentError::http("cannot create an HTTP handle"));

    const std::pair<std::string_view, std::string> headers[] = {
        {"x-api-key", std::string(api_key)},
        {"anthropic-version", "2023-06-01"},
        {"anthropic-beta", "prompt-caching-2024-07-31"},
        {"content-type", "application/json"},
        {"Content-Length", std::to_string(body_.size())},
        // curl would add "Expect: 100-continue" to large bodies and "Accept: */*";
        // a header with no value removes them.
        {"Expect", ""},
        {"Accept", ""},
    };
    for (const auto& [name, value] : headers) {
      std::string line = value.empty() ? concat(name, ":") : concat(name, ": ", value);
      curl_slist* appended = curl().slist_append(header_list_.get(), line.c_str());
      if (!appended) return std::unexpected(AgentError::http("cannot build the request headers"));
      if (!header_list_) header_list_.reset(appended);
    }

    const std::string url(api_url);
    CURL* easy = easy_.get();
    curl().easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(easy, CURLOPT_POST, 1L);
    curl().easy_setopt(easy, CURLOPT_POSTFIELDS, body_.data());
    curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    set_exchange_options(easy, header_list_.get(), response_timeout, error_buffer_, &Exchange::on_header,
                         &Exchange::on_body, this);
    if (curl().multi_add_handle(multi_.get(), easy) != CURLM_OK) {
      return std::unexpected(AgentError::http("cannot start the HTTP transfer"));
    }
    return {};
  }

  // Pumps the transfer until the status line and headers of the final answer
  // are in (true), or Ctrl-C is pressed meanwhile (false), or fails with Http
  // after `deadline`.
  std::expected<bool, AgentError> await_headers(Clock::time_point deadline, milliseconds limit) {
    int running = 0;
    curl().multi_perform(multi_.get(), &running);
    collect_result();
    for (;;) {
      if (headers_done_) return true;
      if (interrupt_requested()) return false;
      if (finished_) {
        if (result_ != CURLE_OK) return std::unexpected(AgentError::http(transfer_error_text()));
        return std::unexpected(AgentError::http("the server closed the connection without an answer"));
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        return std::unexpected(
            AgentError::http(concat("Operation timed out after ", limit.count(), " milliseconds without a response")));
      }
      pump(std::min(poll_slice, std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1)));
    }
  }

  long status() const { return status_; }
  const std::optional<std::string>& retry_after() const { return retry_after_; }
  // From here on reads give up when Ctrl-C is pressed.
  void watch_interrupt() { watch_interrupt_ = true; }

 protected:
  std::expected<std::size_t, AgentError> read_some(std::span<char> buffer) override {
    for (;;) {
      if (received_start_ < received_.size()) {
        const std::size_t take = std::min(buffer.size(), received_.size() - received_start_);
        std::memcpy(buffer.data(), received_.data() + received_start_, take);
        received_start_ += take;
        if (received_start_ == received_.size()) {
          received_.clear();
          received_start_ = 0;
        }
        return take;
      }
      if (finished_) {
        if (result_ != CURLE_OK) return std::unexpected(AgentError::io(transfer_error_text()));
        return 0;
      }
      if (watch_interrupt_ && interrupt_requested()) return std::unexpected(AgentError::io_errno(EINTR));
      const auto silent = Clock::now() - last_byte_;
      if (silent >= idle_timeout_) return std::unexpected(AgentError::io_errno(ETIMEDOUT));
      pump(std::min(poll_slice, std::chrono::duration_cast<milliseconds>(idle_timeout_ - silent) + milliseconds(1)));
    }
  }

 private:
  // Waits up to `wait` for network activity, then lets curl do the work that is ready.
  void pump(milliseconds wait) {
    curl().multi_poll(multi_.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    int running = 0;
    curl().multi_perform(multi_.get(), &running);
    collect_result();
  }

  void collect_result() {
    int queued = 0;
    while (CURLMsg* message = curl().multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
  }

  std::string transfer_error_text() const {
    if (error_buffer_[0] != '\0') return error_buffer_;
    return curl().easy_strerror(result_);
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    self->last_byte_ = Clock::now();
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim answer (100 Continue) may come before the final one.
      self->retry_after_.reset();
      self->headers_done_ = false;
    } else if (trim(line).empty()) {
      long status = 0;
      curl().easy_getinfo(self->easy_.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 200) {
        self->status_ = status;
        self->headers_done_ = true;
      }
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      if (equals_ignoring_case(trim(line.substr(0, colon)), "retry-after") && !self->retry_after_) {
        self->retry_after_ = std::string(trim(line.substr(colon + 1)));
      }
    }
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Exchange*>(user);
    self->received_.append(data, size * count);
    self->last_byte_ = Clock::now();
    return size * count;
  }

  std::string body_;
  milliseconds idle_timeout_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<curl_slist, ListCleanup> header_list_;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool headers_done_ = false;
  bool finished_ = false;
  bool watch_interrupt_ = false;
  CURLcode result_ = CURLE_OK;
  long status_ = 0;
  std::optional<std::string> retry_after_;
  std::string received_;
  std::size_t received_start_ = 0;
  Clock::time_point last_byte_ = Clock::now();
};

// The message of an error body {"error": {"type": ..., "message": ...}}, or none
// when the body is not of that shape.
std::optional<std::string> api_error_message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* error = json::member(*parsed, "error");
  if (!error || !error->is_object()) return std::nullopt;
  auto type = json::required_string(*error, "type");
  auto message = json::required_string(*error, "message");
  if (!type || !message) return std::nullopt;
  return std::move(*message);
}

// What a request cut short by Ctrl-C hands back: a body that has ended. The
// stream reader then finds the interrupt flag set and ends the reply as
// interrupted, exactly as if the key had been pressed while it streamed.
std::unique_ptr<LineReader> interrupted_body() { return std::make_unique<StringLineReader>(std::string()); }

// Sleeps for `delay`, or less when Ctrl-C is pressed; tells whether it slept it all.
bool wait_unless_interrupted(std::chrono::seconds delay, const TransportOptions& options) {
  if (options.wait) {
    options.wait(delay);
    return !interrupt_requested();
  }
  const auto until = Clock::now() + delay;
  while (Clock::now() < until) {
    if (interrupt_requested()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(poll_slice, until - Clock::now()));
  }
  return !interrupt_requested();
}

std::expected<std::unique_ptr<LineReader>, AgentError> attempt(const std::string& body, std::string_view api_key,
                                                               std::string_view api_url,
                                                               const TransportOptions& options) {
  const auto deadline = Clock::now() + options.response_timeout;
  auto exchange = std::make_unique<Exchange>(body, options.idle_timeout);
  if (auto started = exchange->start(api_key, api_url, options.response_timeout); !started) {
    return std::unexpected(std::move(started.error()));
  }
  auto headers = exchange->await_headers(deadline, options.response_timeout);
  if (!headers) return std::unexpected(std::move(headers.error()));
  if (!*headers) return interrupted_body();
  if (exchange->status() == 200) {
    exchange->watch_interrupt();
    return std::unique_ptr<LineReader>(std::move(exchange));
  }

  const auto status = static_cast<std::uint16_t>(exchange->status());
  std::optional<std::uint64_t> delay;
  if (exchange->retry_after()) delay = parse_retry_after(*exchange->retry_after());
  // An error body is read for one line of text: a few KB of it at most,
  // whatever the server sends.
  std::string text;
  auto read = exchange->read_to_end(text, error_body_limit);
  if (!read) return std::unexpected(AgentError::http(read.error().text));
  // The cut may fall inside a character.
  for (int dropped = 0; *read && dropped < 3 && !text.empty() && !is_valid_utf8(text); ++dropped) text.pop_back();
  if (!is_valid_utf8(text)) return std::unexpected(AgentError::http("stream did not contain valid UTF-8"));
  std::optional<std::string> message = api_error_message(text);
  if (*read && !message) text += concat("... (cut at ", error_body_limit, " bytes)");
  return std::unexpected(AgentError::api(status, message ? std::move(*message) : std::move(text), delay));
}

bool is_retried_status(std::uint16_t status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 529;
}

}  // namespace

void set_exchange_options(CURL* easy, curl_slist* headers, std::chrono::milliseconds connect_timeout,
                          char* error_buffer, CurlReceiver on_header, CurlReceiver on_body, void* receiver) {
  const CurlLibrary& library = curl_library();
  library.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  library.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  // Certificates are checked against the system's root authorities (curl's defaults, spelled out).
  library.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  library.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // No signals from curl: name resolution timeouts must not use SIGALRM in a threaded program.
  library.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  library.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  library.easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  library.easy_setopt(easy, CURLOPT_HEADERDATA, receiver);
  library.easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  library.easy_setopt(easy, CURLOPT_WRITEDATA, receiver);
}

const CurlLibrary& curl_library() {
  static const CurlLibrary library = load_curl();
  return library;
}

namespace {
// Loads the library while the user types; joined before the program ends, so
// that exit never tears the process down under a half-finished dlopen.
std::thread loader;
}  // namespace

void load_transport_in_background() {
  static std::once_flag started;
  std::call_once(started, [] {
    try {
      loader = std::thread([] { (void)curl(); });
    } catch (const std::system_error&) {
      // No thread to be had: the first request loads the library itself.
    }
  });
}

void finish_transport_loading() {
  if (loader.joinable()) loader.join();
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  value = trim(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
    seconds = seconds * 10 + digit;
  }
  return seconds;
}

namespace {

// How long to wait before retrying after `failure` ended attempt `attempt_number`;
// none when it is not retried or no attempt is left.
std::optional<std::uint64_t> retry_delay(const AgentError& failure, int attempt_number) {
  if (attempt_number >= max_attempts) return std::nullopt;
  std::uint64_t delay = std::uint64_t{1} << (attempt_number - 1);
  if (failure.kind == ErrorKind::api) {
    if (!is_retried_status(failure.status)) return std::nullopt;
    if (failure.retry_after) {
      delay = std::min<std::uint64_t>(*failure.retry_after, static_cast<std::uint64_t>(max_retry_delay.count()));
    }
  } else if (failure.kind != ErrorKind::http) {
    return std::nullopt;
  }
  return delay;
}

// Announces the retry and waits for it; false when Ctrl-C cut the wait short.
bool wait_to_retry(const AgentError& failure, int attempt_number, std::uint64_t delay,
                   const TransportOptions& options) {
  print_err(concat("* retry ", attempt_number, "/", max_attempts, " in ", delay, "s (", failure.display(), ")\n"));
  return wait_unless_interrupted(std::chrono::seconds{static_cast<std::chrono::seconds::rep>(delay)}, options);
}

// The attempts from `attempt_number` on, each numbered in the retry lines as
// one of the request's three; `attempt_number` is left at the one that answered.
std::expected<std::unique_ptr<LineReader>, AgentError> attempts_from(int& attempt_number, const std::string& body,
                                                                     std::string_view api_key,
                                                                     std::string_view api_url,
                                                                     const TransportOptions& options) {
  for (;; ++attempt_number) {
    auto answer = attempt(body, api_key, api_url, options);
    if (answer) return answer;
    const auto delay = retry_delay(answer.error(), attempt_number);
    if (!delay) return std::unexpected(std::move(answer.error()));
    if (!wait_to_retry(answer.error(), attempt_number, *delay, options)) return interrupted_body();
  }
}

}  // namespace

std::expected<std::unique_ptr<LineReader>, AgentError> send_request(const ApiRequest& request, std::string_view api_key,
                                                                    std::string_view api_url,
                                                                    const TransportOptions& options) {
  if (!curl().failure.empty()) return std::unexpected(AgentError::http(curl().failure));
  auto body = encode_request(request);
  if (!body) return std::unexpected(std::move(body.error()));
  int attempt_number = 1;
  return attempts_from(attempt_number, *body, api_key, api_url, options);
}

std::expected<void, AgentError> send_and_read(const ApiRequest& request, std::string_view api_key,
                                              std::string_view api_url, const BodyReader& read,
                                              const TransportOptions& options) {
  if (!curl().failure.empty()) return std::unexpected(AgentError::http(curl().failure));
  auto body = encode_request(request);
  if (!body) return std::unexpected(std::move(body.error()));

  for (int attempt_number = 1;; ++attempt_number) {
    auto answer = attempts_from(attempt_number, *body, api_key, api_url, options);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto outcome = read(std::move(*answer));
    if (outcome || outcome.error().kind != ErrorKind::api) return outcome;
    // The server failed in the middle of its answer.
    const auto delay = retry_delay(outcome.error(), attempt_number);
    if (!delay) return outcome;
    if (!wait_to_retry(outcome.error(), attempt_number, *delay, options)) return read(interrupted_body());
  }
}

}  // namespace morvu::api
