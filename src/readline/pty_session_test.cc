// The pseudo-terminal driver itself, as the end-to-end tests use it: a real
// program with arguments, environment and working directory.
#include "pty_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "support.h"

namespace morvu::testing {
namespace {

// The environment entry with no value removes GONE from the child's environment, so
// "${GONE-unset}" falls back to the word "unset"; the "|" marks the end of the first printf.
TEST(PtySession, RunsAProgramWithArgumentsEnvironmentAndDirectory) {
  TempDir dir;
  PtySession shell = PtySession::start("/bin/sh",
                                       {"-c",
                                        "printf '%s %s %s|' \"$GREETING\" \"${GONE-unset}\" \"$(pwd)\"; "
                                        "read line; printf 'got [%s]\\n' \"$line\"; exit 3"},
                                       {{"GREETING", "hello"}, {"GONE", std::nullopt}}, dir.path());
  ASSERT_TRUE(shell.wait_for_text("|"));
  // Expected directory text is the canonical form of the temporary directory, compared against
  // what the shell's pwd printed.
  EXPECT_EQ(shell.screen_text(), "hello unset " + std::filesystem::canonical(dir.path()).string() + "|");
  // The carriage return ends the line, because the child's terminal is in cooked mode and turns it
  // into a newline for read.
  shell.type("typed\r");
  ASSERT_TRUE(shell.wait_for_text("got [typed]"));
  EXPECT_EQ(shell.wait_exit(), ExitStatus::with_code(3));
}

TEST(PtySession, ScreenAppliesCursorMovesAndErasures) {
  PtySession shell = PtySession::start(
      "/bin/sh", {"-c", "printf 'abcdef\\033[3Dxy\\rZ\\n\\033[31mred\\033[0m\\033[K\\n1234\\b\\b\\033[K'"});
  EXPECT_EQ(shell.wait_exit(), ExitStatus::with_code(0));
  // Trace: "abcdef", ESC[3D steps back to 'd', "xy" overwrites "de" giving "abcxyf", "\r" returns
  // to column 0 and Z replaces 'a'; the colour codes leave no text; on the last line two
  // backspaces put the cursor after "12" and ESC[K erases "34".
  EXPECT_EQ(shell.screen_text(), "Zbcxyf\nred\n12");
  EXPECT_EQ(shell.cursor_line(), "12");
}

TEST(PtySession, HangUpEndsTheChildsTerminal) {
  PtySession shell = PtySession::start("/bin/sh", {"-c", "echo ready; sleep 10"});
  ASSERT_TRUE(shell.wait_for_text("ready"));
  shell.hang_up();
  // The shell still sleeping when the terminal is hung up is ended by SIGHUP, not by an exit code.
  EXPECT_EQ(shell.wait_exit(), ExitStatus::by_signal(SIGHUP));
}

}  // namespace
}  // namespace morvu::testing
