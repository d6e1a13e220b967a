#pragma once
// The read-only tools that let the model look around the project: ls lists one
// directory, find runs fd with a glob pattern, grep runs rg and groups its
// matches by file. A given path goes through the sandbox; without one the
// working directory is used as it is.

#include <expected>
#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/json.h"

namespace morvu::tool {

std::expected<std::string, AgentError> ls_tool(const std::filesystem::path& working_directory,
                                               const json::Value& input);
std::expected<std::string, AgentError> find_tool(const std::filesystem::path& working_directory,
                                                 const json::Value& input);
std::expected<std::string, AgentError> grep_tool(const std::filesystem::path& working_directory,
                                                 const json::Value& input);

constexpr std::size_t ls_entry_limit = 500;
constexpr std::size_t ls_byte_limit = 30000;
constexpr std::size_t grep_line_character_limit = 500;

}  // namespace morvu::tool
