// Whole turns through the real program: the screen, the requests the stand-in
// API received and the session files, step by step.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "process.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

// Makes a repository on branch main with one empty commit, so the index records "main" as
// gitBranch. HOME points at the world's home, so no personal git config is read, and the identity
// is given with -c. An ASSERT failure returns from this helper only.
void make_git_repository(const fs::path& directory, const fs::path& home) {
  const std::map<std::string, std::string> env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
  // Running /usr/bin/env lets git be found through the minimal PATH.
  ASSERT_EQ(run_program("/usr/bin/env", {"git", "init", "-q", "-b", "main"}, env, directory).status, 0);
  ASSERT_EQ(run_program("/usr/bin/env",
                        {"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty",
                         "-m", "start"},
                        env, directory)
                .status,
            0);
}

// The exact index text the program is expected to write for one session, with fullPath built from
// the id and an empty summary. Timestamps are passed in because the test reads them back from
// disk.
std::string index_text(const AgentWorld& world, std::string_view id, std::string_view first_prompt, std::uint32_t count,
                       std::string_view created, std::string_view modified, std::string_view branch) {
  const std::string project = world.project().string();
  return concat("{\n  \"version\": 1,\n  \"entries\": [\n    {\n      \"sessionId\": \"", id,
                "\",\n      \"fullPath\": \"", (world.sessions_dir() / concat(id, ".jsonl")).string(),
                "\",\n      \"firstPrompt\": \"", first_prompt,
                "\",\n      \"summary\": \"\",\n      \"messageCount\": ", count, ",\n      \"created\": \"", created,
                "\",\n      \"modified\": \"", modified, "\",\n      \"gitBranch\": \"", branch,
                "\",\n      \"projectPath\": \"", project, "\"\n    }\n  ],\n  \"originalPath\": \"", project, "\"\n}");
}

