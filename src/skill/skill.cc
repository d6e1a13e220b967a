#include "skill/skill.h"

namespace morvu::skill {

// Placeholders until skill discovery lands.
std::vector<std::filesystem::path> find_skill_dirs(const std::filesystem::path&, const std::filesystem::path&,
                                                   const std::vector<std::string>&) {
  return {};
}

std::vector<Skill> load_skills(const std::vector<std::filesystem::path>&) { return {}; }

}  // namespace morvu::skill
