// The line editor driven through a real pseudo-terminal: keys go in as bytes,
// results come back through the child's report channel, and the terminal's
// attributes are read from the outside.
#include "readline/line_editor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>

#include "display/display.h"
#include "pty_session.h"
#include "support.h"
#include "util/concat.h"

namespace morvu::readline {
namespace {

using morvu::testing::ChildChannel;
using morvu::testing::EnvChanges;
using morvu::testing::ExitStatus;
using morvu::testing::PtySession;
using morvu::testing::TempDir;
using namespace std::chrono_literals;

// Where the program keeps the history of the home directory that the child runs with.
std::filesystem::path history_file() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/nonexistent") / ".morvu" / "history";
}

std::string describe(const std::expected<LineResult, AgentError>& result) {
  if (!result) return "error: " + result.error().display();
  if (const auto* line = std::get_if<Line>(&*result)) return "line:" + line->text;
  return "end";
}

// The child: one editor, prompts "p0> ", "p1> ", ... until input ends or fails.
int editor_loop(const ChildChannel& channel, const ToggleAction& on_toggle = {}) {
  auto editor = LineEditor::create(history_file());
  if (!editor) {
    channel.send("create: " + editor.error().display());
    return 1;
  }
  for (int call = 0;; ++call) {
    auto result = editor->read_line(concat("p", call, "> "), on_toggle);
    channel.send(describe(result));
    if (!result) return 1;
    if (std::holds_alternative<EndOfInput>(*result)) return 0;
  }
}

// One editor under a pty with its own home directory.
class EditorSession {
 public:
  explicit EditorSession(const std::filesystem::path& home, EnvChanges env = {}, std::filesystem::path cwd = {},
                         std::function<int(const ChildChannel&)> body = [](const ChildChannel& channel) {
                           return editor_loop(channel);
                         })
      : pty_(PtySession::run(std::move(body), with_home(home, std::move(env)), std::move(cwd))) {}

  // Waits for the next prompt, types `keys`, and returns what read_line returned.
  std::string enter(std::string_view keys) {
    if (!wait_for_prompt()) return "no prompt: " + pty_.screen_text();
    pty_.type(keys);
    return receive();
  }
  bool wait_for_prompt() { return pty_.wait_for_text(concat("p", call_++, "> ")); }
  std::string receive() { return pty_.receive().value_or("nothing received"); }
  PtySession& pty() { return pty_; }

