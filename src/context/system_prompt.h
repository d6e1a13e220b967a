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

// The file's whole text when it can be read as UTF-8 and holds more than white
// space. A missing file gives nothing silently; any other failure prints
// "warning: {path}: {error}" on standard error and gives nothing.
std::optional<std::string> read_context_file(const std::filesystem::path& path);

// One instruction file that was read: its text and where it came from.
struct InstructionFile {
  std::string text;
  std::filesystem::path path;
};

// The directory's AGENTS.md when present, else its CLAUDE.md when present.
std::optional<InstructionFile> read_instruction_file(const std::filesystem::path& directory);

// Builds the prompt once at start-up; unreadable files give warnings on standard error.
SystemPrompt build_system_prompt(const std::filesystem::path& cwd, const std::filesystem::path& home);

}  // namespace morvu::context
