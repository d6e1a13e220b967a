// morvu-exec end to end: the real program without a terminal, against the
// stand-in API, checked on its standard streams, its exit status, the
// requests it sent and the session files it left.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include "agent_world.h"
#include "api/message.h"
#include "piped_process.h"
#include "process.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Builds the program's whole environment from these four entries. HOME and the API URL point into
// this world, so configuration, sessions and requests all stay inside the test's temporary tree.
// PATH is taken from the test's own environment so the bash tool can find commands such as touch
// and sleep.
std::map<std::string, std::string> exec_environment(AgentWorld& world) {
  // getenv returns null when PATH is unset; the fixed list below is used then.
  const char* path = std::getenv("PATH");
  return {{"HOME", world.home().string()},
          {"ANTHROPIC_API_KEY", std::string(api_key)},
          {"MORVU_API_URL", world.server().url()},
          {"PATH", path != nullptr ? path : "/usr/bin:/bin"}};
}

// Runs the program to its end in the project directory and returns its status and both streams.
// Used where the test needs nothing while the program runs.
Finished run_exec(AgentWorld& world, const std::vector<std::string>& arguments) {
  return run_program(MORVU_EXEC_BINARY, arguments, exec_environment(world), world.project());
}

// Starts the program without waiting for it. Tests use it to feed standard input, watch output as
// it arrives, send signals or wait for the exit themselves.
PipedProcess start_exec(AgentWorld& world, const std::vector<std::string>& arguments,
                        std::optional<std::string> input = std::nullopt) {
  return PipedProcess::start(MORVU_EXEC_BINARY, arguments, exec_environment(world), world.project(), std::move(input));
}

