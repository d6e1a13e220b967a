/*
 * Turns each line typed at the prompt into an action. Slash commands, "?" and "!!" shell escapes
 * are handled on the spot and loop back to the prompt. Plain text, "!" escapes, skill invocations
 * and a successful /resume end the step with a request for a model turn. read_input drives the
 * line editor, clears any pending interrupt and passes the line to handle_line, which dispatches
 * to run_slash_command, invoke_skill or the shell helper. Lines that become messages go through
 * append_user_message, and switch_model changes the shared Config that later turns read.
 */
#include "command/input.h"

#include <charconv>
#include <cstdio>

#include "api/transport.h"
#include "context/cost.h"
#include "mcp/manager.h"
#include "session/index.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/process.h"
#include "util/text.h"

namespace morvu::command {

namespace {

// Passed to run_command as its timeout for both "!" and "!!" escapes.
constexpr std::uint64_t shell_escape_timeout_seconds = 30;
// Byte cap on the text kept as a session's first prompt, applied through truncate_bytes to plain
// prompts and "!" commands.
constexpr std::size_t first_prompt_limit = 100;


// The first prompt is set only while it still equals no_prompt, so later messages never overwrite
// it. The candidate is what the index records, e.g. "/skill:review" rather than the expanded skill
// body.
void append_user_message(session::Session& session, std::string text, std::string candidate_first_prompt) {
  if (session.entry.first_prompt == session::no_prompt) session.entry.first_prompt = std::move(candidate_first_prompt);
  session::append_message(session, api::Message{api::Role::user, std::move(text)});
}

// A failing command still yields text: the error becomes "error: ...", so callers print it, or
// send it to the model, like normal output.
std::string run_shell_escape(const context::Config& config, std::string_view command) {
  auto output = run_command(config.cwd, command, shell_escape_timeout_seconds, CommandOrigin::user);
  if (!output) return concat("error: ", output.error().display());
  return std::move(*output);
}

// "/skill:{name}": the skill's body in its invocation block, sent as a prompt.
std::optional<InputOutcome> invoke_skill(const context::Config& config, session::Session& session,
                                         std::string_view name, std::string_view argument) {
  // Linear search; when two skills share a name, the first in config.skills wins.
  const skill::Skill* found = nullptr;
  for (const skill::Skill& skill : config.skills) {
    if (skill.name == name) {
      found = &skill;
      break;
    }
  }
  // Unknown name: it reports and returns no outcome, so the prompt comes back and the session is
  // untouched.
  if (found == nullptr) {
    print_err(concat("* unknown skill: ", name, "\n* use /skills to list available skills\n"));
    return std::nullopt;
  }
  // A failure to read the skill file likewise leaves the session unchanged.
  auto text = skill::invocation_text(*found, argument);
  if (!text) {
    print_err(concat("* error reading ", path_text(found->path), ": ", text.error().text, "\n"));
    return std::nullopt;
  }
  append_user_message(session, std::move(*text), concat("/skill:", name));
  return InputOutcome::send;
}

// Carries out one slash command; an outcome ends the input step.
std::optional<InputOutcome> run_slash_command(std::string_view line, context::Config& config,
                                              session::Session& session, bool fresh) {
  // Splits at the first space. "/model  opus " gives the name "/model" and, after trim, the
  // argument "opus". With no space the argument is empty.
  const std::size_t space = line.find(' ');
  const std::string_view name = line.substr(0, space);
  const std::string_view argument = space == std::string_view::npos ? std::string_view() : trim(line.substr(space + 1));

  // "/skill:" is 7 characters, so "/skill:review fix" looks up "review" with the argument "fix".
  if (name.starts_with("/skill:")) return invoke_skill(config, session, name.substr(7), argument);
  if (name == "/help") {
    print_err(help_text());
  } else if (name == "/quit" || name == "/exit") {
    return InputOutcome::quit;
  } else if (name == "/new") {
    // While the session is still fresh there is nothing to replace, so /new only prints a notice.
    if (!fresh) return InputOutcome::new_session;
    print_err("* already a new session\n");
  } else if (name == "/resume") {
    // Resuming fills the current session in place, so it is allowed only before anything was sent.
    // On success it returns send, which hands the resumed session back to the agent loop.
    if (!fresh) {
      print_err("* /resume only works before the first prompt\n");
      return std::nullopt;
    }
    auto resumed = session::resume_latest(config.sessions_dir, session);
    if (!resumed) {
      print_err("* no sessions found for this directory\n");
      return std::nullopt;
    }
    print_err(concat("session: ", path_text(resumed->path), " (resumed, ", resumed->message_count, " msgs)\n"));
    return InputOutcome::send;
  } else if (name == "/name") {
    if (argument.empty()) {
      print_err(session.entry.summary.empty() ? std::string("* no name set\n") : concat("* ", session.entry.summary, "\n"));
    } else {
      // The display name lives in the index entry's summary, which is rewritten to the sessions
      // directory right away.
      session.entry.summary = std::string(argument);
      (void)session::write_index_entry(config.sessions_dir, session);
      print_err(concat("* name: ", argument, "\n"));
    }
  } else if (name == "/session") {
    print_err(session_report(session, config));
  } else if (name == "/model") {
    // Without an argument it lists models; with one it switches, so a bare "/model" never changes
    // the model.
    print_err(argument.empty() ? model_list(config) : switch_model(config, argument));
  } else if (name == "/hotkeys") {
    print_err(hotkeys_text());
  } else if (name == "/skills") {
    print_err(skill_list(config.skills));
  } else {
    // Any other slash word, including a bare "/", reports an unknown command and then shows the
    // help.
    print_err(concat("* unknown command: ", name, "\n"));
    print_err(help_text());
  }
  return std::nullopt;
}

}  // namespace

// The percentage appears only once session.context_pct holds a value. For example, 42 gives "42% "
// before the ">" marker, which ANSI escapes make bold.
std::string prompt_text(const session::Session& session) {
  if (session.context_pct) return concat(*session.context_pct, "% \x1b[1m>\x1b[0m ");
  return "\x1b[1m>\x1b[0m ";
}

std::string_view help_text() {
  return "  /resume          Resume last session\n"
         "  /new             Start a new session\n"
         "  /model [name]    Show or switch model\n"
         "  /name <name>     Set session display name\n"
         "  /session         Show session info\n"
         "  /quit, /exit     Quit morvu\n"
         "  /help            Show this help\n"
         "\n"
         "  !cmd             Run cmd, send output to LLM\n"
         "  !!cmd            Run cmd, don't send to LLM\n"
         "\n"
         "  /hotkeys         Show keyboard shortcuts\n"
         "  /skills          List available skills\n"
         "  /skill:name      Load and execute a skill\n";
}

std::string_view hotkeys_text() {
  return "  Navigation:\n"
         "    Left/Right       Move cursor\n"
         "    Ctrl+Left/Right  Move by word\n"
         "    Ctrl-A / Home    Beginning of line\n"
         "    Ctrl-E / End     End of line\n"
         "    Up / Ctrl-P      Previous history\n"
         "    Down / Ctrl-N    Next history\n"
         "\n"
         "  Editing:\n"
         "    Backspace        Delete char before cursor\n"
         "    Delete           Delete char at cursor\n"
         "    Ctrl-U           Clear entire line\n"
         "    Ctrl-K           Delete to end of line\n"
         "    Ctrl-W           Delete word backward\n"
         "    Ctrl-G           Open external editor\n"
         "    Tab              Complete @path\n"
         "\n"
         "  Control:\n"
         "    Enter            Submit input\n"
         "    Ctrl-C           Cancel current line\n"
         "    Ctrl-D           Quit (on empty line)\n"
         "    Ctrl-O           Toggle tool output\n";
}

// Builds the /session text line by line. The name, context, cache counts and branch lines appear
// only when set or nonzero, so the layout varies per session.
std::string session_report(const session::Session& session, const context::Config& config) {
  std::string report = concat("  path:     ", path_text(session.path), "\n", "  id:       ", session.entry.id, "\n");
  if (!session.entry.summary.empty()) report += concat("  name:     ", session.entry.summary, "\n");
  report += concat("  model:    ", config.settings.model, "\n", "  messages: ", session.messages.size(), "\n");
  if (session.context_pct) report += concat("  context:  ", *session.context_pct, "%\n");
  report += concat("  tokens:   ", session.input_tokens, " in / ", session.output_tokens, " out");
  if (session.cache_write_tokens != 0) report += concat(" cache_write=", session.cache_write_tokens);
  if (session.cache_read_tokens != 0) report += concat(" cache_read=", session.cache_read_tokens);
  report += "\n";
  // Priced from session.token_totals() against config.model_info. model_info is empty when the
  // current model is not in the config, and the cost function then applies its own default.
  const double cost = context::cost_usd_or_default(session.token_totals(), config.model_info);
  char cost_text[64];
  // "%.4f" fixes four decimals, e.g. 4.5 prints as "4.5000". snprintf stops at the buffer size
  // rather than writing past it.
  std::snprintf(cost_text, sizeof cost_text, "%.4f", cost);
  report += concat("  cost:     $", cost_text, "\n");
  report += concat("  created:  ", session.entry.created, "\n", "  modified: ", session.entry.modified, "\n");
  if (!session.branch().empty()) report += concat("  branch:   ", session.branch(), "\n");
  report += mcp::active_session_report();
  return report;
}

// std::to_chars in fixed format with no precision writes the shortest digits that read back as the
// same double, so 3 gives "3" and 0.1 gives "0.1".
std::string format_price(double price) {
  // The largest finite double needs a little over 300 digits in fixed form, so 400 bytes hold
  // every value. Any conversion error still yields "?".
  char text[400];
  const auto [end, error] = std::to_chars(text, text + sizeof text, price, std::chars_format::fixed);
  if (error != std::errc()) return "?";
  return std::string(text, end);
}

std::string model_list(const context::Config& config) {
  std::string list = concat("  current: ", config.settings.model, "\n");
  // With no models configured, the list shows only the current model and a hint, since any model
  // ID can be set.
  if (config.models.empty()) return list + "  (no models in config, set any model ID with /model <id>)\n";
  list += "\n";
  for (const auto& [name, info] : config.models) {
    // Context and output sizes are integer-divided by 1000, so 200000 shows as "200K" and 1500 as
    // "1K". The current model is marked with " *".
    list += concat("  ", name, name == config.settings.model ? " *" : "", "  $", format_price(info.input_cost_per_m), "/",
                   format_price(info.output_cost_per_m), "  ctx=", info.context / 1000, "K  out=",
                   info.max_output / 1000, "K\n");
    if (!info.notes.empty()) list += concat("    ", info.notes, "\n");
  }
  return list;
}

std::string switch_model(context::Config& config, std::string_view name) {
  // The switch happens even when the model is not listed; model_info is then cleared, so pricing
  // falls back to the default.
  config.settings.model = std::string(name);
  const auto found = config.models.find(config.settings.model);
  config.model_info =
      found == config.models.end() ? std::nullopt : std::optional<context::ModelInfo>(found->second);
  std::string report = concat("* model: ", name, "\n");
  // The note is left out when no models are configured at all, because no model then has pricing
  // to miss.
  if (!config.model_info && !config.models.empty()) report += "  (not in config, pricing unknown)\n";
  return report;
}

std::string skill_list(std::span<const skill::Skill> skills) {
  if (skills.empty()) return "* no skills loaded\n";
  constexpr std::size_t name_width = 20;
  constexpr std::size_t description_limit = 60;
  // A description longer than 60 bytes keeps the prefix that floor_char_boundary gives for 57 and
  // gets "..." appended, e.g. 61 'd's become 57 'd's plus "...".
  constexpr std::size_t description_cut = 57;
  std::string list;
  for (const skill::Skill& skill : skills) {
    std::string description = skill.description;
    if (description.size() > description_limit) {
      description = concat(description.substr(0, floor_char_boundary(description, description_cut)), "...");
    }
    // Padding counts characters, not bytes, so names with multi-byte characters still line up. A
    // name of 20 or more characters gets no padding, only the one separating space.
    const std::size_t width = character_count(skill.name);
    list += concat("  ", skill.name, std::string(width < name_width ? name_width - width : 0, ' '), " ",
                   description, "\n");
  }
  return list;
}

namespace {

// Acts on one submitted line; an outcome ends the input step.
std::optional<InputOutcome> handle_line(std::string_view line, context::Config& config, session::Session& session,
                                        bool fresh) {
  // An empty submitted line ends the input step with quit, the same as end of input.
  if (line.empty()) return InputOutcome::quit;
  // "?" is a shortcut for the /help text.
  if (line == "?") {
    print_err(help_text());
    return std::nullopt;
  }
  if (line.starts_with("/")) return run_slash_command(line, config, session, fresh);
  // "!!" must be tested before "!", because every "!!" line also starts with "!".
  if (line.starts_with("!!")) {
    const std::string output = run_shell_escape(config, line.substr(2));
    print_err(concat(line_break_after_interrupt(), output, "\n"));
    return std::nullopt;
  }
  if (line.starts_with("!")) {
    const std::string_view command = line.substr(1);
    const std::string output = run_shell_escape(config, command);
    print_err(concat(line_break_after_interrupt(), output, "\n"));
    // The model receives both the command and its output. The recorded first prompt is only the
    // command, cut to first_prompt_limit bytes.
    append_user_message(session, concat("Shell command: ", command, "\nOutput:\n", output),
                        truncate_bytes(command, first_prompt_limit));
    return InputOutcome::send;
  }
  // Everything else, including text with "/" or "!" after its first character, is sent verbatim as
  // a prompt.
  append_user_message(session, std::string(line), truncate_bytes(line, first_prompt_limit));
  return InputOutcome::send;
}

}  // namespace

std::expected<InputOutcome, AgentError> read_input(readline::LineEditor& editor, context::Config& config,
                                                   session::Session& session,
                                                   std::vector<display::ToolOutput>& tool_outputs, bool fresh) {
  // Handed to the line editor so the last tool output can be flipped while the user types. It
  // refers to the caller's vector, which must outlive this call.
  const readline::ToggleAction toggle = [&tool_outputs] { display::toggle_last_output(tool_outputs); };
  // Lines handled in place come back here for a new prompt, which is rebuilt each time so the
  // context percentage stays current. Only an outcome or an editor error leaves the loop.
  while (true) {
    print_err("\n");
    // The HTTP library, left out of start-up, loads while the user types.
    auto result = editor.read_line(prompt_text(session), toggle, api::load_transport_in_background);
    if (!result) return std::unexpected(std::move(result.error()));
    // Any result other than a Line counts as end of input.
    const auto* submitted = std::get_if<readline::Line>(&*result);
    if (submitted == nullptr) return InputOutcome::quit;  // end of input
    // A Ctrl-C belongs to what was running when it came (an earlier reply, a
    // shell escape); left set, it would cancel the next shell escape at once
    // and cut short the summary of the next turn's compaction to nothing.
    clear_interrupt();
    if (auto outcome = handle_line(submitted->text, config, session, fresh)) return *outcome;
  }
}

}  // namespace morvu::command
