/*
 * Builds the one-line label for a tool call. The four built-in tools get a fixed prefix and their
 * main string argument. Any other name goes to the hook when one is set, and the bare name is the
 * fallback. The hook is held in an atomic, so setting it and reading it on different threads do
 * not race.
 */
#include "display/call_line.h"

#include <atomic>

#include "util/concat.h"

namespace morvu::display {

namespace {

std::string_view argument_or_mark(const json::Value& input, std::string_view key) {
  const json::Value* value = json::member(input, key);
  // A missing or non-string argument, e.g. {"path": 3}, shows as "?".
  if (value == nullptr || !value->is_string()) return "?";
  // The view points into input, so it is only valid while input lives; concat copies it into the
  // line.
  return value->get_ref<const std::string&>();
}

std::atomic<CallLineHook> call_line_hook{nullptr};

}  // namespace

void set_call_line_hook(CallLineHook hook) { call_line_hook.store(hook); }

std::string tool_call_line(std::string_view name, const json::Value& input) {
  if (name == "read_file") return concat("read: ", argument_or_mark(input, "path"));
  if (name == "write_file") return concat("write: ", argument_or_mark(input, "path"));
  if (name == "edit_file") return concat("edit: ", argument_or_mark(input, "path"));
  if (name == "bash") return concat("bash: ", argument_or_mark(input, "command"));
  // Only names other than the four built-ins reach the hook, so it cannot change their labels.
  if (const CallLineHook hook = call_line_hook.load()) {
    if (auto line = hook(name, input)) return std::move(*line);
  }
  return std::string(name);
}

}  // namespace morvu::display
