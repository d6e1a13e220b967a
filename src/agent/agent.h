#pragma once
// The agent loop: owns the conversation from start-up until the user quits.
// It asks the input step for the user's next move and runs each turn: model
// requests, streamed replies, tool batches, token counting and the session files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "api/error.h"
#include "api/transport.h"
#include "context/config.h"
#include "skill/skill.h"

namespace morvu::agent {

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
