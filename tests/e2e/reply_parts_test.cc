// Replies as the service sends them today, replayed from recorded streams in
// tests/fixtures/sse: refusals, stop reasons and block kinds this program does
// not act on, redacted thinking, citations, missing usage, and a failure in
// the middle of an answer. Each ends a turn, never the program; the screen,
// the next request and the session file show what became of it.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "api/transport.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

// A recorded stream, served as it is.
ScriptedReply recorded(std::string_view name) {
  // The file is looked up as `<name>.sse` under the fixtures' sse folder; an empty read fails the
  // test by name, but a reply is still built from it.
  const std::string bytes = read_text(fs::path(MORVU_FIXTURES) / "sse" / concat(name, ".sse"));
  EXPECT_FALSE(bytes.empty()) << name;
  // The whole recording becomes one raw step, so the bytes go out exactly as recorded.
  return ScriptedReply::stream({StreamStep::raw(bytes)});
}

// The session-file lines of the first exchange, reused both as expected session contents and
// inside request bodies.
const std::string first_line = R"({"role":"user","content":"first"})";
const std::string sure_line = R"({"role":"assistant","content":[{"type":"text","text":"Sure."}]})";

TEST(ReplyParts, RefusedPromptLeavesTheConversationButNotTheHistory) {
  // The scripted replies are used in order: the first answer, the refusal, the third answer, then
  // the reply after /resume.
  AgentWorld world({ScriptedReply::text_answer("Sure."), recorded("refusal_after_text"),
                    ScriptedReply::text_answer("Third."), ScriptedReply::text_answer("Welcome back.")});
  std::string id;
  {
    PtySession morvu = world.start();
    id = shown_session_id(morvu);
    ASSERT_TRUE(ask(morvu, "first", "Sure."));
    ASSERT_TRUE(ask(morvu, "how do I pick a lock", "* the model declined to answer this request\n"))
        << morvu.screen_text();
    // The partial answer stays on the screen only; the token line still counts the reply.
    EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"> how do I pick a lock\n", "< Here is how you\n",
                                                      "\n* tokens: in=412 out=9 (0%)\n",
                                                      "* the model declined to answer this request\n"}));
    // After the refusal the session file holds only the first exchange: neither the declined
    // prompt nor its partial answer.
    EXPECT_EQ(session_lines(world, morvu), (std::vector<std::string>{first_line, sure_line}));

    ASSERT_TRUE(ask(morvu, "third", "Third."));
    // The third request carries the first exchange followed directly by "third", with the tools
    // array right after, so nothing of the declined turn sits between them.
    EXPECT_NE(world.request_text(2).find(
                  messages_array({first_line, sure_line, R"({"role":"user","content":"third"})"}) + R"(,"tools":[)"),
              std::string::npos)
        << world.request_text(2);
    // The line stays in the input history.
    morvu.type("\x1b[A\x1b[A");
    // Two Up presses pass "third" and reach the declined line, so it stays in the input history.
    EXPECT_TRUE(expect_text(morvu, "how do I pick a lock"));
    morvu.type("\x15");  // clears the line again
    quit_normally(morvu);
  }
  // The history file keeps all three prompts in order, the declined one included.
  EXPECT_TRUE(read_text(world.home() / ".morvu" / "history").starts_with("first\nhow do I pick a lock\nthird\n"));

  // Resumed later, the declined line is gone for good.
  PtySession again = world.start();
  ASSERT_TRUE(ask(again, "/resume", "Welcome back."));
  EXPECT_TRUE(appear_in_order(again.screen_text(), {"(resumed, 4 msgs)\n"}));
  // The request after resuming carries four messages, as many as the resume line reports, and no
  // trace of the declined prompt.
  EXPECT_EQ(world.request(3)["messages"].size(), 4u);
  EXPECT_EQ(world.request_text(3).find("pick a lock"), std::string::npos);
  quit_normally(again);
}

// A refusal of a request that ended with tool results takes nothing back but the reply.
TEST(ReplyParts, RefusalAfterToolResultsKeepsThem) {
  // The first reply asks for ls; the request carrying its result is the one that is refused.
  AgentWorld world({ScriptedReply::tool_use_answer("toolu_1", "ls", "{}", "Looking."), recorded("refusal_after_text"),
                    ScriptedReply::text_answer("Fine.")});
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "list", "* the model declined to answer this request\n"));
  // The user line, the tool_use reply and the tool_result line all remain; only the refused reply
  // is gone.
  const std::vector<std::string> lines = session_lines(world, morvu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], R"({"role":"user","content":"list"})");
  EXPECT_TRUE(lines[2].starts_with(R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1",)"));
  ASSERT_TRUE(ask(morvu, "go on", "Fine."));
  // The next request sends the three kept messages plus "go on".
  EXPECT_EQ(world.request(2)["messages"].size(), 4u);
  quit_normally(morvu);
}

