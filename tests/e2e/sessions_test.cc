// Sessions across runs of the real program: compaction, resuming, repairs of
// damaged session files, and two programs sharing one project's index.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

// The reply expected right after the summary in every compacted conversation. It follows the user
// message that carries the summary in `<context>` and comes before the newest prompt, and tests
// match it byte for byte inside messages_array.
const std::string acknowledgement =
    R"({"role":"assistant","content":"Understood, continuing from where we left off."})";

// Builds the exact body of a summarizing request, which tests compare with EXPECT_EQ. It sends no
// tools and allows at most 2048 output tokens, and the whole transcript goes into one user
// message. The transcript is spliced in unescaped, so callers must already write it JSON-escaped,
// which is why they use \\n and \" inside raw strings.
std::string summary_request(std::string_view transcript) {
  return concat(
      R"({"model":"claude-opus-4-6","max_tokens":2048,"system":[{"type":"text","text":"Summarize this coding session. Capture:\n)",
      R"(1. The user's goal\n2. What was accomplished (files read, created, modified)\n3. Key decisions and reasoning\n)",
      R"(4. Current state and next steps\n\nBe concise. Preserve critical context needed to continue the work."}],)",
      R"("messages":[{"role":"user","content":")", transcript, R"("}],"tools":[],"stream":true})");
}

// Writes a session file and an index entry for it, as an earlier run would have left them.
std::string plant_session(const AgentWorld& world, const std::string& file_text, std::uint32_t count) {
  // A fixed id keeps expected paths stable. Each call writes the same file and replaces the whole
  // index, so a world can hold only one planted session.
  const std::string id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const fs::path file = world.sessions_dir() / concat(id, ".jsonl");
  // The text is written as given, without a trailing newline added, so a caller can leave a torn
  // last line.
  write_text(file, file_text);
  const std::string project = world.project().string();
  // The index is written by hand in the same layout index_text expects in the turn tests. Created
  // and modified are equal, and firstPrompt is "p". messageCount is taken from count, not from
  // file_text, so callers pass the number of whole lines they planted.
  write_text(world.index_path(),
             concat("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"sessionId\": \"", id,
                    "\",\n      \"fullPath\": \"", file.string(),
                    "\",\n      \"firstPrompt\": \"p\",\n      \"summary\": \"\",\n      \"messageCount\": ", count,
                    ",\n      \"created\": \"2024-01-02T03:04:05.000Z\",\n      \"modified\": "
                    "\"2024-01-02T03:04:05.000Z\",\n      \"gitBranch\": \"\",\n      \"projectPath\": \"",
                    project, "\"\n    }\n  ],\n  \"originalPath\": \"", project, "\"\n}"));
  // Tests match this full path in the "session:" line and in warnings.
  return file.string();
}

