#pragma once
// Folded tool output: after the tools of a reply have run, each successful
// result is shown under a fold mark, long ones cut to three lines and a dim
// note. The newest one can be unfolded and folded again with Ctrl-O.
// Everything here goes to standard error, like the agent's other status text.

#include <span>
#include <string>

namespace morvu::display {

// One displayed tool result; the agent owns the list of the current turn.
struct ToolOutput {
  std::string header;     // the call's one-line description, as printed after "* "
  std::string content;    // the result text as sent to the model
  bool expanded = false;  // shown whole instead of folded
};

// Outputs of more lines than this are folded unless expanded.
constexpr std::size_t folded_line_count = 3;

// The block for `output`: the fold mark line, then its lines indented by five
// spaces, folded to three lines and a note when it has four or more.
std::string format_tool_output(const ToolOutput& output);

// Writes the block to standard error; write failures are ignored.
void show_tool_output(const ToolOutput& output);

// The Ctrl-O action at the prompt (the line editor has already moved to a new
// line): flips the newest output between whole and folded and shows it again
// under its "* " header line. Does nothing when there are no outputs.
void toggle_last_output(std::span<ToolOutput> outputs);

}  // namespace morvu::display
