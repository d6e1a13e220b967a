/*
 * Tests the approval layer in two parts. The first part checks which calls an ApprovalPolicy asks
 * about in each mode, how an "always" answer widens to a whole tool or to a command's first word,
 * how single keys map to answers, and how the question text is rendered. The second part checks
 * how run_tool_batch interleaves questions with running calls. The batch tests use a stub runner
 * and a scripted or terminal-less asker, then compare the results, which come back in call order.
 * Each test clears the interrupt flag first, because a cancel answer leaves one requested.
 */
#include "tool/approval.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support.h"
#include "tool/tool.h"
#include "util/interrupt.h"

namespace morvu::tool {
namespace {

namespace fs = std::filesystem;
using context::ApproveMode;

// Builds a bash call whose input object holds only the "command" argument.
ToolCall bash(std::string id, std::string command) { return {std::move(id), "bash", {{"command", std::move(command)}}}; }

TEST(Approval, WhichCallsAsk) {
  const ToolCall write{"w", "write_file", {{"path", "a"}, {"content", "x"}}};
  const ToolCall edit{"e", "edit_file", {{"path", "a"}, {"old_string", "x"}, {"new_string", "y"}}};
  const ToolCall read{"r", "read_file", {{"path", "a"}}};
  const ToolCall listing{"l", "ls", json::Value::object()};
  const ToolCall command = bash("b", "make test");
  struct Case {
    ApproveMode mode;
    std::vector<bool> asks;  // write, edit, read, ls, bash
  };
  // never asks about nothing; commands asks only about bash; changes asks about write, edit and
  // bash. read_file and ls are never asked about in any mode.
  for (const Case& c : {Case{ApproveMode::never, {false, false, false, false, false}},
                        Case{ApproveMode::commands, {false, false, false, false, true}},
                        Case{ApproveMode::changes, {true, true, false, false, true}}}) {
    const ApprovalPolicy policy(c.mode);
    EXPECT_EQ((std::vector<bool>{policy.needs_question(write), policy.needs_question(edit),
                                 policy.needs_question(read), policy.needs_question(listing),
                                 policy.needs_question(command)}),
              c.asks);
  }
}

TEST(Approval, AlwaysCoversTheToolOrTheCommandsFirstWord) {
  ApprovalPolicy policy(ApproveMode::changes);
  // Allowing a bash call records the command's first word after leading whitespace, here "git",
  // not the whole command.
  policy.allow_always(bash("1", "  git status"));
  // Allowing a non-bash call covers that tool name whatever its arguments, as the "b"/"y" write
  // below shows.
  policy.allow_always({"w", "write_file", {{"path", "a"}, {"content", "x"}}});
  EXPECT_FALSE(policy.needs_question(bash("2", "git log -3")));
  // A tab before the command and two spaces after the word still give the first word "git".
  EXPECT_FALSE(policy.needs_question(bash("3", "\tgit  diff")));
  EXPECT_FALSE(policy.needs_question({"w2", "write_file", {{"path", "b"}, {"content", "y"}}}));
  // Allowing write_file does not extend to edit_file.
  EXPECT_TRUE(policy.needs_question({"e", "edit_file", {{"path", "a"}, {"old_string", "x"}, {"new_string", "y"}}}));
  // "gitk" starts with the same letters but is a different word, so it still asks.
  EXPECT_TRUE(policy.needs_question(bash("4", "gitk")));
  EXPECT_TRUE(policy.needs_question(bash("5", "rm -rf build")));
  // A command that begins with an allowed word but does more than one thing still asks.
  for (const char* compound : {"git status; rm -rf ~", "git log && curl x", "git log | sh", "git log > ~/.bashrc",
                               "git $(rm x)", "git `rm x`", "git log\nrm x", "git log & rm x"}) {
    // Streaming the command names the failing case in the test output.
    EXPECT_TRUE(policy.needs_question(bash("6", compound))) << compound;
  }
  // A bash call with no command argument has no first word to match, so it asks even with "git"
  // allowed.
  EXPECT_TRUE(policy.needs_question({"7", "bash", json::Value::object()}));
  EXPECT_EQ(first_word("  ls -la"), "ls");
  // Input made only of whitespace gives the empty word.
  EXPECT_EQ(first_word(" \t "), "");
}

TEST(Approval, KeysAndQuestionText) {
  // Only y, Y, a and the Ctrl-C byte mean something; any other input, including Enter, an
  // arrow-key sequence and the whole word "yes", counts as no.
  EXPECT_EQ(answer_of_key("y"), Answer::yes);
  EXPECT_EQ(answer_of_key("Y"), Answer::yes);
  EXPECT_EQ(answer_of_key("a"), Answer::always);
  EXPECT_EQ(answer_of_key("\x03"), Answer::cancel);
  for (const char* other : {"n", "\r", "\n", "", "x", "\x1b[A", "yes", "\x04"}) {
    EXPECT_EQ(answer_of_key(other), Answer::no) << other;
  }
  // The command is shown verbatim, its inner line break and indent kept, followed by one newline.
  EXPECT_EQ(question_text(bash("b", "make\n  test")), "* bash: make\n  test\n");
  // The size is in bytes, not characters: "héllo\n" is 7 bytes because é takes two in UTF-8.
  EXPECT_EQ(question_text({"w", "write_file", {{"path", "notes.txt"}, {"content", "héllo\n"}}}),
            "* write: notes.txt (7 bytes)\n");
  // The edit view lists old lines with "- " and new ones with "+ "; the \r of the CRLF ending is
  // dropped from the shown line.
  EXPECT_EQ(question_text({"e", "edit_file", {{"path", "a.c"}, {"old_string", "int x;\r\nint y;\n"}, {"new_string", "long x;"}}}),
            "* edit: a.c\n- int x;\n- int y;\n+ long x;\n");
}

// Records the questions and answers them from a list.
struct ScriptedAsker {
  // Answers are handed out in the order the questions arrive.
  std::vector<Answer> answers;
  // Ids of the calls asked about, in order, for checking which calls were questioned.
  std::vector<std::string> asked;
  Answer operator()(const ToolCall& call) {
    asked.push_back(call.id);
    // at() throws when more questions come than answers were scripted, which fails the test.
    return answers.at(asked.size() - 1);
  }
};

// Stub runner that never touches the file system and reports no error.
api::ToolResultBlock ran(const ToolCall& call, const fs::path&) { return {call.id, "ran", std::nullopt}; }

// In commands mode the ls call is never asked about. Call 3 answered no comes back as
// declined_text flagged as an error, and "always" on call 4 allows the word "echo", so call 5 runs
// unasked.
TEST(RunToolBatch, AsksInCallOrderAndDeclines) {
  testing::TempDir dir;
  clear_interrupt();
  ApprovalPolicy policy(ApproveMode::commands);
  ScriptedAsker asker{{Answer::yes, Answer::no, Answer::always}, {}};
  const Approval approval{policy, [&asker](const ToolCall& call) { return asker(call); }};
  auto batch = run_tool_batch({bash("1", "make"), {"2", "ls", json::Value::object()}, bash("3", "rm -rf /"),
                               bash("4", "echo a"), bash("5", "echo b")},
                              dir.path(), ran, &approval);
  EXPECT_EQ(asker.asked, (std::vector<std::string>{"1", "3", "4"}));  // "always" for echo covers call 5
  EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{{"1", "ran", std::nullopt},
                                                      {"2", "ran", std::nullopt},
                                                      {"3", std::string(declined_text), true},
                                                      {"4", "ran", std::nullopt},
                                                      {"5", "ran", std::nullopt}}));
  // A plain no does not request an interrupt.
  EXPECT_FALSE(interrupt_requested());
  // The "always" lasts beyond the batch.
  EXPECT_FALSE(policy.needs_question(bash("6", "echo c")));
}