// The Overview's typical request: a question, a read_file call, the answer.
TEST(Turn, TypicalRequestStepByStep) {
  // Each reply starts with a gate, so the server holds it until open_gate. That lets the test
  // inspect the disk between steps. The tool input arrives in two fragments that must join into
  // {"path": "notes.txt"}.
  AgentWorld world({
      ScriptedReply::stream({StreamStep::gate(), sse::message_start(1200), sse::text_start(0),
                             sse::text_delta(0, "Let me read it."), sse::block_stop(0),
                             sse::tool_use_start(1, "toolu_01", "read_file"), sse::input_json_delta(1, R"({"path":)"),
                             sse::input_json_delta(1, R"( "notes.txt"})"), sse::block_stop(1),
                             sse::message_delta("tool_use", 30), sse::message_stop()}),
      ScriptedReply::stream({StreamStep::gate(), sse::message_start(50000), sse::text_start(0),
                             sse::text_delta(0, "It says hello"), sse::text_delta(0, " and world."), sse::block_stop(0),
                             sse::message_delta("end_turn", 12), sse::message_stop()}),
  });
  make_git_repository(world.project(), world.home());
  write_text(world.project() / "notes.txt", "hello\nworld\n");

  PtySession morvu = world.start();
  const std::string id = shown_session_id(morvu);
  // 36 characters is the textual UUID form.
  ASSERT_EQ(id.size(), 36u) << morvu.screen_text();
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {concat("cwd:     ", world.project().string(), "\nsession: ", id)}));
  const fs::path session_file = world.sessions_dir() / concat(id, ".jsonl");
  const fs::path meta_file = concat(session_file.string(), ".meta");
  EXPECT_TRUE(fs::is_directory(world.sessions_dir()));
  // Nothing is written before the first prompt.
  EXPECT_FALSE(fs::exists(session_file));  // nothing on disk before the first prompt
  EXPECT_FALSE(fs::exists(world.index_path()));

  const std::string line1 = R"({"role":"user","content":"what does notes.txt say?"})";
  const std::string line2 = R"({"role":"assistant","content":[{"type":"text","text":"Let me read it."},)"
                            R"({"type":"tool_use","id":"toolu_01","name":"read_file","input":{"path":"notes.txt"}}]})";
  const std::string line3 =
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"1\thello\n2\tworld\n"}]})";
  const std::string line4 = R"({"role":"assistant","content":[{"type":"text","text":"It says hello and world."}]})";

  // The prompt is stored and indexed before the request goes out.
  morvu.type("what does notes.txt say?\r");
  // The first reply is still gated, so the disk now shows only what was written before sending.
  ASSERT_TRUE(world.server().wait_for_requests(1, patience));
  EXPECT_EQ(file_lines(session_file), std::vector<std::string>{line1});
  const std::string first_index = read_text(world.index_path());
  // 12 is the length of `"created": "`, so this is where the value starts. The value is 24
  // characters long, with milliseconds and a Z.
  const auto created_at = first_index.find("\"created\": \"") + 12;
  const std::string created = first_index.substr(created_at, 24);
  EXPECT_TRUE(is_timestamp(created)) << first_index;
  // After the first prompt the count is 1 and modified equals created.
  EXPECT_EQ(first_index, index_text(world, id, "what does notes.txt say?", 1, created, created, "main"));
  // The meta file appears only once a reply has reported usage.
  EXPECT_FALSE(fs::exists(meta_file));

  // The first reply: text, a tool call, the folded output, the results stored.
  world.server().open_gate();
  ASSERT_TRUE(world.server().wait_for_requests(2, patience)) << morvu.screen_text();
  EXPECT_EQ(file_lines(session_file), (std::vector<std::string>{line1, line2, line3}));
  // The meta file holds the percent shown on the tokens line: 1200 input tokens gives 0.
  EXPECT_EQ(read_text(meta_file), "0");
  // The index stays unchanged in the middle of a turn.
  EXPECT_EQ(read_text(world.index_path()), first_index);  // refreshed only when the turn ends

  world.server().open_gate();
  ASSERT_TRUE(expect_text(morvu, "It says hello and world."));
  ASSERT_TRUE(wait_for_prompt(morvu));
  // The screen order is: thinking indicator, text, the call as it arrived, the tokens line, then
  // the folded result.
  EXPECT_TRUE(appear_in_order(
      morvu.screen_text(),
      {"> what does notes.txt say?\n", "\n* Thinking... ", "\n\n< Let me read it.\n",
       "* read: notes.txt\n\n* tokens: in=1200 out=30 (0%)\n    ⎿\n     1  hello\n     2  world\n", "\n* Thinking... ",
       "\n\n< It says hello and world.\n\n* tokens: in=50000 out=12 (25%)\n", "\n25% >"}));
  EXPECT_EQ(file_lines(session_file), (std::vector<std::string>{line1, line2, line3, line4}));
  EXPECT_EQ(read_text(meta_file), "25");
  const std::string final_index = read_text(world.index_path());
  // 13 is the length of `"modified": "`.
  const auto modified_at = final_index.find("\"modified\": \"") + 13;
  const std::string modified = final_index.substr(modified_at, 24);
  EXPECT_TRUE(is_timestamp(modified));
  // Comparing strings works because both timestamps have the same fixed-width layout.
  EXPECT_GE(modified, created);
  // The final index differs only in the count, now 4, and the modified time.
  EXPECT_EQ(final_index, index_text(world, id, "what does notes.txt say?", 4, created, modified, "main"));

  // The requests: headers, the fixed parts of the body, the conversation byte for byte.
  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  // Every request carries the same headers.
  for (const RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.header("x-api-key"), std::string(api_key));
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(request.header("anthropic-beta"), "prompt-caching-2024-07-31");
    EXPECT_EQ(request.header("content-type"), "application/json");
  }
  const std::string body = world.request_text(0);
  // The body is checked as text, so field order counts: model and max_tokens 16384 come first.
  EXPECT_TRUE(body.starts_with(
      R"({"model":"claude-opus-4-6","max_tokens":16384,"system":[{"type":"text","text":"You are a coding assistant.)"))
      << body.substr(0, 200);
  // The system text ends with the working directory and carries a cache marker. The messages
  // follow, then the tools, starting with read_file.
  EXPECT_TRUE(appear_in_order(body, {concat("\\n\\nWorking directory: ", world.project().string(),
                                            R"(","cache_control":{"type":"ephemeral"}}],)"),
                                     messages_array({line1}), R"(,"tools":[{"name":"read_file",)"}));
  // The last tool carries a cache marker, and "stream" is the final field.
  EXPECT_TRUE(body.ends_with(R"(,"cache_control":{"type":"ephemeral"}}],"stream":true})")) << body;
  const json::Value request = world.request(0);
  std::vector<std::string> tool_names;
  for (const json::Value& tool : request["tools"]) tool_names.push_back(tool["name"].get<std::string>());
  // Exactly seven tools are sent, in this order.
  EXPECT_EQ(tool_names,
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "bash", "ls", "find", "grep"}));
  // With no thinking budget set, no thinking field is sent.
  EXPECT_FALSE(request.contains("thinking"));
  // The second request sends the first three lines verbatim.
  EXPECT_NE(world.request_text(1).find(messages_array({line1, line2, line3}) + R"(,"tools":[)"), std::string::npos);

  quit_normally(morvu);
  ASSERT_TRUE(morvu.attributes());
  // After quitting, the terminal modes match those from before the start.
  EXPECT_TRUE(same_mode(morvu.initial_attributes(), *morvu.attributes()));
}

