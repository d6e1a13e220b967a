#pragma once
// Posting a request to the Messages API: headers, retries, error bodies, and the
// streamed response body handed back open.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "api/line_reader.h"
#include "api/request.h"
#include "util/error.h"

namespace morvu::api {

constexpr int max_attempts = 3;
// A server-given "retry-after" longer than this is cut to it, so that an absurd
// value cannot stall the session.
constexpr std::chrono::seconds max_retry_delay{60};

struct TransportOptions {
  // Limit for connecting, sending the request and receiving the status line and headers.
  std::chrono::milliseconds response_timeout{std::chrono::seconds(60)};
  // While the body streams, the longest silence before a read fails as timed out.
  // Long answers stay alive: the API sends keep-alive events.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Waits between attempts; empty means sleeping. Tests record the delays instead.
  std::function<void(std::chrono::seconds)> wait;
};

// Posts `request` to `api_url` with the API's headers and returns the response
// body of a 200 answer, still streaming, as a line reader that owns the
// connection (dropping it closes the connection). Transient failures are
// retried up to three attempts, each announced by a "* retry" line on standard
// error; that line is all this prints. Blocks the calling thread for the whole
// exchange, retry waits included. Ctrl-C while connecting, waiting for the
// answer or waiting to retry gives at once a body that has already ended, so
// the stream reader ends the reply as interrupted without a minute's wait. Reads
// of the returned body fail with Io on a transport error or after
// `idle_timeout` of silence, and with the Io error of EINTR within a fraction
// of a second of Ctrl-C. The API key is sent only in its header and is never
// written anywhere else.
std::expected<std::unique_ptr<LineReader>, AgentError> send_request(const ApiRequest& request, std::string_view api_key,
                                                                    std::string_view api_url,
                                                                    const TransportOptions& options = {});

// Reads the body of one 200 answer to its end; see send_and_read.
using BodyReader = std::function<std::expected<void, AgentError>(std::unique_ptr<LineReader> body)>;

// send_request, then `read` on the body. An Api failure from `read` is one the
// server reported inside the streamed answer (an "error" event): it is retried
// like the status it stands for, within the same three attempts and with the
// same "* retry" line, and `read` is called again with the next answer's body.
// `read` therefore must keep nothing of an answer that failed. Ctrl-C while
// waiting to retry gives `read` a body that has already ended, as send_request
// does. Other failures of `read` are returned as they are.
std::expected<void, AgentError> send_and_read(const ApiRequest& request, std::string_view api_key,
                                              std::string_view api_url, const BodyReader& read,
                                              const TransportOptions& options = {});

// Starts loading the HTTP library (done on the first request otherwise) on a
// thread of its own, so that a request about to be built need not wait for all
// of it. Returns at once; calls after the first do nothing.
void load_transport_in_background();

// Waits for the loading thread, if one was started. The agent loop calls it
// before it returns, so no thread outlives the program's work.
void finish_transport_loading();

// The server's delay from a "retry-after" value: whole seconds written in
// decimal with an optional leading "+" and nothing else (surrounding blanks
// aside). HTTP dates, fractions and empty values give none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

}  // namespace morvu::api