// A turn whose last reply reports 160001 input tokens; the next prompt is
// preceded by compaction. A restart with /resume brings back everything.
TEST(Sessions, CompactionThenResumeRestoresTheWholeConversation) {
  // Replies are served in order. Entries 0 to 2 answer the first prompt with two tool calls and
  // the final text. Entry 3 is the summary, sent in two deltas that must join into "The user wants
  // X.". Entry 4 answers "next" after compaction, and entry 5 answers the resumed run.
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "read_file", R"({"path":"a.txt"})", "Let me look."),
      ScriptedReply::tool_use_answer("toolu_2", "bash", R"({"command":"echo done"})"),
      ScriptedReply::text_answer({"Step one done."}, 160001, 7),
      ScriptedReply::text_answer(std::vector<std::string>{"The user ", "wants X."}),  // the summary
      ScriptedReply::text_answer({"Continuing."}, 900),
      ScriptedReply::text_answer("Welcome back."),
  });
  // The summary transcript expects this content as the numbered read_file result "1\tA line".
  write_text(world.project() / "a.txt", "A line\n");
  std::vector<std::string> lines;
  std::string path;
  {
    PtySession morvu = world.start();
    ASSERT_TRUE(ask(morvu, "start", "Step one done."));
    // The reported 160001 input tokens show as 80%, matching 160001 / 200000 truncated. This high
    // figure is what makes the next prompt compact first.
    ASSERT_TRUE(morvu.screen_text().ends_with("(80%)\n\n80% >")) << morvu.screen_text();
    // Six messages are summarized: start, the reply with the read call, its result, the bash call,
    // its result and "Step one done.". Three remain: the summary, the acknowledgement and "next".
    ASSERT_TRUE(ask(morvu, "next", "Continuing."));
    EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"> next\n* compacting (6 messages → summary)...\n"
                                                      "* compacted: 3 messages remaining\n",
                                                      "< Continuing."}));
    // Request 3 is the summary request. Assistant text, each tool call as name(arguments) and each
    // result followed by a blank line appear in conversation order.
    EXPECT_EQ(world.request_text(3),
              summary_request(R"([User]: start\n[Assistant]: Let me look.\n)"
                              R"([Tool call]: read_file({\"path\":\"a.txt\"})\n[Tool result]: 1\tA line\n\n)"
                              R"([Tool call]: bash({\"command\":\"echo done\"})\n[Tool result]: done\n\n)"
                              R"([Assistant]: Step one done.\n)"));
    path = (world.sessions_dir() / concat(shown_session_id(morvu), ".jsonl")).string();
    lines = file_lines(path);
    // The session file keeps every message; the request carried the summary instead.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[6], R"({"role":"user","content":"next"})");
    // Request 4 sends the summary, the acknowledgement and the stored "next" line unchanged.
    EXPECT_NE(
        world.request_text(4).find(messages_array(
            {R"({"role":"user","content":"<context>\nThe user wants X.\n</context>"})", acknowledgement, lines[6]})),
        std::string::npos)
        << world.request_text(4);
    quit_normally(morvu);
  }
  {
    // A second run in the same world shares its sessions directory, index and server.
    PtySession morvu = world.start();
    ASSERT_TRUE(ask(morvu, "/resume", "Welcome back."));
    EXPECT_TRUE(appear_in_order(morvu.screen_text(), {concat("> /resume\nsession: ", path, " (resumed, 8 msgs)\n")}));
    // The resumed run's prompt no longer shows the 80% of the earlier run.
    EXPECT_TRUE(morvu.screen_text().ends_with("\n0% >"));
    // The full conversation, byte for byte, and no compaction: its estimate is small.
    ASSERT_EQ(world.server().requests().size(), 6u);
    // The resumed request carries all eight stored lines verbatim, not the summary.
    EXPECT_NE(world.request_text(5).find(messages_array(lines) + ",\"tools\":["), std::string::npos);
    const std::vector<std::string> after = file_lines(path);
    ASSERT_EQ(after.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 8), lines);
    EXPECT_EQ(after[8], R"({"role":"assistant","content":[{"type":"text","text":"Welcome back."}]})");
    const json::Value index = json::parse(read_text(world.index_path())).value();
    // Resuming rewrites the session's own entry: the count grows to 9 and firstPrompt stays
    // "start".
    ASSERT_EQ(index["entries"].size(), 1u);  // the same session, its entry replaced
    EXPECT_EQ(index["entries"][0]["messageCount"], 9);
    EXPECT_EQ(index["entries"][0]["firstPrompt"], "start");
    quit_normally(morvu);
  }
}

// A long conversation resumed from disk: its size stands in for the token
// count, so its first request is preceded by compaction.
TEST(Sessions, ResumedLongSessionCompactsOnItsFirstRequest) {
  // One summary reply, then the answer to the resumed prompt.
  AgentWorld world({ScriptedReply::text_answer("Short summary."), ScriptedReply::text_answer("Carrying on.")});
  // Each assistant text is 250000 characters. With no reported usage after a resume, the
  // conversation's size serves as the token estimate, and three such texts reach the compaction
  // threshold.
  const std::string big(250000, 'x');
  std::vector<std::string> lines;
  for (int i = 1; i <= 3; ++i) {
    lines.push_back(concat(R"({"role":"user","content":"prompt )", i, "\"}"));
    lines.push_back(concat(R"({"role":"assistant","content":[{"type":"text","text":")", big, "\"}]}"));
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Six lines planted, so the index count 6 matches.
  const std::string path = plant_session(world, text, 6);

  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "/resume", "Carrying on.")) << morvu.screen_text().substr(0, 2000);
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {concat("session: ", path, " (resumed, 6 msgs)\n"),
                                                    "* compacting (2 messages → summary)...\n"
                                                    "* compacted: 6 messages remaining\n"}));
  ASSERT_EQ(world.server().requests().size(), 2u);
  // Here \\n is an ordinary string escape, so the expected body holds backslash-n as JSON escaping
  // requires.
  EXPECT_EQ(world.request_text(0), summary_request(concat("[User]: prompt 1\\n[Assistant]: ", big, "\\n")));
  EXPECT_NE(
      world.request_text(1).find(messages_array({R"({"role":"user","content":"<context>\nShort summary.\n</context>"})",
                                                 acknowledgement, lines[2], lines[3], lines[4], lines[5]})),
      std::string::npos);
  quit_normally(morvu);
}

