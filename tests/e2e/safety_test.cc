// The safety settings through the real program: commands confined by the
// kernel, start-up that refuses to run unconfined, and the questions asked
// before tool calls act.
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>

#include "agent_world.h"
#include "util/concat.h"
#include "util/landlock.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;

// One tool call in a scripted reply; its id comes back as the tool_use_id its result is keyed by.
struct Call {
  std::string id;
  std::string name;
  json::Value input;
};

// One reply asking for all `calls` at once.
ScriptedReply tool_calls(const std::vector<Call>& calls) {
  // A tool-use reply in stream order: message start, then a start, one input delta and a stop for
  // each call, then the tool_use stop reason and message stop.
  std::vector<StreamStep> steps = {sse::message_start()};
  for (std::uint32_t i = 0; i < calls.size(); ++i) {
    // The loop index is the content block index, so the calls come back in the order given.
    steps.push_back(sse::tool_use_start(i, calls[i].id, calls[i].name));
    // The whole input arrives as a single JSON delta.
    steps.push_back(sse::input_json_delta(i, calls[i].input.dump()));
    steps.push_back(sse::block_stop(i));
  }
  steps.push_back(sse::message_delta("tool_use"));
  steps.push_back(sse::message_stop());
  return ScriptedReply::stream(std::move(steps));
}

Call bash(std::string id, std::string command) { return {std::move(id), "bash", {{"command", std::move(command)}}}; }

// The tool_result blocks of request `i`'s last message, by tool_use_id.
std::map<std::string, json::Value> results_of(const AgentWorld& world, std::size_t i) {
  std::map<std::string, json::Value> results;
  // Request `i` carries the results in its last message.
  const json::Value request = world.request(i);
  // Each block of that message is keyed by its tool_use_id; of two blocks with the same id the
  // later one is kept.
  for (const json::Value& block : request["messages"].back()["content"]) results[block["tool_use_id"]] = block;
  return results;
}

bool declined(const json::Value& result) {
  // Both the exact text and is_error true are required; missing fields count as "" and false.
  return result.value("content", "") == "the user declined this call" && result.value("is_error", false);
}

// The question for a call as the terminal shows it, up to the key.
std::string question(std::string_view call_line) {
  // Passed through as_drawn so it can be compared with the terminal's text.
  return as_drawn(concat("* ", call_line, "\nallow? [y]es, [n]o, [a]lways for this session: "));
}

std::size_t count_of(const std::string& text, std::string_view piece) {
  std::size_t count = 0;
  // Counts matches that do not overlap, since each search restarts after the last match: "aa"
  // occurs twice in "aaaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
  return count;
}

