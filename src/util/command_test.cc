#include "util/command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support.h"
#include "util/concat.h"
#include "util/interrupt.h"

namespace morvu {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

TEST(FormatCommandOutput, JoinsThePartsThatArePresent) {
  struct Case {
    CommandOutcome outcome;
    std::string text;
  };
  const Case cases[] = {
      {{0, "", ""}, "(no output, exit code 0)"},
      {{0, "hello\n", ""}, "hello\n"},
      {{1, "hello\n", ""}, "hello\n\nexit code: 1"},
      {{2, "", "bad\n"}, "stderr: bad\n\nexit code: 2"},
      {{-1, "out", "err"}, "out\nstderr: err\nexit code: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_command_output(c.outcome), c.text);
  }
}

TEST(RunCommand, OutputsAndExitCodes) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "marker.txt", "here\n");
  struct Case {
    std::string command, text;
  };
  const Case cases[] = {
      {"true", "(no output, exit code 0)"},
      {"echo hello; exit 1", "hello\n\nexit code: 1"},
      {"echo oops >&2; exit 2", "stderr: oops\n\nexit code: 2"},
      {"cat marker.txt", "here\n"},  // runs in the working directory
      {"printf 'a\\377b'",
       "a\xef\xbf\xbd"
       "b"},  // invalid UTF-8 becomes U+FFFD
      {"kill -9 $$", "exit code: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto result = run_command(dir.path(), c.command, 10);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(*result, c.text);
  }
}

TEST(RunCommand, BothPipesAreDrainedAtOnce) {
  testing::TempDir dir;
  // Far more than a pipe buffer on each stream, interleaved: a reader that
  // served one pipe at a time would deadlock here.
  auto result = run_command(dir.path(), "for i in $(seq 1 20000); do echo out$i; echo err$i >&2; done", 30);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with("out1\nout2\n"));
  EXPECT_NE(result->find("\nstderr: err1\nerr2\n"), std::string::npos);
  EXPECT_TRUE(result->ends_with("err20000\n"));
}

TEST(RunCommand, MissingDirectoryIsAnIoError) {
  auto result = run_command("/nonexistent-directory-for-test", "true", 5);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::io);
}

TEST(RunCommand, TimeoutKillsTheCommandAndItsBackgroundJobs) {
  testing::TempDir dir;
  const auto start = Clock::now();
  // The background sleep holds both pipes; it is in the command's group, so it dies too.
  auto result = run_command(dir.path(), "echo started; sleep 30 & sleep 30", 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "started\n\nexit code: -1\n(timed out after 1s)");
  EXPECT_LT(elapsed_ms(start), 3000);
}

TEST(RunCommand, TimeoutWithPipesHeldOutsideTheGroupGivesTheNoticeAlone) {
  testing::TempDir dir;
  const auto start = Clock::now();
  // setsid takes the sleep out of the command's process group: the kill cannot
  // reach it, so the pipes stay open and the runner gives up after 5 seconds.
  auto result = run_command(dir.path(), "setsid sleep 8 & sleep 30", 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "(timed out after 1s)");
  EXPECT_GE(elapsed_ms(start), 5500);
  EXPECT_LT(elapsed_ms(start), 8500);
}

TEST(RunCommand, InterruptKillsALongCommandQuickly) {
  testing::TempDir dir;
  clear_interrupt();
  const auto start = Clock::now();
  std::thread presser([] {
    std::this_thread::sleep_for(milliseconds(300));
    request_interrupt();
  });
  auto result = run_command(dir.path(), "sleep 30 & sleep 30", 60);
  const long long taken = elapsed_ms(start);
  presser.join();
  clear_interrupt();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool bash: (cancelled)");
  // Seen within one 200 ms poll of the press, plus slack for a loaded machine.
  EXPECT_LT(taken, 300 + 200 + 700);
}

TEST(RunCommand, InterruptWaitsAtMostFiveSecondsForHeldPipes) {
  testing::TempDir dir;
  clear_interrupt();
  request_interrupt();
  const auto start = Clock::now();
  auto result = run_command(dir.path(), "setsid sleep 7 & sleep 30", 60);
  const long long taken = elapsed_ms(start);
  clear_interrupt();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool bash: (cancelled)");
  EXPECT_LT(taken, 6500);
}

TEST(RunProgram, CapturesOutputWithoutAShell) {
  testing::TempDir dir;
  auto bash = find_program("bash");
  ASSERT_TRUE(bash.has_value());
  auto outcome = run_program(*bash, {"-c", "pwd; read line || echo eof >&2; exit 3"}, dir.path());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_TRUE(outcome->output.ends_with(concat(dir.path().filename().string(), "\n")));
  EXPECT_EQ(outcome->error_output, "eof\n");  // standard input is the null device
  EXPECT_FALSE(find_program("surely-no-such-program-here").has_value());
}

}  // namespace
}  // namespace morvu
