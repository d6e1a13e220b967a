#include "util/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>
#include <thread>

#include "support.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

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
  auto result = run_command(dir.path(), "for i in $(seq 1 20000); do echo out$i; echo err$i >&2; done", 30,
                            CommandOrigin::user);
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

// Whether the process is gone, zombies included (a zombie still has a /proc entry).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits for a condition that another process brings about; gives up after `limit`.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

pid_t read_pid(const std::filesystem::path& path) {
  const std::string text = testing::read_text(path);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

TEST(RunCommand, TimeoutKillsTheCommandAndItsBackgroundJobs) {
  testing::TempDir dir;
  const auto start = Clock::now();
  // The background sleep holds both pipes; it is in the command's group, so it dies too.
  auto result = run_command(dir.path(), "echo started; sleep 30 & echo $! > background.pid; sleep 30", 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "started\n\nexit code: -1\n(timed out after 1s)");
  // Had the pipes stayed open, the runner would have waited five seconds more for them.
  EXPECT_LT(elapsed_ms(start), 5500);
  const pid_t background = read_pid(dir.path() / "background.pid");
  ASSERT_GT(background, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(background); }));
}

TEST(RunCommand, TimeoutWithPipesHeldOutsideTheGroupKeepsWhatWasRead) {
  testing::TempDir dir;
  const auto start = Clock::now();
  // setsid takes the holder out of the command's process group: the kill cannot
  // reach it, so the pipes stay open and the runner gives up after 5 seconds,
  // with what the command printed until then.
  auto result = run_command(dir.path(), "echo started; setsid sh -c 'echo $$ > holder.pid; exec sleep 60' & sleep 60", 1);
  const long long taken = elapsed_ms(start);
  const pid_t holder = read_pid(dir.path() / "holder.pid");
  if (holder > 0) ::kill(holder, SIGKILL);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "started\n\nexit code: -1\n(timed out after 1s)");
  EXPECT_GE(taken, 5500);
  EXPECT_LT(taken, 30000);  // long before the holder lets go
}

TEST(RunCommand, AfterReturningItClosesThePipesAndReapsTheShell) {
  testing::TempDir dir;
  // A writer outside the group floods the pipes without end: once the call
  // has returned, it must meet closed pipes, and the killed shell be reaped.
  auto result = run_command(dir.path(),
                            "echo $$ > shell.pid; echo started; "
                            "setsid sh -c 'echo $$ > writer.pid; while :; do echo flood; done' & sleep 30",
                            1);
  ASSERT_TRUE(result.has_value());
  // What was read until then comes back, cut to its end.
  EXPECT_TRUE(result->starts_with("... ("));
  EXPECT_NE(result->find("flood\nflood\n"), std::string::npos);
  EXPECT_TRUE(result->ends_with("\nexit code: -1\n(timed out after 1s)")) << result->substr(result->size() - 60);
  const pid_t shell = read_pid(dir.path() / "shell.pid");
  const pid_t writer = read_pid(dir.path() / "writer.pid");
  ASSERT_GT(shell, 0);
  ASSERT_GT(writer, 0);
  EXPECT_TRUE(eventually([&] { return process_gone(writer); }));
  if (!process_gone(writer)) ::kill(writer, SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(shell); }));
}

TEST(RunCommand, TheModelsCommandsDoNotSeeTheApiKey) {
  testing::TempDir dir;
  ::setenv("ANTHROPIC_API_KEY", "sk-test-secret", 1);
  ::setenv("MORVU_TEST_OTHER", "kept", 1);
  const std::string command = "echo \"${ANTHROPIC_API_KEY-unset} $MORVU_TEST_OTHER\"";
  auto model = run_command(dir.path(), command, 10, CommandOrigin::model);
  auto user = run_command(dir.path(), command, 10, CommandOrigin::user);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("MORVU_TEST_OTHER");
  ASSERT_TRUE(model.has_value());
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(*model, "unset kept\n");
  EXPECT_EQ(*user, "sk-test-secret kept\n");
}