TEST(Turn, ThreeToolCallsThenAnEnd) {
  // One reply with three calls. In the raw string, \\n is a JSON escape for backslash-n, so bash
  // receives printf with \n escapes and prints five lines.
  AgentWorld world({
      ScriptedReply::stream({sse::message_start(300), sse::text_start(0), sse::text_delta(0, "Three calls."),
                             sse::block_stop(0), sse::tool_use_start(1, "toolu_a", "read_file"),
                             sse::input_json_delta(1, R"({"path":"b.txt"})"), sse::block_stop(1),
                             sse::tool_use_start(2, "toolu_b", "edit_file"),
                             sse::input_json_delta(2, R"({"path":"a.txt","old_string":"beta","new_string":"BETA"})"),
                             sse::block_stop(2), sse::tool_use_start(3, "toolu_c", "bash"),
                             sse::input_json_delta(3, R"({"command":"printf '1\\n2\\n3\\n4\\n5\\n'"})"),
                             sse::block_stop(3), sse::message_delta("tool_use", 40), sse::message_stop()}),
      ScriptedReply::text_answer("All done."),
  });
  // "beta" appears once, so the edit has a single match.
  write_text(world.project() / "a.txt", "alpha\nbeta\ngamma\n");
  write_text(world.project() / "b.txt", "one line\n");

  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "change a.txt", "All done."));
  EXPECT_EQ(read_text(world.project() / "a.txt"), "alpha\nBETA\ngamma\n");

  // The calls as they arrived, then one folded block per output in call order.
  EXPECT_TRUE(appear_in_order(
      morvu.screen_text(),
      {"< Three calls.\n* read: b.txt\n* edit: a.txt\n- beta\n+ BETA\n* bash: printf '1\\n2\\n3\\n4\\n5\\n'\n",
       "* tokens: in=300 out=40 (0%)\n", "    ⎿\n     1  one line\n", "    ⎿\n     Edited a.txt\n",
       "(ctrl+o to expand)\n", "    ⎿\n     1\n     2\n     3\n     … +2 lines (ctrl+o to expand)\n", "< All done."}));

  // One user message with the three results, in call order, sent at once.
  ASSERT_EQ(world.server().requests().size(), 2u);
  // The three results travel as the last message of request 1.
  const json::Value results = world.request(1)["messages"].back();
  EXPECT_EQ(results["role"], "user");
  ASSERT_EQ(results["content"].size(), 3u);
  EXPECT_EQ(results["content"][0],
            json::Value({{"type", "tool_result"}, {"tool_use_id", "toolu_a"}, {"content", "1\tone line\n"}}));
  EXPECT_EQ(results["content"][1]["tool_use_id"], "toolu_b");
  // Only the start of the edit result is fixed, and no is_error is set.
  EXPECT_TRUE(results["content"][1]["content"].get<std::string>().starts_with("Edited a.txt\n"));
  EXPECT_FALSE(results["content"][1].contains("is_error"));
  EXPECT_EQ(results["content"][2],
            json::Value({{"type", "tool_result"}, {"tool_use_id", "toolu_c"}, {"content", "1\n2\n3\n4\n5\n"}}));

  // Ctrl-O at the prompt unfolds the last output of the turn, and folds it again.
  morvu.type("\x0f");
  ASSERT_TRUE(expect_text(morvu, "     5"));
  morvu.type("\x0f");
  ASSERT_TRUE(expect_text(morvu, "+2 lines"));
  // The screen keeps both the unfolded and the refolded view, in that order.
  EXPECT_TRUE(appear_in_order(
      morvu.screen_text(),
      {"< All done.", "* bash: printf '1\\n2\\n3\\n4\\n5\\n'\n    ⎿\n     1\n     2\n     3\n     4\n     5\n",
       "* bash: printf '1\\n2\\n3\\n4\\n5\\n'\n    ⎿\n     1\n     2\n     3\n     … +2 lines"}));
  quit_normally(morvu);
}

