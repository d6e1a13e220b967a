/*
 * Runs one prompt without a terminal: run parses the words into an Action variant and either
 * prints help, the version or a usage error, lists sessions, or runs the prompt. For a prompt,
 * run_prompt reads piped standard input, composes the prompt and prepares the configuration, then
 * run_conversation creates or resumes a session, wires hooks that fill a RunReport, stores the
 * prompt and runs one agent turn. finish prints the report in the chosen format. A SIGINT or
 * SIGTERM sets stop_signalled, which each phase checks afterwards to end with status 130.
 */
#include "exec/exec.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "agent/agent.h"
#include "api/message.h"
#include "api/transport.h"
#include "context/cost.h"
#include "main/cli.h"
#include "session/session.h"
#include "stream/event.h"
#include "tool/definitions.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/output.h"
#include "util/text.h"
#include "util/utf8.h"

namespace morvu::exec {

namespace {

// Byte limit for the first prompt kept in the session index entry.
constexpr std::size_t first_prompt_limit = 100;

// Set for good by SIGINT or SIGTERM. The interrupt flag that the stream reader
// and the tools watch is cleared between the phases of a turn; this one is
// not, so that the run ends after the phase that the signal cut short.
std::atomic<bool> stop_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Does only an atomic store and the request_interrupt call, which sets the interrupt flag the
// stream reader and tools watch.
extern "C" void on_stop_signal(int) {
  stop_signalled.store(true);
  request_interrupt();
}

// Without SA_RESTART, so that a blocking read or wait returns EINTR and its
// caller looks at the flags.
void install_stop_handlers() {
  // Zero-initialised, so no flags such as SA_RESTART are set before the explicit assignment.
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The message is "error: " and the text, a line feed, then the usage line, ready to print whole.
UsageError usage_error(std::string_view message) { return UsageError{concat("error: ", message, "\n", usage_line)}; }

constexpr std::string_view missing_prompt = "no prompt: give one as an argument or on standard input";

// Always returns 1, so callers can return it as the exit status.
int fail(const AgentError& error) {
  print_err(concat("error: ", error.display(), "\n"));
  return 1;
}

// The HTTP library is loaded on a thread of its own from the start; whatever
// way the run ends, that thread is joined before the program's work is over.
struct TransportLoading {
  TransportLoading() { api::load_transport_in_background(); }
  ~TransportLoading() { api::finish_transport_loading(); }
  TransportLoading(const TransportLoading&) = delete;
  TransportLoading& operator=(const TransportLoading&) = delete;
};

// All of standard input. A descriptor that is not open reads as empty input.
// A stop signal ends the reading early; the caller looks at the flag.
std::expected<std::string, AgentError> read_standard_input() {
  std::string input;
  char buffer[65536];
  while (true) {
    // Up to 64 KiB per read, appended until end of input.
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got > 0) {
      input.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return input;
    // An interrupted read is retried unless a stop signal caused it, in which case the partial
    // input is returned and run_prompt exits with 130.
    if (errno == EINTR) {
      if (stop_signalled.load()) return input;
      continue;
    }
    if (errno == EBADF) return input;
    // Any other read error fails the run with status 1.
    return std::unexpected(AgentError::io_errno(errno));
  }
}

// The reply's text blocks, joined by line feeds.
std::string reply_text(const api::Blocks& blocks) {
  std::string text;
  bool first = true;
  for (const api::ContentBlock& block : blocks) {
    const auto* piece = std::get_if<api::TextBlock>(&block);
    if (piece == nullptr) continue;
    // The separator goes only between text blocks: text "a", a tool block, text "b" gives "a\nb".
    if (!first) text += "\n";
    text += piece->text;
    first = false;
  }
  return text;
}

// Ends a run that has got past its arguments: the JSON forms always close with
// the result object, the plain form shows the answer only after success.
int finish(const RunReport& report, OutputFormat output, int status) {
  if (output == OutputFormat::text) {
    // In text form a failure or an empty reply prints nothing on standard output.
    if (status == 0 && !report.result.empty()) {
      // A line feed is added only when the reply lacks one.
      print_out(report.result.ends_with('\n') ? report.result : concat(report.result, "\n"));
    }
  } else {
    // The JSON forms print the result object even on failure, so a caller always gets a last line
    // to parse.
    print_out(result_line(report));
  }
  return status;
}

int fail_run(RunReport& report, OutputFormat output, const AgentError& error) {
  // Setting the error makes the result object report is_error true and carry the message.
  report.error = error.display();
  return finish(report, output, fail(error));
}

int list_sessions() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return fail(AgentError::io_errno(error.value()));
  // The sessions directory is derived from the home directory and the current directory, so each
  // project directory lists its own sessions.
  print_out(session_listing(session::read_index(context::sessions_directory(context::home_directory(), cwd))));
  return 0;
}

int run_conversation(cli::Prepared prepared, const RunOptions& options, std::string prompt) {
  RunReport report;
  std::error_code error;
  // A failure here still goes through fail_run, so the JSON forms get a result object with a null
  // session_id.
  std::filesystem::create_directories(prepared.config.sessions_dir, error);
  if (error) return fail_run(report, options.output, AgentError::io_errno(error.value()));

  agent::Conversation conversation;
  // With --yes the calls the approve setting asks about are run, otherwise declined.
  conversation.ask = tool::answer_without_terminal(options.yes);
  conversation.config = std::move(prepared.config);
  conversation.transport = prepared.transport;
  conversation.tool_definitions = tool::tool_definitions();
  conversation.display = agent::TurnDisplay::status_lines;
  session::Session& session = conversation.session;
  // A new session is created first; a resume then fills it from the stored one.
  auto created = session::Session::create(conversation.config);
  if (!created) return fail_run(report, options.output, created.error());
  session = std::move(*created);
  if (options.resume) {
    const std::filesystem::path& directory = conversation.config.sessions_dir;
    auto resumed = options.resume_id ? session::resume_by_id(directory, *options.resume_id, session)
                                     : session::resume_latest(directory, session);
    if (!resumed) return fail_run(report, options.output, resumed.error());
  }
  // Read only after any resume has filled the session.
  report.session_id = session.entry.id;

  agent::TurnHooks& hooks = conversation.hooks;
  // Lets the turn runner see a stop signal even after the interrupt flag was cleared between
  // phases.
  hooks.stop_requested = [] { return stop_signalled.load(); };
  if (options.output == OutputFormat::stream_json) {
    // Messages that fail to encode are skipped without a line.
    hooks.on_message = [](const api::Message& message) {
      if (auto line = api::encode_message(message)) print_out(message_line(*line));
    };
  }
  // Each reply overwrites result and stop_reason, so they end as the last reply's, while usage is
  // summed over all replies.
  hooks.on_reply = [&report](const stream::StreamResult& reply) {
    report.result = reply_text(reply.blocks);
    if (reply.interrupted) {
      // An interrupted reply has no stop reason, reported as null.
      report.stop_reason = std::nullopt;
    } else if (reply.stop_reason == stream::StopReason::other) {
      report.stop_reason = reply.other_reason;  // a reason this program does not know, by its name
    } else {
      report.stop_reason = std::string(stream::stop_reason_name(reply.stop_reason));
    }
    report.usage.input += reply.usage.input;
    report.usage.output += reply.usage.output;
    report.usage.cache_write += reply.usage.cache_write;
    report.usage.cache_read += reply.usage.cache_read;
  };

  // The prompt is stored and indexed before the request, as at the prompt of
  // the interactive program, so that its /resume finds this run.
  if (session.entry.first_prompt == session::no_prompt) session.entry.first_prompt = truncate_bytes(prompt, first_prompt_limit);
  session::append_message(session, api::Message{api::Role::user, std::move(prompt)});
  // append_message is given only the session, so the prompt is reported here by hand and comes
  // first in stream-json.
  if (hooks.on_message) hooks.on_message(session.messages.back());
  session.entry.message_count = static_cast<std::uint32_t>(session.messages.size());
  (void)session::write_index_entry(conversation.config.sessions_dir, session);
  // A resumed conversation may already be long: its size stands in for the
  // token count the first request would otherwise be judged by.
  conversation.last_input_tokens =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(session::estimate_tokens(session.messages), UINT32_MAX));