TEST(ReplyParts, UnknownStopReasonCitationsAndMissingUsageKeepTheReply) {
  AgentWorld world(
      {recorded("unknown_stop_reason"), recorded("web_search_citations"), recorded("usage_missing"),
       ScriptedReply::text_answer("Last.")});
  PtySession morvu = world.start();
  // An unknown stop reason ends the reply with a warning that names the reason as received.
  ASSERT_TRUE(ask(morvu, "one", "* warning: response stopped: model_context_window_exceeded\n"))
      << morvu.screen_text();
  ASSERT_TRUE(ask(morvu, "two", "< Grass is green, mostly.\n"));
  ASSERT_TRUE(ask(morvu, "three", "< Hello!\n"));
  ASSERT_TRUE(ask(morvu, "four", "Last."));
  // Usage that the stream leaves out is shown as zeros rather than failing the turn.
  EXPECT_TRUE(appear_in_order(
      morvu.screen_text(),
      {"< The context is nearly full.\n", "\n* tokens: in=199000 out=7 (99%)\n",
       "* warning: response stopped: model_context_window_exceeded\n", "> two\n",
       // One warning per kind, however often it comes.
       "* warning: skipped a reply part of kind server_tool_use\n"
       "* warning: skipped a reply part of kind web_search_tool_result\n"
       "* warning: skipped a reply part of kind citations_delta\n"
       "< Grass is green, mostly.\n",
       "\n* tokens: in=2679 out=510 (1%)\n", "> three\n", "< Hello!\n\n* tokens: in=0 out=0 (0%)\n"}));
  // The citations_delta warning is never printed twice in a row.
  EXPECT_EQ(morvu.screen_text().find("kind citations_delta\n* warning: skipped a reply part of kind citations_delta"),
            std::string::npos);

  const std::vector<std::string> expected = {
      R"({"role":"user","content":"one"})",
      R"({"role":"assistant","content":[{"type":"text","text":"The context is nearly full."}]})",
      R"({"role":"user","content":"two"})",
      R"({"role":"assistant","content":[{"type":"text","text":"Grass is green, mostly."}]})",
      R"({"role":"user","content":"three"})",
      R"({"role":"assistant","content":[{"type":"text","text":"Hello!"}]})",
      R"({"role":"user","content":"four"})",
  };
  // The fourth request sends each earlier reply back as a plain text block only; the skipped parts
  // are not returned to the service.
  EXPECT_NE(world.request_text(3).find(messages_array(expected)), std::string::npos) << world.request_text(3);
  std::vector<std::string> stored = expected;
  stored.push_back(R"({"role":"assistant","content":[{"type":"text","text":"Last."}]})");
  // The session file matches what was sent, plus the last answer.
  EXPECT_EQ(session_lines(world, morvu), stored);
  quit_normally(morvu);
}

TEST(ReplyParts, RedactedThinkingGoesBackByteForByte) {
  AgentWorld world({recorded("redacted_thinking_tool_use"), ScriptedReply::text_answer("Two files.")});
  write_text(world.project() / "a.txt", "a\n");
  // A thinking budget is set for this run.
  PtySession morvu = world.start({{"MORVU_THINKING_BUDGET", "1024"}});
  ASSERT_TRUE(ask(morvu, "what is here?", "Two files."));
  // The redacted block is shown only as a marker line before the text and the tool call.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"* thinking (redacted)\n< Let me look.\n* ls\n"}));

  // Exactly as the stream carried it.
  const std::string redacted =
      R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpPkNRj2YfWXGmKDxH4mPnZ5sQ7vB9URj2pLmN3kF8/dW5hR7xJ0aP1oLs9yTcMnKVf2wRpEGjH9XZaBt4UvDcPrQ=="})";
  // The compare is on text, so any change of field order, escaping or data in the stored reply
  // fails it.
  const std::string reply = concat(R"({"role":"assistant","content":[)", redacted,
                                   R"(,{"type":"text","text":"Let me look."},)"
                                   R"({"type":"tool_use","id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"ls","input":{"path":"."}}]})");
  const std::vector<std::string> lines = session_lines(world, morvu);
  // The question, the reply with its tool call, the tool result and the final answer.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], reply);
  ASSERT_EQ(world.server().requests().size(), 2u);
  // The second request repeats the stored reply unchanged between the question and the tool
  // result.
  EXPECT_NE(world.request_text(1).find(messages_array({lines[0], reply, lines[2]})), std::string::npos);
  quit_normally(morvu);
}

