/*
 * The tests run send_request and send_and_read against a local StubServer that plays scripted
 * replies in order and records each request and connection. They cover the headers sent, the retry
 * schedule and its "* retry" lines, error kinds, Retry-After parsing, timeouts, certificate
 * refusal, Ctrl-C and the cut of large error bodies. Waits go through TransportOptions::wait, so
 * retries are recorded rather than slept and each case runs fast. Ctrl-C tests set the
 * process-wide interrupt flag and clear it afterwards, because later sends would otherwise find it
 * set and end at once.
 */
#include "api/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "output_capture.h"
#include "stub_server.h"
#include "util/interrupt.h"

namespace morvu::api {
namespace {

using testing::ScriptedReply;
using testing::StubServer;
using namespace std::chrono_literals;

// The retry-line checks below assert that this value never reaches standard error.
constexpr std::string_view api_key = "sk-test-secret-key";

// Built once as a static, so every small_request call gets the same conversation.
const std::vector<Message>& conversation() {
  static const std::vector<Message> messages = {Message{Role::user, "hello"}};
  return messages;
}

// Each call builds an identical request, so PostsTheBodyOnce can compare the posted bytes with a
// fresh encode_request of it.
ApiRequest small_request() {
  return ApiRequest{"claude-test", 1024, std::nullopt, {SystemBlock{"sys", CacheControl{}}}, conversation(), {}, true};
}

// One call of send_request with the waits recorded instead of slept, and standard error captured.
struct Outcome {
  std::expected<std::unique_ptr<LineReader>, AgentError> result;
  std::vector<long> delays;
  std::string stderr_text;
};

// The wait lambda appends each delay in whole seconds and returns at once, so a run with two
// retries still takes no real time; `result` is overwritten by the call below.
Outcome send(std::string_view url, TransportOptions options = {}) {
  Outcome outcome{std::unexpected(AgentError::io("not sent")), {}, ""};
  options.wait = [&](std::chrono::seconds delay) { outcome.delays.push_back(static_cast<long>(delay.count())); };
  ::testing::internal::CaptureStderr();
  outcome.result = send_request(small_request(), api_key, url, options);
  outcome.stderr_text = ::testing::internal::GetCapturedStderr();
  return outcome;
}

std::string overloaded() { return testing::sse::error_body("overloaded_error", "Overloaded"); }

// Besides the five headers, curl's default Expect and Accept headers must be absent, because
// send_request lists them with empty values.
TEST(Transport, PostsTheBodyOnceWithTheFiveHeaders) {
  StubServer server({ScriptedReply::text_answer("Hi")});
  Outcome outcome = send(server.url());
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  std::string body;
  ASSERT_TRUE((*outcome.result)->read_to_end(body));
  EXPECT_TRUE(body.starts_with("event: message_start\n")) << body;
  EXPECT_EQ(outcome.stderr_text, "");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/messages");
  // Exactly one recorded request whose body equals the encoding proves the body went out once and
  // unchanged.
  EXPECT_EQ(request.body, encode_request(small_request()).value());
  EXPECT_EQ(request.header("x-api-key"), std::string(api_key));
  EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(request.header("anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
  EXPECT_FALSE(request.header("expect"));
  EXPECT_FALSE(request.header("accept"));
}

// Each case lists the server's replies in order and expects the recorded delays, the number of
// requests the server saw, and, for a failure, its kind, status and text.
TEST(Transport, RetryScheduleAndErrorKinds) {
  const std::string html = "<html>\n<body>503 Service Temporarily Unavailable</body>\n</html>\n";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    std::vector<long> delays;
    std::size_t attempts;
    bool succeeds;
    ErrorKind kind;
    std::uint16_t status;
    std::string text;
    std::string retry_lines;
  };
  // Delays follow 1 << (attempt - 1): a third 529 gets {1, 2}, then attempt 3 reaches max_attempts
  // and its error stands. Retry-After 86400 is cut to 60, and "+5" counts. For the HTML page,
  // api_error_message finds no JSON, so the whole page becomes the text. The body "bad \xff byte"
  // fails the UTF-8 check and becomes an Http error that carries no Retry-After. Its delay is
  // therefore the schedule's 1 s, not the server's 9.
  const Case cases[] = {
      {"529 with retry-after 7, then success",
       {ScriptedReply::status(529, {{"Retry-After", "7"}}, overloaded()), ScriptedReply::text_answer("ok")},
       {7},
       2,
       true,
       ErrorKind::api,
       0,
       "",
       "* retry 1/3 in 7s (API error (529): Overloaded)\n"},
      {"529 three times without retry-after",
       {ScriptedReply::status(529, {}, overloaded()), ScriptedReply::status(529, {}, overloaded()),
        ScriptedReply::status(529, {}, overloaded())},
       {1, 2},
       3,
       false,
       ErrorKind::api,
       529,
       "Overloaded",
       "* retry 1/3 in 1s (API error (529): Overloaded)\n* retry 2/3 in 2s (API error (529): Overloaded)\n"},
      {"400 is returned at once, retry-after ignored",
       {ScriptedReply::status(400, {{"retry-after", "5"}},
                              testing::sse::error_body("invalid_request_error", "max_tokens: too large"))},
       {},
       1,
       false,
       ErrorKind::api,
       400,
       "max_tokens: too large",
       ""},
      {"503 with an HTML page keeps the page as the message",
       {ScriptedReply::status(503, {{"content-type", "text/html"}}, html),
        ScriptedReply::status(503, {{"content-type", "text/html"}}, html),
        ScriptedReply::status(503, {{"content-type", "text/html"}}, html)},
       {1, 2},
       3,
       false,
       ErrorKind::api,
       503,
       html,
       ""},
      {"201 is a failure and not retried",
       {ScriptedReply::status(201, {}, "{}")},
       {},
       1,
       false,
       ErrorKind::api,
       201,
       "{}",
       ""},
      {"a huge retry-after is cut to 60 seconds",
       {ScriptedReply::status(429, {{"retry-after", "86400"}},
                              testing::sse::error_body("rate_limit_error", "slow down")),
        ScriptedReply::text_answer("ok")},
       {60},
       2,
       true,
       ErrorKind::api,
       0,
       "",
       "* retry 1/3 in 60s (API error (429): slow down)\n"},
      {"retry-after +5 counts, on a 500 with another JSON body",
       {ScriptedReply::status(500, {{"retry-after", "+5"}}, R"({"message":"boom"})"), ScriptedReply::text_answer("ok")},
       {5},
       2,
       true,
       ErrorKind::api,
       0,
       "",
       "* retry 1/3 in 5s (API error (500): {\"message\":\"boom\"})\n"},
      {"an error body that is not UTF-8 is an Http failure without the server's delay",
       {ScriptedReply::status(529, {{"retry-after", "9"}}, "bad \xff byte"), ScriptedReply::text_answer("ok")},
       {1},
       2,
       true,
       ErrorKind::http,
       0,
       "",
       "* retry 1/3 in 1s (HTTP error: stream did not contain valid UTF-8)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server(c.replies);
    Outcome outcome = send(server.url());
    EXPECT_EQ(outcome.delays, c.delays);
    EXPECT_EQ(server.requests().size(), c.attempts);
    ASSERT_EQ(outcome.result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(outcome.result.error().kind, c.kind);
      EXPECT_EQ(outcome.result.error().status, c.status);
      EXPECT_EQ(outcome.result.error().text, c.text);
    }
    // An empty retry_lines skips the check; the 503 case does print two retry lines but leaves
    // them unchecked.
    if (!c.retry_lines.empty()) {
      EXPECT_EQ(outcome.stderr_text, c.retry_lines);
    }
    // Checked for every case, failure text included.
    EXPECT_EQ(outcome.stderr_text.find(api_key), std::string::npos);
  }
}

// The overflow guard rejects a value once the next digit would pass UINT64_MAX. In "...551616",
// the prefix 1844674407370955161 exceeds (UINT64_MAX - 6) / 10 = 1844674407370955160, so the value
// gives none. With a final 5 the bound is 1844674407370955161, so the value is accepted.
TEST(Transport, RetryAfterValues) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"+5", 5},
      {" 12 ", 12},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"5.0", {}},
      {"-1", {}},
      {"", {}},
      {"+", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
      {"1 2", {}},
      {"18446744073709551616", {}},
  };
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(parse_retry_after(value), seconds);
  }
}