// The lines of a text without their line feeds.
std::vector<std::string> lines_of(std::string_view text) {
  // A final line feed adds no empty line: "a\nb\n" gives {"a","b"}, "a\nb" gives the same, and ""
  // gives an empty vector.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    lines.emplace_back(text.substr(0, feed));
    // With no line feed left, substr(0, npos) has already taken the rest, so the loop ends here.
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// The user text of the last message of request `i`.
std::string last_prompt_sent(const AgentWorld& world, std::size_t i) {
  // Reads content as a string, which holds for prompts, whose content is plain text; a request
  // with no messages gives an empty string.
  const json::Value messages = world.request(i)["messages"];
  return messages.empty() ? std::string() : messages.back()["content"].get<std::string>();
}

// A first reply whose text comes before a call that reads notes.txt. The first test checks that
// this text reaches neither standard stream.
ScriptedReply read_notes_call() {
  return ScriptedReply::tool_use_answer("toolu_1", "read_file", R"({"path":"notes.txt"})", "Let me read it.");
}

TEST(Exec, ToolTurnPrintsOnlyTheFinalTextAndStoresTheSession) {
  // The final answer arrives as two text pieces; standard output must show them joined, followed
  // by one line feed.
  AgentWorld world({read_notes_call(), ScriptedReply::text_answer(std::vector<std::string>{"It says hello", "\nand world."})});
  // The file's two lines come back in the stored tool result numbered and tab-separated, as
  // checked below.
  write_text(world.project() / "notes.txt", "hello\nworld\n");

  const Finished run = run_exec(world, {"what does notes.txt say?"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "It says hello\nand world.\n");
  // One token line per request, and this run makes two requests, so the same line is expected
  // twice, in order.
  EXPECT_TRUE(appear_in_order(run.err, {"* read: notes.txt\n", "* tokens: in=10 out=5", "* tokens: in=10 out=5"}));
  // Status lines only: no banner, header, indicator, colour or cursor control.
  for (const std::string_view absent : {"\x1b", "\xe2\x96\x91", "cwd:", "session:", "pretending", "Thinking", "\xe2\x8e\xbf",
                                        "Let me read it."}) {
    // Prints the missing string in escaped form, so that control bytes stay readable in the
    // failure message.
    EXPECT_EQ(run.err.find(absent), std::string::npos) << ::testing::PrintToString(std::string(absent)) << run.err;
  }

  // One request for the prompt, one carrying the tool result.
  ASSERT_EQ(world.server().requests().size(), 2u);
  EXPECT_EQ(last_prompt_sent(world, 0), "what does notes.txt say?");
  const fs::path session_file = world.only_session_file();
  const std::vector<std::string> lines = file_lines(session_file);
  // Prompt, tool call, tool result and final answer: one line per message.
  ASSERT_EQ(lines.size(), 4u);
  // The read_file result numbers each line with a tab: "hello\nworld\n" is stored as
  // "1\thello\n2\tworld\n".
  EXPECT_NE(lines[2].find(R"("content":"1\thello\n2\tworld\n")"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], R"({"role":"assistant","content":[{"type":"text","text":"It says hello\nand world."}]})");
  // The requests carry the conversation as stored, byte for byte.
  EXPECT_NE(world.request_text(1).find(messages_array({lines[0], lines[1], lines[2]})), std::string::npos);

  // The session index gets exactly one entry for the run, pointing at the file and counting its
  // four messages.
  const json::Value index = parse_json(read_text(world.index_path()));
  ASSERT_EQ(index["entries"].size(), 1u);
  const json::Value& entry = index["entries"][0];
  EXPECT_EQ(entry["fullPath"], session_file.string());
  EXPECT_EQ(entry["firstPrompt"], "what does notes.txt say?");
  EXPECT_EQ(entry["messageCount"], 4);
  EXPECT_TRUE(is_timestamp(entry["modified"].get<std::string>()));
}

TEST(Exec, SendsTheSameRequestAsTheInteractiveProgram) {
  // Reply "one" answers the interactive run, which goes first; reply "two" answers the exec run.
  AgentWorld world({ScriptedReply::text_answer("one"), ScriptedReply::text_answer("two")});
  // Project instructions and a skill file are written so that both programs build a system prompt
  // from them.
  write_text(world.project() / "AGENTS.md", "Use tabs.\n");
  write_text(world.project() / ".morvu" / "skills" / "deploy" / "SKILL.md",
             "---\nname: deploy\ndescription: Ships the build.\n---\nRun make deploy.\n");

  // Request 0 comes from the interactive program on a pseudo-terminal, request 1 from exec.
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "/skill:deploy now", "< one"));
  quit_normally(morvu);
  // Slash commands are not interpreted: the text goes to the model as it is.
  const Finished run = run_exec(world, {"/skill:deploy now"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "two\n");

  // Only the prompt may differ between the two requests: system, tools, model and token limit must
  // match exactly.
  ASSERT_EQ(world.server().requests().size(), 2u);
  const json::Value interactive = world.request(0);
  const json::Value scripted = world.request(1);
  EXPECT_EQ(scripted["system"], interactive["system"]);
  EXPECT_EQ(scripted["tools"], interactive["tools"]);
  EXPECT_EQ(scripted["model"], interactive["model"]);
  EXPECT_EQ(scripted["max_tokens"], interactive["max_tokens"]);
  // Both the AGENTS.md text and the skill's name reach the system prompt.
  EXPECT_NE(scripted["system"].dump().find("Use tabs."), std::string::npos);
  EXPECT_NE(scripted["system"].dump().find("deploy"), std::string::npos);
  EXPECT_EQ(last_prompt_sent(world, 1), "/skill:deploy now");
}

// An argument and piped input are joined with a blank line between them, argument first. Input
// alone is sent as it is, final line feed included. Input that is only whitespace is ignored. "--"
// ends the options, so a prompt that starts with a dash is kept. "!ls" is sent as plain text.
TEST(Exec, PromptFromArgumentAndStandardInput) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> input;  // none: /dev/null
    std::string sent;
  };
  const Case cases[] = {
      {{"review this"}, "diff --git a/x b/x\n+added\n", "review this\n\ndiff --git a/x b/x\n+added\n"},
      {{}, "all of it\nfrom the pipe\n", "all of it\nfrom the pipe\n"},
      {{"just this"}, std::nullopt, "just this"},
      {{"just this"}, " \n", "just this"},
      {{"--", "-starts with a dash"}, std::nullopt, "-starts with a dash"},
      {{"!ls"}, std::nullopt, "!ls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // A fresh world per case, so each case sees exactly one request.
    AgentWorld world({ScriptedReply::text_answer("ok")});
    PipedProcess exec = start_exec(world, c.arguments, c.input);
    EXPECT_EQ(exec.wait_exit(patience), 0) << exec.err();
    EXPECT_EQ(exec.out(), "ok\n");
    ASSERT_EQ(world.server().requests().size(), 1u);
    EXPECT_EQ(last_prompt_sent(world, 0), c.sent);
  }
}

