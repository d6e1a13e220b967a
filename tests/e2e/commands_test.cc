// The slash commands and shell escapes of the input step, typed at the real program.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

// The whole answer "?" and "/help" print, and what follows "* unknown command: …" for a line such
// as "/HELP" or "/"; each step compares the screen with it plus one blank line.
const std::string help =
    "  /resume          Resume last session\n"
    "  /new             Start a new session\n"
    "  /model [name]    Show or switch model\n"
    "  /name <name>     Set session display name\n"
    "  /session         Show session info\n"
    "  /quit, /exit     Quit morvu\n"
    "  /help            Show this help\n"
    "\n"
    "  !cmd             Run cmd, send output to LLM\n"
    "  !!cmd            Run cmd, don't send to LLM\n"
    "\n"
    "  /hotkeys         Show keyboard shortcuts\n"
    "  /skills          List available skills\n"
    "  /skill:name      Load and execute a skill\n";

// The whole answer of "/hotkeys", compared line by line, with the same trailing blank line as the
// help.
const std::string hotkeys =
    "  Navigation:\n"
    "    Left/Right       Move cursor\n"
    "    Ctrl+Left/Right  Move by word\n"
    "    Ctrl-A / Home    Beginning of line\n"
    "    Ctrl-E / End     End of line\n"
    "    Up / Ctrl-P      Previous history\n"
    "    Down / Ctrl-N    Next history\n"
    "\n"
    "  Editing:\n"
    "    Backspace        Delete char before cursor\n"
    "    Delete           Delete char at cursor\n"
    "    Ctrl-U           Clear entire line\n"
    "    Ctrl-K           Delete to end of line\n"
    "    Ctrl-W           Delete word backward\n"
    "    Ctrl-G           Open external editor\n"
    "    Tab              Complete @path\n"
    "\n"
    "  Control:\n"
    "    Enter            Submit input\n"
    "    Ctrl-C           Cancel current line\n"
    "    Ctrl-D           Quit (on empty line)\n"
    "    Ctrl-O           Toggle tool output\n";

// Two models, with m-small chosen. "/model" lists both by name, marks the current one with "*",
// shows prices as input/output per million and sizes in thousands, and prints "notes" on their own
// line.
constexpr std::string_view config = R"({
  "model": "m-small",
  "_models": {
    "m-small": {"context": 100000, "max_output": 8000, "input_cost_per_m": 0.25, "output_cost_per_m": 1.25,
                "extended_thinking": false},
    "m-big": {"context": 200000, "max_output": 32000, "input_cost_per_m": 15, "output_cost_per_m": 75,
              "extended_thinking": true, "notes": "most capable"}
  }
})";

// Whether a screen line is a prompt: ">" alone or after a percentage.
bool is_prompt_line(std::string_view line) {
  // `digits` is the position of the first non-digit. For "50% >" it is 2 and the rest starts with
  // "% >", so the line is a prompt. For "> x" it is 0 and the line falls through to the ">" check.
  // For a line of only digits it is npos and the line is not a prompt.
  const std::size_t digits = line.find_first_not_of("0123456789");
  if (digits != 0 && digits != std::string_view::npos && line.substr(digits).starts_with("% >")) return true;
  return line.starts_with(">");
}

// What the screen shows between the echo of `line` at the latest prompt and the next prompt.
std::string answer_to(const PtySession& morvu, std::string_view line) {
  // "/name   My   project  " is echoed without its trailing spaces, so the search must drop them
  // too.
  std::string typed(line);
  while (!typed.empty() && typed.back() == ' ') typed.pop_back();  // the screen keeps no trailing spaces
  const std::string screen = morvu.screen_text();
  const std::string echo = concat("> ", typed, "\n");
  // rfind picks the latest echo, because lines such as "/name" and "/session" are typed more than
  // once.
  const std::size_t at = screen.rfind(echo);
  // A readable mark instead of an empty answer, so that a failed comparison shows that the echo
  // itself was missing.
  if (at == std::string::npos) return concat("(no echo of ", typed, ")");
  std::string answer;
  std::size_t start = at + echo.size();
  // Each screen line up to the next prompt is kept with its line feed. A blank line adds a lone
  // "\n", which is why each expected answer ends with an extra "\n".
  while (start < screen.size()) {
    std::size_t end = screen.find('\n', start);
    if (end == std::string::npos) end = screen.size();
    const std::string_view shown_line(screen.data() + start, end - start);
    if (is_prompt_line(shown_line)) break;
    answer += concat(shown_line, "\n");
    start = end + 1;
  }
  return answer;
}