// Connecting to a port closed just before is expected to be refused; curl reports that as an Http
// failure, which is retried on the 1 s, 2 s schedule.
TEST(Transport, RefusedConnectionIsRetriedAsHttp) {
  // A port that was just free: bind, read the number, close.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // Only the port is taken from the socket; the path matches the one the stub server serves.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/messages";

  Outcome outcome = send(url);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::http);
  EXPECT_EQ(outcome.delays, (std::vector<long>{1, 2}));
  EXPECT_TRUE(outcome.stderr_text.starts_with("* retry 1/3 in 1s (HTTP error: ")) << outcome.stderr_text;
  EXPECT_NE(outcome.stderr_text.find("* retry 2/3 in 2s (HTTP error: "), std::string::npos);
}

// The handshake fails on every attempt, so the server counts three connections but records no HTTP
// request.
TEST(Transport, UntrustedCertificateIsRefused) {
  if (!StubServer::tls_available()) GTEST_SKIP() << "built without TLS support in the test server";
  StubServer server({ScriptedReply::text_answer("never")}, {.tls = true, .fallback = std::nullopt});
  Outcome outcome = send(server.url());
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::http);
  EXPECT_NE(outcome.result.error().text.find("certificate"), std::string::npos) << outcome.result.error().text;
  EXPECT_EQ(outcome.delays, (std::vector<long>{1, 2}));
  EXPECT_EQ(server.connection_count(), 3u);
  EXPECT_TRUE(server.requests().empty());
}