// Every usage error exits with status 2, prints nothing on standard output and puts the error line
// and then the usage line on standard error. An empty argument and whitespace-only input both
// count as no prompt. With "-V" first, the version is printed and the later "--bogus" is never
// reported.
TEST(Exec, UsageErrorsHelpAndVersion) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> input;
    int status;
    std::string out;
    std::string err;
  };
  const std::string usage = "usage: morvu-exec [options] [PROMPT]\n";
  const std::string no_prompt = "error: no prompt: give one as an argument or on standard input\n" + usage;
  const Case cases[] = {
      {{"--bogus", "hi"}, std::nullopt, 2, "", "error: unknown argument: --bogus\n" + usage},
      {{"-x"}, std::nullopt, 2, "", "error: unknown argument: -x\n" + usage},
      {{"one", "two"}, std::nullopt, 2, "", "error: unexpected argument: two\n" + usage},
      {{"--output", "xml", "hi"}, std::nullopt, 2, "",
       "error: unknown output format: xml (text, json or stream-json)\n" + usage},
      {{"hi", "-c"}, std::nullopt, 2, "", "error: -c requires a path\n" + usage},
      {{}, std::nullopt, 2, "", no_prompt},
      {{}, " \n\t", 2, "", no_prompt},
      {{""}, std::nullopt, 2, "", no_prompt},
      {{"-V", "--bogus"}, std::nullopt, 0, "morvu-exec v0.1.0\n", ""},
  };
  // One world serves all the cases, because none of them may reach the server or create a sessions
  // directory; both are checked at the end.
  AgentWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    PipedProcess exec = start_exec(world, c.arguments, c.input);
    EXPECT_EQ(exec.wait_exit(patience), c.status);
    EXPECT_EQ(exec.out(), c.out);
    EXPECT_EQ(exec.err(), c.err);
  }
  // Help goes to standard output with status 0, starts with the usage line and lists the output
  // formats.
  for (const std::string help : {"-h", "--help"}) {
    const Finished run = run_exec(world, {help});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with(usage)) << run.out;
    EXPECT_NE(run.out.find("--output FORMAT"), std::string::npos);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(world.server().requests().empty());
  EXPECT_FALSE(fs::exists(world.sessions_dir()));
}

TEST(Exec, JsonResultFieldByField) {
  // Usage is summed over both turns: input 1200+1500=2700, output 40+60=100, cache writes 300 from
  // the first reply and cache reads 1000 from the second. The third reply serves the priced run.
  AgentWorld world({
      ScriptedReply::stream({sse::message_start(1200, 300, 0), sse::tool_use_start(0, "toolu_1", "ls"),
                             sse::input_json_delta(0, "{}"), sse::block_stop(0), sse::message_delta("tool_use", 40),
                             sse::message_stop()}),
      ScriptedReply::stream({sse::message_start(1500, 0, 1000), sse::text_start(0), sse::text_delta(0, "Two files."),
                             sse::block_stop(0), sse::message_delta("end_turn", 60), sse::message_stop()}),
      ScriptedReply::text_answer(std::vector<std::string>{"Priced."}, 2000000, 1000000),
  });
  write_text(world.project() / "a.txt", "a\n");
  const Finished run = run_exec(world, {"--output", "json", "list the files"});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.ends_with("}\n")) << run.out;
  // The json format prints the result as one line only.
  EXPECT_EQ(lines_of(run.out).size(), 1u);
  const json::Value result = parse_json(run.out);
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["result"], "Two files.");
  // The session id in the result is the stem of the session file's name.
  EXPECT_EQ(world.only_session_file().stem().string(), result["session_id"]);
  EXPECT_EQ(result["stop_reason"], "end_turn");
  EXPECT_EQ(result["turns"], 2);
  EXPECT_EQ(result["usage"], parse_json(R"({"input":2700,"output":100,"cache_write":300,"cache_read":1000})"));
  EXPECT_TRUE(result["cost_usd"].is_null());  // no model table in the configuration
  EXPECT_EQ(result["is_error"], false);
  EXPECT_FALSE(result.contains("error"));

  // With the model's prices in the configuration file, a cost.
  write_text(world.home() / "priced.json",
             R"({"model":"m1","_models":{"m1":{"context":200000,"max_output":8000,"input_cost_per_m":3.0,)"
             R"("output_cost_per_m":15.0,"extended_thinking":false}}})");
  // Takes the configuration path with -c and the format in its "--output=json" form.
  const Finished priced = run_exec(world, {"-c", (world.home() / "priced.json").string(), "--output=json", "hi"});
  EXPECT_EQ(priced.status, 0) << priced.err;
  const json::Value cost = parse_json(priced.out);
  EXPECT_EQ(cost["usage"]["input"], 2000000);
  // Two million input tokens at 3.0 per million plus one million output tokens at 15.0 per
  // million: 6 + 15 = 21.
  EXPECT_DOUBLE_EQ(cost["cost_usd"].get<double>(), 2 * 3.0 + 1 * 15.0);
  // A run without --resume starts a new session.
  EXPECT_NE(cost["session_id"], result["session_id"]);
}

