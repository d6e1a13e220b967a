#pragma once
// The agent loop: owns the conversation from start-up until the user quits.
// It asks the input step for the user's next move and runs each turn: model
// requests, streamed replies, tool batches, token counting and the session files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/message.h"
#include "api/request.h"
#include "api/transport.h"
#include "context/config.h"
#include "display/display.h"
#include "session/session.h"
#include "skill/skill.h"
#include "stream/stream.h"
#include "tool/approval.h"
#include "util/error.h"

namespace morvu::mcp {
class Manager;
}  // namespace morvu::mcp

namespace morvu::agent {

// How a turn shows itself. `interactive` is the terminal program's: the
// waiting indicator, the reply text streamed on standard output and the
// folded tool output. `status_lines` keeps only the status lines on standard
// error (tool calls, thinking, tokens, warnings), for a caller that decides
// itself what reaches standard output.
enum class TurnDisplay { interactive, status_lines };

// What a caller of run_turn hears besides the display. Every member is optional.
struct TurnHooks {
  // Asked between the phases of a turn: once it answers true, no further
  // request goes out, running tools are stopped as by Ctrl-C, and the turn
  // ends after their results are stored. A signal handler may flip the answer.
  std::function<bool()> stop_requested;
  // Each message appended to the conversation, right after it is stored.
  std::function<void(const api::Message&)> on_message;
  // Each reply as read, after its tokens are counted.
  std::function<void(const stream::StreamResult&)> on_reply;
};

// The conversation a turn works on: everything of the loop's state but the
// line editor. Used on one thread only.
struct Conversation {
  context::Config config;
  api::TransportOptions transport;
  std::vector<api::ToolDefinition> tool_definitions;
  session::Session session;
  std::vector<display::ToolOutput> tool_outputs;  // the displayed results of the current turn
  std::uint32_t last_input_tokens = 0;
  std::uint32_t requests = 0;  // model requests sent, the summary requests of compaction aside
  TurnDisplay display = TurnDisplay::interactive;
  TurnHooks hooks;
  // What the user has allowed for the rest of the session; made from the
  // configuration at the first tool call.
  std::optional<tool::ApprovalPolicy> approval;
  // Asks before a call acts, when the configuration wants that; without it a
  // call that needs a question is declined.
  tool::Asker ask;
  mcp::Manager* servers = nullptr;  // the tool servers, when any are configured; owned by the caller
};

// One model turn on a conversation whose user message is already stored:
// requests until a reply asks for no tool (or Ctrl-C, or the stop hook, ends
// it). Fails with the error of a request, a stream or compaction; what was
// stored until then stays in the session file.
std::expected<void, AgentError> run_turn(Conversation& conversation);

// Runs the interactive loop; returns normally when the user quits, or the
// error that ended it (the terminal is back in its saved mode either way).
std::expected<void, AgentError> run_agent(context::Config config, const api::TransportOptions& transport = {});

// The header shown when a session opens: instruction files, the first skills,
// the working directory and the session id. `home` is HOME when it is set.
std::string header_text(const context::Config& config, std::string_view session_id,
                        const std::optional<std::filesystem::path>& home);

// The header's description of the confinement of the model's commands, e.g.
// "workspace, no network"; empty when they are not confined.
std::string sandbox_text(const context::Safety& safety);

// How a path is shown in the header: "./" inside the working directory, "~/"
// inside HOME, otherwise whole.
std::string shown_path(const std::filesystem::path& path, const std::filesystem::path& cwd,
                       const std::optional<std::filesystem::path>& home);

// The share of the context window used by a reply's input, in whole percent.
std::uint32_t context_percentage(std::uint32_t input_tokens, const std::optional<context::ModelInfo>& model_info);

// "\n* tokens: in=… out=… (…%)" with the cache counts that are not zero.
std::string token_line(std::uint32_t input, std::uint32_t output, std::uint32_t percentage,
                       std::uint32_t cache_write, std::uint32_t cache_read);

}  // namespace morvu::agent
