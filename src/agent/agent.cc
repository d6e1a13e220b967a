/*
 * Runs the interactive agent: reads the user's input, sends the conversation as a streamed
 * request, records token usage, runs the tool calls a reply asks for and sends again until a reply
 * needs no tools. run_agent builds an Agent, a Conversation plus a line editor, a freshness flag
 * and an optional tool-server manager, and hands it to run_loop, which opens a session and
 * alternates read_input with run_turn, updating the session index after each turn. Every message
 * goes through append, so the on_message hook sees each one in order. The interrupt flag is shared
 * by all these steps and cleared at set points, so a Ctrl-C ends only the step in progress.
 */
#include "agent/agent.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/compaction.h"
#include "api/request.h"
#include "command/input.h"
#include "display/call_line.h"
#include "display/display.h"
#include "display/indicator.h"
#include "mcp/manager.h"
#include "readline/line_editor.h"
#include "session/index.h"
#include "session/session.h"
#include "stream/stream.h"
#include "tool/definitions.h"
#include "tool/tool.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/path.h"
#include "util/utf8.h"

namespace morvu::agent {

namespace {

// The header names at most this many skills, then adds a line with the total.
constexpr std::size_t header_skill_count = 5;
// Window in tokens assumed when no model info is known.
constexpr double default_context_window = 200000;

// Gives nothing when HOME is unset or not valid UTF-8; shown_path then prints such paths in full
// instead of with "~/".
std::optional<std::filesystem::path> home_variable() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) return std::nullopt;
  return std::filesystem::path(home);
}

// State of the loop while it runs.
struct Agent : Conversation {
  readline::LineEditor editor;
  // True until the first send in the current session; run_loop uses it to write the index entry
  // once and to seed the token estimate, and open_session sets it again.
  bool fresh = true;
  std::unique_ptr<mcp::Manager> mcp;  // only when tool servers are configured
};

// Asks on the terminal whether one call may run; the answer is echoed as a word.
tool::Answer ask_on_terminal(const readline::LineEditor& editor, const tool::ToolCall& call) {
  // The key arrives as an optional; an empty one falls through to no below.
  auto key = editor.read_key(concat(tool::question_text(call), tool::question_prompt));
  // A terminal that cannot be read gives no yes.
  const tool::Answer answer = key ? tool::answer_of_key(*key) : tool::Answer::no;
  print_err(concat(tool::answer_word(answer), "\n"));
  return answer;
}

// On failure the previous session, freshness and approvals are left as they were; the header
// prints only once the new session is in place.
std::expected<void, AgentError> open_session(Agent& agent) {
  auto session = session::Session::create(agent.config);
  if (!session) return std::unexpected(std::move(session.error()));
  agent.session = std::move(*session);
  agent.fresh = true;
  agent.approval.reset();  // what was allowed "always" lasts one session
  print_err(header_text(agent.config, agent.session.entry.id, home_variable()));
  return {};
}

// A reply's empty text blocks are left out: the API refuses them in every later request.
api::Blocks without_empty_text(api::Blocks blocks) {
  std::erase_if(blocks, [](const api::ContentBlock& block) {
    const auto* text = std::get_if<api::TextBlock>(&block);
    return text != nullptr && text->text.empty();
  });
  return blocks;
}

// Calls keep the order of their blocks, which run_tools relies on to pair each result with its
// call by index.
std::vector<tool::ToolCall> tool_calls_of(const api::Blocks& blocks) {
  std::vector<tool::ToolCall> calls;
  for (const api::ContentBlock& block : blocks) {
    if (const auto* use = std::get_if<api::ToolUseBlock>(&block)) calls.push_back({use->id, use->name, use->input});
  }
  return calls;
}

bool stop_requested(const Conversation& conversation) {
  // The hook is optional; without it a stop is never requested.
  return conversation.hooks.stop_requested && conversation.hooks.stop_requested();
}