TEST(Exec, StreamJsonLinesArriveAsTheRunGoes) {
  AgentWorld world({read_notes_call(),
                    ScriptedReply::stream({StreamStep::gate(), sse::message_start(), sse::text_start(0),
                                           sse::text_delta(0, "Done."), sse::block_stop(0),
                                           sse::message_delta("end_turn"), sse::message_stop()})});
  write_text(world.project() / "notes.txt", "hello\n");
  // The second reply begins with a gate, so it is held back until the test opens it.
  PipedProcess exec = start_exec(world, {"--output", "stream-json", "read notes.txt"});
  // The tool result line is out while the second reply is held back at the gate.
  ASSERT_TRUE(exec.wait_for_out("\"tool_result\"", patience)) << exec.out() << exec.err();
  ASSERT_TRUE(exec.wait_for_out("}\n", patience));
  // While the gate is closed: the prompt, the tool call and the tool result, and nothing of the
  // final answer yet.
  EXPECT_EQ(lines_of(exec.out()).size(), 3u) << exec.out();
  world.server().open_gate();
  ASSERT_EQ(exec.wait_exit(patience), 0) << exec.err();

  const std::vector<std::string> lines = lines_of(exec.out());
  const std::vector<std::string> stored = file_lines(world.only_session_file());
  // Five lines: the four stored messages, then the result object.
  ASSERT_EQ(lines.size(), 5u) << exec.out();
  ASSERT_EQ(stored.size(), 4u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Each message line wraps the stored session line byte for byte.
    EXPECT_EQ(lines[i], concat(R"({"type":"message","message":)", stored[i], "}"));
  }
  const json::Value result = parse_json(lines[4]);
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["result"], "Done.");
  EXPECT_EQ(result["stop_reason"], "end_turn");
  EXPECT_EQ(result["turns"], 2);
  EXPECT_EQ(result["is_error"], false);
}

TEST(Exec, ApiFailureEndsWithStatusOneAndIsError) {
  const std::string body = sse::error_body("invalid_request_error", "prompt is too long");
  // Two identical 400 replies, one for each of the two runs that reach the server.
  AgentWorld world({ScriptedReply::status(400, {}, body), ScriptedReply::status(400, {}, body)});

  const Finished plain = run_exec(world, {"hi"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.out, "");
  // Other status lines may come first, so only the end of standard error is checked.
  EXPECT_TRUE(plain.err.ends_with("error: API error (400): prompt is too long\n")) << plain.err;

  // In json mode a failed request still prints a result object: turns counts the failed request,
  // stop_reason is null and result is empty.
  const Finished run = run_exec(world, {"--output", "json", "hi"});
  EXPECT_EQ(run.status, 1);
  const json::Value result = parse_json(run.out);
  EXPECT_EQ(result["is_error"], true);
  EXPECT_EQ(result["error"], "API error (400): prompt is too long");
  EXPECT_EQ(result["turns"], 1);
  EXPECT_TRUE(result["stop_reason"].is_null());
  EXPECT_EQ(result["result"], "");
  // Standard error carries the same text as the JSON error field, with the "error: " prefix.
  EXPECT_TRUE(run.err.ends_with(concat("error: ", result["error"].get<std::string>(), "\n"))) << run.err;

  // No key at all: the start-up error, still with a result object.
  std::map<std::string, std::string> environment = exec_environment(world);
  // Without the key the run fails at start-up. The request count stays at 2, the two from the runs
  // above.
  environment.erase("ANTHROPIC_API_KEY");
  const Finished keyless = run_program(MORVU_EXEC_BINARY, {"--output", "json", "hi"}, environment, world.project());
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err, "error: ANTHROPIC_API_KEY not set\n");
  EXPECT_EQ(parse_json(keyless.out)["error"], "ANTHROPIC_API_KEY not set");
  EXPECT_EQ(world.server().requests().size(), 2u);
}