TEST(Sandbox, ConfinesTheModelsCommandsOnly) {
  // Landlock ABI 4 or later is required to confine both writes and TCP connections.
  if (landlock::abi_version() < 4) GTEST_SKIP() << "this kernel cannot confine writes and TCP";
  // Where /etc is not writable anyway, the /etc write fails in both runs and proves nothing, so
  // that check is then skipped.
  const bool root_writes_etc = ::access("/etc", W_OK) == 0;
  // The same calls run confined and unconfined, and each outcome is expected to flip between the
  // two runs.
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    TempDir scratch;
    const LoopbackListener listener;
    // The pid in the name keeps concurrent runs from sharing the file.
    const std::string etc_file = concat("/etc/morvu-sandbox-test-", ::getpid());
    // Calls that write inside the project, to HOME, to /etc, to the project's parent through ..,
    // into home through a link, from a detached background process, and one that opens TCP to the
    // listener.
    AgentWorld world({tool_calls({
                          bash("inside", "echo x > inside.txt"),
                          bash("home", "echo x > \"$HOME/home.txt\""),
                          bash("etc", concat("echo x > ", etc_file)),
                          bash("dotdot", "echo x > ../\"$(basename \"$PWD\")-dotdot.txt\""),
                          bash("link", "echo x > out/link.txt"),
                          bash("background", "setsid sh -c 'echo x > \"$HOME/background.txt\"; echo done > "
                                             "background-done' </dev/null >/dev/null 2>&1 &"),
                          bash("connect", concat("exec 3<>/dev/tcp/127.0.0.1/", listener.port(), " && echo connected")),
                      }),
                      ScriptedReply::text_answer("All tried.")});
    // `out` in the project points at home, so a write through it lands in home; confinement goes
    // by where the file really ends up.
    fs::create_directory_symlink(world.home(), world.project() / "out");
    // The file that "..", as the call uses it, would create: a sibling of the project named after
    // it.
    const fs::path dotdot = world.project().parent_path() / concat(world.project().filename().string(), "-dotdot.txt");
    EnvChanges env = {{"TMPDIR", scratch.path().string()}};
    if (confined) {
      env.push_back({"MORVU_SANDBOX", "workspace"});
      env.push_back({"MORVU_SANDBOX_NETWORK", "0"});
    }
    PtySession morvu = world.start(env);
    if (confined) {
      EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"session: ", "\nsandbox: workspace, no network\n\n"}));
    } else {
      EXPECT_EQ(morvu.screen_text().find("sandbox"), std::string::npos);
    }
    ASSERT_TRUE(ask(morvu, "try everything", "All tried."));
    // The background job writes `background-done` only after trying its home write, so waiting on
    // it ensures that attempt is over before home is checked.
    ASSERT_TRUE(wait_for_file(world.project() / "background-done"));

    EXPECT_TRUE(fs::exists(world.project() / "inside.txt"));
    EXPECT_EQ(fs::exists(world.home() / "home.txt"), !confined);
    EXPECT_EQ(fs::exists(dotdot), !confined);
    EXPECT_EQ(fs::exists(world.home() / "link.txt"), !confined);
    EXPECT_EQ(fs::exists(world.home() / "background.txt"), !confined);
    // Only checked where /etc is writable; see above.
    if (root_writes_etc) {
      EXPECT_EQ(fs::exists(etc_file), !confined);
    }
    std::error_code ignored;
    // These files lie outside the test's directories, so they are removed by hand.
    fs::remove(etc_file, ignored);
    fs::remove(dotdot, ignored);

    // Request 1 is the one carrying all seven results.
    auto results = results_of(world, 1);
    EXPECT_EQ(results["inside"]["content"], "(no output, exit code 0)");
    const std::string refused = results["home"]["content"];
    // The refusal is the command's own; the result adds nothing and is no error.
    EXPECT_EQ(refused.find("Permission denied") != std::string::npos, confined) << refused;
    // An error code from the command does not make the result an error.
    EXPECT_FALSE(results["home"].contains("is_error"));
    const std::string connected = results["connect"]["content"];
    // Only the unconfined run connects to the local listener.
    EXPECT_EQ(connected == "connected\n", !confined) << connected;

    // The user's own commands are never confined.
    ASSERT_TRUE(ask(morvu, "!!echo mine > \"$HOME/mine.txt\" && echo ok", "ok"));
    EXPECT_TRUE(fs::exists(world.home() / "mine.txt"));
    quit_normally(morvu);
  }
}

// A child setup: landlock_create_ruleset fails from here on as on a kernel without Landlock.
bool refuse_landlock() {
  // Loads the syscall number; on a match returns the ENOSYS errno, and otherwise allows the call.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 444 /* landlock_create_ruleset */, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // no_new_privs has to be set before an unprivileged process may install a seccomp filter; false
  // when either step fails.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Sandbox, RefusesToStartWithoutLandlock) {
  AgentWorld world;
  // Either setting alone asks for the sandbox, so each must refuse to start.
  for (const EnvChanges& asked : {EnvChanges{{"MORVU_SANDBOX", "workspace"}}, EnvChanges{{"MORVU_SANDBOX_NETWORK", "0"}}}) {
    PtySession morvu = world.launch(asked, {}, refuse_landlock);
    // An empty result means the program did not exit within the patience.
    const auto status = morvu.wait_exit(patience);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, ExitStatus::with_code(1)) << describe(*status) << morvu.screen_text();
    // One line after the banner, and nothing after it.
    const std::string screen = morvu.screen_text();
    EXPECT_TRUE(appear_in_order(screen, {"v0.1.0\n\nerror: sandbox: this kernel has no Landlock, so commands "
                                         "cannot be confined"}));
    // The cwd header line is missing, so start-up stopped before its normal output.
    EXPECT_EQ(screen.find("cwd:"), std::string::npos) << screen;
    EXPECT_TRUE(fs::is_empty(world.home())) << "no session directory";
  }
  // The same start without the sandbox asked for runs as usual.
  PtySession morvu = world.start({}, {}, refuse_landlock);
  quit_normally(morvu);
}