// Three attempts, three failure modes. The hang runs into the 2 s response_timeout and gives
// await_headers' "Operation timed out" text. The reset ends the transfer without headers. The
// third answers, and each failure costs one retry.
TEST(Transport, SilentServerTimesOutBeforeTheHeaders) {
  StubServer server({ScriptedReply::hang(), ScriptedReply::reset(), ScriptedReply::text_answer("ok")});
  TransportOptions options;
  // Long enough for the stand-in to answer the last attempt on a loaded machine.
  options.response_timeout = 2s;
  Outcome outcome = send(server.url(), options);
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_EQ(outcome.delays, (std::vector<long>{1, 2}));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_NE(outcome.stderr_text.find("* retry 1/3 in 1s (HTTP error: Operation timed out"), std::string::npos)
      << outcome.stderr_text;
  EXPECT_NE(outcome.stderr_text.find("* retry 2/3 in 2s (HTTP error: "), std::string::npos);
}

// The first press comes once the server has the request. await_headers then returns false, and
// attempt hands back interrupted_body, which reads as empty.
TEST(Transport, CtrlCBeforeTheAnswerGivesAnEndedBody) {
  // A server that never answers, and one that asks for a retry: Ctrl-C cuts
  // both waits short instead of leaving the user a minute or more.
  StubServer hanging({ScriptedReply::hang()});
  std::thread presser([&] {
    if (hanging.wait_for_requests(1, 20s)) request_interrupt();
  });
  const auto started = std::chrono::steady_clock::now();
  // The helper thread needs stderr captured before send_request starts; the second half watches
  // this capture for the retry line.
  testing::OutputCapture err(2);
  auto body = send_request(small_request(), api_key, hanging.url());
  err.finish();
  presser.join();
  // Well short of the minute the answer may take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_TRUE(body) << body.error().display();
  std::string rest;
  EXPECT_TRUE((*body)->read_to_end(rest));
  EXPECT_EQ(rest, "");
  // The flag must be cleared before the second send, or wait_unless_interrupted would return false
  // at once.
  clear_interrupt();

  // Here options.wait is empty, so the real 30 s sleep runs in poll_slice steps. The press cuts it
  // short, and no second request is sent.
  StubServer busy({ScriptedReply::status(529, {{"retry-after", "30"}}, overloaded())});
  testing::OutputCapture notice(2);
  // Pressed while the client waits out the server's thirty seconds.
  std::thread second_presser([&] {
    if (notice.wait_for("* retry 1/3 in 30s")) request_interrupt();
  });
  const auto second_start = std::chrono::steady_clock::now();
  body = send_request(small_request(), api_key, busy.url());
  const auto second_took = std::chrono::steady_clock::now() - second_start;
  const std::string notice_text = notice.finish();
  second_presser.join();
  clear_interrupt();
  ASSERT_TRUE(body) << body.error().display();
  EXPECT_TRUE(notice_text.starts_with("* retry 1/3 in 30s")) << notice_text;
  EXPECT_EQ(busy.requests().size(), 1u);
  // Well short of the thirty seconds asked for.
  EXPECT_LT(second_took, 15s);
}

