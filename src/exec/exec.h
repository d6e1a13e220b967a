#pragma once
// morvu-exec: one prompt in, the final answer out, for scripts and CI jobs.
// The same configuration, system prompt, tools, skills, compaction and
// sessions as the interactive program, driven through the agent's turn runner
// without a line editor or a terminal. Standard output carries only the
// answer (or the JSON forms of the run); status lines go to standard error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "context/config.h"
#include "session/index.h"

namespace morvu::exec {

constexpr std::string_view version_line = "morvu-exec v0.1.0\n";
constexpr std::string_view usage_line = "usage: morvu-exec [options] [PROMPT]\n";

// The exit statuses besides 0 (done) and 1 (an error of the run).
constexpr int usage_status = 2;
constexpr int interrupted_status = 130;  // 128 + SIGINT, as shells report Ctrl-C

enum class OutputFormat { text, json, stream_json };

// A run of one prompt, as the command line asks for it.
struct RunOptions {
  std::optional<std::filesystem::path> config_path;  // "-c"
  OutputFormat output = OutputFormat::text;
  bool resume = false;                   // "--resume"
  std::optional<std::string> resume_id;  // its ID; without one the latest session
  std::optional<std::string> prompt;     // the PROMPT argument
  bool yes = false;                      // "--yes": run the calls the approve setting would ask about
  bool operator==(const RunOptions&) const = default;
};
struct ShowHelp {};
struct ShowVersion {};
struct ListSessions {};
// A usage error: the whole text to print on standard error before exiting with 2.
struct UsageError {
  std::string message;
};
using Action = std::variant<RunOptions, ShowHelp, ShowVersion, ListSessions, UsageError>;

// Reads the words after the program name. Options may come before or after
// PROMPT; "--" ends them. "--resume" takes the next word as its ID only when
// it has the form of a session id, so that "--resume 'go on'" is a prompt.
Action parse_arguments(const std::vector<std::string>& arguments);

// The text of "-h" and "--help".
std::string_view help_text();

// Whether `text` has the form of a session id: 36 characters, lower-case hex
// digits in groups of 8, 4, 4, 4 and 12 joined by "-".
bool looks_like_session_id(std::string_view text);

// The prompt to send: the argument, followed after a blank line by the piped
// input when there is any; the input alone without an argument. Nothing when
// no text remains that is more than white space. Both are decoded leniently
// as UTF-8.
std::optional<std::string> compose_prompt(const std::optional<std::string>& argument,
                                          const std::optional<std::string>& input);

// Token counts summed over the replies of a run.
struct UsageTotals {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t cache_read = 0;
};

// The dollar cost of `usage` at the prices of the model's table entry;
// nothing when the model has no entry, so no prices are known.
std::optional<double> run_cost(const UsageTotals& usage, const std::optional<context::ModelInfo>& model_info);

// What the JSON forms report at the end of a run.
struct RunReport {
  std::string result;                      // the text of the final reply
  std::string session_id;
  std::optional<std::string> stop_reason;  // of the last reply; none without one
  std::uint32_t turns = 0;                 // model requests made
  UsageTotals usage;
  std::optional<double> cost_usd;
  std::optional<std::string> error;  // set after a failure or an interruption
};

// The result object as one line of compact JSON with its line feed:
// {"type":"result","result":…,"session_id":…,"stop_reason":…,"turns":…,
// "usage":{…},"cost_usd":…,"is_error":…} and "error" after a failure.
std::string result_line(const RunReport& report);

// {"type":"message","message":…} with its line feed, the message being one
// line of a session file as it is stored.
std::string message_line(std::string_view encoded_message);

// The listing of "--sessions": one line per session, the most recently
// modified first, with tab-separated id, modified time, message count, and
// the name or else the first prompt (control characters shown as spaces).
std::string session_listing(const session::SessionIndex& index);

// The whole program after the arguments; returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace morvu::exec
