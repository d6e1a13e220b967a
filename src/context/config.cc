/*
 * Builds the program's settings from three sources in a fixed order: environment variables first,
 * then the JSON config file, then built-in defaults. decode_file_config and decode_model_info
 * check the file's shape strictly and return a fault placed at the offending key. load_file_config
 * turns any read or parse failure into an empty FileConfig. resolve fills the basic Settings,
 * while resolve_safety and resolve_cache handle the enumerated options and record warnings for
 * unknown values instead of failing. current_environment snapshots environ into the map these
 * resolvers read, and the path helpers place state under the home directory's .morvu folder.
 */
#include "context/config.h"

#include <charconv>
#include <cstdlib>

#include "util/concat.h"
#include "util/file.h"
#include "util/json.h"
#include "util/output.h"
#include "util/utf8.h"

// The POSIX list of "NAME=value" strings that current_environment walks.
extern char** environ;

namespace morvu::context {

namespace {

// Five fields are required and three are optional. The first missing or mistyped field returns its
// fault and nothing is built. Absent notes become "", and absent cache prices stay empty.
json::Decoded<ModelInfo> decode_model_info(const json::Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  ModelInfo info;
  auto context = json::required_u32(value, "context");
  if (!context) return std::unexpected(context.error());
  auto max_output = json::required_u32(value, "max_output");
  if (!max_output) return std::unexpected(max_output.error());
  auto input_cost = json::required_f64(value, "input_cost_per_m");
  if (!input_cost) return std::unexpected(input_cost.error());
  auto output_cost = json::required_f64(value, "output_cost_per_m");
  if (!output_cost) return std::unexpected(output_cost.error());
  auto thinking = json::required_bool(value, "extended_thinking");
  if (!thinking) return std::unexpected(thinking.error());
  auto notes = json::optional_string(value, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto cache_write_cost = json::optional_f64(value, "cache_write_cost_per_m");
  if (!cache_write_cost) return std::unexpected(cache_write_cost.error());
  auto cache_read_cost = json::optional_f64(value, "cache_read_cost_per_m");
  if (!cache_read_cost) return std::unexpected(cache_read_cost.error());
  // Field order must match ModelInfo's member order, the same order the tests use in brace
  // initialisation.
  return ModelInfo{*context,  *max_output,       *input_cost,       *output_cost,
                   *thinking, notes->value_or(""), *cache_write_cost, *cache_read_cost};
}

json::Decoded<FileConfig> decode_file_config(const json::Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  FileConfig config;
  auto api_key = json::optional_string(value, "api_key");
  if (!api_key) return std::unexpected(api_key.error());
  auto model = json::optional_string(value, "model");
  if (!model) return std::unexpected(model.error());
  auto max_tokens = json::optional_u32(value, "max_tokens");
  if (!max_tokens) return std::unexpected(max_tokens.error());
  auto thinking_budget = json::optional_u32(value, "thinking_budget");
  if (!thinking_budget) return std::unexpected(thinking_budget.error());
  auto api_url = json::optional_string(value, "api_url");
  if (!api_url) return std::unexpected(api_url.error());
  auto thinking = json::optional_string(value, "thinking");
  if (!thinking) return std::unexpected(thinking.error());
  // "thinking" accepts only "adaptive". Any other string fails the whole decode with the fault
  // placed at "thinking", e.g. "unknown variant `on`, expected `adaptive`".
  if (*thinking && **thinking != "adaptive") {
    return std::unexpected(
        json::within(json::Fault{concat("unknown variant `", **thinking, "`, expected `adaptive`"), {}}, "thinking"));
  }
  // Presence alone turns adaptive thinking on, since "adaptive" is the only value that gets this
  // far.
  config.adaptive_thinking = thinking->has_value();
  config.api_key = std::move(*api_key);
  config.model = std::move(*model);
  config.max_tokens = *max_tokens;
  config.thinking_budget = *thinking_budget;
  config.api_url = std::move(*api_url);
  // null counts as absent, as for the keys above.
  for (auto [key, slot] : {std::pair{"sandbox", &config.sandbox}, std::pair{"sandbox_network", &config.sandbox_network},
                           std::pair{"approve", &config.approve}}) {
    if (const json::Value* given = json::member(value, key); given != nullptr && !given->is_null()) *slot = *given;
  }
  auto cache = json::optional_string(value, "cache");
  if (!cache) return std::unexpected(cache.error());
  config.cache = std::move(*cache);

  // A model's fault is wrapped with its ID and then "_models", so its location names both.
  if (const json::Value* models = json::member(value, "_models")) {
    if (!models->is_object()) return std::unexpected(json::within(json::invalid_type(*models, "a map"), "_models"));
    for (const auto& [id, entry] : models->items()) {
      auto info = decode_model_info(entry);
      if (!info) return std::unexpected(json::within(json::within(std::move(info.error()), id), "_models"));
      config.models[id] = std::move(*info);
    }
  }
  if (const json::Value* skills = json::member(value, "skills")) {
    if (!skills->is_array()) return std::unexpected(json::within(json::invalid_type(*skills, "a sequence"), "skills"));
    // Every skill entry must be a string; a fault carries its index inside "skills".
    for (std::size_t i = 0; i < skills->size(); ++i) {
      auto entry = json::as_string((*skills)[i]);
      if (!entry) return std::unexpected(json::within(json::within(std::move(entry.error()), i), "skills"));
      config.skills.push_back(std::move(*entry));
    }
  }
  // Kept as raw JSON for the MCP code; its shape is not checked here.
  if (const json::Value* servers = json::member(value, "mcpServers")) config.mcp_servers = *servers;
  return config;
}

// A text variable counts when set and valid UTF-8; the empty text counts too.
std::optional<std::string> text_variable(const Environment& environment, const std::string& name) {
  const auto found = environment.find(name);
  // Invalid UTF-8 is treated as if the variable were unset, so the next source is used.
  if (found == environment.end() || !is_valid_utf8(found->second)) return std::nullopt;
  return found->second;
}

// A number variable counts only as a whole decimal number of the unsigned
// 32-bit range, with an optional leading "+".
std::optional<std::uint32_t> number_variable(const Environment& environment, const std::string& name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  std::string_view digits = found->second;
  // from_chars for unsigned types rejects '+', so the sign is dropped first. The digit loop then
  // rules out '-', spaces and every other character.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t number = 0;
  // Values above 4294967295 make from_chars report out of range, so "4294967296" is ignored.
  // "+4096" gives 4096, while "" and "+" give nothing.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return number;
}

// Pairs an accepted spelling with the value it selects; tables of these drive both the environment
// and the file lookups.
template <typename Mode>
struct Choice {
  std::string_view name;
  Mode mode;
};

// Exact, case-sensitive match; the first entry with that name wins.
template <typename Mode, std::size_t count>
std::optional<Mode> choose(std::string_view text, const Choice<Mode> (&choices)[count]) {
  for (const Choice<Mode>& choice : choices) {
    if (text == choice.name) return choice.mode;
  }
  return std::nullopt;
}

template <typename Mode, std::size_t count>
std::string names_of(const Choice<Mode> (&choices)[count]) {
  std::string names;
  // Joins the names with ", ", e.g. "off, workspace" for the warning text.
  for (const Choice<Mode>& choice : choices) names += concat(names.empty() ? "" : ", ", choice.name);
  return names;
}

constexpr Choice<SandboxMode> sandbox_choices[] = {{"off", SandboxMode::off}, {"workspace", SandboxMode::workspace}};
constexpr Choice<ApproveMode> approve_choices[] = {
    {"never", ApproveMode::never}, {"commands", ApproveMode::commands}, {"changes", ApproveMode::changes}};
// Only the environment uses this table; in the file, sandbox_network must be a JSON boolean.
constexpr Choice<bool> network_variable_choices[] = {{"1", true}, {"true", true}, {"0", false}, {"false", false}};

// One setting from the environment, else the file, else the default; each
// source that gives something not understood is named in a warning and skipped.
template <typename Mode, std::size_t count>
Mode resolve_choice(const Environment& environment, const std::string& variable, const std::optional<json::Value>& file_value,
                    std::string_view key, const std::filesystem::path& config_path, const Choice<Mode> (&variable_choices)[count],
                    const auto& read_file_value, std::string_view expected_in_file, Mode fallback,
                    std::vector<std::string>& warnings) {
  // A recognised variable returns at once, and the file is never looked at. An unrecognised one
  // warns and falls through to the file. lossy_utf8 keeps the warning printable even for non-UTF-8
  // values.
  if (const auto found = environment.find(variable); found != environment.end()) {
    if (auto mode = choose(found->second, variable_choices)) return *mode;
    warnings.push_back(concat("warning: ", variable, ": \"", lossy_utf8(found->second), "\" is not one of ",
                              names_of(variable_choices), "; ignored\n"));
  }
  if (file_value) {
    if (std::optional<Mode> mode = read_file_value(*file_value)) return *mode;
    // The file value is shown as its JSON dump, so a number or object appears as written, e.g.
    // "sandbox: 3 is not one of ...; ignored".
    warnings.push_back(concat("warning: ", path_text(config_path), ": ", key, ": ", file_value->dump(), " is not ",
                              expected_in_file, "; ignored\n"));
  }
  return fallback;
}

}  // namespace

Safety resolve_safety(const FileConfig& file, const Environment& environment, const std::filesystem::path& config_path,
                      std::vector<std::string>& warnings) {
  // Makes a file reader for a choice table that accepts only a JSON string naming one of its
  // entries. The inner lambda keeps a reference to the table, which is a namespace-scope constant.
  const auto string_choice = [](const auto& choices) {
    return [&choices](const json::Value& value) -> std::optional<std::remove_cvref_t<decltype(choices[0].mode)>> {
      if (!value.is_string()) return std::nullopt;
      return choose(value.get_ref<const std::string&>(), choices);
    };
  };
  // These defaults apply when neither source gives a usable value: sandbox off, network true,
  // approve never.
  Safety safety;
  safety.sandbox = resolve_choice(environment, "MORVU_SANDBOX", file.sandbox, "sandbox", config_path, sandbox_choices,
                                  string_choice(sandbox_choices), concat("one of \"off\", \"workspace\""),
                                  SandboxMode::off, warnings);
  safety.network = resolve_choice(
      environment, "MORVU_SANDBOX_NETWORK", file.sandbox_network, "sandbox_network", config_path,
      network_variable_choices,
      [](const json::Value& value) -> std::optional<bool> {
        if (!value.is_boolean()) return std::nullopt;
        return value.get<bool>();
      },
      "true or false", true, warnings);
  safety.approve = resolve_choice(environment, "MORVU_APPROVE", file.approve, "approve", config_path, approve_choices,
                                  string_choice(approve_choices),
                                  concat("one of \"never\", \"commands\", \"changes\""), ApproveMode::never,
                                  warnings);
  return safety;
}

Environment current_environment() {
  Environment environment;
  // The null check covers an empty environ. Entries are split at the first "=", so a value may
  // itself contain "=". Entries with no "=" are skipped.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

std::expected<FileConfig, std::string> parse_file_config(std::string_view text) {
  return json::read<FileConfig>(text, decode_file_config);
}

FileConfig load_file_config(const std::filesystem::path& path) {
  // A missing or unreadable file is not reported and yields an empty FileConfig. A parse failure
  // yields one too, after its warning, so one bad key drops every file setting.
  auto text = read_text_file(path);
  if (!text) return {};
  auto config = parse_file_config(*text);
  if (!config) {
    print_err(concat("warning: ", path_text(path), ": ", config.error(), "\n"));
    return {};
  }
  return std::move(*config);
}

std::expected<Settings, AgentError> resolve(const FileConfig& file, const Environment& environment) {
  Settings settings;
  // The variable wins even when set to the empty text. The file key applies only when the variable
  // is unset or not UTF-8, and with neither source start-up fails with missing_api_key.
  if (auto key = text_variable(environment, "ANTHROPIC_API_KEY")) {
    settings.api_key = std::move(*key);
  } else if (file.api_key) {
    settings.api_key = *file.api_key;
  } else {
    return std::unexpected(AgentError::missing_api_key());
  }
  // Each setting takes the variable, else the file key, else the default; for example,
  // MORVU_MAX_TOKENS="abc" falls back to the file's max_tokens.
  settings.model = text_variable(environment, "MORVU_MODEL").value_or(file.model.value_or(std::string(default_model)));
  settings.max_tokens =
      number_variable(environment, "MORVU_MAX_TOKENS").value_or(file.max_tokens.value_or(default_max_tokens));
  settings.thinking_budget =
      number_variable(environment, "MORVU_THINKING_BUDGET").value_or(file.thinking_budget.value_or(0));
  settings.api_url =
      text_variable(environment, "MORVU_API_URL").value_or(file.api_url.value_or(std::string(default_api_url)));
  // The only mode the variable knows; any other value is ignored like a bad number.
  settings.adaptive_thinking = text_variable(environment, "MORVU_THINKING") == "adaptive" || file.adaptive_thinking;
  return settings;
}

namespace {

std::optional<CacheMode> cache_mode_named(std::string_view name) {
  if (name == "prompt") return CacheMode::prompt;
  if (name == "conversation") return CacheMode::conversation;
  return std::nullopt;
}

// "warning: {source}: unknown {what} "{value}", expected ...": the value is
// quoted as JSON, so that control characters in it reach the terminal escaped.
std::string unknown_cache_warning(std::string_view source, std::string_view what, std::string_view value) {
  std::string quoted;
  // A non-UTF-8 value is replaced by the text "(not UTF-8)" before escaping, so the warning itself
  // stays valid UTF-8.
  json::append_escaped(quoted, is_valid_utf8(value) ? value : std::string_view("(not UTF-8)"));
  return concat("warning: ", source, ": unknown ", what, " ", quoted, ", expected \"prompt\" or \"conversation\"\n");
}

}  // namespace

// A valid MORVU_CACHE returns at once, so the file's value is then neither used nor checked. An
// invalid variable adds a warning and the file is tried. An invalid file value adds a second
// warning, and the mode stays at CacheSetting's default.
CacheSetting resolve_cache(const FileConfig& file, const Environment& environment, std::string_view config_path) {
  CacheSetting setting;
  if (const auto found = environment.find("MORVU_CACHE"); found != environment.end()) {
    if (auto mode = cache_mode_named(found->second)) {
      setting.mode = *mode;
      return setting;
    }
    setting.warnings += unknown_cache_warning("MORVU_CACHE", "value", found->second);
  }
  if (file.cache) {
    if (auto mode = cache_mode_named(*file.cache)) {
      setting.mode = *mode;
    } else {
      setting.warnings += unknown_cache_warning(config_path, "\"cache\" value", *file.cache);
    }
  }
  return setting;
}

std::filesystem::path home_directory() {
  const char* home = std::getenv("HOME");
  // An unset or non-UTF-8 HOME falls back to /tmp, so state then goes under /tmp/.morvu.
  if (home == nullptr || !is_valid_utf8(home)) return "/tmp";
  return home;
}

std::filesystem::path state_directory(const std::filesystem::path& home) { return home / ".morvu"; }

std::filesystem::path default_config_path(const std::filesystem::path& home) {
  return state_directory(home) / "config.json";
}

std::filesystem::path global_agent_directory(const std::filesystem::path& home) {
  return state_directory(home) / "agent";
}

// Every "/" becomes "-", so "/home/u/proj" gives "-home-u-proj", which names the project's folder
// under sessions.
std::string project_key(const std::filesystem::path& cwd) {
  std::string key = path_text(cwd);
  for (char& c : key) {
    if (c == '/') c = '-';
  }
  return key;
}

// For example, home "/home/u" and cwd "/home/u/proj" give "/home/u/.morvu/sessions/-home-u-proj".
std::filesystem::path sessions_directory(const std::filesystem::path& home, const std::filesystem::path& cwd) {
  return state_directory(home) / "sessions" / project_key(cwd);
}

}  // namespace morvu::context