// What the API refuses must never be sent back: empty text blocks, empty
// replies, and calls that were not run left without results.
TEST(Turn, EmptyBlocksAndUnrunCallsAreNotSentBack) {
  // Reply 1 has an empty text block before real text, reply 2 is only an empty block, and reply
  // 3's call is cut off by max_tokens.
  AgentWorld world({
      ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::block_stop(0), sse::text_start(1),
                             sse::text_delta(1, "Real text."), sse::block_stop(1), sse::message_delta("end_turn"),
                             sse::message_stop()}),
      ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::block_stop(0),
                             sse::message_delta("end_turn"), sse::message_stop()}),
      ScriptedReply::stream({sse::message_start(), sse::tool_use_start(0, "toolu_cut", "bash"),
                             sse::input_json_delta(0, R"({"command":"touch ran.txt"})"), sse::block_stop(0),
                             sse::message_delta("max_tokens"), sse::message_stop()}),
      ScriptedReply::text_answer("Fine."),
  });
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "one", "Real text."));
  // "two" gets no text, so the test waits for the tokens line instead.
  ASSERT_TRUE(ask(morvu, "two", "* tokens:"));
  ASSERT_TRUE(ask(morvu, "three", "* warning: response truncated (max_tokens reached)\n"));
  ASSERT_TRUE(ask(morvu, "four", "Fine."));
  // The call cut off by max_tokens was never run.
  EXPECT_FALSE(fs::exists(world.project() / "ran.txt"));

  const std::vector<std::string> lines = file_lines(world.sessions_dir() / concat(shown_session_id(morvu), ".jsonl"));
  // The empty block is dropped and the empty reply is not stored, so "two" and "three" sit next to
  // each other. The cut call is stored with a cancelled result.
  const std::vector<std::string> expected = {
      R"({"role":"user","content":"one"})",
      R"({"role":"assistant","content":[{"type":"text","text":"Real text."}]})",
      R"({"role":"user","content":"two"})",
      R"({"role":"user","content":"three"})",
      R"({"role":"assistant","content":[{"type":"tool_use","id":"toolu_cut","name":"bash","input":{"command":"touch ran.txt"}}]})",
      R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_cut","content":"(cancelled)","is_error":true}]})j",
      R"({"role":"user","content":"four"})",
      R"({"role":"assistant","content":[{"type":"text","text":"Fine."}]})",
  };
  EXPECT_EQ(lines, expected);
  ASSERT_EQ(world.server().requests().size(), 4u);
  // Request 3 sends the first seven lines exactly as stored.
  EXPECT_NE(
      world.request_text(3).find(messages_array(std::vector<std::string>(expected.begin(), expected.begin() + 7))),
      std::string::npos);
  // conversation_fault returns nullopt for every body the program sent.
  for (const RecordedRequest& request : world.server().requests()) {
    EXPECT_EQ(conversation_fault(request.body), std::nullopt);
  }
  quit_normally(morvu);
}

