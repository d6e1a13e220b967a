// Ctrl-C during a turn, typed at the terminal: outside the line editor's raw
// mode the terminal turns it into SIGINT for the program (and its commands).
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

TEST(Interrupt, WhileWaitingForTheFirstContent) {
  AgentWorld world({ScriptedReply::stream({sse::message_start(100), StreamStep::hang()}),
                    ScriptedReply::text_answer("Back again.")});
  PtySession morvu = world.start();
  morvu.type("first\r");
  ASSERT_TRUE(world.server().wait_for_requests(1, patience));
  ASSERT_TRUE(expect_text(morvu, "* pretending to thinking..."));
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* interrupted"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  // The summary line comes before the notice; nothing is appended for the
  // reply. (The input count depends on whether message_start was read in time.)
  EXPECT_TRUE(appear_in_order(morvu.screen_text(),
                              {"> first\n", "* Thinking... ", "\n\n* interrupted\n\n* tokens: in=", " out=0 (0%)\n"}));
  EXPECT_EQ(session_lines(world, morvu), std::vector<std::string>{R"({"role":"user","content":"first"})"});

  ASSERT_TRUE(ask(morvu, "second", "Back again."));
  EXPECT_NE(world.request_text(1).find(
                messages_array({R"({"role":"user","content":"first"})", R"({"role":"user","content":"second"})"})),
            std::string::npos);
  quit_normally(morvu);
}

TEST(Interrupt, WhileTextStreamsKeepsTheTextSoFar) {
  AgentWorld world({ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "Partial ans"),
                                           StreamStep::hang()}),
                    ScriptedReply::text_answer("Whole answer.")});
  PtySession morvu = world.start();
  morvu.type("first\r");
  ASSERT_TRUE(expect_text(morvu, "< Partial ans"));
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* interrupted"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_TRUE(
      appear_in_order(morvu.screen_text(), {"< Partial ans", "\n\n* interrupted\n\n* tokens: in=10 out=0 (0%)\n"}));
  const std::vector<std::string> kept = {R"({"role":"user","content":"first"})",
                                         R"({"role":"assistant","content":[{"type":"text","text":"Partial ans"}]})"};
  EXPECT_EQ(session_lines(world, morvu), kept);

  ASSERT_TRUE(ask(morvu, "go on", "Whole answer."));
  EXPECT_NE(world.request_text(1).find(messages_array({kept[0], kept[1], R"({"role":"user","content":"go on"})"})),
            std::string::npos);
  quit_normally(morvu);
}

// A call that arrived whole but was interrupted before it ran is answered as
// cancelled, so the next prompt gets an answer from an API that checks.
TEST(Interrupt, AfterACompleteToolCallTheNextPromptIsAnswered) {
  AgentWorld world({ScriptedReply::stream({sse::message_start(), sse::tool_use_start(0, "toolu_x", "bash"),
                                           sse::input_json_delta(0, R"({"command":"touch ran.txt"})"),
                                           sse::block_stop(0), StreamStep::hang()}),
                    ScriptedReply::text_answer("Answered.")});
  PtySession morvu = world.start();
  morvu.type("run it\r");
  ASSERT_TRUE(expect_text(morvu, "* bash: touch ran.txt"));
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* interrupted"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_FALSE(fs::exists(world.project() / "ran.txt"));

  ASSERT_TRUE(ask(morvu, "never mind", "Answered."));
  const std::vector<std::string> expected = {
      R"({"role":"user","content":"run it"})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_x","name":"bash","input":{"command":"touch ran.txt"}}]})",
      R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_x","content":"(cancelled)","is_error":true}]})j",
      R"({"role":"user","content":"never mind"})",
      R"({"role":"assistant","content":[{"type":"text","text":"Answered."}]})",
  };
  EXPECT_EQ(session_lines(world, morvu), expected);
  EXPECT_EQ(conversation_fault(world.request_text(1)), std::nullopt);
  EXPECT_NE(world.request_text(1).find(messages_array(std::vector<std::string>(expected.begin(), expected.end() - 1))),
            std::string::npos);
  quit_normally(morvu);
}

