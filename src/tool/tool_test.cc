/*
 * Exercises the tool layer from the outside: execute_tool's name and argument rules,
 * run_tool_call's result shaping and error printing, and run_tool_batch's ordering, concurrency
 * and failure handling. Each test works in its own temporary directory, passed as the working
 * directory. StderrCapture redirects descriptor 2 into a file so the "* error:" lines can be
 * compared exactly. Tests that depend on the interrupt flag set or clear it themselves, because
 * the flag is shared by the whole process.
 */
#include "tool/tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support.h"
#include "util/concat.h"
#include "util/interrupt.h"

namespace morvu::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Collects what is written to standard error while it lives.
class StderrCapture {
 public:
  // Keeps a duplicate of descriptor 2, then points 2 at the capture file; the opened descriptor is
  // closed because 2 now refers to the same file.
  StderrCapture() : file_(dir_.path() / "stderr") {
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Restores standard error even when text() was never called.
  ~StderrCapture() { restore(); }
  std::string text() {
    // Restoring first puts standard error back before the file is read, so later output is not
    // mixed in.
    restore();
    return testing::read_text(file_);
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so a second call from the destructor does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Declared before file_ because members are built in declaration order, and file_'s initialiser
  // calls dir_.path().
  testing::TempDir dir_;
  fs::path file_;
  int saved_ = -1;
};

// Folds success and failure into one string, so a single table column can hold either.
std::string outcome(const std::expected<std::string, AgentError>& result) {
  return result ? *result : result.error().display();
}

TEST(ExecuteTool, ArgumentAndDispatchRules) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "f.txt", "one\ntwo\n");
  struct Case {
    std::string name;
    json::Value input;
    std::string result;
  };
  // Names must match exactly, so case, a prefix and a trailing space are all unknown; a path that
  // is not a string counts as missing; a negative limit returns every line.
  const Case cases[] = {
      {"READ_FILE", {{"path", "f.txt"}}, "tool READ_FILE: unknown tool"},
      {"read", {{"path", "f.txt"}}, "tool read: unknown tool"},
      {"read_file ", {{"path", "f.txt"}}, "tool read_file : unknown tool"},
      {"read_file", json::Value::array({"f.txt"}), "tool read_file: missing path"},
      {"read_file", {{"path", 5}}, "tool read_file: missing path"},
      {"read_file", {{"path", nullptr}}, "tool read_file: missing path"},
      {"read_file", {{"path", "f.txt"}, {"offset", 2.0}}, "1\tone\n2\ttwo\n"},
      {"read_file", {{"path", "f.txt"}, {"limit", 1}}, "1\tone\n"},
      {"read_file", {{"path", "f.txt"}, {"limit", -1}}, "1\tone\n2\ttwo\n"},
      {"write_file", {{"content", "x"}}, "tool write_file: missing path"},
      {"write_file", {{"path", "g.txt"}}, "tool write_file: missing content"},
      {"write_file", {{"path", "../g.txt"}}, "tool write_file: missing content"},  // arguments before path checks
      {"edit_file", {{"old_string", "a"}, {"new_string", "b"}}, "tool edit_file: missing path"},
      {"edit_file", {{"path", "f.txt"}, {"new_string", "b"}}, "tool edit_file: missing old_string"},
      {"edit_file", {{"path", "f.txt"}, {"old_string", "a"}}, "tool edit_file: missing new_string"},
      {"bash", {{"timeout", 5}}, "tool bash: missing command"},
      {"bash", {{"command", "echo hi"}, {"timeout", 2.5}}, "hi\n"},
      {"ls", json::Value(nullptr), "f.txt\n"},
      {"find", {{"path", "."}}, "tool find: missing pattern"},
      {"grep", {{"pattern", 7}}, "tool grep: missing pattern"},
  };
  for (const Case& c : cases) {
    // Labels a failing case with its tool name and input.
    SCOPED_TRACE(concat(c.name, " ", c.input.dump()));
    EXPECT_EQ(outcome(execute_tool(dir.path(), c.name, c.input)), c.result);
  }
}

