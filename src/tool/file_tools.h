#pragma once
// The tools through which the model reads and changes files: read_file returns
// numbered lines, write_file writes a whole file, edit_file replaces one unique
// piece of a file (falling back to a match that tolerates changed whitespace and
// typographic dashes and quotes) and answers with a diff. Paths go through the
// sandbox; results and messages quote the path text as the model sent it.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace morvu::tool {

std::expected<std::string, AgentError> read_file_tool(const std::filesystem::path& working_directory,
                                                      const json::Value& input);
std::expected<std::string, AgentError> write_file_tool(const std::filesystem::path& working_directory,
                                                       const json::Value& input);
std::expected<std::string, AgentError> edit_file_tool(const std::filesystem::path& working_directory,
                                                      const json::Value& input);

// The form in which edit_file compares texts when the exact match fails: en
// and em dashes become "-", curly quotes plain ones, every run of Unicode white
// space one space, and white space at either end is dropped.
std::string normalize_for_match(std::string_view text);

// The byte offset into `text` that corresponds to `offset` into its normal form.
// An offset just after the space standing for a white-space run maps to just
// after the run's first character.
std::size_t map_normalized_offset(std::string_view text, std::size_t offset);

}  // namespace morvu::tool
