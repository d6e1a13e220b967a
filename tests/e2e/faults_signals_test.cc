// Ctrl-C in every phase of a turn and at the prompt, and the signals that end
// the program at the prompt. Ctrl-C never ends the program; SIGTERM and SIGHUP
// end it with the terminal back in the mode it had before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A long pause that the stand-in cuts short when the test ends.
StreamStep stall() { return StreamStep::pause(std::chrono::seconds(60)); }

TEST(FaultsSignals, CtrlCWhileWaitingForTheAnswerStoresNothingAndGoesOn) {
  AgentWorld world({ScriptedReply::stream({sse::message_start(), stall()}), ScriptedReply::text_answer("Fine")});
  PtySession pty = world.launch();
  send_prompt(pty, "first");
  ASSERT_TRUE(world.server().wait_for_requests(1, patience));
  pty.type(ctrl_c);
  expect_text(pty, "* interrupted");
  expect_text(pty, "* tokens: in=");  // the count depends on whether message_start was read
  send_prompt(pty, "second");
  expect_text(pty, "< Fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const api::Message sent[] = {user_text("first"), user_text("second")};
  const api::Message answer[] = {assistant_text("Fine")};
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsSignals, CtrlCBeforeTheServerAnswersAtAllEndsTheReplyAtOnce) {
  // The server takes the request and never sends a status line: Ctrl-C must
  // not wait for the minute-long response limit and its retries.
  AgentWorld world({ScriptedReply::hang(), ScriptedReply::text_answer("Fine")});
  PtySession pty = world.launch();
  send_prompt(pty, "first");
  ASSERT_TRUE(world.server().wait_for_requests(1, patience));
  const auto pressed = Clock::now();
  pty.type(ctrl_c);
  expect_text(pty, "* interrupted");
  EXPECT_LT(Clock::now() - pressed, std::chrono::seconds(5));
  send_prompt(pty, "second");
  expect_text(pty, "< Fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);
  const api::Message sent[] = {user_text("first"), user_text("second")};
  const api::Message answer[] = {assistant_text("Fine")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsSignals, CtrlCWhileStreamingKeepsThePartialText) {
  AgentWorld world(
      {ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "Partial an"), stall()}),
       ScriptedReply::text_answer("Fine")});
  PtySession pty = world.launch();
  send_prompt(pty, "first");
  expect_text(pty, "< Partial an");
  pty.type(ctrl_c);
  expect_text(pty, "* interrupted");
  send_prompt(pty, "second");
  expect_text(pty, "< Fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const api::Message sent[] = {user_text("first"), assistant_text("Partial an"), user_text("second")};
  const api::Message answer[] = {assistant_text("Fine")};
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsSignals, CtrlCWhileAToolRunsStopsItAndSendsTheResults) {
  AgentWorld world(
      {ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"touch started; sleep 30; echo late"})"),
       ScriptedReply::text_answer("Stopped")});
  PtySession pty = world.launch();
  send_prompt(pty, "run it");
  expect_text(pty, "* bash");
  // Only a command that is running can show that it is stopped.
  const auto begun = Clock::now();
  while (!std::filesystem::exists(world.project() / "started") && Clock::now() - begun < patience) {
    pty.pump(20ms);
  }
  ASSERT_TRUE(std::filesystem::exists(world.project() / "started"));
  const auto pressed = Clock::now();
  pty.type(ctrl_c);
  expect_text(pty, "* tools interrupted");
  expect_text(pty, "< Stopped");
  EXPECT_LT(Clock::now() - pressed, 10s);
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::vector<api::Message> sent = request_messages(requests[1]);
  ASSERT_EQ(sent.size(), 3u);
  const auto* results = std::get_if<api::Blocks>(&sent[2].content);
  ASSERT_TRUE(results != nullptr && results->size() == 1);
  const auto* result = std::get_if<api::ToolResultBlock>(&results->front());
  ASSERT_TRUE(result != nullptr);
  EXPECT_EQ(result->tool_use_id, "toolu_1");
  EXPECT_EQ(result->content.find("late"), std::string::npos) << result->content;
  const api::Message answer[] = {assistant_text("Stopped")};
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsSignals, CtrlCAtThePromptClearsTheLineOnly) {
  AgentWorld world({ScriptedReply::text_answer("Fine")});
  PtySession pty = world.launch();
  ASSERT_TRUE(wait_for_prompt(pty));
  pty.type("typed by mistake");
  expect_text(pty, "typed by mistake");
  pty.type(ctrl_c);
  send_prompt(pty, "hello");
  expect_text(pty, "< Fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  pty.type(ctrl_c);  // on an empty line: still nothing more than a fresh line
  ASSERT_TRUE(wait_for_prompt(pty));
  pty.type("\x04");  // Ctrl-D on the empty line quits
  expect_text(pty, "bye");
  const auto status = pty.wait_exit(patience);
  ASSERT_TRUE(status);
  EXPECT_EQ(describe(*status), "exit 0");
  expect_terminal_restored(pty);

  const auto requests = world.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  const api::Message sent[] = {user_text("hello")};
  const api::Message answer[] = {assistant_text("Fine")};
  EXPECT_EQ(encoded(request_messages(requests[0])), encoded(sent));
  EXPECT_EQ(encoded(read_only_session(world)), encoded(sent, answer));
}

TEST(FaultsSignals, TerminatingSignalsAtThePromptRestoreTheTerminal) {
  // SIGXCPU would dump core by default: no core files from this test.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  // Handled or not by the program itself, every signal whose default ends it.
  for (const int signal_number : {SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGXCPU, SIGRTMIN + 3}) {
    SCOPED_TRACE(signal_number);
    AgentWorld world({ScriptedReply::text_answer("Fine")});
    PtySession pty = world.launch();
    send_prompt(pty, "hello");
    expect_text(pty, "< Fine");
    ASSERT_TRUE(wait_for_prompt(pty));
    pty.type("half a line");
    expect_text(pty, "half a line");  // drawn, so the editor is in raw mode
    pty.send_signal(signal_number);
    const auto status = pty.wait_exit(patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), describe(ExitStatus::by_signal(signal_number)));
    expect_terminal_restored(pty);
    const api::Message stored[] = {user_text("hello"), assistant_text("Fine")};
    EXPECT_EQ(encoded(read_only_session(world)), encoded(stored));
  }
}

