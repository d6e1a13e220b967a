#pragma once
// The configuration: the optional config.json, the environment and the
// built-in defaults, resolved into the Config that start-up hands to the agent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/server_config.h"
#include "skill/skill.h"
#include "util/error.h"
#include "util/json.h"

namespace morvu::context {

// What the configuration file tells about one model.
struct ModelInfo {
  std::uint32_t context = 0;     // context window in tokens
  std::uint32_t max_output = 0;  // output limit in tokens
  double input_cost_per_m = 0;   // dollars per million input tokens
  double output_cost_per_m = 0;  // dollars per million output tokens
  bool extended_thinking = false;
  std::string notes;
  // Dollars per million tokens written to and read from the prompt cache; when
  // absent, the API's multipliers of the input price apply (see context/cost.h).
  std::optional<double> cache_write_cost_per_m;
  std::optional<double> cache_read_cost_per_m;
  bool operator==(const ModelInfo&) const = default;
};

// Whether the model's commands run confined by the kernel.
enum class SandboxMode { off, workspace };
// Which tool calls wait for the user's yes: none, `bash`, or `bash` and the file changes.
enum class ApproveMode { never, commands, changes };

// The safety settings after resolution; all off by default.
struct Safety {
  SandboxMode sandbox = SandboxMode::off;
  bool network = true;  // false: the model's commands may not use TCP
  ApproveMode approve = ApproveMode::never;
  // Whether commands need confining at all.
  bool confined() const { return sandbox != SandboxMode::off || !network; }
  bool operator==(const Safety&) const = default;
};

// Which part of a request is marked for the API's prompt cache: the system
// prompt and the tools only, or also the conversation up to its last message.
enum class CacheMode { prompt, conversation };

// The configuration file as read; every key optional.
struct FileConfig {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> thinking_budget;
  std::optional<std::string> api_url;
  bool adaptive_thinking = false;           // "thinking": "adaptive"
  std::map<std::string, ModelInfo> models;  // "_models"
  std::vector<std::string> skills;          // further skill directories
  // The safety keys as written: a value that is not understood is a warning
  // of its own, not a reason to reject the whole file.
  std::optional<json::Value> sandbox, sandbox_network, approve;
  std::optional<std::string> cache;         // "prompt" or "conversation"; checked when resolved
  json::Value mcp_servers;                  // "mcpServers", judged entry by entry later
  bool operator==(const FileConfig&) const = default;
};

// The settings after resolution.
struct Settings {
  std::string api_key;
  std::string model;
  std::uint32_t max_tokens = 0;
  std::uint32_t thinking_budget = 0;
  std::string api_url;
  // Thinking of the model's own measure, which newer models require instead
  // of a budget; when set the budget is not sent.
  bool adaptive_thinking = false;
  bool operator==(const Settings&) const = default;
};

// The resolved configuration; start-up fills it and moves it into the agent loop.
struct Config {
  Settings settings;
  std::filesystem::path cwd;
  std::filesystem::path sessions_dir;
  std::string system_prompt;
  std::vector<std::filesystem::path> context_files;
  std::vector<skill::Skill> skills;
  std::optional<ModelInfo> model_info;
  std::map<std::string, ModelInfo> models;
  std::optional<std::string> full_system_prompt;
  Safety safety;
  CacheMode cache = CacheMode::prompt;
  std::vector<ServerConfig> mcp_servers;  // the usable entries of "mcpServers"
};

constexpr std::string_view default_model = "claude-opus-4-6";
constexpr std::uint32_t default_max_tokens = 16384;
constexpr std::string_view default_api_url = "https://api.anthropic.com/v1/messages";

// The environment as raw bytes; a variable that is missing is absent from the map.
using Environment = std::map<std::string, std::string>;
Environment current_environment();

// Parses the configuration file's text; the error is the reader's description
// of the fault, with line and column.
std::expected<FileConfig, std::string> parse_file_config(std::string_view text);

// Reads the file at `path`. Never fails: an unreadable file gives the defaults
// silently, a malformed one prints "warning: {path}: {reason}" and gives the defaults.
FileConfig load_file_config(const std::filesystem::path& path);

// Environment first, then the file, then the default; MissingApiKey when no key is found.
std::expected<Settings, AgentError> resolve(const FileConfig& file, const Environment& environment);

// The safety settings, environment first (MORVU_SANDBOX, MORVU_SANDBOX_NETWORK,
// MORVU_APPROVE), then the file's "sandbox", "sandbox_network" and "approve".
// A value that is not understood adds one warning line to `warnings` and
// counts as not given, so the next source or the default (off) decides.
// `config_path` names the file in its warnings.
Safety resolve_safety(const FileConfig& file, const Environment& environment, const std::filesystem::path& config_path,
                      std::vector<std::string>& warnings);

// The cache setting and the warning lines for values that name no mode.
struct CacheSetting {
  CacheMode mode = CacheMode::prompt;
  std::string warnings;  // whole "warning: {source}: {reason}\n" lines, or empty
  bool operator==(const CacheSetting&) const = default;
};

// MORVU_CACHE, then the file's "cache", then "prompt". A value other than
// "prompt" or "conversation" is passed over with a warning naming its source
// (the variable, or `config_path` as given), and the next source decides.
CacheSetting resolve_cache(const FileConfig& file, const Environment& environment, std::string_view config_path);

// The home directory: HOME when it is set and valid UTF-8, else "/tmp".
std::filesystem::path home_directory();
// HOME/.morvu
std::filesystem::path state_directory(const std::filesystem::path& home);
// HOME/.morvu/config.json
std::filesystem::path default_config_path(const std::filesystem::path& home);
// HOME/.morvu/agent
std::filesystem::path global_agent_directory(const std::filesystem::path& home);
// The working directory's path as text with every "/" replaced by "-".
std::string project_key(const std::filesystem::path& cwd);
// HOME/.morvu/sessions/{project key}
std::filesystem::path sessions_directory(const std::filesystem::path& home, const std::filesystem::path& cwd);

}  // namespace morvu::context
