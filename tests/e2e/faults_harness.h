#pragma once
// Shared rig of the fault-injection tests: the real program on a
// pseudo-terminal, talking to the stand-in API, with its home and working
// directory in temporary folders; and the checks every fault ends with: the
// terminal is back in its mode, and the session file holds every message that
// was stored, each line whole.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "pty_session.h"
#include "stub_server.h"
#include "support.h"

namespace morvu::testing::faults {

using namespace std::chrono_literals;

// Generous: the machine may be loaded, and a match returns at once anyway.
constexpr std::chrono::milliseconds patience = 10s;

// The end of the input prompt (the ">" is drawn bold).
constexpr std::string_view prompt_mark = ">\x1b[0m ";

// Runs in the forked child right before the program is executed: limits,
// dropped privileges. Returns false when it could not do its work.
using ChildSetup = std::function<bool()>;

class Rig {
 public:
  explicit Rig(std::vector<ScriptedReply> replies = {});

  // Starts the program in `project` with HOME at `home` and the API at the
  // stand-in; `extra` changes the environment further.
  PtySession start(EnvChanges extra = {}, ChildSetup setup = {});

  // The sessions directory of `project` under `home`.
  std::filesystem::path sessions_dir() const;
  // The session files (".jsonl") of that directory.
  std::vector<std::filesystem::path> session_files() const;

  StubServer server;
  TempDir home;
  TempDir project;
};

// Waits for the prompt; false (with a failure that shows the screen) when it does not come.
bool wait_for_prompt(PtySession& pty);
// Waits for `text` and records a failure with the screen when it does not come.
bool expect_text(PtySession& pty, std::string_view text);

// The program ends with "error: {error}" and status 1, its terminal restored.
void expect_error_exit(PtySession& pty, std::string_view error);
// "/quit" at the prompt: "bye", status 0, terminal restored.
void quit_normally(PtySession& pty);
// The terminal's attributes are those it had before the program started.
void expect_terminal_restored(const PtySession& pty);

// Every line of a session file, decoded; a line that does not decode, or a
// last line without its line feed, is a test failure.
std::vector<api::Message> read_session(const std::filesystem::path& file);
// The only session file of the rig, read as above.
std::vector<api::Message> read_only_session(const Rig& rig);
// The "messages" of a request the stand-in received.
std::vector<api::Message> request_messages(const RecordedRequest& request);
// The program's one-line JSON form of each message, for comparisons that print well.
std::vector<std::string> encoded(std::span<const api::Message> messages);
std::vector<std::string> encoded(std::span<const api::Message> head, std::span<const api::Message> tail);

api::Message user_text(std::string text);
api::Message assistant_text(std::string text);

// In the forked child: gives up the privileges that let root write to
// read-only directories and read unreadable files, so that permissions bite.
bool drop_file_privileges();
// Whether a child can be made to obey file permissions (not root, or root
// allowed to drop the privileges above).
bool permissions_can_bite();
// In the forked child: a file-size limit of `bytes`.
bool limit_file_size(std::size_t bytes);

}  // namespace morvu::testing::faults