TEST(RunCommand, StandardInputIsTheNullDevice) {
  testing::TempDir dir;
  // In its own process group a command reading the terminal would be stopped
  // until the timeout; with the null device it reads end of file at once.
  for (const CommandOrigin origin : {CommandOrigin::model, CommandOrigin::user}) {
    const auto start = Clock::now();
    auto result = run_command(dir.path(), "read line; echo \"read: $?\"", 30, origin);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, "read: 1\n");
    EXPECT_LT(elapsed_ms(start), 10000);
  }
}

TEST(RunCommand, EveryRunningCommandIsKilledWhenTheProgramEnds) {
  testing::TempDir dir;
  // More commands at once than any fixed table would hold.
  constexpr int count = 100;
  std::vector<std::expected<std::string, AgentError>> results(count, std::string());
  std::atomic<int> finished{0};
  std::vector<std::thread> runners;
  for (int i = 0; i < count; ++i) {
    runners.emplace_back([&, i] {
      results[i] = run_command(dir.path(), concat("touch started.", i, "; exec sleep 60"), 60);
      ++finished;
    });
  }
  const bool all_started = eventually([&] {
    int started = 0;
    for (int i = 0; i < count; ++i) started += std::filesystem::exists(dir.path() / concat("started.", i));
    return started == count;
  }, std::chrono::seconds(60));
  // A command is listed just after it starts, so the kill is repeated until
  // every call has come back; one that was never listed runs on to its timeout.
  const auto start = Clock::now();
  eventually([&] {
    kill_running_commands();
    return finished.load() == count;
  }, std::chrono::seconds(50));
  for (std::thread& runner : runners) runner.join();
  EXPECT_TRUE(all_started);
  EXPECT_LT(elapsed_ms(start), 30000);
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(*results[i], "exit code: -1");
  }
}

// The model's output, kept only as its tail while reading, must cut exactly
// like the whole output would have been cut.
TEST(OutputTail, CutsLikeTheWholeOutput) {
  std::string crlf_lines;
  for (int i = 0; i < 3000; ++i) crlf_lines += concat("line ", i, "\r\n");
  std::string long_lines;
  for (int i = 0; i < 1500; ++i) long_lines += concat(std::string(80, 'x'), "\xc3\xa9", i, "\n");
  std::string broken;  // invalid and multi-byte sequences all over the cut
  for (int i = 0; i < 40000; ++i) broken += i % 7 == 0 ? "\xe2\x82" : i % 5 == 0 ? "\xe2\x82\xac" : "ab\n";
  const std::string mixed_end = std::string(100000, 'y') + "\r";
  struct Case {
    std::string name, output, error_output;
    int exit_code;
    std::string notice;
  };
  const Case cases[] = {
      {"short", "hello\n", "", 0, ""},
      {"nothing", "", "", 0, ""},
      {"many crlf lines", crlf_lines, "", 1, ""},
      {"long lines, stderr too", long_lines, crlf_lines, 2, "(timed out after 3s)"},
      {"invalid utf-8", broken, "", 0, ""},
      {"big stderr only", "", broken + long_lines, -1, ""},
      {"carriage return before the separator", mixed_end, "\nz\n", 0, ""},
      {"five thousand short lines", std::string(5000, '\n'), std::string(5000, '\n'), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string whole_text = format_command_output(
        CommandOutcome{c.exit_code, lossy_utf8(c.output), lossy_utf8(c.error_output)});
    const std::string expected =
        truncate_tail(c.notice.empty() ? whole_text : concat(whole_text, "\n", c.notice));
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65536}}) {
      if (chunk == 1 && c.output.size() + c.error_output.size() > 300000) continue;
      SCOPED_TRACE(chunk);
      OutputTail output(32768), error_output(32768);
      for (std::size_t at = 0; at < c.output.size(); at += chunk) output.add(std::string_view(c.output).substr(at, chunk));
      for (std::size_t at = 0; at < c.error_output.size(); at += chunk) {
        error_output.add(std::string_view(c.error_output).substr(at, chunk));
      }
      output.finish();
      error_output.finish();
      EXPECT_LE(output.kept().size(), 2 * 32768u + 4);
      EXPECT_EQ(cut_command_output(output, error_output, c.exit_code, c.notice), expected);
    }
  }
  OutputTail none, also_none;
  EXPECT_EQ(cut_command_output(none, also_none, std::nullopt, "(timed out after 1s)"), "(timed out after 1s)");
}