// Clears the interrupt flag and tells whether it was set. A conversation told
// to stop keeps the flag set, so that a stop that came just before cannot be
// forgotten and the request or tools that follow end at once.
bool reset_interrupt(const Conversation& conversation) {
  const bool was_set = clear_interrupt();
  if (stop_requested(conversation)) request_interrupt();
  return was_set;
}

// The hook receives the stored copy in the session, not the moved-from argument.
void append(Conversation& conversation, api::Message message) {
  session::append_message(conversation.session, std::move(message));
  if (conversation.hooks.on_message) conversation.hooks.on_message(conversation.session.messages.back());
}

void run_tools(Conversation& agent, const std::vector<tool::ToolCall>& calls) {
  reset_interrupt(agent);
  // The policy is built lazily on the first tool batch and kept across turns until open_session
  // resets it.
  if (!agent.approval) agent.approval = tool::ApprovalPolicy(agent.config.safety.approve);
  // Without a way to ask, a call that needs a question is declined.
  const tool::Approval approval{*agent.approval, agent.ask ? agent.ask : tool::answer_without_terminal(false)};
  // With approval mode never, run_tool_batch gets no Approval at all, so no call is asked about.
  const bool asking = agent.config.safety.approve != context::ApproveMode::never;
  tool::CallRunner runner = tool::run_tool_call;
  // Calls whose name a tool server owns go to that server; every other call runs locally in the
  // working directory.
  if (mcp::Manager* servers = agent.servers) {
    runner = [servers](const tool::ToolCall& call, const std::filesystem::path& cwd) {
      return servers->owns(call.name) ? servers->run_call(call) : tool::run_tool_call(call, cwd);
    };
  }
  std::vector<api::ToolResultBlock> results =
      tool::run_tool_batch(calls, agent.config.cwd, runner, asking ? &approval : nullptr);
  const std::string_view fresh_line = line_break_after_interrupt();
  // The interrupted notice prints only when Ctrl-C came during the batch, since the flag was
  // cleared just before it.
  if (reset_interrupt(agent)) print_err(concat(fresh_line, "* tools interrupted\n"));
  api::Blocks blocks;
  blocks.reserve(results.size());
  // Indexes results by call position. Only successful, non-empty outputs are kept in tool_outputs,
  // and shown at once in interactive mode.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const api::ToolResultBlock& result = results[i];
    if (!result.is_error.value_or(false) && !result.content.empty()) {
      agent.tool_outputs.push_back({display::tool_call_line(calls[i].name, calls[i].input), result.content, false});
      if (agent.display == TurnDisplay::interactive) display::show_tool_output(agent.tool_outputs.back());
    }
    blocks.push_back(std::move(results[i]));
  }
  // All results of the batch go back together in one user message.
  append(agent, {api::Role::user, std::move(blocks)});
}

}  // namespace

