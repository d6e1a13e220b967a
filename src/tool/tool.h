#pragma once
// Running the tool calls of one model reply: dispatch by name, the body of one
// tool thread, and the batch that runs every call of a reply at the same time.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "context/config.h"
#include "tool/approval.h"
#include "util/error.h"
#include "util/json.h"
#include "util/landlock.h"

namespace morvu::tool {

// One tool request of an answer, taken from its tool_use block.
struct ToolCall {
  std::string id;
  std::string name;
  json::Value input;
};

constexpr std::size_t tool_result_byte_limit = 50000;

// The confinement the safety settings ask for: writes only below the working
// directory and the temporary directory (TMPDIR, else /tmp) when the sandbox
// is "workspace", no TCP when the network is off. One line of text when the
// kernel cannot provide it.
std::expected<landlock::Confinement, std::string> prepare_confinement(const context::Safety& safety,
                                                                      const std::filesystem::path& working_directory);

// Confines every command of the `bash` tool from now on; the user's own
// commands are not confined. Called at start-up before any tool runs (and by
// tests, between their calls); `std::nullopt` lifts it.
void confine_commands(std::optional<landlock::Confinement> confinement);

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
//
// With an `approval`, calls its policy asks about wait for their answer: the
// questions are asked on the calling thread one at a time in call order, while
// the calls that need none run from the start. An allowed call starts at its
// answer; a declined one gets the error result "the user declined this call";
// Ctrl-C (Answer::cancel) declines that call and every one not yet asked and
// sets the interrupt flag.
std::vector<api::ToolResultBlock> run_tool_batch(const std::vector<ToolCall>& calls,
                                                 const std::filesystem::path& working_directory,
                                                 const CallRunner& runner = run_tool_call,
                                                 const Approval* approval = nullptr);

}  // namespace morvu::tool