TEST(RunCommand, TheModelsFloodOfOutputComesBackCut) {
  testing::TempDir dir;
  auto result = run_command(dir.path(), "yes 0123456789 | head -n 3000000; echo done", 60);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with("... (3000001 lines, 33000005 bytes total)\n"));
  EXPECT_TRUE(result->ends_with("0123456789\ndone\n"));
  EXPECT_LE(result->size(), 30100u);
}

TEST(RunCommand, InterruptKillsALongCommandQuickly) {
  testing::TempDir dir;
  clear_interrupt();
  std::atomic<long long> pressed_at{-1};
  const auto start = Clock::now();
  // Ctrl-C once the command runs.
  std::thread presser([&] {
    if (!eventually([&] { return std::filesystem::exists(dir.path() / "started"); })) return;
    pressed_at = elapsed_ms(start);
    request_interrupt();
  });
  auto result = run_command(dir.path(), "touch started; sleep 30 & sleep 30", 60);
  const long long taken = elapsed_ms(start);
  presser.join();
  clear_interrupt();
  ASSERT_GE(pressed_at.load(), 0) << "the command never started";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool bash: (cancelled)");
  // Seen within one 200 ms poll of the press; the bound leaves room for a loaded
  // machine and stays below the five seconds a wait for held pipes would take.
  EXPECT_LT(taken - pressed_at.load(), 4000);
}

TEST(RunCommand, InterruptWaitsAtMostFiveSecondsForHeldPipes) {
  testing::TempDir dir;
  clear_interrupt();
  request_interrupt();
  const auto start = Clock::now();
  auto result = run_command(dir.path(), "setsid sh -c 'echo $$ > holder.pid; exec sleep 60' & sleep 60", 60);
  const long long taken = elapsed_ms(start);
  clear_interrupt();
  const pid_t holder = read_pid(dir.path() / "holder.pid");
  if (holder > 0) ::kill(holder, SIGKILL);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "tool bash: (cancelled)");
  EXPECT_LT(taken, 30000);  // long before the holder lets go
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

// What a program started by spawn_process printed, and how it ended.
struct Spawned {
  std::expected<pid_t, int> pid;
  std::string output;
  int status = -1;
};

Spawned spawn_and_read(SpawnOptions options) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {std::unexpected(errno), "", -1};
  UniqueFd read_end(ends[0]), write_end(ends[1]);
  options.streams[1] = ChildStream::descriptor(write_end.get());
  Spawned spawned{spawn_process(options), "", -1};
  write_end = UniqueFd();
  if (!spawned.pid) return spawned;
  char buffer[4096];
  for (ssize_t got; (got = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno != EINTR) break;
    if (got > 0) spawned.output.append(buffer, static_cast<std::size_t>(got));
  }
  while (::waitpid(*spawned.pid, &spawned.status, 0) < 0 && errno == EINTR) {
  }
  return spawned;
}

