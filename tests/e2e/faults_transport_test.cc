// Failed requests, end to end: status codes with and without "retry-after",
// error bodies that are HTML, empty or not UTF-8, and connections that are
// reset. After each the program either answers or ends with its error text
// and status 1; the terminal is restored and the user's message is stored.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

// Each case scripts one reply; the program must exit with the given text, print no retry line and
// make exactly one request.
TEST(FaultsTransport, StatusesThatAreNotRetriedEndTheProgram) {
  struct Case {
    int status;
    Headers headers;
    std::string body;
    std::string error;  // as shown after "error: "
  };
  const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
  // A body that is not an error object is shown as raw text, and an empty one leaves nothing after
  // the colon; neither 201 nor 504 is retried.
  const Case cases[] = {
      // The server's delay means nothing for a status that is not retried.
      {400,
       {{"retry-after", "1"}},
       sse::error_body("invalid_request_error", "bad request"),
       "API error (400): bad request\r\n"},
      {401, {}, sse::error_body("authentication_error", "invalid x-api-key"), "API error (401): invalid x-api-key\r\n"},
      {404, {{"content-type", "text/html"}}, html, concat("API error (404): ", html, "\r\n")},
      {413, {}, "", "API error (413): \r\n"},
      {201, {}, R"({"id":"msg_1"})", "API error (201): {\"id\":\"msg_1\"}\r\n"},
      {504, {}, R"({"error":"gateway timeout"})", "API error (504): {\"error\":\"gateway timeout\"}\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    AgentWorld world({ScriptedReply::status(c.status, c.headers, c.body)});
    PtySession pty = world.launch();
    send_prompt(pty, "hello");
    expect_error_exit(pty, c.error);
    EXPECT_EQ(pty.output().find("* retry"), std::string::npos);
    const auto requests = world.server().requests();
    ASSERT_EQ(requests.size(), 1u);
    const api::Message sent[] = {user_text("hello")};
    // The user's message is on disk before the failure ends the program.
    EXPECT_EQ(encoded(read_only_session(world)), encoded(sent));
    EXPECT_EQ(encoded(request_messages(requests[0])), encoded(sent));
  }
}

TEST(FaultsTransport, RetriedStatusesHonourTheServerDelayThenTheAnswerArrives) {
  // The header's case differs and "+0" is accepted; both read as a zero-second delay, and 529 and
  // 503 are retried.
  AgentWorld world({
      ScriptedReply::status(529, {{"retry-after", "0"}}, sse::error_body("overloaded_error", "Overloaded")),
      ScriptedReply::status(503, {{"Retry-After", "+0"}}, "<html>busy</html>"),
      ScriptedReply::text_answer("Recovered"),
  });
  PtySession pty = world.launch();
  send_prompt(pty, "hello");
  expect_text(pty, "* retry 1/3 in 0s (API error (529): Overloaded)");
  expect_text(pty, "* retry 2/3 in 0s (API error (503): <html>busy</html>)");
  expect_text(pty, "< Recovered");
  expect_text(pty, "* tokens: in=10 out=5 (0%)");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 3u);
  // Every attempt sends the same body.
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].body, requests[0].body);
  const api::Message sent[] = {user_text("hello")};
  const api::Message answer[] = {assistant_text("Recovered")};
  // The third request holds only the user's message, so failed attempts add nothing to the
  // conversation.
  EXPECT_EQ(encoded(request_messages(requests[2])), encoded(sent));
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsTransport, ThirdRetriedFailureEndsTheProgram) {
  const auto limited = [] {
    return ScriptedReply::status(429, {{"retry-after", "0"}}, sse::error_body("rate_limit_error", "slow down"));
  };
  // Three failures mean two announced retries, and the third failure ends the program; the fourth
  // reply is never requested.
  AgentWorld world({limited(), limited(), limited(), ScriptedReply::text_answer("never asked for")});
  PtySession pty = world.launch();
  send_prompt(pty, "hello");
  expect_text(pty, "* retry 1/3 in 0s (API error (429): slow down)");
  expect_text(pty, "* retry 2/3 in 0s (API error (429): slow down)");
  expect_error_exit(pty, "API error (429): slow down\r\n");
  EXPECT_EQ(pty.output().find("* retry 3/3"), std::string::npos);
  EXPECT_EQ(world.server().requests().size(), 3u);
  const api::Message sent[] = {user_text("hello")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent));
}

TEST(FaultsTransport, ErrorBodyThatIsNotUtf8IsRetriedAsHttpWithoutTheServerDelay) {
  AgentWorld world({
      ScriptedReply::status(500, {{"retry-after", "0"}}, "oops \xff\xfe broken"),
      ScriptedReply::text_answer("Recovered"),
  });
  PtySession pty = world.launch();
  send_prompt(pty, "hello");
  // The unreadable body loses the server's delay: the own schedule's one second applies.
  expect_text(pty, "* retry 1/3 in 1s (HTTP error: stream did not contain valid UTF-8)");
  expect_text(pty, "< Recovered");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);
  const api::Message sent[] = {user_text("hello")};
  const api::Message answer[] = {assistant_text("Recovered")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsTransport, WithoutAServerDelayTheWaitsGrowThenTheThirdFailureIsReported) {
  // With no retry-after the waits go 1s, then 2s; a reset shows as an HTTP error whose detail is
  // not matched.
  AgentWorld world({ScriptedReply::reset(), ScriptedReply::status(502, {}, ""), ScriptedReply::reset()});
  PtySession pty = world.launch();
  send_prompt(pty, "hello");
  expect_text(pty, "* retry 1/3 in 1s (HTTP error: ");
  expect_text(pty, "* retry 2/3 in 2s (API error (502): )\r\n");
  expect_error_exit(pty, "HTTP error: ");
  EXPECT_EQ(world.server().requests().size(), 3u);
  const api::Message sent[] = {user_text("hello")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent));
}

}  // namespace
}  // namespace morvu::testing
