#include "context/system_prompt.h"

namespace morvu::context {

// Placeholder until prompt assembly lands: the working-directory line alone.
SystemPrompt build_system_prompt(const std::filesystem::path& cwd, const std::filesystem::path&) {
  return {"Working directory: " + cwd.string(), {}};
}

}  // namespace morvu::context