// Each pass of the loop is one request. A reply that asks for tools runs them and loops; any other
// reply, a refusal, a stop or an error ends the turn.
std::expected<void, AgentError> run_turn(Conversation& agent) {
  agent.tool_outputs.clear();
  // A Ctrl-C left over from the previous turn must not cut this turn's
  // summary request short.
  reset_interrupt(agent);
  while (true) {
    if (stop_requested(agent)) return {};
    // Compaction is checked before every request, judged by the context size of the previous
    // reply.
    auto compacted = compact_if_needed(agent.session.messages, agent.last_input_tokens, agent.config, agent.transport);
    if (!compacted) return compacted;
    if (interrupt_requested()) {
      // Ctrl-C while the summary was being read: the turn ends before its request.
      print_err("\n* interrupted\n");
      return {};
    }

    context::Config& config = agent.config;
    // The system prompt with the skill list is built on first use and cached in the config for the
    // rest of the run.
    if (!config.full_system_prompt) {
      config.full_system_prompt = config.skills.empty()
                                      ? config.system_prompt
                                      : concat(config.system_prompt, "\n\n", skill::skill_list_text(config.skills));
    }
    api::ApiRequest request;
    request.model = config.settings.model;
    request.max_tokens = config.settings.max_tokens;
    // Adaptive thinking takes precedence over a budget; a budget of 0 with adaptive thinking off
    // sends no thinking setting.
    if (config.settings.adaptive_thinking) {
      request.thinking = api::ThinkingConfig{0, true};
    } else if (config.settings.thinking_budget != 0) {
      request.thinking = api::ThinkingConfig{config.settings.thinking_budget};
    }
    request.system = {api::SystemBlock{*config.full_system_prompt, api::CacheControl{}}};
    request.messages = agent.session.messages;
    std::vector<api::ToolDefinition> with_servers;
    if (agent.servers) with_servers = agent.servers->request_tools(agent.tool_definitions);
    // The span points into with_servers, which stays alive until the request has been sent and
    // read.
    request.tools = agent.servers ? std::span<const api::ToolDefinition>(with_servers) : agent.tool_definitions;
    request.stream = true;
    request.cache_conversation = config.cache == context::CacheMode::conversation;

    // Cleared right before sending, so only a Ctrl-C during this request and its reading cuts it
    // short.
    reset_interrupt(agent);
    const bool interactive = agent.display == TurnDisplay::interactive;
    const auto start_indicator = [interactive] {
      return interactive ? display::ThinkingIndicator::start() : display::ThinkingIndicator();
    };
    display::ThinkingIndicator indicator = start_indicator();
    ++agent.requests;
    std::optional<stream::StreamResult> reply;
    auto answered = api::send_and_read(
        request, config.settings.api_key, config.settings.api_url,
        [&](std::unique_ptr<api::LineReader> body) -> std::expected<void, AgentError> {
          // A retry after the server failed mid-answer waits anew.
          if (!indicator.is_running()) indicator = start_indicator();
          // The indicator is moved into the reader, which is why a retry finds it stopped and
          // starts a new one.
          auto read = stream::read_stream(std::move(body), std::move(indicator),
                                          interactive ? stream::TextDisplay::shown : stream::TextDisplay::hidden);
          if (!read) return std::unexpected(std::move(read.error()));
          reply = std::move(*read);
          return {};
        },
        agent.transport);
    // Stopped on every outcome, before any error is returned or usage is printed.
    indicator.stop();
    if (!answered) return std::unexpected(std::move(answered.error()));

    const stream::TurnUsage& usage = reply->usage;
    agent.session.input_tokens += usage.input;
    agent.session.output_tokens += usage.output;
    agent.session.cache_write_tokens += usage.cache_write;
    agent.session.cache_read_tokens += usage.cache_read;
    // The model reads the tokens served from the prompt cache as much as the
    // others: all three fill the context. With the conversation cached, the
    // uncached input alone is a few hundred tokens and compaction would never start.
    const std::uint32_t context_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{usage.input} + usage.cache_write + usage.cache_read, UINT32_MAX));
    // Example: input 300, cache_write 2000 and cache_read 150000 give 152300 tokens, which is 76%
    // of the default 200000-token window.
    agent.last_input_tokens = context_tokens;
    const std::uint32_t percentage = context_percentage(context_tokens, config.model_info);
    agent.session.context_pct = percentage;
    // Usage and percentage are saved after every request, before the reply is acted on.
    session::write_meta(agent.session, percentage);
    print_err(token_line(usage.input, usage.output, percentage, usage.cache_write, usage.cache_read));
    if (agent.hooks.on_reply) agent.hooks.on_reply(*reply);

    if (reply->stop_reason == stream::StopReason::refusal) {
      print_err("* the model declined to answer this request\n");
      // The prompt itself is taken back too: sent again with any later
      // request, it would be declined again.
      const api::Message* last = agent.session.messages.empty() ? nullptr : &agent.session.messages.back();
      // Only a plain-text user prompt is dropped; a user message of tool results stays, because it
      // answers the assistant's calls.
      if (last != nullptr && last->role == api::Role::user && std::holds_alternative<std::string>(last->content)) {
        session::drop_last_message(agent.session);
      }
      return {};
    }
    if (reply->stop_reason == stream::StopReason::other) {
      print_err(concat("* warning: response stopped: ", reply->other_reason, "\n"));
    }

    api::Blocks blocks = without_empty_text(std::move(reply->blocks));
    const bool truncated = reply->stop_reason == stream::StopReason::max_tokens;
    // A reply with no non-empty blocks adds nothing to the session and ends the turn.
    if (blocks.empty()) {
      if (truncated) print_err("* warning: response truncated (max_tokens reached)\n");
      return {};
    }
    const std::vector<tool::ToolCall> calls = tool_calls_of(blocks);
    api::Message assistant{api::Role::assistant, std::move(blocks)};
    // An interrupted reply or a stop request ends the turn even when the model asked for tools;
    // those calls are answered as cancelled below.
    if (reply->stop_reason == stream::StopReason::tool_use && !reply->interrupted && !calls.empty() &&
        !stop_requested(agent)) {
      append(agent, std::move(assistant));
      run_tools(agent, calls);
      continue;
    }
    if (truncated) print_err("* warning: response truncated (max_tokens reached)\n");
    // Calls that will not run are answered at once: the API refuses every
    // later request of a conversation with an unanswered tool call.
    api::Blocks cancelled = session::cancelled_results_for(assistant);
    append(agent, std::move(assistant));
    if (!cancelled.empty()) append(agent, {api::Role::user, std::move(cancelled)});
    return {};
  }
}