// A field of /proc/<pid>/status as printed, e.g. "SigIgn" -> "0000000000001000".
std::string status_field(const std::string& status, std::string_view name) {
  const std::size_t at = status.find(concat("\n", name, ":\t"));
  if (at == std::string::npos) return "";
  const std::size_t start = at + name.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

bool mask_has(const std::string& field, int signal_number) {
  return (std::stoull(field, nullptr, 16) >> (signal_number - 1) & 1) != 0;
}

TEST(SpawnProcess, GroupSignalsAndMaskAreAsAsked) {
  // This thread blocks SIGUSR1 and the program ignores SIGUSR2, as a caller might.
  sigset_t usr1, previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  struct sigaction ignore {}, previous_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous_action);

  struct Case {
    bool own_group;
    std::vector<int> default_signals;
    bool empty_mask;
  };
  for (const Case& c : {Case{false, {}, false}, Case{true, {SIGUSR2}, true}}) {
    SCOPED_TRACE(c.own_group);
    SpawnOptions options;
    options.program = "cat";
    options.argv = {"cat", "/proc/self/status"};
    options.own_group = c.own_group;
    options.default_signals = c.default_signals;
    options.empty_signal_mask = c.empty_mask;
    const Spawned spawned = spawn_and_read(options);
    ASSERT_TRUE(spawned.pid.has_value()) << spawned.pid.error();
    EXPECT_EQ(spawned.status, 0);
    const std::string group = status_field(spawned.output, "NSpgid");
    EXPECT_EQ(group, std::to_string(c.own_group ? *spawned.pid : ::getpgrp()));
    EXPECT_EQ(mask_has(status_field(spawned.output, "SigIgn"), SIGUSR2), !c.own_group);
    EXPECT_EQ(mask_has(status_field(spawned.output, "SigBlk"), SIGUSR1), !c.empty_mask);
  }
  ::sigaction(SIGUSR2, &previous_action, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
}

TEST(SpawnProcess, TheChildGetsNoDescriptorButItsThreeStreams) {
  testing::TempDir dir;
  testing::write_text(dir.path() / "input.txt", "from the file\n");
  // Left open across exec on purpose: the spawner must still keep it from the child.
  UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_GE(leaked.get(), 3);
  UniqueFd input(::open((dir.path() / "input.txt").c_str(), O_RDONLY | O_CLOEXEC));
  SpawnOptions options;
  options.program = "bash";
  options.argv = {"bash", "-c", "cat; pwd; ls /proc/self/fd; echo hidden >&2"};
  options.working_directory = dir.path();
  options.streams = {ChildStream::descriptor(input.get()), {}, ChildStream::null()};
  const Spawned spawned = spawn_and_read(options);
  ASSERT_TRUE(spawned.pid.has_value()) << spawned.pid.error();
  // ls lists its own directory's descriptor, 3, too.
  EXPECT_EQ(spawned.output, concat("from the file\n", dir.path().string(), "\n0\n1\n2\n3\n"));
}

TEST(SpawnProcess, FailuresBeforeTheProgramRunsComeBackAsErrno) {
  testing::TempDir dir;
  struct Case {
    std::string program;
    std::filesystem::path directory;
    int setup_error;
    int error;
  };
  const Case cases[] = {
      {"surely-no-such-program-here", dir.path(), 0, ENOENT},
      {"/bin/true-not-here", dir.path(), 0, ENOENT},
      {"true", dir.path() / "missing", 0, ENOENT},
      {"true", dir.path(), EPERM, EPERM},  // a confinement that cannot be applied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    SpawnOptions options;
    options.program = c.program;
    options.argv = {c.program};
    options.working_directory = c.directory;
    const int setup_error = c.setup_error;
    options.child_setup = [setup_error] { return setup_error; };
    const auto pid = spawn_process(options);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error(), c.error);
  }
}

// No zombie of ours waits to be reaped (without reaping any).
bool no_zombie_child() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == 0;
}

TEST(RunCommand, AReaderThatCannotStartEndsTheCommand) {
  testing::TempDir dir;
  testing_hooks::fail_next_reader_start();
  const auto start = Clock::now();
  auto result = run_command(dir.path(), "sleep 30 & exec sleep 30", 60);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::io);
  EXPECT_LT(elapsed_ms(start), 10000);
  EXPECT_TRUE(no_zombie_child());
  // The next command runs as ever.
  auto next = run_command(dir.path(), "echo fine", 10);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "fine\n");
}

}  // namespace
}  // namespace morvu
