#include "context/system_prompt.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "context/config.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/output.h"
#include "util/path.h"
#include "util/text.h"
#include "util/utf8.h"

namespace morvu::context {

namespace {

constexpr std::string_view default_prompt =
    R"prompt(You are a coding assistant. You help users with software engineering tasks including solving bugs, adding features, refactoring code, and explaining code.

# Tools

You have seven tools:
- read_file: Read file contents with line numbers. Supports offset (1-indexed) and limit parameters for reading specific sections of large files.
- write_file: Write content to a file (create or overwrite)
- edit_file: Replace a unique string in a file. Supports fuzzy matching for whitespace and unicode variations (smart quotes, dashes) when exact match fails.
- bash: Run a shell command
- ls: List directory contents
- find: Find files by glob pattern (uses fd)
- grep: Search file contents by regex (uses ripgrep)

All file paths are sandboxed to the working directory. Paths outside it will be rejected.

# Guidelines

- Read files before modifying them. Understand existing code before suggesting changes.
- Use edit_file for targeted changes to existing files. Use write_file only for new files or complete rewrites.
- Use ls, find, and grep to explore the codebase before making changes. Prefer these over bash for file discovery and search.
- Do not create files unless necessary. Prefer editing existing files to creating new ones.
- Keep changes minimal and focused. Only make changes that are directly requested or clearly necessary.
- Do not add features, refactor code, or make improvements beyond what was asked.
- Do not add error handling, comments, or type annotations to code you did not change.
- Run tests after making changes when a test command is available.

# Executing actions with care

Consider the reversibility of your actions. You can freely read files and run non-destructive commands. But for actions that are hard to reverse or could be destructive, explain what you intend to do and why before proceeding.

Examples of risky actions:
- Deleting files or directories
- Overwriting files with significant content
- Running commands that modify system state
- Git operations like force-push, reset --hard, or branch deletion

When you encounter unexpected state (unfamiliar files, uncommitted changes, lock files), investigate before overwriting or deleting.

# Security

Be careful not to introduce security vulnerabilities such as command injection, XSS, SQL injection, and other common vulnerabilities. Prioritize writing safe, secure, and correct code.

# Style

- Be concise. Explain what you are doing briefly.
- When referencing code, include file paths to help the user navigate.
- Do not give time estimates for tasks.)prompt";

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// Removes trailing separators so that "/a/b/" and "/a/b" name the same directory.
std::filesystem::path without_trailing_separator(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// The directories from the file-system root down to the parent of `directory`.
std::vector<std::filesystem::path> ancestors_from_root(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> ancestors;
  std::filesystem::path current = without_trailing_separator(directory);
  while (current.has_relative_path()) {
    current = current.parent_path();
    ancestors.push_back(current);
  }
  return {ancestors.rbegin(), ancestors.rend()};
}

}  // namespace

std::string_view default_system_prompt() { return default_prompt; }

std::optional<std::string> read_context_file(const std::filesystem::path& path, const std::filesystem::path* project) {
  const auto warn = [&path](std::string_view reason) {
    print_err(concat("warning: ", path_text(path), ": ", reason, "\n"));
  };
  std::filesystem::path target = path;
  if (project != nullptr) {
    std::error_code failure;
    const std::filesystem::path resolved = std::filesystem::canonical(path, failure);
    if (!failure) {
      const std::filesystem::path root = std::filesystem::canonical(*project, failure);
      if (failure || !is_inside(resolved, root)) {
        warn("leads outside the project; skipped");
        return std::nullopt;
      }
      // The checked path has no link left; one put in its place since fails.
      target = resolved;
    }
  }
  auto opened = open_regular_file(target, project != nullptr && target != path ? O_NOFOLLOW : 0);
  std::expected<Prefix, AgentError> read = opened ? read_prefix(opened->get(), context_file_limit)
                                                  : std::unexpected(std::move(opened.error()));
  if (read && !is_valid_utf8(read->bytes)) {
    // A cut may fall inside a character; anything else invalid is an error.
    std::string_view bytes = read->bytes;
    if (read->cut) bytes = bytes.substr(0, floor_char_boundary(bytes, bytes.size()));
    if (read->cut && is_valid_utf8(bytes)) {
      read->bytes.resize(bytes.size());
    } else {
      read = std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
    }
  }
  if (!read) {
    // A missing file, or a missing directory on the way to it, is simply not there.
    const int code = read.error().os_code;
    if (code != ENOENT && code != ENOTDIR) warn(read.error().text);
    return std::nullopt;
  }
  if (is_blank(read->bytes)) return std::nullopt;
  if (read->cut) warn(concat("longer than ", context_file_limit, " bytes; the rest is left out"));
  return std::move(read->bytes);
}

std::optional<InstructionFile> read_instruction_file(const std::filesystem::path& directory,
                                                     const std::filesystem::path* project) {
  for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
    std::filesystem::path path = directory / name;
    if (auto text = read_context_file(path, project)) return InstructionFile{std::move(*text), std::move(path)};
  }
  return std::nullopt;
}

SystemPrompt build_system_prompt(const std::filesystem::path& cwd, const std::filesystem::path& home) {
  const std::filesystem::path project_directory = cwd / ".morvu";
  const std::filesystem::path global_directory = global_agent_directory(home);

  SystemPrompt prompt;
  // The global SYSTEM.md is only read when the project has none, so that an
  // unreadable global file stays silent in a project that replaces it.
  // The project's own files may come from a cloned repository: they must not
  // lead outside it. The user's files and those of the ancestors are theirs.
  const std::filesystem::path* project = &cwd;
  if (auto text = read_context_file(project_directory / "SYSTEM.md", project)) {
    prompt.text = std::move(*text);
  } else if (auto global = read_context_file(global_directory / "SYSTEM.md")) {
    prompt.text = std::move(*global);
  } else {
    prompt.text = default_prompt;
  }
  if (auto addition = read_context_file(project_directory / "APPEND_SYSTEM.md", project)) {
    prompt.text += concat("\n\n", *addition);
  }
  if (auto addition = read_context_file(global_directory / "APPEND_SYSTEM.md")) prompt.text += concat("\n\n", *addition);
  prompt.text += concat("\n\nWorking directory: ", path_text(cwd));

  std::vector<std::filesystem::path> directories{global_directory};
  for (auto& ancestor : ancestors_from_root(cwd)) directories.push_back(std::move(ancestor));
  directories.push_back(cwd);

  const std::filesystem::path global_key = without_trailing_separator(global_directory);
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    // The global directory is searched first; it is not searched a second time
    // when it is also an ancestor or the working directory itself.
    if (i > 0 && without_trailing_separator(directories[i]) == global_key) continue;
    const bool own = i > 0 && i + 1 == directories.size();  // the working directory's, unless it is the global one
    if (auto file = read_instruction_file(directories[i], own ? project : nullptr)) {
      texts.push_back(std::move(file->text));
      prompt.context_files.push_back(std::move(file->path));
    }
  }
  if (!texts.empty()) {
    prompt.text += "\n\n---\n\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) prompt.text += "\n\n";
      prompt.text += texts[i];
    }
  }
  return prompt;
}

}  // namespace morvu::context