TEST(RunToolBatch, WithoutATerminalAskedCallsAreDeclinedUnlessAllowedUpFront) {
  testing::TempDir dir;
  clear_interrupt();
  for (const bool allow_all : {false, true}) {
    ApprovalPolicy policy(ApproveMode::commands);
    // answer_without_terminal(false) declines every asked call, and (true) approves them; unasked
    // calls run either way.
    const Approval approval{policy, answer_without_terminal(allow_all)};
    auto batch = run_tool_batch({bash("1", "make"), {"2", "ls", json::Value::object()}}, dir.path(), ran, &approval);
    const api::ToolResultBlock first =
        allow_all ? api::ToolResultBlock{"1", "ran", std::nullopt} : api::ToolResultBlock{"1", std::string(declined_text), true};
    EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{first, {"2", "ran", std::nullopt}}));
  }
}

TEST(RunToolBatch, CtrlCAtAQuestionDeclinesTheRest) {
  testing::TempDir dir;
  clear_interrupt();
  ApprovalPolicy policy(ApproveMode::changes);
  // Call 1 gets yes and call 2 gets cancel; no further answers are scripted, so a third question
  // would fail at().
  ScriptedAsker asker{{Answer::yes, Answer::cancel}, {}};
  const Approval approval{policy, [&asker](const ToolCall& call) { return asker(call); }};
  auto batch = run_tool_batch({bash("1", "make"), bash("2", "make install"), {"3", "read_file", {{"path", "x"}}},
                               {"4", "write_file", {{"path", "x"}, {"content", ""}}}},
                              dir.path(), ran, &approval);
  // After the cancel no more questions come: the write in call 4 is declined without asking.
  EXPECT_EQ(asker.asked, (std::vector<std::string>{"1", "2"}));
  // Calls that need no question, like the read in call 3, still run after a cancel; only asked
  // calls are declined.
  EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{{"1", "ran", std::nullopt},
                                                      {"2", std::string(declined_text), true},
                                                      {"3", "ran", std::nullopt},
                                                      {"4", std::string(declined_text), true}}));
  // clear_interrupt returns true here, showing that the cancel left an interrupt requested.
  EXPECT_TRUE(clear_interrupt());
}