TEST(Commands, EveryCommandAtThePrompt) {
  // The first reply reports 50000 input tokens and 5 output. Against m-small's 100000 context this
  // gives the "50%" below. The cost is 50000 × $0.25/M + 5 × $1.25/M ≈ $0.0125.
  AgentWorld world({ScriptedReply::text_answer({"Reviewed."}, 50000, 5), ScriptedReply::text_answer("Seen.")});
  write_text(world.home() / ".morvu" / "config.json", config);
  // Longer than 57 characters, so "/skills" shows its first 57 followed by "...".
  const std::string description = "Check the change for bugs, style and tests, then report the findings in order";
  write_text(world.project() / ".agents" / "skills" / "review" / "SKILL.md",
             concat("---\nname: review\ndescription: ", description, "\n---\nCheck it.\n"));

  PtySession morvu = world.start();
  const std::string id = shown_session_id(morvu);
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"skills:\n  - review\n\ncwd:     "}));
  const std::string session_path = (world.sessions_dir() / concat(id, ".jsonl")).string();

  struct Step {
    std::string line;
    std::string shown;  // the whole answer up to the next prompt
  };
  const Step steps[] = {
      {"?", help},
      {"/help me", help},
      {"/HELP", "* unknown command: /HELP\n" + help},
      {"/", "* unknown command: /\n" + help},
      {"/hotkeys", hotkeys},
      {"/model",
       "  current: m-small\n\n  m-big  $15/75  ctx=200K  out=32K\n    most capable\n"
       "  m-small *  $0.25/1.25  ctx=100K  out=8K\n"},
      {"/model nope", "* model: nope\n  (not in config, pricing unknown)\n"},
      {"/model m-small", "* model: m-small\n"},
      {"/name", "* no name set\n"},
      {"/name   My   project  ", "* name: My   project\n"},
      {"/name", "* My   project\n"},
      {"/new", "* already a new session\n"},
      {"/resume", "* no sessions found for this directory\n"},  // the named entry has no file yet
      {"/skills", concat("  review               ", description.substr(0, 57), "...\n")},
      {"/skill:nope", "* unknown skill: nope\n* use /skills to list available skills\n"},
      {"!!echo hi there", "hi there\n\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    // The wait is for the first line of the answer after a line feed, so the echo of the typed
    // line cannot satisfy it. "!!echo hi there" contains "hi there", but not at the start of a
    // line.
    ASSERT_TRUE(ask(morvu, step.line, concat("\n", step.shown.substr(0, step.shown.find('\n')))))
        << morvu.screen_text();
    EXPECT_EQ(answer_to(morvu, step.line), step.shown + "\n");
  }
  // Every step above is handled locally, including "!!", which runs the command without sending
  // its output.
  EXPECT_TRUE(world.server().requests().empty());  // nothing so far went to the model

  // A fresh session's report, and the index entry that /name wrote.
  ASSERT_TRUE(ask(morvu, "/session", "  modified: "));
  const std::string report = answer_to(morvu, "/session");
  // 10 is the length of "created:  ", and 24 is the length of a timestamp such as
  // "YYYY-MM-DDThh:mm:ss.000Z". With nothing stored yet, "modified" equals "created".
  const std::string created = report.substr(report.find("created:  ") + 10, 24);
  EXPECT_TRUE(is_timestamp(created)) << report;
  EXPECT_EQ(report, concat("  path:     ", session_path, "\n  id:       ", id,
                           "\n  name:     My   project\n  model:    m-small\n  messages: 0\n"
                           "  tokens:   0 in / 0 out\n  cost:     $0.0000\n  created:  ",
                           created, "\n  modified: ", created, "\n\n"));
  // "/name" already wrote an index entry for the session, although its file does not exist yet.
  // With no prompt, the entry carries "No prompt" and zero messages.
  const json::Value entry = json::parse(read_text(world.index_path())).value()["entries"][0];
  EXPECT_EQ(entry["summary"], "My   project");
  EXPECT_EQ(entry["messageCount"], 0);
  EXPECT_EQ(entry["firstPrompt"], "No prompt");

  // A skill invocation is sent as the first prompt.
  ASSERT_TRUE(ask(morvu, "/skill:review focus on tests", "Reviewed."));
  // The skill line is expanded into one user message that wraps the skill's body and appends the
  // words after the skill name as "User: …".
  ASSERT_EQ(world.server().requests().size(), 1u);
  const json::Value first = world.request(0);
  EXPECT_EQ(first["model"], "m-small");
  EXPECT_EQ(first["max_tokens"], 16384);
  EXPECT_EQ(
      first["messages"],
      json::Value::array(
          {{{"role", "user"}, {"content", "<skill name=\"review\">\nCheck it.\n\n</skill>\n\nUser: focus on tests"}}}));
  EXPECT_NE(first["system"][0]["text"].get<std::string>().find(
                concat("\n\n<available-skills>\n<skill name=\"review\" path=\"",
                       (world.project() / ".agents/skills/review/SKILL.md").string(), "\">\n", description,
                       "\n</skill>\n</available-skills>")),
            std::string::npos);
  // The prompt now shows the context share of the last reply: 50000 of 100000.
  EXPECT_TRUE(morvu.screen_text().ends_with("\n50% >")) << morvu.screen_text();

  ASSERT_TRUE(ask(morvu, "/session", "  modified: "));
  // Two messages: the skill prompt and its answer.
  EXPECT_TRUE(appear_in_order(answer_to(morvu, "/session"),
                              {"  messages: 2\n  context:  50%\n  tokens:   50000 in / 5 out\n  cost:     $0.0125\n"}));
  // Once a prompt has been sent, "/resume" is refused rather than replacing the conversation.
  ASSERT_TRUE(ask(morvu, "/resume", "* /resume only works before the first prompt\n"));

  // "!" runs the command and sends its output; the model switch applies to it.
  ASSERT_TRUE(ask(morvu, "/model m-big", "* model: m-big"));
  // "!" shows the command's output and then sends it as a user message. The model switch made just
  // before applies to that request.
  ASSERT_TRUE(ask(morvu, "!echo shell", "Seen."));
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"> !echo shell\nshell\n\n"}));
  const json::Value second = world.request(1);
  EXPECT_EQ(second["model"], "m-big");
  EXPECT_EQ(second["messages"].back(),
            json::Value({{"role", "user"}, {"content", "Shell command: echo shell\nOutput:\nshell\n"}}));
  const json::Value index = json::parse(read_text(world.index_path())).value();
  ASSERT_EQ(index["entries"].size(), 1u);
  // The first prompt is recorded as the bare skill command, without its arguments. Two turns make
  // four messages.
  EXPECT_EQ(index["entries"][0]["firstPrompt"], "/skill:review");
  EXPECT_EQ(index["entries"][0]["messageCount"], 4);

  // /new after a turn: a new session with its own header.
  ASSERT_TRUE(ask(morvu, "/new", "* starting new session\n"));
  const std::string new_id = shown_session_id(morvu);
  EXPECT_NE(new_id, id);
  // The new header repeats the skills list and ends with the new session id, then an empty prompt.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"* starting new session\nskills:\n  - review\n\ncwd:     ",
                                                    concat("session: ", new_id, "\n\n\n>")}));
  morvu.type("/exit\r");
  ASSERT_TRUE(expect_text(morvu, "bye"));
  EXPECT_EQ(morvu.wait_exit(patience), ExitStatus::with_code(0));
}