  auto turn = agent::run_turn(conversation);
  // The index is updated whether the turn succeeded or failed, before either is reported.
  session.entry.message_count = static_cast<std::uint32_t>(session.messages.size());
  session.entry.modified = session::now_timestamp();
  (void)session::write_index_entry(conversation.config.sessions_dir, session);

  report.turns = conversation.requests;
  report.cost_usd = run_cost(report.usage, conversation.config.model_info);
  // Checked before the turn's result: an interrupted run reports "interrupted" and 130 even when
  // the turn also returned an error.
  if (stop_signalled.load()) {
    report.error = "interrupted";
    return finish(report, options.output, interrupted_status);
  }
  if (!turn) return fail_run(report, options.output, turn.error());
  return finish(report, options.output, 0);
}

int run_prompt(const RunOptions& options) {
  const bool input_is_terminal = ::isatty(STDIN_FILENO) == 1;
  // A terminal on standard input with no PROMPT is refused before anything is loaded or read.
  if (!options.prompt && input_is_terminal) {
    print_err(usage_error(missing_prompt).message);
    return usage_status;
  }
  // Loading starts before standard input is read so the two overlap; its destructor joins at every
  // return below.
  const TransportLoading loading;
  std::optional<std::string> input;
  if (!input_is_terminal) {
    auto read = read_standard_input();
    // A stop during reading exits with 130 and prints no result object.
    if (stop_signalled.load()) return interrupted_status;
    if (!read) return fail(read.error());
    input = std::move(*read);
  }
  auto prompt = compose_prompt(options.prompt, input);
  if (!prompt) {
    print_err(usage_error(missing_prompt).message);
    return usage_status;
  }
  // The report here has no session, so the JSON forms show session_id null and zero turns.
  auto prepared = cli::prepare(options.config_path);
  if (!prepared) {
    RunReport report;
    return fail_run(report, options.output, prepared.error());
  }
  // A false result exits with 1 without printing anything here.
  if (!cli::confine_as_configured(prepared->config)) return 1;
  return run_conversation(std::move(*prepared), options, std::move(*prompt));
}

}  // namespace