// A program killed while its tools ran, mid-write: the torn last line is
// dropped with a warning and the unanswered call is answered as cancelled.
TEST(Sessions, ResumeRepairsADamagedEnd) {
  AgentWorld world({ScriptedReply::text_answer("Repaired.")});
  // The tool_use has no tool_result, as if the program died while bash was running.
  const std::vector<std::string> lines = {
      R"({"role":"user","content":"p"})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_k","name":"bash","input":{"command":"sleep 9"}}]})",
  };
  // The third line is cut off mid-object with no newline, and the index counts only the two whole
  // lines.
  const std::string path = plant_session(world, concat(lines[0], "\n", lines[1], "\n", R"({"role":"us)"), 2);

  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "/resume", "Repaired."));
  // The warning names the file. Three messages means the two whole lines plus a synthesized
  // cancelled result.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {concat("* warning: ", path), "(resumed, 3 msgs)"}));
  // A custom raw-string delimiter is needed because "(cancelled)" contains )" which would end an
  // ordinary R"( literal.
  const std::string cancelled =
      R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_k","content":"(cancelled)","is_error":true}]})j";
  EXPECT_NE(world.request_text(0).find(messages_array({lines[0], lines[1], cancelled})), std::string::npos);
  // The file is rewritten: the torn fragment is gone, and the cancelled result and the new reply
  // follow the intact lines.
  EXPECT_EQ(file_lines(path),
            (std::vector<std::string>{lines[0], lines[1], cancelled,
                                      R"({"role":"assistant","content":[{"type":"text","text":"Repaired."}]})"}));
  quit_normally(morvu);
}

// Both programs run at once against one index. The server answers in script order, so the order of
// the asks below decides who gets which reply.
TEST(Sessions, TwoProgramsInOneDirectoryKeepBothInTheIndex) {
  AgentWorld world({ScriptedReply::text_answer("A1"), ScriptedReply::text_answer("B1"),
                    ScriptedReply::text_answer("A2"), ScriptedReply::text_answer("B2")});
  PtySession first = world.start();
  PtySession second = world.start();
  ASSERT_TRUE(ask(first, "from a", "< A1"));
  ASSERT_TRUE(ask(second, "from b", "< B1"));
  ASSERT_TRUE(ask(first, "again a", "< A2"));
  ASSERT_TRUE(ask(second, "again b", "< B2"));
  quit_normally(first);
  quit_normally(second);

  const json::Value index = json::parse(read_text(world.index_path())).value();
  // Each program's index write keeps the other's entry, listed in the order of the first prompts.
  ASSERT_EQ(index["entries"].size(), 2u) << index.dump(2);
  EXPECT_EQ(index["entries"][0]["sessionId"], shown_session_id(first));
  EXPECT_EQ(index["entries"][0]["firstPrompt"], "from a");
  // Four messages each: two prompts and two replies.
  EXPECT_EQ(index["entries"][0]["messageCount"], 4);
  EXPECT_EQ(index["entries"][1]["sessionId"], shown_session_id(second));
  EXPECT_EQ(index["entries"][1]["firstPrompt"], "from b");
  EXPECT_EQ(index["entries"][1]["messageCount"], 4);
  EXPECT_EQ(file_lines(world.sessions_dir() / concat(shown_session_id(second), ".jsonl")).size(), 4u);
}

// An index that cannot be read is kept under another name, not overwritten.
TEST(Sessions, AnUnreadableIndexIsKeptAside) {
  AgentWorld world({ScriptedReply::text_answer("Fine.")});
  // The JSON lacks its closing brace, so it cannot be parsed.
  write_text(world.index_path(), "{\"version\": 1, \"entries\": [{\"sessionId\": \"old\"}]");
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "hello", "Fine."));
  // The warning gives the path and a reason, then the backup name, whose suffix after ".bad-" is
  // not checked.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {concat("* warning: ", world.index_path().string(), ": "),
                                                    concat("; kept as ", world.index_path().string(), ".bad-")}));
  const json::Value index = json::parse(read_text(world.index_path())).value();
  // The new index holds only the new session; the unreadable entry is not carried over.
  ASSERT_EQ(index["entries"].size(), 1u);
  EXPECT_EQ(index["entries"][0]["sessionId"], shown_session_id(morvu));
  std::vector<std::string> kept;
  // Exactly one backup must exist, holding the original bytes.
  for (const auto& entry : fs::directory_iterator(world.sessions_dir())) {
    if (entry.path().filename().string().starts_with("sessions-index.json.bad-"))
      kept.push_back(read_text(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{\"version\": 1, \"entries\": [{\"sessionId\": \"old\"}]"});
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