TEST(RunToolCall, ResultsAndErrors) {
  testing::TempDir dir;
  clear_interrupt();
  auto listed = run_tool_call({"id1", "bash", {{"command", "echo hi"}}}, dir.path());
  EXPECT_EQ(listed, (api::ToolResultBlock{"id1", "hi\n", std::nullopt}));

  // Started after the first call, so only the two failing calls' lines are compared.
  StderrCapture capture;
  auto failed = run_tool_call({"id2", "nope", json::Value::object()}, dir.path());
  auto refused = run_tool_call({"id3", "read_file", {{"path", "/etc"}}}, dir.path());
  EXPECT_EQ(capture.text(),
            "* error: tool nope: unknown tool\n* error: security: path /etc is outside working directory\n");
  EXPECT_EQ(failed, (api::ToolResultBlock{"id2", "tool nope: unknown tool", true}));
  EXPECT_EQ(refused.content, "security: path /etc is outside working directory");
}

TEST(RunToolCall, CutsTextsToFiftyThousandBytes) {
  testing::TempDir dir;
  clear_interrupt();
  // Ten numbered lines of exactly 5000 bytes fill the listing's 50000 bytes; the
  // eleventh makes read_file cut it, and its marker and hint push the text past
  // 50000 bytes, where the result's own cut applies.
  std::string text;
  for (int i = 1; i <= 11; ++i) text += concat(std::string(i < 10 ? 4997 : 4996, 'r'), "\n");
  testing::write_text(dir.path() / "f.txt", text);
  auto direct = execute_tool(dir.path(), "read_file", {{"path", "f.txt"}});
  ASSERT_TRUE(direct.has_value());
  ASSERT_GT(direct->size(), 50000u);
  auto result = run_tool_call({"id", "read_file", {{"path", "f.txt"}}}, dir.path());
  // The cut keeps the first 50000 bytes and reports the size of the whole uncut text.
  EXPECT_EQ(result.content, concat(direct->substr(0, 50000), "...\n(truncated, ", direct->size(), " bytes total)"));
  // A cut text is still a successful result.
  EXPECT_FALSE(result.is_error.has_value());
}

TEST(RunToolCall, AfterCtrlCNothingRuns) {
  testing::TempDir dir;
  // Set before the batch, so neither call may start: no file appears and nothing is printed.
  request_interrupt();
  StderrCapture capture;
  auto batch =
      run_tool_batch({{"a", "write_file", {{"path", "x.txt"}, {"content", "x"}}}, {"b", "nope", nullptr}}, dir.path());
  const std::string printed = capture.text();
  // Cleared only after the capture is read, so it cannot leak into later tests.
  clear_interrupt();
  EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{{"a", "(cancelled)", true}, {"b", "(cancelled)", true}}));
  EXPECT_EQ(printed, "");
  EXPECT_FALSE(fs::exists(dir.path() / "x.txt"));
}

TEST(BashTool, TimeoutRulesAndTailCut) {
  testing::TempDir dir;
  const auto start = Clock::now();
  // A timeout of 0 is raised to the least, one second.
  EXPECT_EQ(outcome(execute_tool(dir.path(), "bash", {{"command", "sleep 60"}, {"timeout", 0}})),
            "exit code: -1\n(timed out after 1s)");
  // Far below the 60-second sleep, so the command was killed rather than left to finish.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));

  std::string tail;
  // The expected tail is the last 1000 lines. The total is 9×2 + 90×3 + 900×4 + 9000×5 + 40001×6 =
  // 288894 bytes.
  for (int i = 49001; i <= 50000; ++i) tail += concat(i, "\n");
  EXPECT_EQ(outcome(execute_tool(dir.path(), "bash", {{"command", "seq 1 50000"}})),
            concat("... (50000 lines, 288894 bytes total)\n", tail));
}