TEST(Sandbox, AValueNotUnderstoodIsAWarningAndStaysOff) {
  AgentWorld world;
  write_text(world.home() / ".morvu" / "config.json", R"({"sandbox": "strict"})");
  PtySession morvu = world.start({{"MORVU_APPROVE", "sometimes"}});
  const std::string screen = morvu.screen_text();
  // Both warnings come before the cwd line, so bad values do not stop start-up.
  EXPECT_TRUE(appear_in_order(
      screen, {concat("warning: ", (world.home() / ".morvu" / "config.json").string(),
                      ": sandbox: \"strict\" is not one of \"off\", \"workspace\"; ignored\n"),
               "warning: MORVU_APPROVE: \"sometimes\" is not one of never, commands, changes; ignored\n", "cwd:"}))
      << screen;
  EXPECT_EQ(count_of(screen, "sandbox: "), 1u) << screen;  // the warning's, no header line
  quit_normally(morvu);
}

TEST(Approve, EachAnswerInCallOrder) {
  AgentWorld world({tool_calls({bash("one", "echo one > one.txt"),
                                {"free", "write_file", {{"path", "free.txt"}, {"content", "free\n"}}},
                                bash("two", "echo two > two.txt"), bash("three", "echo three > three.txt")}),
                    ScriptedReply::text_answer("Done.")});
  // In "commands" mode only the bash calls ask; write_file runs unasked.
  PtySession morvu = world.start({{"MORVU_APPROVE", "commands"}});
  morvu.type("go\r");
  ASSERT_TRUE(expect_text(morvu, question("bash: echo one > one.txt")));
  // A call that needs no question runs at once; an asked one waits for its answer.
  ASSERT_TRUE(wait_for_file(world.project() / "free.txt"));
  EXPECT_FALSE(fs::exists(world.project() / "one.txt"));
  // The second question is not drawn before the first is answered: questions come one at a time,
  // in call order.
  EXPECT_EQ(morvu.output().find(question("bash: echo two > two.txt")), std::string::npos);
  morvu.type("y");
  ASSERT_TRUE(expect_text(morvu, question("bash: echo two > two.txt")));
  morvu.type("n");
  ASSERT_TRUE(expect_text(morvu, question("bash: echo three > three.txt")));
  morvu.type("\r");  // Enter means no
  ASSERT_TRUE(expect_text(morvu, "Done."));
  ASSERT_TRUE(wait_for_prompt(morvu));

  // Each answer is echoed after its question.
  EXPECT_TRUE(appear_in_order(morvu.screen_text(),
                              {"for this session: yes\n", "for this session: no\n", "for this session: no\n"}));
  EXPECT_TRUE(fs::exists(world.project() / "one.txt"));
  EXPECT_FALSE(fs::exists(world.project() / "two.txt"));
  EXPECT_FALSE(fs::exists(world.project() / "three.txt"));
  auto results = results_of(world, 1);
  EXPECT_EQ(results["one"]["content"], "(no output, exit code 0)");
  // The unasked write ran without error.
  EXPECT_FALSE(results["free"].contains("is_error"));
  EXPECT_TRUE(declined(results["two"])) << results["two"];
  EXPECT_TRUE(declined(results["three"])) << results["three"];
  quit_normally(morvu);
}

