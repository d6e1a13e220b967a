/*
 * Turns a tool name and its JSON input into the short line the terminal shows, falling back to the
 * bare name for unknown tools.
 */
#include "tool/call_line.h"

#include "util/concat.h"

namespace morvu::tool {

namespace {

std::string_view argument_or_mark(const json::Value& input, std::string_view key) {
  const json::Value* value = json::member(input, key);
  // A missing or non-string argument shows as "?", so a malformed call still gets a readable line.
  if (value == nullptr || !value->is_string()) return "?";
  // The view points into `input`, which must outlive it; concat copies it right away.
  return value->get_ref<const std::string&>();
}

}  // namespace

std::string tool_call_line(std::string_view name, const json::Value& input) {
  if (name == "read_file") return concat("read: ", argument_or_mark(input, "path"));
  if (name == "write_file") return concat("write: ", argument_or_mark(input, "path"));
  if (name == "edit_file") return concat("edit: ", argument_or_mark(input, "path"));
  if (name == "bash") return concat("bash: ", argument_or_mark(input, "command"));
  return std::string(name);
}

}  // namespace morvu::tool