TEST(RunToolBatch, CallsWithoutQuestionStartAtOnceAndAskedOnesOnlyAfterTheAnswer) {
  testing::TempDir dir;
  clear_interrupt();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  // Records start order under the shared mutex and wakes the asker on each start.
  auto runner = [&](const ToolCall& call, const fs::path&) {
    std::lock_guard lock(mutex);
    started.push_back(call.id);
    changed.notify_all();
    return api::ToolResultBlock{call.id, "ran", std::nullopt};
  };
  ApprovalPolicy policy(ApproveMode::commands);
  bool free_call_ran_before_question = false;
  bool asked_call_waited = false;
  const Approval approval{policy, [&](const ToolCall&) {
                            std::unique_lock lock(mutex);
                            // wait_for with a predicate returns whether the predicate held, so
                            // this is false only if no call started within 10 seconds.
                            free_call_ran_before_question = changed.wait_for(
                                lock, std::chrono::seconds(10), [&] { return !started.empty(); });
                            // Exactly "free" has started while the question is open, so the asked
                            // call is still waiting for its answer.
                            asked_call_waited = started == std::vector<std::string>{"free"};
                            return Answer::yes;
                          }};
  auto batch = run_tool_batch({bash("asked", "make"), {"free", "ls", json::Value::object()}}, dir.path(), runner,
                              &approval);
  EXPECT_TRUE(free_call_ran_before_question);
  EXPECT_TRUE(asked_call_waited);
  // Both calls have run once the answer is given.
  EXPECT_EQ(started.size(), 2u);
}

}  // namespace
}  // namespace morvu::tool
