#pragma once
// What the end-to-end tests share: a home directory, a project directory and
// the stand-in API, which refuses a conversation the real API would refuse;
// the real program started in them under a pseudo-terminal; readers for the
// requests and the session files; and the checks a run ends with: the
// terminal is back in its mode, and the session file holds every message that
// was stored, each line whole.
//
//   AgentWorld world({ScriptedReply::text_answer("Hi.")});
//   PtySession morvu = world.start();
//   ask(morvu, "hello");                       // types the line, waits for the next prompt
//   world.request(0)["messages"]               // what the stand-in received
//   quit_normally(morvu);
//
// Every helper that waits records a failure that shows the end of the screen
// when what it waits for does not come.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "pty_session.h"
#include "stub_server.h"
#include "support.h"
#include "util/json.h"

namespace morvu::testing {

// Generous: the machine running the tests may be loaded, and a match returns at once anyway.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(10);
inline constexpr std::string_view api_key = "sk-test-e2e";
// Ctrl-C as the user types it: the terminal turns it into SIGINT while not in raw mode.
inline constexpr std::string_view ctrl_c = "\x03";
// The prompt's bold ">" and the space after it, with or without a percentage before it.
inline constexpr std::string_view prompt_mark = "\x1b[1m>\x1b[0m ";

class AgentWorld {
 public:
  explicit AgentWorld(std::vector<ScriptedReply> replies = {});
  // With the stand-in's options given, for a test that wants more of it than
  // the check of each conversation.
  AgentWorld(std::vector<ScriptedReply> replies, StubOptions options);

  StubServer& server() { return server_; }
  // Both in canonical form, as the program sees its working directory.
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& project() const { return project_; }
  // The project's sessions directory and its index file.
  std::filesystem::path sessions_dir() const;
  std::filesystem::path index_path() const { return sessions_dir() / "sessions-index.json"; }
  // The session files (".jsonl") of that directory, sorted.
  std::vector<std::filesystem::path> session_files() const;
  // The one session file there; more or fewer is a test failure.
  std::filesystem::path only_session_file() const;

  // Starts morvu in the project with HOME, the key and the stand-in's URL set
  // (and nothing else of the caller's configuration), `setup` run in the child
  // right before it; does not wait for anything.
  PtySession launch(EnvChanges extra = {}, std::vector<std::string> args = {}, ChildSetup setup = {}) const;
  // The same, then waits for its first prompt.
  PtySession start(EnvChanges extra = {}, std::vector<std::string> args = {}, ChildSetup setup = {}) const;

  // The body of request `i` as JSON, and its raw text.
  json::Value request(std::size_t i) const;
  std::string request_text(std::size_t i) const;

 private:
  TempDir home_dir_;
  TempDir project_dir_;
  std::filesystem::path home_;
  std::filesystem::path project_;
  StubServer server_;
};

// Waits for the next prompt.
bool wait_for_prompt(PtySession& morvu);
// Waits for `text`.
bool expect_text(PtySession& morvu, std::string_view text);
// `text` as the terminal receives it: each line feed preceded by a carriage return.
std::string as_drawn(std::string_view text);
// Types `line` and Enter, waits for `shown` to appear (when given) and then for the next prompt.
bool ask(PtySession& morvu, std::string_view line, std::string_view shown = {});
// Waits for the prompt, then types `line` and Enter.
bool send_prompt(PtySession& morvu, std::string_view line);
// "/quit" at the prompt: "bye", status 0, terminal restored.
void quit_normally(PtySession& morvu);
// The program ends with "error: {error}" and status 1, its terminal restored.
void expect_error_exit(PtySession& morvu, std::string_view error);
// The terminal's attributes are those it had before the program started.
void expect_terminal_restored(const PtySession& morvu);

// Waits for a file to exist (a command the program runs may make it at any time).
bool wait_for_file(const std::filesystem::path& path);

// The session id the latest header showed.
std::string shown_session_id(const PtySession& morvu);
// The lines of that session's file, as file_lines reads them.
std::vector<std::string> session_lines(const AgentWorld& world, const PtySession& morvu);

// The lines of a file, each without its line feed; a last line without one
// is kept with a "<no line feed>" mark so that it cannot pass unnoticed.
std::vector<std::string> file_lines(const std::filesystem::path& path);

// The raw "messages" array of a request body written as the session file
// lines joined by commas: a request carries the conversation byte for byte.
std::string messages_array(const std::vector<std::string>& lines);

// Expects the pieces to appear in `text` in this order, each after the end of the one before.
::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& pieces);

// `text` as JSON; text that does not parse is a test failure.
json::Value parse_json(std::string_view text);

// "YYYY-MM-DDThh:mm:ss.000Z".
bool is_timestamp(std::string_view text);

// Every line of a session file, decoded; a line that does not decode, or a
// last line without its line feed, is a test failure.
std::vector<api::Message> read_session(const std::filesystem::path& file);
// The only session file of the world, read as above.
std::vector<api::Message> read_only_session(const AgentWorld& world);
// The "messages" of a request the stand-in received.
std::vector<api::Message> request_messages(const RecordedRequest& request);
// The program's one-line JSON form of each message, for comparisons that print well.
std::vector<std::string> encoded(std::span<const api::Message> messages);
std::vector<std::string> encoded(std::span<const api::Message> head, std::span<const api::Message> tail);

api::Message user_text(std::string text);
api::Message assistant_text(std::string text);

// Child setups. Gives up the privileges that let root write to read-only
// directories and read unreadable files, so that permissions bite.
bool drop_file_privileges();
// Whether a child can be made to obey file permissions (not root, or root
// allowed to drop the privileges above).
bool permissions_can_bite();
// A file-size limit of `bytes`.
bool limit_file_size(std::size_t bytes);

}  // namespace morvu::testing