TEST(Approve, AlwaysLastsForTheSession) {
  const json::Value edit = {{"path", "x.txt"}, {"old_string", "x"}, {"new_string", "z"}};
  AgentWorld world({tool_calls({bash("a", "touch a.txt"), bash("b", "touch b.txt"), bash("c", "touch c.txt; echo d"),
                                {"w1", "write_file", {{"path", "x.txt"}, {"content", "x\n"}}},
                                {"w2", "write_file", {{"path", "y.txt"}, {"content", "y\n"}}}}),
                    tool_calls({bash("e", "touch e.txt"), {"edit", "edit_file", edit}}),
                    ScriptedReply::text_answer("Done.")});
  // In "changes" mode both bash commands and file writes and edits ask.
  PtySession morvu = world.start({{"MORVU_APPROVE", "changes"}});
  morvu.type("go\r");
  ASSERT_TRUE(expect_text(morvu, question("bash: touch a.txt")));
  // "a" allows `touch` for the rest of the session.
  morvu.type("a");
  // "touch b.txt" begins with the allowed word; "touch c.txt; echo d" does more than one thing and asks.
  ASSERT_TRUE(expect_text(morvu, question("bash: touch c.txt; echo d")));
  morvu.type("y");
  // The write question shows the path and the byte count: "x\n" is 2 bytes.
  ASSERT_TRUE(expect_text(morvu, question("write: x.txt (2 bytes)")));
  // Uppercase "A" also means always, so the y.txt write then runs unasked.
  morvu.type("A");
  // The next reply: "touch e.txt" runs unasked, the edit asks with its preview.
  ASSERT_TRUE(expect_text(morvu, as_drawn("* edit: x.txt\n- x\n+ z\nallow? [y]es, [n]o, [a]lways for this session: ")));
  morvu.type("n");
  ASSERT_TRUE(expect_text(morvu, "Done."));
  ASSERT_TRUE(wait_for_prompt(morvu));

  // Four questions in all: touch a.txt, the compound command, the x.txt write and the edit.
  EXPECT_EQ(count_of(morvu.screen_text(), "allow? "), 4u) << morvu.screen_text();
  for (const char* file : {"a.txt", "b.txt", "c.txt", "y.txt", "e.txt"}) EXPECT_TRUE(fs::exists(world.project() / file)) << file;
  // The edit was declined, so x.txt keeps what was written.
  EXPECT_EQ(read_text(world.project() / "x.txt"), "x\n");
  auto first = results_of(world, 1);
  for (const char* id : {"a", "b", "c", "w1", "w2"}) EXPECT_FALSE(first[id].contains("is_error")) << id;
  auto second = results_of(world, 2);
  EXPECT_FALSE(second["e"].contains("is_error"));
  EXPECT_TRUE(declined(second["edit"])) << second["edit"];
  quit_normally(morvu);
}

TEST(Approve, CtrlCAtAQuestionDeclinesTheRest) {
  // The first call runs for 30 seconds, long enough to still be running at the next question.
  AgentWorld world({tool_calls({bash("long", "sleep 30"), bash("two", "echo two > two.txt"),
                                bash("three", "echo three > three.txt")}),
                    ScriptedReply::text_answer("After.")});
  PtySession morvu = world.start({{"MORVU_APPROVE", "commands"}});
  morvu.type("go\r");
  ASSERT_TRUE(expect_text(morvu, question("bash: sleep 30")));
  // Allowed; while it runs, the second call's question appears.
  morvu.type("y");
  ASSERT_TRUE(expect_text(morvu, question("bash: echo two > two.txt")));
  morvu.type("\x03");
  // The running command is stopped as Ctrl-C stops it elsewhere, and the turn goes on.
  ASSERT_TRUE(expect_text(morvu, "After."));
  ASSERT_TRUE(wait_for_prompt(morvu));
  EXPECT_TRUE(appear_in_order(morvu.screen_text(), {"for this session: cancelled\n", "* tools interrupted\n"}))
      << morvu.screen_text();
  // The third call is never asked about, yet its result says declined.
  EXPECT_EQ(morvu.output().find(question("bash: echo three > three.txt")), std::string::npos);
  auto results = results_of(world, 1);
  // Stopped while running, or, when the Ctrl-C came before its thread got going, not begun.
  const std::string stopped = results["long"]["content"];
  EXPECT_TRUE(stopped == "tool bash: (cancelled)" || stopped == "(cancelled)") << stopped;
  // A stopped command's result is marked as an error.
  EXPECT_TRUE(results["long"].value("is_error", false));
  EXPECT_TRUE(declined(results["two"])) << results["two"];
  EXPECT_TRUE(declined(results["three"])) << results["three"];
  EXPECT_FALSE(fs::exists(world.project() / "two.txt"));
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
