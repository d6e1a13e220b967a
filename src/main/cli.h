#pragma once
// The command line and the start-up sequence.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/transport.h"
#include "context/config.h"
#include "util/error.h"

namespace morvu::cli {

constexpr std::string_view version_line = "morvu v0.1.0\n";
constexpr std::string_view usage_line = "usage: morvu [-V] [-c config.json]\n";

struct ShowVersion {};
struct Run {
  std::optional<std::filesystem::path> config_path;  // from "-c"
};
// An argument error: the whole text to print on standard error.
struct Refuse {
  std::string message;
};
using Action = std::variant<ShowVersion, Run, Refuse>;

// Decides from the words after the program name; only the first one matters.
Action parse_arguments(const std::vector<std::string>& arguments);

// What start-up hands to the agent loop.
struct Prepared {
  context::Config config;
  api::TransportOptions transport;
};

// The start-up steps after the signal handler, shared by both programs: reads
// the configuration file (`config_path`, or the default one) and the
// environment, takes the working directory, assembles the system prompt,
// loads the skills and looks up the model's entry. Warnings go to standard
// error; fails with MissingApiKey or the working directory's Io error.
std::expected<Prepared, AgentError> prepare(const std::optional<std::filesystem::path>& config_path);

// Confines the model's commands as the configuration's safety settings ask.
// Fails closed: when the kernel cannot provide it, prints one "error: " line
// and returns false, and the program must end with status 1.
bool confine_as_configured(const context::Config& config);

// The banner printed on standard error at start.
std::string_view banner();

// The whole program after the arguments; returns the exit status.
int run(const std::vector<std::string>& arguments);

}  // namespace morvu::cli