// A huge error body (not the API's JSON shape) is read only as far as the
// error line needs; the message says that it was cut.
TEST(Transport, HugeErrorBodyIsCut) {
  // Far larger than error_body_limit; only 4096 bytes are read, and since they are not the API's
  // JSON shape the cut note is appended.
  StubServer server({ScriptedReply::status(400, {}, std::string(8 * 1024 * 1024, 'e'))});
  const Outcome outcome = send(server.url());
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().kind, ErrorKind::api);
  EXPECT_EQ(outcome.result.error().text, std::string(4096, 'e') + "... (cut at 4096 bytes)");
}

// A line past the limit fails the read instead of growing without end.
TEST(LineReader, OverlongLineFails) {
  // The "data: " prefix pushes the line past max_line_bytes.
  StringLineReader reader("data: " + std::string(LineReader::max_line_bytes, 'x') + "\nnext\n", 1 << 20);
  std::string line;
  auto got = reader.read_line(line);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "HTTP error: event stream line longer than 67108864 bytes");
  // The partial line may be filled, but never beyond the limit.
  EXPECT_LE(line.size(), LineReader::max_line_bytes);
}

// A failure the server reports inside a streamed answer is retried like its
// status, sharing the three attempts with failed statuses.
TEST(Transport, FailuresInsideTheAnswerAreRetriedLikeTheirStatus) {
  namespace sse = testing::sse;
  // An answer that starts with status 200 and partial text, then reports its failure as an "error"
  // event, as the real stream can.
  const auto broken = [](std::string_view type, std::string_view message) {
    return ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "half"),
                                  sse::error(type, message)});
  };
  // Stands in for the stream reader: an "error" event is the Api failure of its status.
  const auto reader = [](std::vector<std::string>& bodies, std::optional<AgentError> other = std::nullopt) {
    return [&bodies, other](std::unique_ptr<LineReader> body) -> std::expected<void, AgentError> {
      std::string text;
      if (!body->read_to_end(text)) return std::unexpected(AgentError::io("unreadable"));
      bodies.push_back(text);
      if (text.find("event: error") == std::string::npos) return {};
      if (other) return std::unexpected(*other);
      if (text.find("overloaded_error") != std::string::npos) return std::unexpected(AgentError::api(529, "Overloaded"));
      if (text.find("api_error") != std::string::npos) return std::unexpected(AgentError::api(500, "Internal"));
      return std::unexpected(AgentError::api(400, "bad"));
    };
  };
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    std::optional<AgentError> reader_failure;  // what the reader makes of an "error" event, when not its status
    std::vector<long> delays;
    std::size_t reads;
    std::string failure;  // empty: the last read succeeds
    std::string retry_lines;
  };
  // Second case, traced: attempt 1's 529 with Retry-After 0 waits 0 s. Attempt 2's broken body
  // gives Api 500, and retry_delay(…, 2) gives 2 s. Attempt 3's broken body gives 529 at
  // max_attempts and stands. Only two bodies reach the reader, because attempt 1 failed on its
  // status, and the fourth reply is never requested.
  const Case cases[] = {
      {"an overloaded answer, then a good one",
       {broken("overloaded_error", "Overloaded"), ScriptedReply::text_answer("Hi")},
       std::nullopt,
       {1},
       2,
       "",
       "* retry 1/3 in 1s (API error (529): Overloaded)\n"},
      {"a failed status, then two broken answers: the third attempt's failure stands",
       {ScriptedReply::status(529, {{"retry-after", "0"}}, overloaded()), broken("api_error", "Internal"),
        broken("overloaded_error", "Overloaded"), ScriptedReply::text_answer("never")},
       std::nullopt,
       {0, 2},
       2,
       "API error (529): Overloaded",
       "* retry 1/3 in 0s (API error (529): Overloaded)\n* retry 2/3 in 2s (API error (500): Internal)\n"},
      {"a failure of a status that is not retried",
       {broken("invalid_request_error", "bad"), ScriptedReply::text_answer("never")},
       std::nullopt,
       {},
       1,
       "API error (400): bad",
       ""},
      {"a reader's own failure is not retried",
       {broken("overloaded_error", "Overloaded"), ScriptedReply::text_answer("never")},
       AgentError::json("broken"),
       {},
       1,
       "JSON error: broken",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubServer server(c.replies);
    std::vector<std::string> bodies;
    std::vector<long> delays;
    TransportOptions options;
    options.wait = [&](std::chrono::seconds delay) { delays.push_back(static_cast<long>(delay.count())); };
    ::testing::internal::CaptureStderr();
    auto result = send_and_read(small_request(), api_key, server.url(), reader(bodies, c.reader_failure), options);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(delays, c.delays);
    EXPECT_EQ(bodies.size(), c.reads);
    EXPECT_EQ(err, c.retry_lines);
    if (c.failure.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), c.failure);
    }
    // One request per attempt: each recorded delay led to exactly one more.
    EXPECT_EQ(server.requests().size(), c.delays.size() + 1);
    // Every retry posts the same encoded body as the first attempt.
    for (const auto& request : server.requests()) EXPECT_EQ(request.body, server.requests()[0].body);
  }

  // Ctrl-C while waiting to retry: the reader gets a body that has ended.
  StubServer server({broken("overloaded_error", "Overloaded"), ScriptedReply::text_answer("never")});
  std::vector<std::string> bodies;
  TransportOptions options;
  // Pressing inside options.wait makes wait_unless_interrupted return false. send_and_read then
  // calls the reader once more with the ended body, and the reader succeeds on an empty text.
  options.wait = [](std::chrono::seconds) { request_interrupt(); };
  ::testing::internal::CaptureStderr();
  auto result = send_and_read(small_request(), api_key, server.url(), reader(bodies), options);
  ::testing::internal::GetCapturedStderr();
  clear_interrupt();
  EXPECT_TRUE(result);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], "");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Transport, EncodingFailureSendsNothing) {
  StubServer server;
  // A lone lead byte is an incomplete UTF-8 sequence, so encode_request fails with a Json error
  // before any connection is opened.
  const std::vector<Message> messages = {Message{Role::user, std::string("\xc3")}};
  const ApiRequest request{"m", 1, std::nullopt, {}, messages, {}, true};
  auto result = send_request(request, api_key, server.url());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::json);
  EXPECT_EQ(server.connection_count(), 0u);
}

}  // namespace
}  // namespace morvu::api
