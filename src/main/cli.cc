/*
 * Turns the command-line words into an Action and, for a run, starts up in a fixed order: banner,
 * interrupt handler, ignoring SIGXFSZ, prepare (configuration file, environment, working
 * directory, system prompt, skills, model entry, tool servers), optional command confinement, then
 * the agent loop. Any failure prints one "error: " line on standard error and gives exit status 1.
 * Warnings along the way are printed and do not stop start-up.
 */
#include "main/cli.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "agent/agent.h"
#include "context/config.h"
#include "context/server_config.h"
#include "context/system_prompt.h"
#include "skill/skill.h"
#include "tool/tool.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/output.h"

namespace morvu::cli {

// Only the first word is examined, so "-V anything" still shows the version. With no words the run
// uses the default configuration. "-c" needs exactly one path: "-c a b" is refused naming "b".
Action parse_arguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Run{};
  const std::string& first = arguments[0];
  if (first == "-V") return ShowVersion{};
  if (first == "-c") {
    if (arguments.size() == 1) return Refuse{"error: -c requires a path\n"};
    if (arguments.size() > 2) return Refuse{concat("error: unexpected argument: ", arguments[2], "\n")};
    return Run{arguments[1]};
  }
  return Refuse{concat("error: unknown argument: ", first, "\n", usage_line)};
}

std::string_view banner() {
  return R"(
░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░
░░█░░░░░█░░░█████░░░██████░░░█░░░░░█░░█░░░░░█░░
░░██░░░██░░█░░░░░█░░█░░░░░█░░█░░░░░█░░█░░░░░█░░
░░█░█░█░█░░█░░░░░█░░█░░░░░█░░█░░░░░█░░█░░░░░█░░
░░█░░█░░█░░█░░░░░█░░██████░░░█░░░░░█░░█░░░░░█░░
░░█░░░░░█░░█░░░░░█░░█░░░█░░░░░█░░░█░░░█░░░░░█░░
░░█░░░░░█░░█░░░░░█░░█░░░░█░░░░░█░█░░░░█░░░░░█░░
░░█░░░░░█░░░█████░░░█░░░░░█░░░░░█░░░░░░█████░░░
░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░

                  v0.1.0

)";
}

namespace {

// Every start-up failure ends here, as one line on standard error and exit status 1.
int fail(const AgentError& error) {
  print_err(concat("error: ", error.display(), "\n"));
  return 1;
}

// MORVU_STREAM_IDLE_TIMEOUT_MS (undocumented) shortens the longest silence of a
// streamed answer, so that tests of a server that falls silent need not wait a minute.
api::TransportOptions transport_options(const context::Environment& environment) {
  api::TransportOptions options;
  const auto found = environment.find("MORVU_STREAM_IDLE_TIMEOUT_MS");
  if (found == environment.end()) return options;
  const std::string& text = found->second;
  std::uint32_t milliseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  // Only a whole positive decimal is taken. "1500" sets a 1.5 s idle timeout, while "15s", "0" or
  // an out-of-range number leave the transport's default.
  if (error == std::errc() && end == text.data() + text.size() && milliseconds > 0) {
    options.idle_timeout = std::chrono::milliseconds(milliseconds);
  }
  return options;
}

}  // namespace

// Without -c the path is derived from the home directory. Every later step reads from this one
// file and this one environment snapshot.
std::expected<Prepared, AgentError> prepare(const std::optional<std::filesystem::path>& config_path) {
  const std::filesystem::path path = config_path.value_or(context::default_config_path(context::home_directory()));
  const auto file = context::load_file_config(path);
  const context::Environment environment = context::current_environment();
  // Cache warnings are printed even when resolve fails just below.
  const context::CacheSetting cache = context::resolve_cache(file, environment, path_text(path));
  if (!cache.warnings.empty()) print_err(cache.warnings);
  auto settings = context::resolve(file, environment);
  // A failed resolve ends start-up here, before the working directory is read.
  if (!settings) return std::unexpected(std::move(settings.error()));
  std::vector<std::string> warnings;
  const context::Safety safety = context::resolve_safety(file, environment, path, warnings);
  for (const std::string& warning : warnings) print_err(warning);

  context::Config config;
  config.settings = std::move(*settings);
  config.cache = cache.mode;

  std::error_code error;
  // The working directory anchors the sessions directory, the system prompt, the skill search and
  // confinement, so nothing below can be built without it.
  config.cwd = std::filesystem::current_path(error);
  if (error) return std::unexpected(AgentError::io_errno(error.value()));
  config.sessions_dir = context::sessions_directory(context::home_directory(), config.cwd);
  config.safety = safety;

  auto prompt = context::build_system_prompt(config.cwd, context::home_directory());
  config.system_prompt = std::move(prompt.text);
  config.context_files = std::move(prompt.context_files);

  config.skills = skill::load_skills(skill::find_skill_dirs(config.cwd, context::home_directory(),
                                                                  context::global_agent_directory(context::home_directory()), file.skills));

  config.models = file.models;
  // A model missing from the file's models map leaves model_info at its default.
  if (const auto found = config.models.find(config.settings.model); found != config.models.end()) {
    config.model_info = found->second;
  }

  context::ServerConfigs servers = context::parse_server_configs(file.mcp_servers);
  // Faulty server entries are reported as warnings prefixed with the configuration path and do not
  // stop start-up.
  for (const std::string& fault : servers.faults) print_err(concat("warning: ", path_text(path), ": ", fault, "\n"));
  config.mcp_servers = std::move(servers.servers);

  return Prepared{std::move(config), transport_options(environment)};
}

bool confine_as_configured(const context::Config& config) {
  // With no confinement asked for there is nothing to prepare, and the run goes on.
  if (!config.safety.confined()) return true;
  auto confinement = tool::prepare_confinement(config.safety, config.cwd);
  if (!confinement) {
    print_err(concat("error: ", confinement.error(), "\n"));
    return false;
  }
  tool::confine_commands(std::move(*confinement));
  return true;
}

int run(const std::vector<std::string>& arguments) {
  const Action action = parse_arguments(arguments);
  if (std::holds_alternative<ShowVersion>(action)) {
    print_out(version_line);
    return 0;
  }
  if (const auto* refuse = std::get_if<Refuse>(&action)) {
    print_err(refuse->message);
    return 1;
  }
  const Run& options = std::get<Run>(action);

  print_err(banner());
  install_interrupt_handler();
  // Past a file-size limit a write must fail with EFBIG, which every writer
  // reports like a full disk, instead of killing the program with SIGXFSZ in
  // the middle of a session.
  ::signal(SIGXFSZ, SIG_IGN);

  auto prepared = prepare(options.config_path);
  if (!prepared) return fail(prepared.error());
  // Confinement comes after prepare because it needs the resolved safety settings and working
  // directory, and before the agent loop runs any command.
  if (!confine_as_configured(prepared->config)) return 1;

  auto outcome = agent::run_agent(std::move(prepared->config), prepared->transport);
  if (!outcome) return fail(outcome.error());
  return 0;
}

}  // namespace morvu::cli
