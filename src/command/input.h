#pragma once
// The input step: prompts through the line editor and decides what a line
// means. Slash commands and "!!" escapes are carried out on the spot; a prompt,
// a "!" escape or a skill invocation becomes a user message and asks the agent
// loop for a model turn.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/config.h"
#include "display/display.h"
#include "readline/line_editor.h"
#include "session/session.h"
#include "skill/skill.h"
#include "util/error.h"

namespace morvu::command {

enum class InputOutcome { send, quit, new_session };

// Loops until the user's line asks for a turn, a new session or the end.
// `fresh` tells whether nothing of this session has been sent yet. Errors of
// the line editor come back unchanged.
std::expected<InputOutcome, AgentError> read_input(readline::LineEditor& editor, context::Config& config,
                                                   session::Session& session,
                                                   std::vector<display::ToolOutput>& tool_outputs, bool fresh);

// The prompt, with the context percentage in front once it is known.
std::string prompt_text(const session::Session& session);

// The texts of "/help", "/hotkeys", "/session", "/model" and "/skills".
std::string_view help_text();
std::string_view hotkeys_text();
std::string session_report(const session::Session& session, const context::Config& config);
std::string model_list(const context::Config& config);
std::string skill_list(std::span<const skill::Skill> skills);
// "/model {name}": switches the model and tells what it did.
std::string switch_model(context::Config& config, std::string_view name);

// A price in the shortest decimal form that reads back as the same number,
// without exponent, and without a fraction when it is whole.
std::string format_price(double price);

}  // namespace morvu::command
