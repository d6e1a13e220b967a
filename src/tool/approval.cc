/*
 * Decides which tool calls must wait for the user's yes and builds the text of that question.
 * needs_question first checks the session's approve mode and then what the user has allowed with
 * "always": for bash the first word of a simple command, for other tools the tool name.
 * allow_always adds to those two sets, so later needs_question calls see it. answer_of_key,
 * answer_word and answer_without_terminal turn one key, or no terminal at all, into an answer.
 */
#include "tool/approval.h"

#include "display/call_line.h"
#include "tool/arguments.h"
#include "tool/tool.h"
#include "util/concat.h"
#include "util/text.h"

namespace morvu::tool {

namespace {

// Only bash, write_file and edit_file are ever asked about; the return after the switch covers a
// mode value outside the enum.
bool asks_about(context::ApproveMode mode, std::string_view name) {
  switch (mode) {
    case context::ApproveMode::never:
      return false;
    case context::ApproveMode::commands:
      return name == "bash";
    case context::ApproveMode::changes:
      return name == "bash" || name == "write_file" || name == "edit_file";
  }
  return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// For "  git status" this gives "git"; a line break also ends the word, and "\nls" gives an empty
// word because the line break is not skipped as a blank.
std::string_view first_word(std::string_view command) {
  std::size_t start = 0;
  while (start < command.size() && is_blank(command[start])) ++start;
  std::size_t end = start;
  while (end < command.size() && !is_blank(command[end]) && command[end] != '\n') ++end;
  return command.substr(start, end - start);
}

bool is_simple_command(std::string_view command) {
  // A separator, pipe, substitution, redirection or line break would let a
  // command that begins with an allowed word do something else as well.
  return command.find_first_of(";&|<>`$()\\\n\r") == std::string_view::npos;
}

// A bash call without a string command is always asked; "ls; rm x" is asked even when "ls" was
// allowed, because it is not a simple command.
bool ApprovalPolicy::needs_question(const ToolCall& call) const {
  if (!asks_about(mode_, call.name)) return false;
  if (call.name == "bash") {
    const auto command = string_argument(call.input, "command");
    if (!command) return true;
    const std::string_view word = first_word(*command);
    return word.empty() || !is_simple_command(*command) || !allowed_first_words_.contains(std::string(word));
  }
  return !allowed_tools_.contains(call.name);
}

void ApprovalPolicy::allow_always(const ToolCall& call) {
  if (call.name == "bash") {
    const auto command = string_argument(call.input, "command");
    if (!command) return;
    // An empty first word is never stored, so "always" on a blank command allows nothing further.
    if (const std::string_view word = first_word(*command); !word.empty()) allowed_first_words_.emplace(word);
    return;
  }
  allowed_tools_.insert(call.name);
}

std::string question_text(const ToolCall& call) {
  std::string text = concat("* ", display::tool_call_line(call.name, call.input));
  if (call.name == "write_file") {
    // The size is the byte count of the content string.
    if (const auto content = string_argument(call.input, "content")) text += concat(" (", content->size(), " bytes)");
  }
  text += "\n";
  if (call.name == "edit_file") {
    const std::pair<std::string_view, std::string_view> sides[] = {{"old_string", "- "}, {"new_string", "+ "}};
    for (const auto& [key, mark] : sides) {
      const auto side = string_argument(call.input, key);
      if (!side) continue;
      for (std::string_view line : split_lines(*side)) text += concat(mark, line, "\n");
    }
  }
  return text;
}

Answer answer_of_key(std::string_view key) {
  if (key.size() != 1) return Answer::no;
  switch (key[0]) {
    case 'y':
    case 'Y':
      return Answer::yes;
    case 'a':
    case 'A':
      return Answer::always;
    case '\x03':
      return Answer::cancel;
    default:
      return Answer::no;
  }
}

std::string_view answer_word(Answer answer) {
  switch (answer) {
    case Answer::yes:
      return "yes";
    case Answer::always:
      return "always";
    case Answer::cancel:
      return "cancelled";
    case Answer::no:
      break;
  }
  return "no";
}

// The answer ignores the call: every call that needs a question gets the same answer.
Asker answer_without_terminal(bool allow_all) {
  return [allow_all](const ToolCall&) { return allow_all ? Answer::yes : Answer::no; };
}

}  // namespace morvu::tool