// Extended thinking: requested with the budget, shown as a size only, and sent
// back whole with its signature.
TEST(Turn, ThinkingBlocksGoBackWithTheirSignature) {
  // Two thinking fragments must join into "abcdefghij", and the signature is kept as received.
  AgentWorld world({
      ScriptedReply::stream({sse::message_start(), sse::thinking_start(0), sse::thinking_delta(0, "abcde"),
                             sse::thinking_delta(0, "fghij"), sse::signature_delta(0, "c2ln"), sse::block_stop(0),
                             sse::text_start(1), sse::text_delta(1, "Thought it over."), sse::block_stop(1),
                             sse::message_delta("end_turn"), sse::message_stop()}),
      ScriptedReply::text_answer("Second."),
  });
  // The environment variable sets the thinking budget.
  PtySession morvu = world.start({{"MORVU_THINKING_BUDGET", "1024"}});
  ASSERT_TRUE(ask(morvu, "think", "Thought it over."));
  ASSERT_TRUE(ask(morvu, "again", "Second."));
  // Ten characters of thinking are shown as ~2 tokens.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"* thinking (~2 tokens)\n< Thought it over.\n"}));
  // The thinking text itself never reaches the screen.
  EXPECT_EQ(morvu.screen_text().find("abcde"), std::string::npos);
  const std::string reply =
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"abcdefghij","signature":"c2ln"},)"
      R"({"type":"text","text":"Thought it over."}]})";
  const std::vector<std::string> lines = file_lines(world.sessions_dir() / concat(shown_session_id(morvu), ".jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], reply);
  // The thinking field sits between max_tokens and system.
  EXPECT_NE(
      world.request_text(0).find(R"("max_tokens":16384,"thinking":{"type":"enabled","budget_tokens":1024},"system":[)"),
      std::string::npos);
  // The next request sends the thinking block back with its signature.
  EXPECT_NE(world.request_text(1).find(messages_array({lines[0], reply, lines[2]})), std::string::npos);
  quit_normally(morvu);
}

// Prompt and instruction files: listed in the header, assembled into the system text.
TEST(Turn, PromptFilesShapeTheSystemText) {
  AgentWorld world({ScriptedReply::text_answer("Ok.")});
  write_text(world.project() / ".morvu" / "SYSTEM.md", "Custom base.");
  write_text(world.home() / ".morvu" / "agent" / "APPEND_SYSTEM.md", "Extra.");
  write_text(world.home() / ".morvu" / "agent" / "AGENTS.md", "Global rules.");
  write_text(world.project() / "AGENTS.md", "Project rules.");
  // CLAUDE.md is ignored when AGENTS.md sits beside it.
  write_text(world.project() / "CLAUDE.md", "Not read beside AGENTS.md.");
  PtySession morvu = world.start();
  // The header lists the global file before the project file, using ~ for home and ./ for the
  // project.
  EXPECT_TRUE(
      appear_in_order(morvu.screen_text(), {"context:\n  - ~/.morvu/agent/AGENTS.md\n  - ./AGENTS.md\n\ncwd:     "}));
  ASSERT_TRUE(ask(morvu, "hi", "Ok."));
  // SYSTEM.md replaces the base text, and APPEND_SYSTEM.md follows it, then the working directory.
  // After a separator come the global rules, then the project rules, all in one cached block.
  EXPECT_EQ(
      world.request(0)["system"],
      json::Value::array({{{"type", "text"},
                           {"text", concat("Custom base.\n\nExtra.\n\nWorking directory: ", world.project().string(),
                                           "\n\n---\n\nGlobal rules.\n\nProject rules.")},
                           {"cache_control", {{"type", "ephemeral"}}}}}));
  quit_normally(morvu);
}

TEST(Turn, ApiErrorEndsTheProgramWithTheTerminalRestored) {
  // The status is 400, with a retry-after header and an error body.
  AgentWorld world({ScriptedReply::status(400, {{"retry-after", "1"}},
                                          sse::error_body("invalid_request_error", "max_tokens: too large"))});
  PtySession morvu = world.start();
  morvu.type("hello\r");
  // The program ends by itself after the error.
  const auto status = morvu.wait_exit(patience);
  ASSERT_TRUE(status) << morvu.screen_text();
  EXPECT_EQ(*status, ExitStatus::with_code(1));
  EXPECT_TRUE(morvu.screen_text().ends_with("\nerror: API error (400): max_tokens: too large")) << morvu.screen_text();
  // The retry-after header is ignored for a 400.
  EXPECT_EQ(world.server().requests().size(), 1u);  // a 400 is not retried
  ASSERT_TRUE(morvu.attributes());
  // The terminal modes are restored even on an error exit.
  EXPECT_TRUE(same_mode(morvu.initial_attributes(), *morvu.attributes()));
  // What was appended before the failure stays in the session file.
  EXPECT_EQ(file_lines(world.sessions_dir() / concat(shown_session_id(morvu), ".jsonl")),
            std::vector<std::string>{R"({"role":"user","content":"hello"})"});
}

}  // namespace
}  // namespace morvu::testing
