#pragma once
// The system prompt of every request: a base text, its additions, the working
// directory and the project's instruction files from the root down.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvu::context {

struct SystemPrompt {
  std::string text;
  std::vector<std::filesystem::path> context_files;  // the instruction files read, in prompt order
};

// The built-in base text, used when no SYSTEM.md replaces it.
std::string_view default_system_prompt();

// The most of one prompt or instruction file that goes into the prompt.
constexpr std::size_t context_file_limit = 256 * 1024;

// The file's text when it is a regular file that can be read as UTF-8 and
// holds more than white space; past context_file_limit bytes the rest is left
// out with a warning. A missing file gives nothing silently; any other failure
// prints "warning: {path}: {error}" on standard error and gives nothing.
// With `project`, the file belongs to that project (a cloned repository the
// user may not have read): when it leads outside it through a symbolic link
// it is skipped with a warning, so that no file from elsewhere reaches the API.
std::optional<std::string> read_context_file(const std::filesystem::path& path,
                                             const std::filesystem::path* project = nullptr);

// One instruction file that was read: its text and where it came from.
struct InstructionFile {
  std::string text;
  std::filesystem::path path;
};

// The directory's AGENTS.md when present, else its CLAUDE.md when present.
// `project` as for read_context_file.
std::optional<InstructionFile> read_instruction_file(const std::filesystem::path& directory,
                                                     const std::filesystem::path* project = nullptr);

// Builds the prompt once at start-up; unreadable files give warnings on standard error.
SystemPrompt build_system_prompt(const std::filesystem::path& cwd, const std::filesystem::path& home);

}  // namespace morvu::context