Action parse_arguments(const std::vector<std::string>& arguments) {
  RunOptions options;
  bool list = false;
  bool options_ended = false;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    const bool has_next = i + 1 < arguments.size();
    // A lone "-" starts with '-' and so falls through to unknown argument.
    if (options_ended || !word.starts_with('-')) {
      positional.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "-h" || word == "--help") {
      // Returned at once, so "-h -x" shows help while "-x -h" is a usage error, the words being
      // read in order.
      return ShowHelp{};
    } else if (word == "-V" || word == "--version") {
      return ShowVersion{};
    } else if (word == "-c") {
      if (!has_next) return usage_error("-c requires a path");
      options.config_path = arguments[++i];
    } else if (word == "--output" || word.starts_with("--output=")) {
      std::string format;
      if (word == "--output") {
        if (!has_next) return usage_error("--output requires a format: text, json or stream-json");
        format = arguments[++i];
      } else {
        // Drops the 9 characters of "--output="; "--output=json" gives "json".
        format = word.substr(9);
      }
      if (format == "text") {
        options.output = OutputFormat::text;
      } else if (format == "json") {
        options.output = OutputFormat::json;
      } else if (format == "stream-json") {
        options.output = OutputFormat::stream_json;
      } else {
        // A later --output overrides an earlier one; only an unknown name is refused.
        return usage_error(concat("unknown output format: ", format, " (text, json or stream-json)"));
      }
    } else if (word == "--resume") {
      options.resume = true;
      // "--resume go" keeps "go" as the prompt, since it is not 36 characters of the id form.
      if (has_next && looks_like_session_id(arguments[i + 1])) options.resume_id = arguments[++i];
    } else if (word.starts_with("--resume=")) {
      options.resume = true;
      // The "=" form takes any text as the id, unchecked.
      options.resume_id = word.substr(9);
    } else if (word == "--yes") {
      options.yes = true;
    } else if (word == "--sessions") {
      list = true;
    } else {
      return usage_error(concat("unknown argument: ", word));
    }
  }
  // Only one PROMPT is allowed; the second is named in the error.
  if (positional.size() > 1) return usage_error(concat("unexpected argument: ", positional[1]));
  if (list) {
    if (!positional.empty()) return usage_error(concat("unexpected argument: ", positional[0]));
    // Checked after the loop, so the order of --sessions and --resume does not matter.
    if (options.resume) return usage_error("--sessions and --resume do not go together");
    return ListSessions{};
  }
  if (!positional.empty()) options.prompt = positional[0];
  return options;
}

std::string_view help_text() {
  return "usage: morvu-exec [options] [PROMPT]\n"
         "\n"
         "Runs one prompt with morvu's configuration, tools, skills and sessions, until\n"
         "the model's reply asks for no tool, and prints that reply on standard output.\n"
         "Without PROMPT the prompt is read from standard input; with PROMPT, piped\n"
         "standard input is appended to it after a blank line. Tool calls, warnings and\n"
         "errors go to standard error. Slash commands and ! escapes are sent as text.\n"
         "\n"
         "options:\n"
         "  -c config.json        the configuration file (default ~/.morvu/config.json)\n"
         "  --output FORMAT       text (default); json: one result object at the end;\n"
         "                        stream-json: one object per line for each message\n"
         "                        stored, then the result object\n"
         "  --resume [ID]         continue a session of this directory (default the latest)\n"
         "  --sessions            list this directory's sessions, newest first, and exit\n"
         "  --yes                 run the tool calls the approve setting asks about; without\n"
         "                        it they are declined, as there is no one to ask\n"
         "  -V, --version         print the version and exit\n"
         "  -h, --help            print this help and exit\n"
         "\n"
         "exit status: 0 done, 1 error, 2 usage error, 130 interrupted (SIGINT, SIGTERM)\n";
}

