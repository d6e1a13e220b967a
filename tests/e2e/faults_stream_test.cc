// Damaged answers, end to end: connections reset mid-stream, malformed and
// unknown events, an "error" event that is not retried, a server that falls
// silent, and streams that end early. A failure ends the program with its error text and status 1
// and stores nothing of the broken answer; a stream that merely ends early
// keeps what was complete, and the conversation goes on.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

StreamStep delta_event(std::string_view delta_json) {
  return StreamStep::event("content_block_delta",
                           concat(R"({"type":"content_block_delta","index":0,"delta":)", delta_json, "}"));
}

TEST(FaultsStream, FailingStreamsEndTheProgramAndStoreNothingOfTheAnswer) {
  struct Case {
    std::string name;
    std::vector<StreamStep> tail;  // after message_start, a text block start and the text "Partial"
    std::string error;             // as shown after "error: "
    EnvChanges env;
  };
  const Case cases[] = {
      {"reset", {StreamStep::reset()}, "I/O error: ", {}},
      {"malformed event",
       {StreamStep::event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":)")},
       "JSON error: ",
       {}},
      {"a known block without a key it needs",
       {sse::block_stop(0),
        StreamStep::event("content_block_start",
                          R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t"}})")},
       "JSON error: missing field `name`",
       {}},
      {"a known delta without its string",
       {delta_event(R"({"type":"text_delta"})")},
       "JSON error: missing field `text`",
       {}},
      {"a null stop reason",
       {sse::block_stop(0), StreamStep::event("message_delta", R"({"delta":{"stop_reason":null},"usage":{}})")},
       "JSON error: ",
       {}},
      {"text that is not UTF-8",
       {StreamStep::raw("event: content_block_delta\ndata: "
                        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"bad )"
                        "\xff\xfe"
                        R"("}})"
                        "\n\n")},
       "JSON error: ",
       {}},
      // A failure of a status that is not retried; the retried ones are tested with the transport.
      {"error event", {sse::error("invalid_request_error", "bad")}, "API error (400): bad\r\n", {}},
      {"silent server",
       {StreamStep::hang()},
       "I/O error: Connection timed out (os error 110)\r\n",
       {{"MORVU_STREAM_IDLE_TIMEOUT_MS", "300"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamStep> steps = {sse::message_start(), sse::text_start(0), sse::text_delta(0, "Partial")};
    steps.insert(steps.end(), c.tail.begin(), c.tail.end());
    AgentWorld world({ScriptedReply::stream(steps)});
    PtySession pty = world.launch(c.env);
    send_prompt(pty, "go");
    expect_text(pty, "< Partial");
    expect_error_exit(pty, c.error);
    EXPECT_EQ(world.server().requests().size(), 1u);  // a broken stream is not a retried request
    const api::Message sent[] = {user_text("go")};
    EXPECT_EQ(encoded(read_only_session(world)), encoded(sent));
  }
}

TEST(FaultsStream, StreamsThatEndEarlyOrCarryNoiseLetTheConversationGoOn) {
  AgentWorld world({
      // No "message_stop": the closed block counts.
      ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "Complete"),
                             sse::block_stop(0), sse::message_delta("end_turn")}),
      // Keep-alives, unknown events, comments and stray fields are skipped.
      ScriptedReply::stream({sse::message_start(), sse::ping(), StreamStep::raw(": a comment\nid: 7\nretry: 5\n\n"),
                             StreamStep::event("surprise", "not even json"), sse::text_start(0),
                             StreamStep::raw("data:{\"ignored\":true}\n\n"), sse::text_delta(0, "Despite noise"),
                             StreamStep::pings(20ms, 2), sse::block_stop(0), sse::message_delta("end_turn"),
                             sse::message_stop()}),
      // Cut inside a block: what was not closed is not kept.
      ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "Half")}),
      // Tool input that does not join into JSON becomes an empty object.
      ScriptedReply::stream({sse::message_start(), sse::tool_use_start(0, "toolu_1", "read_file"),
                             sse::input_json_delta(0, R"({"path": "REA)"), sse::block_stop(0),
                             sse::message_delta("tool_use"), sse::message_stop()}),
      ScriptedReply::text_answer("Done"),
  });
  PtySession pty = world.launch();
  send_prompt(pty, "one");
  expect_text(pty, "< Complete");
  send_prompt(pty, "two");
  expect_text(pty, "< Despite noise");
  send_prompt(pty, "three");
  expect_text(pty, "< Half");
  send_prompt(pty, "four");
  expect_text(pty, "* error: tool read_file: missing path");
  expect_text(pty, "< Done");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 5u);
  const api::Message expected[] = {
      user_text("one"),
      assistant_text("Complete"),
      user_text("two"),
      assistant_text("Despite noise"),
      user_text("three"),
      user_text("four"),
      {api::Role::assistant, api::Blocks{api::ToolUseBlock{"toolu_1", "read_file", json::Value::object()}}},
      {api::Role::user, api::Blocks{api::ToolResultBlock{"toolu_1", "tool read_file: missing path", true}}},
  };
  EXPECT_EQ(encoded(request_messages(requests[4])), encoded(expected));
  const api::Message answer[] = {assistant_text("Done")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(expected, answer));
}

}  // namespace
}  // namespace morvu::testing