TEST(Exec, SignalDuringALongToolStopsItAndKeepsTheSession) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The command leaves a marker file and then sleeps 30 s. The second reply must never be asked
    // for.
    AgentWorld world({ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"touch started; sleep 30"})"),
                      ScriptedReply::text_answer("never asked for")});
    PipedProcess exec = start_exec(world, {"--output", "json", "run it"});
    const auto begun = Clock::now();
    // Polls for the marker so that the signal comes while the command is really running. The wait
    // for a string that never appears serves as a 20 ms pause.
    while (!fs::exists(world.project() / "started") && Clock::now() - begun < patience) {
      exec.wait_for_err("never printed", 20ms);
    }
    ASSERT_TRUE(fs::exists(world.project() / "started")) << exec.err();
    const auto sent = Clock::now();
    exec.send_signal(signal);
    // Both SIGTERM and SIGINT end the run with status 130.
    ASSERT_EQ(exec.wait_exit(patience), 130) << exec.err();
    // Far less than the 30 s sleep, so the command was stopped rather than waited for.
    EXPECT_LT(Clock::now() - sent, 10s);
    EXPECT_NE(exec.err().find("* tools interrupted\n"), std::string::npos) << exec.err();

    const json::Value result = parse_json(exec.out());
    EXPECT_EQ(result["is_error"], true);
    EXPECT_EQ(result["error"], "interrupted");
    EXPECT_EQ(result["turns"], 1);
    EXPECT_EQ(world.server().requests().size(), 1u);  // no request after the signal

    const fs::path session_file = world.only_session_file();
    EXPECT_FALSE(read_session(session_file).empty());
    const std::vector<std::string> lines = file_lines(session_file);
    // Prompt, tool call and a tool result for toolu_1, so the stored call keeps a matching result.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(R"("tool_use_id":"toolu_1")"), std::string::npos) << lines[2];
    const json::Value index = parse_json(read_text(world.index_path()));
    // The index count follows the file: 3 messages.
    EXPECT_EQ(index["entries"][0]["messageCount"], 3);
  }
}

TEST(Exec, SignalWhileWaitingForTheAnswerEndsAtOnce) {
  // This reply never answers, so the program is still waiting when the signal comes.
  AgentWorld world({ScriptedReply::hang()});
  PipedProcess exec = start_exec(world, {"--output", "stream-json", "hello"});
  // Waits until the request has arrived, so the signal falls inside the wait for the answer.
  ASSERT_TRUE(world.server().wait_for_requests(1, patience));
  const auto sent = Clock::now();
  exec.send_signal(SIGTERM);
  ASSERT_EQ(exec.wait_exit(patience), 130) << exec.err();
  EXPECT_LT(Clock::now() - sent, 5s);
  const std::vector<std::string> lines = lines_of(exec.out());
  // Only the prompt's message line and the result: nothing from the model was stored.
  ASSERT_EQ(lines.size(), 2u) << exec.out();
  EXPECT_EQ(lines[0], R"({"type":"message","message":{"role":"user","content":"hello"}})");
  const json::Value result = parse_json(lines[1]);
  EXPECT_EQ(result["error"], "interrupted");
  EXPECT_TRUE(result["stop_reason"].is_null());
  EXPECT_EQ(file_lines(world.only_session_file()), std::vector<std::string>{R"({"role":"user","content":"hello"})"});
}

