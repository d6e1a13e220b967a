#include "display/display.h"

#include <string_view>
#include <vector>

#include "util/concat.h"
#include "util/output.h"

namespace morvu::display {

namespace {

// The lines of a text: split after each line feed, which is not part of the
// line and neither is a carriage return just before it; no empty last line
// after a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      lines.push_back(line);
      break;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::string format_tool_output(const ToolOutput& output) {
  // U+23BF in dim, the hook that ties the block to the call line above it.
  std::string block = "    \x1b[2m\u23bf\x1b[0m\n";
  const std::vector<std::string_view> lines = lines_of(output.content);
  const bool folded = !output.expanded && lines.size() > folded_line_count;
  const std::size_t shown = folded ? folded_line_count : lines.size();
  for (std::size_t i = 0; i < shown; ++i) block += concat("     ", lines[i], "\n");
  if (folded) {
    block += concat("     \x1b[2m\u2026 +", lines.size() - folded_line_count, " lines (ctrl+o to expand)\x1b[0m\n");
  }
  return block;
}

void show_tool_output(const ToolOutput& output) { print_err(format_tool_output(output)); }

void toggle_last_output(std::span<ToolOutput> outputs) {
  if (outputs.empty()) return;
  ToolOutput& last = outputs.back();
  last.expanded = !last.expanded;
  print_err(concat("* ", last.header, "\n", format_tool_output(last)));
}

}  // namespace morvu::display
