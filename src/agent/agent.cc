#include "agent/agent.h"

namespace morvu::agent {

// Placeholder until the loop lands: start-up ends here.
std::expected<void, AgentError> run_agent(context::Config) { return {}; }

}  // namespace morvu::agent
