#pragma once
// The agent loop: owns the conversation from start-up until the user quits.

#include <expected>

#include "api/error.h"
#include "context/config.h"

namespace morvu::agent {

// Runs the interactive loop; returns normally when the user quits, or the
// error that ended it.
std::expected<void, AgentError> run_agent(context::Config config);

}  // namespace morvu::agent