TEST(Exec, ResumeByIdAndLatestAndTheSessionList) {
  // Five answers for the five runs that reach the server, in order: two new sessions, resume by
  // id, resume latest, interactive.
  AgentWorld world({ScriptedReply::text_answer("first answer"), ScriptedReply::text_answer("second answer"),
                    ScriptedReply::text_answer("by id"), ScriptedReply::text_answer("latest"),
                    ScriptedReply::text_answer("from morvu")});
  // Checks that the run succeeded and returns the session id from its JSON result.
  const auto session_id = [&](const Finished& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    return parse_json(run.out)["session_id"].get<std::string>();
  };
  // The prompt holds a line feed; the session list further down shows its title as "first prompt".
  const std::string first = session_id(run_exec(world, {"--output", "json", "first\nprompt"}));
  const std::string second = session_id(run_exec(world, {"--output", "json", "second prompt"}));
  ASSERT_NE(first, second);
  // Runs within one second share their times: older ones make the order plain.
  json::Value aged = parse_json(read_text(world.index_path()));
  for (json::Value& entry : aged["entries"]) {
    // Gives the first session the older time, so the second one counts as latest before the resume
    // by id.
    entry["modified"] = entry["sessionId"] == first ? "2001-01-01T00:00:00.000Z" : "2002-01-01T00:00:00.000Z";
  }
  write_text(world.index_path(), aged.dump());

  // By id: the older session goes on in its own file.
  EXPECT_EQ(session_id(run_exec(world, {"--resume", first, "--output", "json", "more on the first"})), first);
  // Request 2 carries three messages: the first prompt, its answer and the new prompt.
  EXPECT_EQ(world.request(2)["messages"].size(), 3u);
  EXPECT_EQ(last_prompt_sent(world, 2), "more on the first");
  // Without an id: the latest, which is now the first session again; a prompt
  // that does not look like an id stays the prompt.
  EXPECT_EQ(session_id(run_exec(world, {"--output", "json", "--resume", "and more"})), first);
  // Five messages: two from the first run, two from the resume by id and the new prompt. After the
  // answer the file holds 6.
  EXPECT_EQ(world.request(3)["messages"].size(), 5u);
  EXPECT_FALSE(read_session(world.sessions_dir() / concat(first, ".jsonl")).empty());
  EXPECT_EQ(file_lines(world.sessions_dir() / concat(first, ".jsonl")).size(), 6u);

  // A well-formed id that has no session: status 1, no request, and the count stays at 4.
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  const Finished missing = run_exec(world, {"--resume", unknown, "hi"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, concat("error: I/O error: no session ", unknown, " in this directory\n"));
  EXPECT_EQ(world.server().requests().size(), 4u);

  // One row per session: id, modified time, message count and title, separated by tabs. The first
  // session is now the newer one and comes first.
  const Finished listed = run_exec(world, {"--sessions"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const std::vector<std::string> rows = lines_of(listed.out);
  ASSERT_EQ(rows.size(), 2u) << listed.out;
  const json::Value index = parse_json(read_text(world.index_path()));
  for (const json::Value& entry : index["entries"]) {
    const std::string id = entry["sessionId"];
    const std::string& row = rows[id == first ? 0 : 1];
    const std::string title = id == first ? "first prompt" : "second prompt";
    EXPECT_EQ(row, concat(id, "\t", entry["modified"].get<std::string>(), "\t", id == first ? 6 : 2, "\t", title));
  }

  // The interactive program's /resume finds the runs' sessions.
  PtySession morvu = world.start();
  // The interactive /resume picks up the session that exec left last, with all 6 messages.
  ASSERT_TRUE(ask(morvu, "/resume", "< from morvu"));
  EXPECT_NE(morvu.screen_text().find(concat(first, ".jsonl (resumed, 6 msgs)")), std::string::npos);
  quit_normally(morvu);
  EXPECT_EQ(world.request(4)["messages"].size(), 6u);
}

}  // namespace
}  // namespace morvu::testing

namespace morvu::testing {
namespace {

// With no terminal to ask on, a call the approve setting asks about is
// declined, unless --yes allowed them all.
TEST(Exec, ApprovalWithoutATerminalDeclinesUnlessYes) {
  // Runs once without and once with --yes, each with a fresh world.
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "--yes" : "no --yes");
    AgentWorld world({ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command": "touch made.txt"})"),
                      ScriptedReply::text_answer("Done.")});
    // The configuration asks for approval of commands, so the bash call needs an answer that no
    // terminal can give.
    write_text(world.home() / ".morvu" / "config.json", R"({"approve": "commands"})");
    std::vector<std::string> arguments = {"make it"};
    if (yes) arguments.insert(arguments.begin(), "--yes");
    const Finished finished = run_exec(world, arguments);
    // Status 0 either way: a declined call is returned to the model as an error result and does
    // not fail the run.
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_EQ(fs::exists(world.project() / "made.txt"), yes);
    // The tool result block that the second request sends back for the call.
    const json::Value result = world.request(1)["messages"].back()["content"][0];
    if (yes) {
      EXPECT_FALSE(result.contains("is_error")) << result;
    } else {
      EXPECT_EQ(result["content"], "the user declined this call");
      EXPECT_EQ(result["is_error"], true);
    }
  }
}

}  // namespace
}  // namespace morvu::testing
