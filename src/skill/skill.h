#pragma once
// Skills: Markdown instruction files found at start-up and offered to the model.

#include <filesystem>
#include <string>
#include <vector>

namespace morvu::skill {

// One loaded skill.
struct Skill {
  std::string name;         // from the front matter, as written
  std::string description;  // never empty
  std::filesystem::path path;  // canonical when it could be computed
  bool operator==(const Skill&) const = default;
};

}  // namespace morvu::skill

namespace morvu::skill {

// The directories searched for skills, in search order; they need not exist.
std::vector<std::filesystem::path> find_skill_dirs(const std::filesystem::path& cwd, const std::filesystem::path& home,
                                                   const std::vector<std::string>& configured);

// Loads the skills of the directories in order; prints the naming and duplicate warnings.
std::vector<Skill> load_skills(const std::vector<std::filesystem::path>& directories);

}  // namespace morvu::skill