TEST(Commands, WaysToQuit) {
  AgentWorld world;
  // "/quit" followed by extra words, "/exit", Enter on an empty line, and Ctrl-D. All four runs
  // share one world, so the final check covers every run.
  for (const std::string keys : {"/quit now\r", "/exit\r", "\r", "\x04"}) {
    SCOPED_TRACE(::testing::PrintToString(keys));
    PtySession morvu = world.start();
    morvu.type(keys);
    ASSERT_TRUE(expect_text(morvu, "bye"));
    EXPECT_EQ(morvu.wait_exit(patience), ExitStatus::with_code(0));
    ASSERT_TRUE(morvu.attributes());
    // Each way of quitting must leave the terminal in the mode it had before the program started.
    EXPECT_TRUE(same_mode(morvu.initial_attributes(), *morvu.attributes()));
  }
  // A session left without input leaves no trace.
  EXPECT_TRUE(fs::is_empty(world.sessions_dir()));
}

TEST(Commands, FirstPromptRules) {
  AgentWorld world(
      {ScriptedReply::text_answer("One."), ScriptedReply::text_answer("Two."), ScriptedReply::text_answer("Three.")});
  {
    PtySession morvu = world.start();
    ASSERT_TRUE(ask(morvu, "!echo first", "One."));
    quit_normally(morvu);
  }
  {
    PtySession morvu = world.start();
    // A first prompt of 150 bytes is kept as its first 100 bytes, then "..." and a note with the
    // full length.
    ASSERT_TRUE(ask(morvu, std::string(150, 'p'), "Two."));
    ASSERT_TRUE(ask(morvu, "later", "Three."));
    quit_normally(morvu);
  }
  const json::Value index = json::parse(read_text(world.index_path())).value();
  ASSERT_EQ(index["entries"].size(), 2u);
  // Entries follow the order of the sessions, and a "!" command is recorded without its "!".
  EXPECT_EQ(index["entries"][0]["firstPrompt"], "echo first");
  EXPECT_EQ(index["entries"][1]["firstPrompt"], concat(std::string(100, 'p'), "...\n(truncated, 150 bytes total)"));
}

}  // namespace
}  // namespace morvu::testing
