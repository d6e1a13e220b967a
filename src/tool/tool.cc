/*
 * Dispatches the model's tool calls by name and runs a reply's calls in parallel threads.
 * prepare_confinement turns the safety settings into a Landlock fence, and confine_commands stores
 * it before any tool thread exists, for bash_tool to pass to run_command. run_tool_call turns each
 * outcome into a result block, cutting text to tool_result_byte_limit and printing errors.
 * run_tool_batch starts at once the calls that need no approval and asks about the rest in order
 * on the calling thread. It then joins every thread and returns the blocks in call order.
 */
#include "tool/tool.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "tool/arguments.h"
#include "tool/file_tools.h"
#include "tool/search_tools.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/process.h"
#include "util/text.h"

namespace morvu::tool {

namespace {

constexpr std::uint64_t default_bash_timeout = 120;
constexpr std::uint64_t max_bash_timeout = 600;

// Set before any tool thread exists and only read by them afterwards.
std::optional<landlock::Confinement>& command_confinement() {
  // Empty until confine_commands stores a value; while it is empty, bash_tool passes a null
  // pointer to run_command.
  static std::optional<landlock::Confinement> confinement;
  return confinement;
}

std::expected<std::string, AgentError> bash_tool(const std::filesystem::path& working_directory,
                                                 const json::Value& input) {
  const auto command = string_argument(input, "command");
  if (!command) return std::unexpected(AgentError::tool("bash", "missing command"));
  // The timeout is clamped to the range 1 to 600: 0 becomes 1, 1000 becomes 600, and a missing
  // value becomes 120.
  const std::uint64_t timeout =
      std::clamp<std::uint64_t>(integer_argument(input, "timeout").value_or(default_bash_timeout), 1, max_bash_timeout);
  const auto& confinement = command_confinement();
  // The model's command: its output comes back already cut to its tail.
  return run_command(working_directory, *command, timeout, CommandOrigin::model,
                     confinement ? &*confinement : nullptr);
}

api::ToolResultBlock error_result(const std::string& id, const AgentError& error) {
  const std::string text = error.display();
  // Each error is both printed for the user and returned to the model as a result flagged as an
  // error.
  print_err(concat(line_break_after_interrupt(), "* error: ", text, "\n"));
  return api::ToolResultBlock{id, text, true};
}

}  // namespace

std::expected<landlock::Confinement, std::string> prepare_confinement(const context::Safety& safety,
                                                                      const std::filesystem::path& working_directory) {
  landlock::Fence fence;
  // Files are fenced only in workspace mode, where writes are allowed in the working directory and
  // in TMPDIR, or in /tmp when TMPDIR is unset or empty.
  fence.fence_files = safety.sandbox == context::SandboxMode::workspace;
  fence.no_network = !safety.network;
  if (fence.fence_files) {
    const char* temporary = std::getenv("TMPDIR");
    fence.writable = {working_directory, temporary != nullptr && *temporary != '\0' ? temporary : "/tmp"};
  }
  return landlock::Confinement::prepare(fence);
}

void confine_commands(std::optional<landlock::Confinement> confinement) {
  command_confinement() = std::move(confinement);
}

std::expected<std::string, AgentError> execute_tool(const std::filesystem::path& working_directory,
                                                    std::string_view name, const json::Value& input) {
  if (name == "read_file") return read_file_tool(working_directory, input);
  if (name == "write_file") return write_file_tool(working_directory, input);
  if (name == "edit_file") return edit_file_tool(working_directory, input);
  if (name == "bash") return bash_tool(working_directory, input);
  if (name == "ls") return ls_tool(working_directory, input);
  if (name == "find") return find_tool(working_directory, input);
  if (name == "grep") return grep_tool(working_directory, input);
  return std::unexpected(AgentError::tool(std::string(name), "unknown tool"));
}

api::ToolResultBlock run_tool_call(const ToolCall& call, const std::filesystem::path& working_directory) {
  // Once an interrupt is requested, the call does not run at all and is answered "(cancelled)" as
  // an error.
  if (interrupt_requested()) return api::ToolResultBlock{call.id, "(cancelled)", true};
  auto text = execute_tool(working_directory, call.name, call.input);
  if (!text) return error_result(call.id, text.error());
  // Successful text is cut to the byte limit, and the error flag is left unset.
  return api::ToolResultBlock{call.id, truncate_bytes(*text, tool_result_byte_limit), std::nullopt};
}

std::vector<api::ToolResultBlock> run_tool_batch(const std::vector<ToolCall>& calls,
                                                 const std::filesystem::path& working_directory,
                                                 const CallRunner& runner, const Approval* approval) {
  // Each thread writes only its own slot; joining publishes the slots to this thread.
  std::vector<std::optional<api::ToolResultBlock>> results(calls.size());
  // An exception must not escape a thread function, or std::terminate would end the program, so
  // any exception becomes that call's error result.
  auto run_guarded = [&calls, &results, &working_directory, &runner](std::size_t index) {
    const ToolCall& call = calls[index];
    try {
      results[index] = runner(call, working_directory);
    } catch (const std::exception& failure) {
      results[index] =
          error_result(call.id, AgentError::tool(call.name, concat("tool thread failed: ", failure.what())));
    } catch (...) {
      results[index] = error_result(call.id, AgentError::tool(call.name, "tool thread failed"));
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(calls.size());
  auto start = [&](std::size_t index) {
    try {
      // Thread creation can throw std::system_error when no thread can be created.
      threads.emplace_back(run_guarded, index);
    } catch (const std::system_error& failure) {
      // No thread to be had: the call fails alone, the others go on.
      results[index] = error_result(
          calls[index].id, AgentError::tool(calls[index].name, concat("cannot start tool thread: ", failure.what())));
    }
  };

  // In the first pass every call that needs no question starts at once, so those calls run while
  // the user answers about the others.
  std::vector<bool> asks(calls.size(), false);
  for (std::size_t index = 0; index < calls.size(); ++index) {
    asks[index] = approval != nullptr && approval->policy.needs_question(calls[index]);
    if (!asks[index]) start(index);
  }
  bool cancelled = false;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    if (!asks[index]) continue;
    const ToolCall& call = calls[index];
    // An "always" given to an earlier call of this reply may cover this one.
    // After Ctrl-C pressed elsewhere the call starts only to be answered "(cancelled)".
    if (!cancelled && (interrupt_requested() || !approval->policy.needs_question(call))) {
      start(index);
      continue;
    }
    // After a cancel, every remaining call that needs a question is declined without asking.
    const Answer answer = cancelled ? Answer::no : approval->ask(call);
    switch (answer) {
      case Answer::always:
        approval->policy.allow_always(call);
        [[fallthrough]];
      case Answer::yes:
        start(index);
        break;
      case Answer::cancel:
        cancelled = true;
        // Cancel requests an interrupt for the whole reply and then falls through to decline this
        // call.
        request_interrupt();
        [[fallthrough]];
      case Answer::no:
        results[index] = api::ToolResultBlock{call.id, std::string(declined_text), true};
        break;
    }
  }
  // After every join, each slot has been filled in one of three ways: the call ran, its thread
  // failed to start, or it was declined.
  for (std::thread& thread : threads) thread.join();

  std::vector<api::ToolResultBlock> blocks;
  blocks.reserve(calls.size());
  // Each optional holds a value by now, so dereferencing it is sound, and the blocks keep the
  // order of the calls.
  for (auto& result : results) blocks.push_back(std::move(*result));
  return blocks;
}

}  // namespace morvu::tool
