/*
 * Tests the built-in prompt text, build_system_prompt and read_context_file against real files in
 * a temporary tree. PromptTree lays out a home, a working directory two levels below it and the
 * agent directory under home. Its build captures standard error and fails the test on any warning
 * unless the caller asks for them. The tests pin the order of the prompt's parts and the fallback
 * from project to global to built-in text. They also cover the AGENTS.md-over-CLAUDE.md choice and
 * what happens to blank, unreadable, oversized, linked and special files.
 */
#include "context/system_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "support.h"

namespace morvu::context {
namespace {

using morvu::testing::TempDir;
using morvu::testing::write_text;
namespace fs = std::filesystem;

// A home directory and a working directory below it, both under one temporary tree.
struct PromptTree {
  TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path cwd = temp.path() / "home" / "dev" / "proj";
  // Must be where global_agent_directory(home) points; every test that writes files here depends
  // on it.
  fs::path agent = temp.path() / "home" / ".morvu" / "agent";
  // Only cwd is created. Files elsewhere rely on write_text making their parents, while links and
  // FIFOs need their directory made first.
  PromptTree() { fs::create_directories(cwd); }

  // With no pointer, any output on standard error fails the test. Otherwise the captured text is
  // returned for an exact comparison.
  SystemPrompt build(std::string* warnings = nullptr) {
    ::testing::internal::CaptureStderr();
    SystemPrompt prompt = build_system_prompt(cwd, home);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (warnings) *warnings = err;
    else EXPECT_EQ(err, "");
    return prompt;
  }
};

std::string tail_after_default(const std::string& text) {
  const std::string_view base = default_system_prompt();
  EXPECT_TRUE(text.starts_with(base));
  // min keeps substr from throwing when the text is shorter than the base; the failed EXPECT_TRUE
  // has already reported that case.
  return text.substr(std::min(base.size(), text.size()));
}

TEST(SystemPrompt, DefaultTextIsPinned) {
  // The whole text, byte for byte: 47 lines, no line break after the last.
  constexpr std::string_view expected =
      R"text(You are a coding assistant. You help users with software engineering tasks including solving bugs, adding features, refactoring code, and explaining code.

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
- Do not give time estimates for tasks.)text";
  // Any edit to the built-in prompt must be mirrored here.
  EXPECT_EQ(default_system_prompt(), expected);
}

TEST(SystemPrompt, NoFilesGivesDefaultAndWorkingDirectoryLine) {
  PromptTree tree;
  const SystemPrompt prompt = tree.build();
  // With no files, only the base and the working-directory line remain, and no instruction file is
  // listed.
  EXPECT_EQ(prompt.text, std::string(default_system_prompt()) + "\n\nWorking directory: " + tree.cwd.string());
  EXPECT_TRUE(prompt.context_files.empty());
}

TEST(SystemPrompt, EveryPartInOrder) {
  PromptTree tree;
  write_text(tree.cwd / ".morvu" / "SYSTEM.md", "project base\n");
  write_text(tree.agent / "SYSTEM.md", "global base");
  write_text(tree.cwd / ".morvu" / "APPEND_SYSTEM.md", "project add");
  write_text(tree.agent / "APPEND_SYSTEM.md", "global add\n");
  write_text(tree.agent / "AGENTS.md", "global rules");
  write_text(tree.home / "CLAUDE.md", "home rules");
  write_text(tree.home / "dev" / "AGENTS.md", "dev rules");
  write_text(tree.home / "dev" / "CLAUDE.md", "dev claude, shadowed");
  write_text(tree.cwd / "AGENTS.md", "project rules\n");

  const SystemPrompt prompt = tree.build();
  // Trace: "project base\n" keeps its own line feed and then gains "\n\n", hence three line feeds
  // before "project add". The global SYSTEM.md is ignored, and dev's CLAUDE.md loses to its
  // AGENTS.md. Instruction texts run global, home, dev, project.
  EXPECT_EQ(prompt.text, "project base\n\n\nproject add\n\nglobal add\n\n\nWorking directory: " + tree.cwd.string() +
                             "\n\n---\n\nglobal rules\n\nhome rules\n\ndev rules\n\nproject rules\n");
  const std::vector<fs::path> expected{tree.agent / "AGENTS.md", tree.home / "CLAUDE.md",
                                       tree.home / "dev" / "AGENTS.md", tree.cwd / "AGENTS.md"};
  // The listed paths follow the same order as the texts in the prompt.
  EXPECT_EQ(prompt.context_files, expected);
}

TEST(SystemPrompt, BlankAndUnreadableFiles) {
  PromptTree tree;
  // A project SYSTEM.md of line breaks is not present; the global one is used.
  write_text(tree.cwd / ".morvu" / "SYSTEM.md", "\n\n \n");
  // Used only because the project SYSTEM.md is all white space and counts as absent.
  write_text(tree.agent / "SYSTEM.md", "global base");
  // An AGENTS.md that cannot be read gives a warning and CLAUDE.md is used instead.
  fs::create_directories(tree.cwd / "AGENTS.md");
  write_text(tree.cwd / "CLAUDE.md", "claude rules");
  // The 0xff byte is invalid and the file was not cut, so the whole file is refused rather than
  // trimmed.
  write_text(tree.agent / "APPEND_SYSTEM.md", "bad \xff utf-8");

  std::string warnings;
  const SystemPrompt prompt = tree.build(&warnings);
  EXPECT_EQ(prompt.text, "global base\n\nWorking directory: " + tree.cwd.string() + "\n\n---\n\nclaude rules");
  EXPECT_EQ(prompt.context_files, std::vector<fs::path>{tree.cwd / "CLAUDE.md"});
  // Warnings appear in read order: the append files are read before the instruction files are
  // searched.
  EXPECT_EQ(warnings, "warning: " + (tree.agent / "APPEND_SYSTEM.md").string() +
                          ": stream did not contain valid UTF-8\n"
                          "warning: " + (tree.cwd / "AGENTS.md").string() + ": Is a directory (os error 21)\n");
}

TEST(SystemPrompt, GlobalSystemFileIsNotReadWhenProjectReplacesIt) {
  PromptTree tree;
  write_text(tree.cwd / ".morvu" / "SYSTEM.md", "project base");
  // Because build() is called without a pointer, any warning would fail the test. This proves the
  // global SYSTEM.md is never opened once the project's is found.
  fs::create_directories(tree.agent / "SYSTEM.md");  // would warn if it were read
  write_text(tree.cwd / ".morvu" / "APPEND_SYSTEM.md", "more");
  const SystemPrompt prompt = tree.build();
  EXPECT_EQ(prompt.text, "project base\n\nmore\n\nWorking directory: " + tree.cwd.string());
}

TEST(SystemPrompt, AppendFollowsTheDefault) {
  PromptTree tree;
  write_text(tree.agent / "APPEND_SYSTEM.md", "extra");
  // An append file follows the built-in base with a blank line between them.
  EXPECT_EQ(tail_after_default(tree.build().text), "\n\nextra\n\nWorking directory: " + tree.cwd.string());
}

TEST(SystemPrompt, WorkingDirectoryIsTheGlobalAgentDirectory) {
  PromptTree tree;
  write_text(tree.agent / "AGENTS.md", "global rules");
  // cwd is now both the first directory searched and the last; its AGENTS.md must still be read
  // only once.
  tree.cwd = tree.agent;
  const SystemPrompt prompt = tree.build();
  EXPECT_EQ(prompt.context_files, std::vector<fs::path>{tree.agent / "AGENTS.md"});
  EXPECT_TRUE(prompt.text.ends_with("\n\n---\n\nglobal rules"));
}

// A cloned repository must not put files from elsewhere into the prompt, nor
// stall or flood the start with a device or a FIFO.
TEST(SystemPrompt, HostileProjectFiles) {
  PromptTree tree;
  write_text(tree.temp.path() / "outside.md", "secret from outside");
  write_text(tree.cwd / "docs" / "rules.md", "rules inside");
  // This link leaves the project, so it is skipped with a warning and CLAUDE.md is tried. That one
  // resolves inside the project, so it is followed.
  fs::create_symlink(tree.temp.path() / "outside.md", tree.cwd / "AGENTS.md");   // skipped, CLAUDE.md used
  fs::create_symlink(tree.cwd / "docs" / "rules.md", tree.cwd / "CLAUDE.md");    // inside: followed
  fs::create_directories(tree.cwd / ".morvu");
  // Resolves to /dev/zero, outside the project, so it is refused before it is opened.
  fs::create_symlink("/dev/zero", tree.cwd / ".morvu" / "SYSTEM.md");
  // A FIFO inside the project passes the containment check and is then refused as not a regular
  // file.
  ASSERT_EQ(::mkfifo((tree.cwd / ".morvu" / "APPEND_SYSTEM.md").c_str(), 0600), 0);
  // The user's own files and the ancestors' follow links as before, but only to regular files.
  fs::create_directories(tree.agent);
  // Ancestor files are not project files, so this link outside is followed and its text reaches
  // the prompt.
  fs::create_symlink(tree.temp.path() / "outside.md", tree.home / "dev" / "AGENTS.md");
  fs::create_symlink("/dev/zero", tree.agent / "SYSTEM.md");
  // 300 KiB of "a" plus a two-byte character. The cut at 262144 bytes lands among the "a"s, so the
  // kept part is valid and only the length warning is given.
  write_text(tree.agent / "APPEND_SYSTEM.md", std::string(300 * 1024, 'a') + "\xc3\xa9");

  std::string warnings;
  const SystemPrompt prompt = tree.build(&warnings);
  // 256 × 1024 = 262144 bytes, which matches the limit named in the warning below.
  const std::string cut(context_file_limit, 'a');
  EXPECT_EQ(tail_after_default(prompt.text), "\n\n" + cut + "\n\nWorking directory: " + tree.cwd.string() +
                                                   "\n\n---\n\nsecret from outside\n\nrules inside");
  EXPECT_EQ(prompt.context_files,
            (std::vector<fs::path>{tree.home / "dev" / "AGENTS.md", tree.cwd / "CLAUDE.md"}));
  const auto warning = [](const fs::path& path, std::string_view reason) {
    return "warning: " + path.string() + ": " + std::string(reason) + "\n";
  };
  // Both SYSTEM.md files fail, so the built-in base is used. The order is project then global for
  // each of SYSTEM.md and APPEND_SYSTEM.md, then the instruction files; the ancestor link gives no
  // warning.
  EXPECT_EQ(warnings, warning(tree.cwd / ".morvu" / "SYSTEM.md", "leads outside the project; skipped") +
                          warning(tree.agent / "SYSTEM.md", "not a regular file") +
                          warning(tree.cwd / ".morvu" / "APPEND_SYSTEM.md", "not a regular file") +
                          warning(tree.agent / "APPEND_SYSTEM.md", "longer than 262144 bytes; the rest is left out") +
                          warning(tree.cwd / "AGENTS.md", "leads outside the project; skipped"));
}

TEST(SystemPrompt, ReadContextFile) {
  TempDir temp;
  write_text(temp.path() / "kept.md", "  text\n");
  write_text(temp.path() / "blank.md", " \t\r\n");
  ::testing::internal::CaptureStderr();
  // Leading white space is kept; only a file that is entirely blank is dropped.
  EXPECT_EQ(read_context_file(temp.path() / "kept.md"), "  text\n");
  EXPECT_EQ(read_context_file(temp.path() / "blank.md"), std::nullopt);
  EXPECT_EQ(read_context_file(temp.path() / "missing.md"), std::nullopt);
  // A path through a regular file fails with ENOTDIR, which is silent like a missing file.
  EXPECT_EQ(read_context_file(temp.path() / "kept.md" / "below.md"), std::nullopt);
  // None of the four cases above may print anything.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace morvu::context
