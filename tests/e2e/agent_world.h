#pragma once
// What the end-to-end tests of whole sessions share: a home directory, a
// project directory and the stand-in API, which refuses a conversation the
// real API would refuse; the real program started in them under a
// pseudo-terminal; and readers for the requests and the session files.
//
//   AgentWorld world({ScriptedReply::text_answer("Hi.")});
//   PtySession morvu = world.start();
//   ask(morvu, "hello");                       // types the line, waits for the next prompt
//   world.request(0)["messages"]               // what the stand-in received

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pty_session.h"
#include "stub_server.h"
#include "support.h"
#include "util/json.h"

namespace morvu::testing {

// Generous: the machine running the tests may be loaded.
inline constexpr std::chrono::milliseconds patience = std::chrono::seconds(10);
inline constexpr std::string_view api_key = "sk-test-e2e";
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

  // Starts morvu in the project with HOME, the key and the stand-in's URL set
  // (and nothing else of the caller's configuration), then waits for its first prompt.
  PtySession start(EnvChanges extra = {}, std::vector<std::string> args = {}) const;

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
bool wait_prompt(PtySession& morvu);
// `text` as the terminal receives it: each line feed preceded by a carriage return.
std::string as_drawn(std::string_view text);
// Types `line` and Enter, waits for `shown` to appear (when given) and then for the next prompt.
bool ask(PtySession& morvu, std::string_view line, std::string_view shown = {});
// Quits with "/quit" and waits for the exit; true when the program said "bye" and exited with 0.
bool quit(PtySession& morvu);

// The session id the latest header showed.
std::string shown_session_id(const PtySession& morvu);

// The lines of a file, each without its line feed; a last line without one
// is kept with a "<no line feed>" mark so that it cannot pass unnoticed.
std::vector<std::string> file_lines(const std::filesystem::path& path);

// The raw "messages" array of a request body written as the session file
// lines joined by commas: a request carries the conversation byte for byte.
std::string messages_array(const std::vector<std::string>& lines);

// Expects the pieces to appear in `text` in this order, each after the end of the one before.
::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& pieces);

// "YYYY-MM-DDThh:mm:ss.000Z".
bool is_timestamp(std::string_view text);

}  // namespace morvu::testing