namespace {

// Opens the first session before starting tool servers, so a failure to open it returns before any
// server is started.
std::expected<void, AgentError> run_loop(Agent& agent) {
  if (auto opened = open_session(agent); !opened) return opened;
  if (agent.mcp) agent.mcp->start();
  while (true) {
    auto outcome = command::read_input(agent.editor, agent.config, agent.session, agent.tool_outputs, agent.fresh);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    switch (*outcome) {
      case command::InputOutcome::quit:
        print_err("bye\n");
        return {};
      case command::InputOutcome::new_session:
        if (!agent.fresh) print_err("* starting new session\n");
        if (auto opened = open_session(agent); !opened) return opened;
        continue;
      case command::InputOutcome::send:
        break;
    }
    session::Session& session = agent.session;
    // Writes the session's index entry once on its first send; later turns update it after they
    // finish.
    if (agent.fresh) {
      session.entry.message_count = static_cast<std::uint32_t>(session.messages.size());
      (void)session::write_index_entry(agent.config.sessions_dir, session);
      // A resumed conversation may already be long: its size stands in for
      // the token count the first request would otherwise be judged by.
      agent.last_input_tokens = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(session::estimate_tokens(session.messages), UINT32_MAX));
      agent.fresh = false;
    }
    auto turn = run_turn(agent);
    if (!turn) return turn;
    // A failed index write is ignored: the turn's messages are already in the session.
    session.entry.message_count = static_cast<std::uint32_t>(session.messages.size());
    session.entry.modified = session::now_timestamp();
    (void)session::write_index_entry(agent.config.sessions_dir, session);
  }
}

}  // namespace

// The working directory wins over home: with cwd /home/u/proj, /home/u/proj/a.md shows as "./a.md"
// rather than "~/proj/a.md".
std::string shown_path(const std::filesystem::path& path, const std::filesystem::path& cwd,
                       const std::optional<std::filesystem::path>& home) {
  if (auto inside = relative_inside(path, cwd)) return concat("./", path_text(*inside));
  if (home) {
    if (auto inside = relative_inside(path, *home)) return concat("~/", path_text(*inside));
  }
  return path_text(path);
}

// Empty when neither restriction applies, and header_text then prints no sandbox line.
std::string sandbox_text(const context::Safety& safety) {
  const bool workspace = safety.sandbox == context::SandboxMode::workspace;
  if (workspace && !safety.network) return "workspace, no network";
  if (workspace) return "workspace";
  if (!safety.network) return "no network";
  return "";
}