// A shell command that waits until `file` exists, giving up after twenty
// seconds or more, then prints `done` (or that it gave up).
std::string after_file(std::string_view file, std::string_view done) {
  // 400 rounds of 0.05 seconds give at least twenty seconds of waiting.
  return concat("for i in $(seq 400); do [ -e ", file, " ] && break; sleep 0.05; done; ", "[ -e ", file,
                " ] && echo ", done, " || echo gave up waiting for ", file);
}

TEST(RunToolBatch, ResultsInCallOrderWhileRunningTogether) {
  testing::TempDir dir;
  // An empty directory makes ls return its fixed "(empty directory)" text.
  fs::create_directory(dir.path() / "empty");
  clear_interrupt();
  // Each of the two commands waits for the other to have started: run one
  // after the other, the first would give up. The first call ends last.
  auto batch = run_tool_batch(
      {{"slow", "bash", {{"command", concat("touch slow.started; ", after_file("middle.done", "slow"))}}},
       {"middle", "bash", {{"command", concat(after_file("slow.started", "middle"), "; touch middle.done")}}},
       {"fast", "ls", {{"path", "empty"}}}},
      dir.path());
  // "fast" finishes first and "slow" last, yet the results follow call order.
  EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{{"slow", "slow\n", std::nullopt},
                                                      {"middle", "middle\n", std::nullopt},
                                                      {"fast", "(empty directory)", std::nullopt}}));
}

TEST(RunToolBatch, EditsOfOneFileAreSerialised) {
  testing::TempDir dir;
  std::string text;
  std::vector<ToolCall> calls;
  // Twelve edits of different lines of one file: if two of them ran their read-replace-write at
  // the same time, one edit would overwrite the other's change.
  for (int i = 0; i < 12; ++i) {
    text += concat("value", i, " = old\n");
    calls.push_back({concat("e", i),
                     "edit_file",
                     {{"path", "shared.txt"},
                      {"old_string", concat("value", i, " = old")},
                      {"new_string", concat("value", i, " = new")}}});
  }
  testing::write_text(dir.path() / "shared.txt", text);
  auto batch = run_tool_batch(calls, dir.path());
  // Each result's text is printed if it is an error, showing which edit failed.
  for (const auto& result : batch) EXPECT_FALSE(result.is_error.has_value()) << result.content;
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += concat("value", i, " = new\n");
  EXPECT_EQ(testing::read_text(dir.path() / "shared.txt"), expected);
}

TEST(RunToolBatch, AThrowingCallStillGetsAResult) {
  testing::TempDir dir;
  StderrCapture capture;
  auto batch = run_tool_batch({{"ok", "x", nullptr}, {"boom", "y", nullptr}}, dir.path(),
                              [](const ToolCall& call, const fs::path&) {
                                if (call.id == "boom") throw std::runtime_error("out of memory");
                                return api::ToolResultBlock{call.id, "fine", std::nullopt};
                              });
  EXPECT_EQ(batch, (std::vector<api::ToolResultBlock>{{"ok", "fine", std::nullopt},
                                                      {"boom", "tool y: tool thread failed: out of memory", true}}));
  EXPECT_EQ(capture.text(), "* error: tool y: tool thread failed: out of memory\n");
}

TEST(SearchTools, InstallNoticesWhenProgramsAreMissing) {
  testing::TempDir dir;
  // With PATH pointing at an empty directory, neither fd nor rg can be found; PATH is restored
  // before any expectation is checked.
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  const std::string find = outcome(execute_tool(dir.path(), "find", {{"pattern", "*"}}));
  const std::string grep = outcome(execute_tool(dir.path(), "grep", {{"pattern", "x"}}));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(find, "Error: fd not found. Install it: https://github.com/sharkdp/fd");
  EXPECT_EQ(grep, "Error: rg (ripgrep) not found. Install it: https://github.com/BurntSushi/ripgrep");
}

}  // namespace
}  // namespace morvu::tool
