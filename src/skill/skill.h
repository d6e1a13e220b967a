#pragma once
// Skills: Markdown instruction files found at start-up and offered to the model.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace morvu::skill {

// One loaded skill.
struct Skill {
  std::string name;            // from the front matter, as written
  std::string description;     // never empty
  std::filesystem::path path;  // canonical when it could be computed
  bool operator==(const Skill&) const = default;
};

}  // namespace morvu::skill

namespace morvu::skill {

// A skill file split at its front matter: the text between the opening "---"
// line and the next "\n---", and the text after that closing line.
struct FrontMatter {
  std::string_view header;
  std::string_view body;
};

// The front matter of `text`, or nothing when the text (after leading white
// space) does not open with a "---" line or the block is never closed.
std::optional<FrontMatter> split_front_matter(std::string_view text);

// The directories searched for skills, in search order; they need not exist.
// `agent_directory` is the user's own directory of the program ("~/.morvu/agent").
std::vector<std::filesystem::path> find_skill_dirs(const std::filesystem::path& cwd, const std::filesystem::path& home,
                                                   const std::filesystem::path& agent_directory,
                                                   const std::vector<std::string>& configured);

// Reads one skill file. Nothing, silently, when it cannot be read or lacks a
// name or a description; a name that breaks the naming rules, or that differs
// from the directory of a SKILL.md, gives a warning on standard error and the
// skill still loads.
std::optional<Skill> load_skill(const std::filesystem::path& path);

// Loads the skills of the directories in order; prints the naming and duplicate warnings.
std::vector<Skill> load_skills(const std::vector<std::filesystem::path>& directories);

// The list appended to the system prompt of every request when skills exist.
std::string skill_list_text(const std::vector<Skill>& skills);

// The file's text without its front matter; the whole text when it has none.
std::string_view skill_body(std::string_view text);

// The message that "/skill:name" sends: the skill file is read again, so an
// edited body takes effect at once. Fails with the read error.
std::expected<std::string, AgentError> invocation_text(const Skill& skill, std::string_view argument);

}  // namespace morvu::skill