// Each list section appears only when it has entries; the cwd and session lines always appear, and
// a blank line ends the header.
std::string header_text(const context::Config& config, std::string_view session_id,
                        const std::optional<std::filesystem::path>& home) {
  std::string header;
  if (!config.context_files.empty()) {
    header += "context:\n";
    for (const auto& file : config.context_files) header += concat("  - ", shown_path(file, config.cwd, home), "\n");
    header += "\n";
  }
  if (!config.skills.empty()) {
    header += "skills:\n";
    for (std::size_t i = 0; i < config.skills.size() && i < header_skill_count; ++i) {
      header += concat("  - ", config.skills[i].name, "\n");
    }
    if (config.skills.size() > header_skill_count) {
      header += concat("  (", config.skills.size(), " total, use /skills to see all)\n");
    }
    header += "\n";
  }
  if (!config.mcp_servers.empty()) {
    header += "mcp servers:\n";
    for (const auto& server : config.mcp_servers) header += concat("  - ", server.name, "\n");
    header += "\n";
  }
  header += concat("cwd:     ", path_text(config.cwd), "\n", "session: ", session_id, "\n");
  if (const std::string sandbox = sandbox_text(config.safety); !sandbox.empty()) {
    header += concat("sandbox: ", sandbox, "\n");
  }
  header += "\n";
  return header;
}

std::uint32_t context_percentage(std::uint32_t input_tokens, const std::optional<context::ModelInfo>& model_info) {
  const double window = model_info ? static_cast<double>(model_info->context) : default_context_window;
  double percentage = static_cast<double>(input_tokens) / window * 100.0;
  if (!(percentage >= 0)) percentage = 0;  // also a window of 0 with no input
  // A window of 0 with some input gives infinity, which is clamped to the largest uint32 value.
  if (percentage > 4294967295.0) percentage = 4294967295.0;
  return static_cast<std::uint32_t>(percentage);
}

std::string token_line(std::uint32_t input, std::uint32_t output, std::uint32_t percentage, std::uint32_t cache_write,
                       std::uint32_t cache_read) {
  std::string line = concat("\n* tokens: in=", input, " out=", output, " (", percentage, "%)");
  if (cache_write != 0) line += concat(" cache_write=", cache_write);
  if (cache_read != 0) line += concat(" cache_read=", cache_read);
  return line + "\n";
}

// The sessions directory is created first, so nothing else is set up if that fails.
std::expected<void, AgentError> run_agent(context::Config config, const api::TransportOptions& transport) {
  if (auto made = create_private_directories(config.sessions_dir); !made) return made;

  std::vector<api::ToolDefinition> definitions = tool::tool_definitions();
  auto editor = readline::LineEditor::create(context::state_directory(context::home_directory()) / "history");
  if (!editor) return std::unexpected(std::move(editor.error()));

  Agent agent{{std::move(config), transport, std::move(definitions), {}, {}, 0, 0, TurnDisplay::interactive, {}, {}, {}, nullptr},
              std::move(*editor),
              true,
              nullptr};
  // The lambda refers to agent by reference, so it is valid only while run_agent is running.
  agent.ask = [&agent](const tool::ToolCall& call) { return ask_on_terminal(agent.editor, call); };
  if (!agent.config.mcp_servers.empty()) {
    agent.mcp = std::make_unique<mcp::Manager>(agent.config.mcp_servers, agent.config.cwd,
                                               context::state_directory(context::home_directory()) / "mcp");
    agent.servers = agent.mcp.get();
    mcp::set_active_manager(agent.mcp.get());
  }
  auto outcome = run_loop(agent);
  // The plain pointer is cleared before the manager it points to is destroyed.
  agent.servers = nullptr;
  agent.mcp.reset();
  (void)agent.editor.restore_mode();
  api::finish_transport_loading();
  return outcome;
}

}  // namespace morvu::agent