 private:
  static EnvChanges with_home(const std::filesystem::path& home, EnvChanges env) {
    env.emplace_back("HOME", home.string());
    return env;
  }
  PtySession pty_;
  int call_ = 0;
};

// Each case types its keys, then "|" at wherever the cursor is, then Enter:
// the line that comes back shows the buffer and the cursor at once.
TEST(LineEditor, KeyTableThroughTerminal) {
  struct Case {
    std::string keys;
    std::string line;
  };
  const Case cases[] = {
      {"abc\x1b[D\x1b[DX", "aX|bc"},              // Left twice, then insert
      {"ab\x1b[D\x7f", "|b"},                     // Backspace before the cursor
      {"ab\x08", "a|"},                           // 0x08 is Backspace too
      {"\x7f" "a", "a|"},                         // Backspace at 0 does nothing
      {"abc\x01", "|abc"},                        // Ctrl-A
      {"abc\x01\x05", "abc|"},                    // Ctrl-E
      {"abc\x1b[H", "|abc"},                      // Home
      {"abc\x1b[H\x1b[F", "abc|"},                // End
      {"abc\x1b[C", "abc|"},                      // Right at the end
      {"abcd\x1b[D\x1b[D\x0b", "ab|"},            // Ctrl-K
      {"abcd\x1b[D\x15", "|"},                    // Ctrl-U takes the text after the cursor too
      {"foo  bar\x17", "foo  |"},                 // Ctrl-W keeps the spaces before the word
      {"foo  bar\x17\x17", "|"},                  // then the spaces and the word
      {"foo bar\x1b[D\x17", "foo |r"},            // text after the cursor stays
      {"abc\x01\x1b[3~", "|bc"},                  // Delete
      {"abc\x01\x1b[3x", "|bc"},                  // any byte completes Delete
      {"abc\x1b[3~", "abc|"},                     // Delete at the end
      {"  x y\x01\x1b[1;5C", "  x| y"},           // Ctrl+Right
      {"ab  cd\x1b[1;5D", "ab  |cd"},             // Ctrl+Left
      {"abc\x1b[1~de", "abc|"},                   // ESC [ 1 ~ takes two more keys
      {"ab\x1bOH", "abH|"},                       // ESC O dropped, the H typed
      {"ab\x1b[Z", "ab|"},                        // unknown sequence
      {"a\x02\x06\x1c" "b", "ab|"},               // ignored control bytes
      {"abc\x03xy", "xy|"},                       // Ctrl-C empties the line
      {"abc\x04", "abc|"},                        // Ctrl-D on text does nothing
      {"\xc3\xa9\x7f", "\xef\xbf\xbd|"},          // Backspace removes one byte of "é"
      {"\xc3\xa9", "\xc3\xa9|"},
  };
  TempDir home;
  EditorSession editor(home.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    EXPECT_EQ(editor.enter(c.keys + "|\r"), "line:" + c.line);
  }
  EXPECT_EQ(editor.enter("\r"), "line:");    // an empty line is a line
  EXPECT_EQ(editor.enter("ok\n"), "line:ok");  // line feed is Enter as well
  EXPECT_EQ(editor.enter("\x04"), "end");
  EXPECT_EQ(editor.pty().wait_exit(), ExitStatus::with_code(0));
}

TEST(LineEditor, DrawsTheLineAndCursor) {
  TempDir home;
  EditorSession editor(home.path());
  ASSERT_TRUE(editor.wait_for_prompt());
  PtySession& pty = editor.pty();
  pty.type("abc\x03");
  ASSERT_TRUE(pty.wait_for_text("\r\n"));
  pty.type("h\xc3\xa9llo\x1b[D\x1b[D");
  ASSERT_TRUE(pty.wait_for_text("\x1b[2D"));
  // Ctrl-C left "abc" on its line and started again below.
  EXPECT_EQ(pty.screen_text(), "p0> abc\np0> h\xc3\xa9llo");
  pty.type("\x1b[D\x1b[D");
  // Three characters but four bytes follow the cursor: the cursor moves by characters.
  ASSERT_TRUE(pty.wait_for_text("\x1b[3D"));
  EXPECT_EQ(pty.receive(100ms), std::nullopt) << "no key so far submits";
  // The cursor sits inside "é": Backspace takes its first byte and leaves the second.
  pty.type("\x7f\r");
  EXPECT_EQ(editor.receive(), "line:h\xef\xbf\xbdllo");
}

TEST(LineEditor, PasteOfTwoLinesFeedsTwoCalls) {
  TempDir home;
  EditorSession editor(home.path());
  EXPECT_EQ(editor.enter("one\ntwo\n"), "line:one");
  // The second line was read with the first and is taken without new keys.
  ASSERT_TRUE(editor.wait_for_prompt());
  EXPECT_EQ(editor.receive(), "line:two");
  EXPECT_EQ(editor.enter("\x1b[A\x1b[A|\r"), "line:one|");
}

TEST(LineEditor, HistoryPersistsAcrossRuns) {
  TempDir home;
  const auto history_path = home.path() / ".morvu" / "history";
  {
    EditorSession editor(home.path());
    for (const char* line : {"a", "a", "b", "a", ""}) EXPECT_EQ(editor.enter(concat(line, "\r")), concat("line:", line));
    EXPECT_EQ(editor.enter("\x1b[A\x1b[A\x1b[A|\r"), "line:a|");  // a, b, a in memory: the oldest a
    EXPECT_EQ(editor.enter("\x04"), "end");
  }
  EXPECT_EQ(morvu::testing::read_text(history_path), "a\nb\na\na|\n");
  EditorSession editor(home.path());
  EXPECT_EQ(editor.enter("\x1b[A|\r"), "line:a||");
  EXPECT_EQ(editor.enter("\x1b[A\x1b[A\x1b[A\x1b[A|\r"), "line:b|");  // a||, a|, a, b
}

TEST(LineEditor, CtrlOTogglesTheLastOutput) {
  TempDir home;
  std::vector<display::ToolOutput> outputs = {
      {"read: old.txt", "old\n", false},
      {"read: notes.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", false},
  };
  EditorSession editor(home.path(), {}, {}, [&](const ChildChannel& channel) {
    return editor_loop(channel, [&] { display::toggle_last_output(outputs); });
  });
  ASSERT_TRUE(editor.wait_for_prompt());
  PtySession& pty = editor.pty();
  pty.type("ab\x0f");
  ASSERT_TRUE(pty.wait_for_text("     10"));
  ASSERT_TRUE(pty.wait_for_text("p0> ab"));
  pty.type("\x0f");
  ASSERT_TRUE(pty.wait_for_text("+7 lines"));
  pty.type("|\r");
  EXPECT_EQ(editor.receive(), "line:ab|");
  // Each block starts at the left edge although the terminal is in raw mode.
  const std::string screen = pty.screen_text();
  EXPECT_NE(screen.find("p0> ab\n* read: notes.txt\n    \u23bf\n     1\n     2\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("     10\np0> ab\n* read: notes.txt\n    \u23bf\n     1\n     2\n     3\n"
                        "     \u2026 +7 lines (ctrl+o to expand)\np0> ab|"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("old"), std::string::npos);
}

TEST(LineEditor, CtrlOWithoutOutputsOnlyRedraws) {
  TempDir home;
  std::vector<display::ToolOutput> outputs;
  EditorSession editor(home.path(), {}, {}, [&](const ChildChannel& channel) {
    return editor_loop(channel, [&] { display::toggle_last_output(outputs); });
  });
  EXPECT_EQ(editor.enter("ab\x0f|\r"), "line:ab|");
  const std::string screen = editor.pty().screen_text();
  EXPECT_TRUE(screen.starts_with("p0> ab\np0> ab|")) << screen;
}

TEST(LineEditor, TabCompletesAndListsCandidates) {
  TempDir home;
  TempDir project;
  morvu::testing::write_text(project.path() / "docs" / "guide.md", "");
  std::filesystem::create_directories(project.path() / "docs" / "guides");
  EditorSession editor(home.path(), {}, project.path());
  ASSERT_TRUE(editor.wait_for_prompt());
  PtySession& pty = editor.pty();
  pty.type("see @docs/gu\t");
  ASSERT_TRUE(pty.wait_for_text("  docs/guides/"));
  ASSERT_TRUE(pty.wait_for_text("p0> see @docs/guide"));
  pty.type("s\t|\r");
  EXPECT_EQ(editor.receive(), "line:see @docs/guides/|");
  const std::string screen = pty.screen_text();
  EXPECT_TRUE(screen.starts_with("p0> see @docs/gu\n  docs/guide.md\n  docs/guides/\np0> see @docs/guides/|"))
      << screen;
}

// A stand-in for the user's editor: a shell script that logs how it was
// called and then does `action` to the file.
std::filesystem::path write_editor(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& action) {
  const auto script = dir / name;
  morvu::testing::write_text(script, concat("#!/bin/sh\n",
                                            "{ basename \"$1\"; stat -c %a \"$1\"; cat \"$1\"; echo; } > \"$(dirname "
                                            "\"$0\")/",
                                            name, ".log\"\necho EDITOR-DONE\n", action, "\n"));
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

TEST(LineEditor, CtrlGTakesWhatTheEditorSaved) {
  TempDir home;
  TempDir tools;
  TempDir temporary;
  const auto editor_script = write_editor(tools.path(), "saver", "printf 'line1\\nline2\\n\\n' > \"$1\"");
  EditorSession editor(home.path(), {{"VISUAL", editor_script.string()}, {"TMPDIR", temporary.path().string()}});
  ASSERT_TRUE(editor.wait_for_prompt());
  PtySession& pty = editor.pty();
  pty.type("draft\x07");
  ASSERT_TRUE(pty.wait_for_text("EDITOR-DONE"));
  ASSERT_TRUE(pty.wait_for_text("line2"));
  pty.type("|\r");
  EXPECT_EQ(editor.receive(), "line:line1\nline2|");

  const std::string log = morvu::testing::read_text(tools.path() / "saver.log");
  EXPECT_TRUE(log.starts_with(".morvu-edit")) << log;
  EXPECT_NE(log.find(".md\n600\ndraft\n"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path())) << "the edit file is removed";
}

TEST(LineEditor, CtrlGKeepsTheTextWhenTheEditorFails) {
  TempDir home;
  TempDir tools;
  TempDir temporary;
  const auto failing = write_editor(tools.path(), "failer", "printf 'lost' > \"$1\"; exit 1");
  const auto fake_vi = write_editor(tools.path(), "vi", "printf 'from vi' > \"$1\"");
  const char* path = std::getenv("PATH");
  const EnvChanges env = {{"VISUAL", std::nullopt},
                          {"EDITOR", failing.string()},
                          {"TMPDIR", temporary.path().string()},
                          {"PATH", concat(tools.path().string(), ":", path ? path : "/usr/bin:/bin")}};
  EditorSession editor(home.path(), env, {}, [](const ChildChannel& channel) {
    auto editor = LineEditor::create(history_file());
    if (!editor) return 1;
    channel.send(describe(editor->read_line("p0> ")));  // EDITOR fails
    ::unsetenv("EDITOR");
    channel.send(describe(editor->read_line("p1> ")));  // "vi" from PATH
    ::setenv("VISUAL", "/nonexistent/editor", 1);
    channel.send(describe(editor->read_line("p2> ")));  // cannot start
    return 0;
  });
  PtySession& pty = editor.pty();
  ASSERT_TRUE(editor.wait_for_prompt());
  pty.type("draft\x07");
  ASSERT_TRUE(pty.wait_for_text("EDITOR-DONE"));
  ASSERT_TRUE(pty.wait_for_text("p0> draft"));
  pty.type("|\r");
  EXPECT_EQ(editor.receive(), "line:draft|");

  ASSERT_TRUE(editor.wait_for_prompt());
  pty.type("x\x07");
  ASSERT_TRUE(pty.wait_for_text("EDITOR-DONE"));
  ASSERT_TRUE(pty.wait_for_text("p1> from vi"));
  pty.type("|\r");
  EXPECT_EQ(editor.receive(), "line:from vi|");

  ASSERT_TRUE(editor.wait_for_prompt());
  pty.type("kept\x07");
  ASSERT_TRUE(pty.wait_for_text("p2> kept"));  // typed
  ASSERT_TRUE(pty.wait_for_text("p2> kept"));  // drawn again after the failed start
  pty.type("|\r");
  EXPECT_EQ(editor.receive(), "line:kept|");
  EXPECT_TRUE(std::filesystem::is_empty(temporary.path()));
}

// Every way out of read_line, and of the program while in raw mode, leaves the
// terminal as it was found.
TEST(LineEditor, TerminalModeIsRestoredOnEveryWayOut) {
  struct Case {
    std::string name;
    std::string keys;       // typed at the prompt, if any
    int signal_number;      // sent while the prompt waits, if any
    std::string result;
    ExitStatus status;
  };
  const Case cases[] = {
      {"enter", "hi\r", 0, "line:hi", ExitStatus::with_code(0)},
      {"ctrl-d", "\x04", 0, "end", ExitStatus::with_code(0)},
      {"error", "x\x07", 0, "error: I/O error: No such file or directory (os error 2)", ExitStatus::with_code(1)},
      {"sigterm", "", SIGTERM, "", ExitStatus::by_signal(SIGTERM)},
      {"sighup", "", SIGHUP, "", ExitStatus::by_signal(SIGHUP)},
      {"sigquit", "", SIGQUIT, "", ExitStatus::by_signal(SIGQUIT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    PtySession pty = PtySession::run(
        [](const ChildChannel& channel) {
          auto editor = LineEditor::create(history_file());
          if (!editor) return 2;
          auto result = editor->read_line("p0> ");
          channel.send(describe(result));
          return result ? 0 : 1;
        },
        {{"HOME", home.path().string()}, {"TMPDIR", (home.path() / "missing").string()}});
    ASSERT_TRUE(pty.wait_for_text("p0> "));
    const auto raw = pty.attributes();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw while the prompt waits";
    if (!c.keys.empty()) pty.type(c.keys);
    if (c.signal_number != 0) pty.send_signal(c.signal_number);
    EXPECT_EQ(pty.wait_exit(), c.status);
    if (!c.result.empty()) {
      EXPECT_EQ(pty.receive(), c.result);
    }
    const auto after = pty.attributes();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(morvu::testing::same_mode(*after, pty.initial_attributes()));
    // Bracketed paste was on while the prompt waited and is off again.
    const std::string& output = pty.output();
    const std::size_t on = output.rfind("\x1b[?2004h");
    ASSERT_NE(on, std::string::npos);
    EXPECT_NE(output.find("\x1b[?2004l", on), std::string::npos);
  }
}

// The screen as an emulated terminal shows it, compared after each key.
struct Shown {
  std::vector<std::string> rows;
  std::size_t row;
  std::size_t column;
  bool operator==(const Shown&) const = default;
};

std::string describe(const Shown& shown) {
  std::string text = concat("cursor ", shown.row, ",", shown.column, " rows");
  for (const std::string& row : shown.rows) text += concat(" [", row, "]");
  return text;
}

::testing::AssertionResult shows(PtySession& pty, const Shown& expected) {
  Shown last;
  const bool matched = pty.wait_for_terminal([&](const morvu::testing::TerminalScreen& screen) {
    last = {screen.rows(), screen.cursor_row(), screen.cursor_column()};
    return last == expected;
  });
  if (matched) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "expected " << describe(expected) << "\n     got " << describe(last);
}

PtySession editor_of_width(const TempDir& home, unsigned short columns) {
  return PtySession::run([](const ChildChannel& channel) { return editor_loop(channel); },
                         {{"HOME", home.path().string()}}, {}, {columns, 40});
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A line of three rows at width 40, edited in its middle and at the wrap column:
// every frame replaces the last one in place.
TEST(LineEditor, LongLineWrapsAndIsEditedInPlace) {
  TempDir home;
  PtySession pty = editor_of_width(home, 40);
  ASSERT_TRUE(pty.wait_for_text("p0> "));
  const std::string digits = repeat("0123456789", 10);  // with the prompt: rows of 40, 40 and 24
  const std::string row0 = "p0> " + digits.substr(0, 36);
  const std::string row1 = digits.substr(36, 40);
  const std::string row2 = digits.substr(76);
  pty.type(digits);
  EXPECT_TRUE(shows(pty, {{row0, row1, row2}, 2, 24}));
  pty.type(repeat("\x1b[D", 30));  // to byte 70, on the middle row
  EXPECT_TRUE(shows(pty, {{row0, row1, row2}, 1, 34}));
  pty.type("X");
  const std::string inserted = digits.substr(0, 70) + "X" + digits.substr(70);
  EXPECT_TRUE(shows(pty, {{row0, inserted.substr(36, 40), inserted.substr(76)}, 1, 35}));
  pty.type("\x7f");
  EXPECT_TRUE(shows(pty, {{row0, row1, row2}, 1, 34}));
  pty.type("\x01" + repeat("\x1b[C", 36));  // the first character of the second row
  EXPECT_TRUE(shows(pty, {{row0, row1, row2}, 1, 0}));
  pty.type("Y");
  const std::string at_wrap = digits.substr(0, 36) + "Y" + digits.substr(36);
  EXPECT_TRUE(shows(pty, {{row0, at_wrap.substr(36, 40), at_wrap.substr(76)}, 1, 1}));
  pty.type("\x7f");
  EXPECT_TRUE(shows(pty, {{row0, row1, row2}, 1, 0}));
  pty.type("\x7f");  // the last character of the first row
  const std::string joined = digits.substr(0, 35) + digits.substr(36);
  EXPECT_TRUE(shows(pty, {{"p0> " + joined.substr(0, 36), joined.substr(36, 40), joined.substr(76)}, 0, 39}));
  pty.type("\x0b");  // Ctrl-K: one row is left and the two below it are cleared
  EXPECT_TRUE(shows(pty, {{"p0> " + joined.substr(0, 35)}, 0, 39}));
  pty.type("\x05\x03");  // Ctrl-C moves below the line first
  EXPECT_TRUE(shows(pty, {{"p0> " + joined.substr(0, 35), "p0>"}, 1, 4}));
  pty.type(digits.substr(0, 50) + "\x01\r");
  EXPECT_EQ(pty.receive(), "line:" + digits.substr(0, 50));
  // What comes next starts below the whole line, although the cursor was on its first row.
  EXPECT_TRUE(shows(pty, {{"p0> " + joined.substr(0, 35), "p0> " + digits.substr(0, 36), digits.substr(36, 14), "p1>"},
                          3, 4}));
}

TEST(LineEditor, ResizeRedrawsForTheNewWidth) {
  TempDir home;
  PtySession pty = editor_of_width(home, 80);
  ASSERT_TRUE(pty.wait_for_text("p0> "));
  const std::string text = repeat("abcdefghij", 7);
  pty.type(text);
  EXPECT_TRUE(shows(pty, {{"p0> " + text}, 0, 74}));
  pty.resize(30);
  EXPECT_TRUE(shows(pty, {{"p0> " + text.substr(0, 26), text.substr(26, 30), text.substr(56)}, 2, 14}));
  pty.type("\x1b[D\x1b[D");
  EXPECT_TRUE(shows(pty, {{"p0> " + text.substr(0, 26), text.substr(26, 30), text.substr(56)}, 2, 12}));
  pty.resize(80);
  EXPECT_TRUE(shows(pty, {{"p0> " + text}, 0, 72}));
  pty.type("Z\r");
  EXPECT_EQ(pty.receive(), "line:" + text.substr(0, 68) + "Z" + text.substr(68));
}

// Wide characters that do not fit the last column start the next row; the
// cursor counts columns while the keys still move over bytes.
TEST(LineEditor, WideCharactersAcrossTheWrap) {
  TempDir home;
  PtySession pty = editor_of_width(home, 20);
  ASSERT_TRUE(pty.wait_for_text("p0> "));
  const std::string han = "\xe6\xbc\xa2", zi = "\xe5\xad\x97", smile = "\xf0\x9f\x98\x80";
  pty.type("abcdefghijklmno" + han + zi);
  EXPECT_TRUE(shows(pty, {{"p0> abcdefghijklmno", han + zi}, 1, 4}));
  pty.type("\x1b[D\x1b[D\x1b[D");  // three bytes: the start of 字
  EXPECT_TRUE(shows(pty, {{"p0> abcdefghijklmno", han + zi}, 1, 2}));
  pty.type(repeat("\x1b[D", 3));
  EXPECT_TRUE(shows(pty, {{"p0> abcdefghijklmno", han + zi}, 1, 0}));
  pty.type("\x1b[D");
  EXPECT_TRUE(shows(pty, {{"p0> abcdefghijklmno", han + zi}, 0, 18}));
  pty.type("\x01" + smile + "e\xcc\x81");  // an emoji and e with a combining accent
  EXPECT_TRUE(shows(pty, {{"p0> " + smile + "e\xcc\x81" "abcdefghijklm", "no" + han + zi}, 0, 7}));
  pty.type("\x05\x7f");  // one byte of 字 goes: its rest shows as one U+FFFD
  EXPECT_TRUE(shows(pty, {{"p0> " + smile + "e\xcc\x81" "abcdefghijklm", "no" + han + "\xef\xbf\xbd"}, 1, 5}));
  pty.type("\r");
  EXPECT_EQ(pty.receive(), "line:" + smile + "e\xcc\x81" "abcdefghijklmno" + han + "\xef\xbf\xbd");
}

// A bracketed paste goes in as it is: carriage returns (with or without a line
// feed after them) become line feeds, tabs stay, other control bytes go, and
// nothing is submitted until Enter. The history keeps it as one entry and the
// file as one line.
TEST(LineEditor, BracketedPasteIsInsertedAsText) {
  TempDir home;
  PtySession pty = editor_of_width(home, 40);
  ASSERT_TRUE(pty.wait_for_text("\x1b[?2004h\r\x1b[Kp0> "));
  pty.type("say \x1b[200~one\r\ntwo\rthree\tx\x01\x1b[A\x7f\n\x1b[201~");
  EXPECT_TRUE(shows(pty, {{"p0> say one", "two", "three   x[A"}, 3, 0}));
  EXPECT_EQ(pty.receive(100ms), std::nullopt) << "a paste does not submit";
  pty.type("\x7f\x1b[D\x7f!");  // Backspace over the line break joins the rows
  EXPECT_TRUE(shows(pty, {{"p0> say one", "two", "three   x!A"}, 2, 10}));
  pty.type("\r");
  EXPECT_EQ(pty.receive(), "line:say one\ntwo\nthree\tx!A");
  ASSERT_TRUE(pty.wait_for_text("p1> "));
  pty.type("\x1b[A");
  EXPECT_TRUE(shows(pty, {{"p0> say one", "two", "three   x!A", "p1> say one", "two", "three   x!A"}, 5, 11}));
  pty.type("\x15\x1b[200~a\x1b[20x\x1b\x1b[201~b\r");  // an escape inside is dropped, its bytes stay
  EXPECT_EQ(pty.receive(), "line:a[20xb");
  ASSERT_TRUE(pty.wait_for_text("p2> "));
  pty.type("\x04");
  EXPECT_EQ(pty.receive(), "end");
  EXPECT_EQ(morvu::testing::read_text(home.path() / ".morvu" / "history"), "say one two three\tx!A\na[20xb\n");
  // Every read_line turned the marks on and off again.
  const std::string& output = pty.output();
  EXPECT_TRUE(output.ends_with("\x1b[?2004l\r\n")) << ::testing::PrintToString(output.substr(output.size() - 20));
}

// Keys that arrive together are drawn once: the output grows with the text,
// not with its square.
TEST(LineEditor, KeysThatArriveTogetherAreDrawnOnce) {
  TempDir home;
  PtySession pty = editor_of_width(home, 80);
  ASSERT_TRUE(pty.wait_for_text("p0> "));
  const std::string text = repeat("typed ahead ", 250);
  pty.type(text + "\r");
  EXPECT_EQ(pty.receive(), "line:" + text);
  EXPECT_LT(pty.output().size(), 20 * text.size()) << "one frame per byte would write about "
                                                   << text.size() * text.size() / 2;
}

TEST(LineEditor, CreateNeedsATerminal) {
  PtySession pty = PtySession::run([](const ChildChannel& channel) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    auto editor = LineEditor::create(history_file());
    channel.send(editor ? "created" : concat(editor.error().kind == ErrorKind::io ? "io: " : "other: ",
                                               editor.error().display()));
    return 0;
  });
  EXPECT_EQ(pty.receive(), "io: I/O error: Inappropriate ioctl for device (os error 25)");
}

}  // namespace
}  // namespace morvu::readline