bool looks_like_session_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The dashes sit at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> compose_prompt(const std::optional<std::string>& argument,
                                          const std::optional<std::string>& input) {
  std::string prompt;
  // trim is used only to test for content; the kept text keeps its white space. An argument of
  // spaces with input "hi" gives "hi".
  if (argument && !trim(*argument).empty()) prompt = lossy_utf8(*argument);
  if (input && !trim(*input).empty()) {
    prompt = prompt.empty() ? lossy_utf8(*input) : concat(prompt, "\n\n", lossy_utf8(*input));
  }
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

std::optional<double> run_cost(const UsageTotals& usage, const std::optional<context::ModelInfo>& model_info) {
  // Without a model entry the cost is unknown and written as null.
  if (!model_info) return std::nullopt;
  return context::cost_usd({usage.input, usage.output, usage.cache_write, usage.cache_read}, *model_info);
}

std::string result_line(const RunReport& report) {
  json::Writer writer;
  writer.begin_object();
  writer.key("type");
  writer.string("result");
  writer.key("result");
  writer.string(lossy_utf8(report.result));
  writer.key("session_id");
  // An empty id, as when the run failed before a session existed, is written as null.
  if (report.session_id.empty()) {
    writer.null();
  } else {
    writer.string(report.session_id);
  }
  writer.key("stop_reason");
  if (report.stop_reason) {
    writer.string(*report.stop_reason);
  } else {
    writer.null();
  }
  writer.key("turns");
  writer.number(report.turns);
  writer.key("usage");
  writer.begin_object();
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"input", report.usage.input},
                                                                {"output", report.usage.output},
                                                                {"cache_write", report.usage.cache_write},
                                                                {"cache_read", report.usage.cache_read}};
  for (const auto& [name, count] : counts) {
    writer.key(name);
    writer.number(count);
  }
  writer.end_object();
  writer.key("cost_usd");
  writer.value(report.cost_usd ? json::Value(*report.cost_usd) : json::Value(nullptr));
  writer.key("is_error");
  writer.boolean(report.error.has_value());
  // The "error" key appears only when an error was recorded.
  if (report.error) {
    writer.key("error");
    writer.string(lossy_utf8(*report.error));
  }
  writer.end_object();
  auto text = std::move(writer).finish();
  // Every string went through the lenient decoder, so writing cannot fail.
  return text ? concat(*text, "\n") : std::string("{\"type\":\"result\",\"is_error\":true}\n");
}

std::string message_line(std::string_view encoded_message) {
  return concat("{\"type\":\"message\",\"message\":", encoded_message, "}\n");
}

std::string session_listing(const session::SessionIndex& index) {
  // Among entries modified at the same second the later one in the index
  // comes first, as the latest session is chosen for resuming.
  std::vector<session::SessionEntry> entries(index.entries.rbegin(), index.entries.rend());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const session::SessionEntry& a, const session::SessionEntry& b) { return a.modified > b.modified; });
  std::string listing;
  for (const session::SessionEntry& entry : entries) {
    std::string title = entry.summary.empty() ? entry.first_prompt : entry.summary;
    for (char& c : title) {
      // Control characters, tabs and line feeds among them, become spaces so a title cannot break
      // the tab-separated one-line format.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    listing += concat(entry.id, "\t", entry.modified, "\t", entry.message_count, "\t", title, "\n");
  }
  return listing;
}

int run(const std::vector<std::string>& arguments) {
  const Action action = parse_arguments(arguments);
  if (std::holds_alternative<ShowHelp>(action)) {
    print_out(help_text());
    return 0;
  }
  if (std::holds_alternative<ShowVersion>(action)) {
    print_out(version_line);
    return 0;
  }
  if (const auto* refused = std::get_if<UsageError>(&action)) {
    print_err(refused->message);
    return usage_status;
  }
  // Handlers are installed only for runs that do work; help, version and usage errors exit before
  // this.
  install_stop_handlers();
  // Past a file-size limit a write must fail with EFBIG, reported like a full
  // disk, instead of killing the program in the middle of a session.
  ::signal(SIGXFSZ, SIG_IGN);
  if (std::holds_alternative<ListSessions>(action)) return list_sessions();
  return run_prompt(std::get<RunOptions>(action));
}

}  // namespace morvu::exec