TEST(FaultsSignals, ClosedTerminalEndsTheProgramEvenWhenHangUpsAreIgnored) {
  struct Case {
    std::string name;
    ChildSetup setup;
    ExitStatus status;
  };
  const Case cases[] = {
      {"hang-up signal", {}, ExitStatus::by_signal(SIGHUP)},
      // As under nohup: the next read of the closed terminal fails instead.
      {"hang-up ignored", [] { return ::signal(SIGHUP, SIG_IGN) != SIG_ERR; }, ExitStatus::with_code(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentWorld world({ScriptedReply::text_answer("Fine")});
    PtySession pty = world.launch({}, {}, c.setup);
    send_prompt(pty, "hello");
    expect_text(pty, "< Fine");
    ASSERT_TRUE(wait_for_prompt(pty));
    pty.hang_up();
    const auto status = pty.wait_exit(patience);
    ASSERT_TRUE(status) << "still running after its terminal was closed";
    EXPECT_EQ(describe(*status), describe(c.status));
    const api::Message stored[] = {user_text("hello"), assistant_text("Fine")};
    EXPECT_EQ(encoded(read_only_session(world)), encoded(stored));
  }
}

// Whether process `pid` still runs (a zombie has ended).
bool is_alive(pid_t pid) {
  const std::string stat = read_text(concat("/proc/", pid, "/stat"));
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

TEST(FaultsSignals, TerminatingSignalsWhileAToolRunsTakeTheCommandAlong) {
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    AgentWorld world(
        {ScriptedReply::tool_use_answer("toolu_1", "bash", R"({"command":"echo $$ > pid; exec sleep 30"})")});
    PtySession pty = world.launch();
    send_prompt(pty, "run it");
    const auto begun = Clock::now();
    while (read_text(world.project() / "pid").empty() && Clock::now() - begun < patience) pty.pump(20ms);
    const std::string pid_text = read_text(world.project() / "pid");
    ASSERT_FALSE(pid_text.empty());
    const pid_t command = static_cast<pid_t>(std::stol(pid_text));
    ASSERT_TRUE(is_alive(command));
    pty.send_signal(signal_number);
    const auto status = pty.wait_exit(patience);
    ASSERT_TRUE(status);
    EXPECT_EQ(describe(*status), describe(ExitStatus::by_signal(signal_number)));
    expect_terminal_restored(pty);
    // A command the program started must not run on unattended after it.
    const auto ended = Clock::now();
    while (is_alive(command) && Clock::now() - ended < patience) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(is_alive(command));
    if (is_alive(command)) ::kill(command, SIGKILL);
    const api::Message stored[] = {user_text("run it")};
    const std::vector<api::Message> session = read_only_session(world);
    ASSERT_EQ(session.size(), 2u);  // the question and the call; the call never got its result
    EXPECT_EQ(encoded(std::span(session).first(1)), encoded(stored));
  }
}

}  // namespace
}  // namespace morvu::testing
