/*
 * Checks the folded form of tool results and the Ctrl-O toggle. The table test compares
 * format_tool_output's block byte for byte against blocks built from the fold mark, five-space
 * lines and the dim note. The toggle test runs in a child on a pseudo-terminal with standard
 * output closed, toggles the newest output twice and reads back what reached the terminal.
 */
#include "display/display.h"

#include <gtest/gtest.h>

#include "pty_session.h"

namespace morvu::display {
namespace {

// The fold mark line that every expected block starts with: four spaces and a dim glyph.
const std::string mark = "    \x1b[2m\u23bf\x1b[0m\n";

std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The dim note under a folded block, counting the hidden lines; ten lines fold to three and
// note(7).
std::string note(int hidden) {
  return "     \x1b[2m\u2026 +" + std::to_string(hidden) + " lines (ctrl+o to expand)\x1b[0m\n";
}

TEST(ShowToolOutput, FoldsAfterThreeLines) {
  const std::string three = "     line 1\n     line 2\n     line 3\n";
  struct Case {
    std::string content;
    bool expanded;
    std::string block;
  };
  // A CRLF ending loses its carriage return, a missing final line feed is added, and empty content
  // gives the mark alone.
  const Case cases[] = {
      {"only\n", false, mark + "     only\n"},
      {"no line feed", false, mark + "     no line feed\n"},
      {"crlf\r\n", false, mark + "     crlf\n"},
      {numbered_lines(3), false, mark + three},
      {numbered_lines(4), false, mark + three + note(1)},  // "lines" also for one
      {numbered_lines(10), false, mark + three + note(7)},
      {numbered_lines(4), true, mark + three + "     line 4\n"},
      {"", false, mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The header never appears in this block; only toggle_last_output prints the "* " line.
    EXPECT_EQ(format_tool_output({"read: f", c.content, c.expanded}), c.block);
  }
}

TEST(ShowToolOutput, ToggleFlipsOnlyTheNewestAndWritesToStandardError) {
  std::vector<ToolOutput> outputs = {{"read: a", numbered_lines(5), false}, {"bash: ls", numbered_lines(4), false}};
  morvu::testing::PtySession pty = morvu::testing::PtySession::run([&](const morvu::testing::ChildChannel& channel) {
    ::close(1);  // only standard error may carry the block
    toggle_last_output(outputs);
    toggle_last_output(outputs);
    // Two toggles of the newest output leave the first one untouched, so the child reports it
    // still folded.
    channel.send(outputs[0].expanded ? "first expanded" : "first folded");
    // An empty span must write nothing, or the compared output would grow.
    toggle_last_output({});
    return 0;
  });
  EXPECT_EQ(pty.receive(), "first folded");
  EXPECT_EQ(pty.wait_exit(), morvu::testing::ExitStatus::with_code(0));
  const std::string expanded = "* bash: ls\n" + mark + "     line 1\n     line 2\n     line 3\n     line 4\n";
  const std::string folded = "* bash: ls\n" + mark + "     line 1\n     line 2\n     line 3\n" + note(1);
  std::string shown = pty.output();
  // The terminal turns each "\n" into "\r\n" on the way out.
  for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.erase(at, 1);
  EXPECT_EQ(shown, expanded + folded);
}

}  // namespace
}  // namespace morvu::display