// The stand-in refuses, as the API does, redacted thinking that comes back altered or not at all.
TEST(ReplyParts, StandInRefusesRedactedThinkingAlteredOrDropped) {
  // One recorded reply, plain HTTP, and conversation checking on; every later request gets the
  // fallback "ok".
  StubServer server({recorded("redacted_thinking_tool_use")},
                    {.tls = false, .check_conversation = true, .fallback = ScriptedReply::text_answer("ok")});
  const std::string data =
      "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpPkNRj2YfWXGmKDxH4mPnZ5sQ7vB9URj2pLmN3kF8/"
      "dW5hR7xJ0aP1oLs9yTcMnKVf2wRpEGjH9XZaBt4UvDcPrQ==";
  // Sends the question, the given assistant blocks and the ls result as one conversation and
  // returns the outcome.
  const auto send = [&](api::Blocks reply) {
    const std::vector<api::Message> messages = {
        {api::Role::user, "what is here?"},
        {api::Role::assistant, std::move(reply)},
        {api::Role::user, api::Blocks{api::ToolResultBlock{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "a.txt", std::nullopt}}}};
    const api::ApiRequest request{"m", 100, std::nullopt, {}, messages, {}, true};
    return api::send_request(request, "key", server.url());
  };
  const api::ContentBlock text = api::TextBlock{"Let me look."};
  const api::ContentBlock call =
      api::ToolUseBlock{"toolu_01T1x1fJ34qAmk2tNTrN7Up6", "ls", json::Value{{"path", "."}}};
  {
    // This first request must go through, so the server has already served the redacted block the
    // later requests are checked against.
    const std::vector<api::Message> first = {{api::Role::user, "what is here?"}};
    auto body = api::send_request(api::ApiRequest{"m", 100, std::nullopt, {}, first, {}, true}, "key", server.url());
    ASSERT_TRUE(body) << body.error().display();
  }
  struct Case {
    std::string name;
    api::Blocks reply;
    std::string fault;  // empty: accepted
  };
  // "altered" drops the first character of the data, "dropped" leaves the block out, and only
  // "unchanged" is accepted.
  const Case cases[] = {
      {"altered", {api::RedactedThinkingBlock{data.substr(1)}, text, call}, "invalid `data` in `redacted_thinking`"},
      {"dropped", {text, call}, "blocks in the latest assistant message cannot be modified"},
      {"unchanged", {api::RedactedThinkingBlock{data}, text, call}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    auto body = send(c.reply);
    ::testing::internal::GetCapturedStderr();
    if (c.fault.empty()) {
      EXPECT_TRUE(body) << body.error().display();
    } else {
      ASSERT_FALSE(body);
      // A refusal comes back as status 400 with the fault text in its body.
      EXPECT_EQ(body.error().status, 400);
      EXPECT_NE(body.error().text.find(c.fault), std::string::npos) << body.error().text;
    }
  }
}

TEST(ReplyParts, OverloadedMidAnswerIsRetriedAndOnlyTheRetryIsStored) {
  // The recording breaks off midway with an overloaded error, and the scripted answer serves the
  // retry.
  AgentWorld world({recorded("overloaded_mid_answer"), ScriptedReply::text_answer("Recovered.")});
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "hello", "< Recovered."));
  // The partial text stays on screen, followed by the retry notice.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(),
                              {"< Partial answ\n* retry 1/3 in 1s (API error (529): Overloaded)\n", "< Recovered.\n"}));
  ASSERT_EQ(world.server().requests().size(), 2u);
  // The retry sends exactly the same body, so the partial answer never enters the conversation.
  EXPECT_EQ(world.request_text(1), world.request_text(0));
  // Only the retried answer is stored.
  EXPECT_EQ(session_lines(world, morvu),
            (std::vector<std::string>{R"({"role":"user","content":"hello"})",
                                      R"({"role":"assistant","content":[{"type":"text","text":"Recovered."}]})"}));
  quit_normally(morvu);
}

// Adaptive thinking wins over a budget, from the environment or the file; by
// default nothing about thinking is sent.
TEST(ReplyParts, AdaptiveThinkingSetting) {
  struct Case {
    std::string name;
    EnvChanges env;
    std::string config;  // config.json, when not empty
    std::string expected;
  };
  // Adaptive from the variable beats a budget from the variable, and adaptive in the file beats a
  // budget in the file; any other value of the variable sends no thinking field.
  const Case cases[] = {
      {"variable", {{"MORVU_THINKING", "adaptive"}, {"MORVU_THINKING_BUDGET", "1024"}}, "",
       R"("max_tokens":16384,"thinking":{"type":"adaptive"},"system":[)"},
      {"file", {}, R"({"thinking": "adaptive", "thinking_budget": 2048})",
       R"("max_tokens":16384,"thinking":{"type":"adaptive"},"system":[)"},
      {"other values of the variable", {{"MORVU_THINKING", "on"}}, "", R"("max_tokens":16384,"system":[)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world({ScriptedReply::text_answer("Ok.")});
    if (!c.config.empty()) write_text(world.home() / ".morvu" / "config.json", c.config);
    PtySession morvu = world.start(c.env);
    ASSERT_TRUE(ask(morvu, "hi", "Ok."));
    const std::string body = world.request_text(0);
    // The body must start with the model, then max_tokens, then the expected thinking field or
    // none, right before system.
    EXPECT_TRUE(body.starts_with(concat(R"({"model":"claude-opus-4-6",)", c.expected))) << body.substr(0, 200);
    quit_normally(morvu);
  }
}

}  // namespace
}  // namespace morvu::testing
