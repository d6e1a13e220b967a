// The rig and the closing checks of the fault-injection tests.
#include "faults_harness.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "context/config.h"
#include "util/concat.h"
#include "util/json.h"

namespace morvu::testing::faults {

namespace fs = std::filesystem;

namespace {

// The last lines of the screen: enough to see what the program did last.
std::string show_screen(const PtySession& pty) {
  // The slice starts at the 16th line feed from the end, or covers the whole screen when it has
  // fewer lines. With "x\ny\nz", rfind finds feeds at 3 and then 1, reaches npos, and start
  // becomes 0.
  const std::string screen = pty.screen_text();
  std::size_t start = screen.size();
  for (int lines = 0; lines < 16 && start > 0; ++lines) {
    start = screen.rfind('\n', start - 1);
    if (start == std::string::npos) {
      start = 0;
      break;
    }
  }
  return concat("--- end of the screen ---\n", std::string_view(screen).substr(start), "\n---");
}

}  // namespace

// The replies go to the server in order; home and project are fresh temporary directories.
Rig::Rig(std::vector<ScriptedReply> replies) : server(std::move(replies)) {}

PtySession Rig::start(EnvChanges extra, ChildSetup setup) {
  // Fixed values for HOME, key, URL and TERM. The entries with no value name the model, limit,
  // thinking, timeout and editor variables that must not come from the caller's environment.
  EnvChanges env = {
      {"HOME", home.path().string()},
      {"ANTHROPIC_API_KEY", "test-key"},
      {"MORVU_API_URL", server.url()},
      {"MORVU_MODEL", std::nullopt},
      {"MORVU_MAX_TOKENS", std::nullopt},
      {"MORVU_THINKING_BUDGET", std::nullopt},
      {"MORVU_THINKING", std::nullopt},
      {"MORVU_STREAM_IDLE_TIMEOUT_MS", std::nullopt},
      {"VISUAL", std::nullopt},
      {"EDITOR", std::nullopt},
      {"TERM", "xterm"},
  };
  // The caller's changes come after the defaults.
  env.insert(env.end(), extra.begin(), extra.end());
  return PtySession::run(
      [setup = std::move(setup)](const ChildChannel&) {
        if (setup && !setup()) {
          const std::string failure = concat("setup failed: ", std::strerror(errno), "\n");
          (void)::write(2, failure.data(), failure.size());
          return 125;
        }
        // execv does not search PATH, so the compiled-in path is used as it is, with no arguments.
        char* argv[] = {const_cast<char*>(MORVU_BINARY), nullptr};
        ::execv(MORVU_BINARY, argv);
        return 127;
      },
      env, project.path());
}

// The project path is resolved first, as the program names its sessions directory after its
// working directory, which getcwd reports with symbolic links resolved.
fs::path Rig::sessions_dir() const { return context::sessions_directory(home.path(), fs::canonical(project.path())); }

// The error_code form turns a missing directory into an empty list instead of an exception. The
// files are sorted so that their order is stable.
std::vector<fs::path> Rig::session_files() const {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(sessions_dir(), error)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool wait_for_prompt(PtySession& pty) { return expect_text(pty, prompt_mark); }

// Waits up to `patience`; on a miss, the failure shows the last lines of the screen.
bool expect_text(PtySession& pty, std::string_view text) {
  if (pty.wait_for_text(text, patience)) return true;
  ADD_FAILURE() << "no \"" << text << "\" on the screen\n" << show_screen(pty);
  return false;
}

// The ASSERT returns from this helper only, so the caller should check HasFatalFailure if it goes
// on.
void expect_error_exit(PtySession& pty, std::string_view error) {
  expect_text(pty, concat("error: ", error));
  const auto status = pty.wait_exit(patience);
  ASSERT_TRUE(status) << "still running\n" << show_screen(pty);
  EXPECT_EQ(describe(*status), "exit 1") << show_screen(pty);
  expect_terminal_restored(pty);
}

void quit_normally(PtySession& pty) {
  pty.type("/quit\r");
  expect_text(pty, "bye");
  const auto status = pty.wait_exit(patience);
  ASSERT_TRUE(status) << "still running\n" << show_screen(pty);
  EXPECT_EQ(describe(*status), "exit 0") << show_screen(pty);
  expect_terminal_restored(pty);
}

// The current attributes must be in the same mode as those captured before the program started.
void expect_terminal_restored(const PtySession& pty) {
  const auto now = pty.attributes();
  ASSERT_TRUE(now) << "the terminal's attributes cannot be read";
  EXPECT_TRUE(same_mode(*now, pty.initial_attributes())) << "the terminal was left in another mode";
}

std::vector<api::Message> read_session(const fs::path& file) {
  const std::string text = read_text(file);
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << file << ": the last line has no line feed";
  std::vector<api::Message> messages;
  std::size_t start = 0;
  // Line numbers start at 1. A final line feed ends the loop without an extra empty line, but an
  // empty line in the middle is decoded and fails.
  for (std::size_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    auto message = api::decode_message(line);
    // A line that does not decode is recorded as a failure and skipped; the other lines are still
    // returned.
    if (!message) {
      ADD_FAILURE() << file << ": line " << number << " does not decode (" << message.error().display()
                    << "): " << line;
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::vector<api::Message> read_only_session(const Rig& rig) {
  const std::vector<fs::path> files = rig.session_files();
  // Zero or several files is a failure, and the result is then empty.
  if (files.size() != 1) {
    ADD_FAILURE() << files.size() << " session files in " << rig.sessions_dir();
    return {};
  }
  return read_session(files.front());
}

std::vector<api::Message> request_messages(const RecordedRequest& request) {
  std::vector<api::Message> messages;
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !json::member(*body, "messages")) {
    ADD_FAILURE() << "the request has no messages: " << request.body;
    return messages;
  }
  // Each message is dumped back to text and decoded by the program's own decoder, the same as a
  // session line.
  for (const json::Value& value : *json::member(*body, "messages")) {
    auto message = api::decode_message(value.dump());
    if (!message) {
      ADD_FAILURE() << "a request message does not decode: " << value.dump();
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::vector<std::string> encoded(std::span<const api::Message> messages) {
  std::vector<std::string> lines;
  for (const api::Message& message : messages) {
    auto line = api::encode_message(message);
    // An encoding failure becomes a marker line, so a comparison still prints both sides.
    lines.push_back(line ? *line : concat("(unencodable: ", line.error().display(), ")"));
  }
  return lines;
}

std::vector<std::string> encoded(std::span<const api::Message> head, std::span<const api::Message> tail) {
  std::vector<std::string> lines = encoded(head);
  for (std::string& line : encoded(tail)) lines.push_back(std::move(line));
  return lines;
}

// User text is stored as a plain string, while assistant text is a list with one text block, as in
// the session lines.
api::Message user_text(std::string text) { return {api::Role::user, std::move(text)}; }

api::Message assistant_text(std::string text) {
  return {api::Role::assistant, api::Blocks{api::TextBlock{std::move(text)}}};
}

bool drop_file_privileges() {
  if (::geteuid() != 0) return true;
  // Root keeps these two through exec unless they leave the bounding set.
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

// The capabilities are dropped in a forked probe child, so the test process keeps its own. A
// capability dropped from the bounding set cannot be taken back.
bool permissions_can_bite() {
  if (::geteuid() != 0) return true;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(drop_file_privileges() ? 0 : 1);
  int status = 0;
  // Waits again when a signal interrupts waitpid.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // True only when the probe exited normally with 0.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool limit_file_size(std::size_t bytes) {
  // Soft and hard limits are both set to `bytes`, so the program cannot raise the limit again; it
  // is kept across execv.
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace morvu::testing::faults
