#pragma once
// The system prompt of every request: a base text, its additions, the working
// directory and the project's instruction files from the root down.

#include <filesystem>
#include <string>
#include <vector>

namespace morvu::context {

struct SystemPrompt {
  std::string text;
  std::vector<std::filesystem::path> context_files;  // the instruction files read, in prompt order
};

// Builds the prompt once at start-up; unreadable files give warnings on standard error.
SystemPrompt build_system_prompt(const std::filesystem::path& cwd, const std::filesystem::path& home);

}  // namespace morvu::context
