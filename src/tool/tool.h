#pragma once
// Running the tool calls of one model reply: dispatch by name, the body of one
// tool thread, and the batch that runs every call of a reply at the same time.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "api/message.h"
#include "util/json.h"

namespace morvu::tool {

// One tool request of an answer, taken from its tool_use block.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value input;
};

constexpr std::size_t tool_result_byte_limit = 50000;

// Runs one call on the calling thread. The name must equal one of the seven
// tool names exactly; any other gives Tool "unknown tool". Errors are of the
// kinds Tool, Io and Security only.
std::expected<std::string, AgentError> execute_tool(const std::filesystem::path& working_directory,
                                                    std::string_view name, const json::Value& input);

// The body of one tool thread: "(cancelled)" as an error result when the
// interrupt flag is already set; otherwise the tool's text cut to 50000 bytes,
// or, on failure, the error's display text as an error result, also printed on
// standard error as "* error: {text}".
api::ToolResultBlock run_tool_call(const ToolCall& call, const std::filesystem::path& working_directory);

// What runs one call of a batch; run_tool_call unless a test stands in for it.
using CallRunner = std::function<api::ToolResultBlock(const ToolCall&, const std::filesystem::path&)>;

// Runs every call on a thread of its own, all started before any is awaited,
// and returns one result per call in call order. A thread that fails in an
// unforeseen way (an exception) still yields an error result for its call.
// Two calls that change the same file take turns on it, so neither change is lost.
std::vector<api::ToolResultBlock> run_tool_batch(const std::vector<ToolCall>& calls,
                                                 const std::filesystem::path& working_directory,
                                                 const CallRunner& runner = run_tool_call);

}  // namespace morvu::tool