TEST(Interrupt, WhileACommandRunsTheTurnGoesOn) {
  AgentWorld world(
      {ScriptedReply::tool_use_answer("toolu_s", "bash", R"({"command":"touch started; sleep 20; touch finished"})"),
       ScriptedReply::text_answer("Stopped then.")});
  PtySession morvu = world.start();
  morvu.type("wait a while\r");
  ASSERT_TRUE(wait_for_file(world.project() / "started")) << morvu.screen_text();
  const auto pressed = std::chrono::steady_clock::now();
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* tools interrupted"));
  ASSERT_TRUE(expect_text(morvu, "Stopped then."));
  // The terminal echoed "^C"; what the program says next starts on a line of its own.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"\n^C\n* error: tool bash: (cancelled)\n* tools interrupted\n"}))
      << morvu.screen_text();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(8));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_FALSE(fs::exists(world.project() / "finished"));

  // The result, whatever the stopped command left, goes to the model at once.
  ASSERT_EQ(world.server().requests().size(), 2u);
  const json::Value results = world.request(1)["messages"].back();
  ASSERT_EQ(results["content"].size(), 1u);
  EXPECT_EQ(results["content"][0]["tool_use_id"], "toolu_s");
  EXPECT_EQ(session_lines(world, morvu).size(), 4u);
  quit_normally(morvu);
}

// A Ctrl-C belongs to what was running when it came: the next shell escape
// runs to its end.
TEST(Interrupt, OfAShellEscapeDoesNotCancelTheNextOne) {
  AgentWorld world;
  PtySession morvu = world.start();
  morvu.type("!!touch started; sleep 20\r");
  ASSERT_TRUE(wait_for_file(world.project() / "started")) << morvu.screen_text();
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "(cancelled)"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"\n^C\nerror: tool bash: (cancelled)\n"})) << morvu.screen_text();
  ASSERT_TRUE(ask(morvu, "!!sleep 0.5; echo later", "\nlater\n"));
  quit_normally(morvu);
}

// An interrupted reply must not cut short the summary of the next turn's compaction.
TEST(Interrupt, OfAReplyDoesNotEmptyTheNextSummary) {
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"echo one"})"),
      ScriptedReply::tool_use_answer("toolu_2", "bash", R"({"command":"echo two"})"),
      ScriptedReply::stream(
          {sse::message_start(170000), sse::text_start(0), sse::text_delta(0, "Long answ"), StreamStep::hang()}),
      ScriptedReply::text_answer("What happened so far."),
      ScriptedReply::text_answer("Going on."),
  });
  PtySession morvu = world.start();
  morvu.type("start\r");
  ASSERT_TRUE(expect_text(morvu, "< Long answ"));
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* interrupted"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  ASSERT_TRUE(ask(morvu, "next", "Going on."));
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"* compacting (6 messages → summary)..."}));
  ASSERT_EQ(world.server().requests().size(), 5u);
  EXPECT_NE(world.request_text(4).find(R"({"role":"user","content":"<context>\nWhat happened so far.\n</context>"})"),
            std::string::npos)
      << world.request_text(4);
  quit_normally(morvu);
}

// Ctrl-C while the summary streams ends the turn and keeps the conversation:
// a summary cut short must not replace it.
TEST(Interrupt, DuringCompactionKeepsTheConversation) {
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"echo one"})"),
      ScriptedReply::tool_use_answer("toolu_2", "bash", R"({"command":"echo two"})"),
      ScriptedReply::text_answer({"Done."}, 160001),
      ScriptedReply::stream(
          {sse::message_start(), sse::text_start(0), sse::text_delta(0, "Partial summ"), StreamStep::hang()}),
      ScriptedReply::text_answer("Full summary."),
      ScriptedReply::text_answer("Going on."),
  });
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "start", "Done."));
  morvu.type("next\r");
  ASSERT_TRUE(expect_text(morvu, "* compacting (6 messages → summary)..."));
  ASSERT_TRUE(world.server().wait_for_requests(4, patience));
  morvu.type(ctrl_c);
  ASSERT_TRUE(expect_text(morvu, "* interrupted"));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_EQ(morvu.screen_text().find("* compacted"), std::string::npos);
  EXPECT_EQ(world.server().requests().size(), 4u);  // the turn ended: no request with a partial summary

  // The next prompt compacts again, from the whole conversation.
  ASSERT_TRUE(ask(morvu, "again", "Going on."));
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"* compacting (6 messages → summary)...\n"
                                                    "* compacted: 4 messages remaining\n"}));
  ASSERT_EQ(world.server().requests().size(), 6u);
  EXPECT_NE(world.request_text(5).find(
                messages_array({R"({"role":"user","content":"<context>\nFull summary.\n</context>"})",
                                R"({"role":"assistant","content":"Understood, continuing from where we left off."})",
                                R"({"role":"user","content":"next"})", R"({"role":"user","content":"again"})"})),
            std::string::npos)
      << world.request_text(5);
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
