/*
 * Runs the morvu program end to end: an AgentWorld holds a home directory, a project directory and
 * a stub API server, starts the program in a pseudo-terminal with a fixed environment, and reads
 * back the requests the server recorded and the session files written under the home. Free helpers
 * type into a session and wait for text within the shared patience, showing the screen's last
 * lines on failure, and check the exit status and that the terminal mode was restored. Others
 * decode session files and request bodies into api::Message values and encode them back to lines
 * for comparison, and adjust privileges and limits for tests that need file permissions or size
 * limits to fail.
 */
#include "agent_world.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <thread>

#include "util/concat.h"

namespace morvu::testing {

namespace fs = std::filesystem;

namespace {

// The last lines of the screen: enough to see what the program did last.
std::string show_screen(const PtySession& morvu) {
  const std::string screen = morvu.screen_text();
  std::size_t start = screen.size();
  // Each pass moves start to the line feed before it, so the result begins with that feed; when
  // fewer than 16 are found the whole screen is shown, as with "a\nb", where start goes 3, then 1,
  // then 0.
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

// By default: plain HTTP, the conversation is checked and there is no fallback reply once the
// script is used up.
AgentWorld::AgentWorld(std::vector<ScriptedReply> replies)
    : AgentWorld(std::move(replies), {.tls = false, .check_conversation = true, .fallback = std::nullopt}) {}

// Both paths are resolved through symbolic links, so sessions_dir's key and the paths tests build
// use the same absolute form.
AgentWorld::AgentWorld(std::vector<ScriptedReply> replies, StubOptions options)
    : home_(fs::canonical(home_dir_.path())),
      project_(fs::canonical(project_dir_.path())),
      server_(std::move(replies), std::move(options)) {}

fs::path AgentWorld::sessions_dir() const {
  // The key is the project path with every '/' turned into '-', e.g. /tmp/p becomes -tmp-p under
  // home/.morvu/sessions.
  std::string key = project_.string();
  for (char& c : key) {
    if (c == '/') c = '-';
  }
  return home_ / ".morvu" / "sessions" / key;
}

std::vector<fs::path> AgentWorld::session_files() const {
  std::vector<fs::path> files;
  // With an error code, a sessions directory that does not exist yet gives an empty list instead
  // of throwing.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(sessions_dir(), error)) {
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  }
  // Sorting gives a stable order, since the iterator's order is unspecified.
  std::sort(files.begin(), files.end());
  return files;
}

fs::path AgentWorld::only_session_file() const {
  const std::vector<fs::path> files = session_files();
  // Any count but one records a non-fatal failure and returns an empty path, which
  // read_only_session turns into no messages.
  if (files.size() == 1) return files.front();
  ADD_FAILURE() << files.size() << " session files in " << sessions_dir();
  return {};
}

PtySession AgentWorld::launch(EnvChanges extra, std::vector<std::string> args, ChildSetup setup) const {
  // Points the program at this world's home, the stub's URL and a fixed key, lists each MORVU_
  // setting and the editor variables with no value, and sets TERM; a test's own changes are
  // appended after these.
  EnvChanges env = {
      {"HOME", home_.string()},
      {"ANTHROPIC_API_KEY", std::string(api_key)},
      {"MORVU_API_URL", server_.url()},
      {"MORVU_MODEL", std::nullopt},
      {"MORVU_MAX_TOKENS", std::nullopt},
      {"MORVU_THINKING_BUDGET", std::nullopt},
      {"MORVU_THINKING", std::nullopt},
      {"MORVU_STREAM_IDLE_TIMEOUT_MS", std::nullopt},
      {"MORVU_SANDBOX", std::nullopt},
      {"MORVU_SANDBOX_NETWORK", std::nullopt},
      {"MORVU_APPROVE", std::nullopt},
      {"MORVU_CACHE", std::nullopt},
      {"VISUAL", std::nullopt},
      {"EDITOR", std::nullopt},
      {"TERM", "xterm"},
  };
  for (auto& change : extra) env.push_back(std::move(change));
  return PtySession::start(MORVU_BINARY, std::move(args), std::move(env), project_, {}, std::move(setup));
}

PtySession AgentWorld::start(EnvChanges extra, std::vector<std::string> args, ChildSetup setup) const {
  PtySession morvu = launch(std::move(extra), std::move(args), std::move(setup));
  // A prompt that never comes is recorded as a failure, but the session is still returned so the
  // test can inspect or end it.
  wait_for_prompt(morvu);
  return morvu;
}

json::Value AgentWorld::request(std::size_t i) const { return parse_json(request_text(i)); }

std::string AgentWorld::request_text(std::size_t i) const {
  const auto requests = server_.requests();
  // An index past the recorded requests is a failure and gives empty text, which request() then
  // fails to parse as well.
  EXPECT_LT(i, requests.size());
  return i < requests.size() ? requests[i].body : std::string();
}

bool wait_for_prompt(PtySession& morvu) { return expect_text(morvu, prompt_mark); }

bool expect_text(PtySession& morvu, std::string_view text) {
  // On timeout the failure message carries the last screen lines.
  if (morvu.wait_for_text(text, patience)) return true;
  ADD_FAILURE() << "no \"" << text << "\" on the screen\n" << show_screen(morvu);
  return false;
}

std::string as_drawn(std::string_view text) {
  std::string drawn;
  // The terminal shows each line feed as carriage return plus line feed, so "a\nb" becomes
  // "a\r\nb".
  for (char c : text) drawn += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return drawn;
}

bool ask(PtySession& morvu, std::string_view line, std::string_view shown) {
  // A carriage return is what Enter sends; an empty `shown` skips waiting for the answer and only
  // waits for the next prompt.
  morvu.type(concat(line, "\r"));
  if (!shown.empty() && !expect_text(morvu, as_drawn(shown))) return false;
  return wait_for_prompt(morvu);
}

bool send_prompt(PtySession& morvu, std::string_view line) {
  // Waits for the prompt first so the line is not typed while the previous answer is still
  // running; it does not wait for the reply.
  if (!wait_for_prompt(morvu)) return false;
  morvu.type(concat(line, "\r"));
  return true;
}

void quit_normally(PtySession& morvu) {
  morvu.type("/quit\r");
  expect_text(morvu, "bye");
  const auto status = morvu.wait_exit(patience);
  // A fatal assertion here returns only from this helper; the terminal check is then skipped.
  ASSERT_TRUE(status) << "still running\n" << show_screen(morvu);
  EXPECT_EQ(describe(*status), "exit 0") << show_screen(morvu);
  expect_terminal_restored(morvu);
}

void expect_error_exit(PtySession& morvu, std::string_view error) {
  expect_text(morvu, concat("error: ", error));
  const auto status = morvu.wait_exit(patience);
  ASSERT_TRUE(status) << "still running\n" << show_screen(morvu);
  // Errors make the program exit with status 1.
  EXPECT_EQ(describe(*status), "exit 1") << show_screen(morvu);
  expect_terminal_restored(morvu);
}

void expect_terminal_restored(const PtySession& morvu) {
  const auto now = morvu.attributes();
  ASSERT_TRUE(now) << "the terminal's attributes cannot be read";
  // Compares with the attributes recorded when the session started.
  EXPECT_TRUE(same_mode(*now, morvu.initial_attributes())) << "the terminal was left in another mode";
}

bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Polls every 20 ms until the file exists or the patience runs out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string shown_session_id(const PtySession& morvu) {
  static const std::regex header("session: ([0-9a-f-]{36})\r?\n");
  std::string id;
  const std::string& output = morvu.output();
  // The last match wins, so after a session is switched the newest id is returned; no match gives
  // an empty id.
  for (auto it = std::sregex_iterator(output.begin(), output.end(), header); it != std::sregex_iterator(); ++it) {
    id = (*it)[1];
  }
  return id;
}

std::vector<std::string> session_lines(const AgentWorld& world, const PtySession& morvu) {
  return file_lines(world.sessions_dir() / concat(shown_session_id(morvu), ".jsonl"));
}

std::vector<std::string> file_lines(const fs::path& path) {
  const std::string text = read_text(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // A last line without a line feed is marked so a comparison shows it; an empty file has no
      // lines.
      lines.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string messages_array(const std::vector<std::string>& lines) {
  std::string array = "\"messages\":[";
  // Joins lines with commas, e.g. {"a","b"} gives "messages":[a,b], a fragment to search for in a
  // request body.
  for (std::size_t i = 0; i < lines.size(); ++i) array += concat(i == 0 ? "" : ",", lines[i]);
  return array + "]";
}

::testing::AssertionResult appear_in_order(const std::string& text, const std::vector<std::string>& pieces) {
  std::size_t from = 0;
  for (const std::string& piece : pieces) {
    const std::size_t found = text.find(piece, from);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in this order): \"" << piece << "\"\nin:\n" << text;
    }
    // The next search starts after this match, so pieces cannot overlap: "abc" with "ab" then "b"
    // fails.
    from = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

json::Value parse_json(std::string_view text) {
  const auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  // A failed parse is recorded with the text and yields a default value.
  return parsed ? *parsed : json::Value();
}

bool is_timestamp(std::string_view text) {
  // The whole text must match, with milliseconds of exactly .000.
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)");
  return std::regex_match(text.begin(), text.end(), form);
}

std::vector<api::Message> read_session(const fs::path& file) {
  const std::string text = read_text(file);
  EXPECT_TRUE(text.empty() || text.ends_with('\n')) << file << ": the last line has no line feed";
  std::vector<api::Message> messages;
  std::size_t start = 0;
  for (std::size_t number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed is still decoded, after the check above has already recorded
    // it.
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    auto message = api::decode_message(line);
    if (!message) {
      ADD_FAILURE() << file << ": line " << number << " does not decode (" << message.error().display()
                    << "): " << line;
      // A line that does not decode is recorded with its 1-based number and skipped, so the others
      // can still be compared.
      continue;
    }
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::vector<api::Message> read_only_session(const AgentWorld& world) {
  const fs::path file = world.only_session_file();
  return file.empty() ? std::vector<api::Message>() : read_session(file);
}

std::vector<api::Message> request_messages(const RecordedRequest& request) {
  std::vector<api::Message> messages;
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !json::member(*body, "messages")) {
    ADD_FAILURE() << "the request has no messages: " << request.body;
    return messages;
  }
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
    // A placeholder keeps one line per message, so positions still line up in a comparison.
    lines.push_back(line ? *line : concat("(unencodable: ", line.error().display(), ")"));
  }
  return lines;
}

std::vector<std::string> encoded(std::span<const api::Message> head, std::span<const api::Message> tail) {
  std::vector<std::string> lines = encoded(head);
  for (std::string& line : encoded(tail)) lines.push_back(std::move(line));
  return lines;
}

api::Message user_text(std::string text) { return {api::Role::user, std::move(text)}; }

api::Message assistant_text(std::string text) {
  return {api::Role::assistant, api::Blocks{api::TextBlock{std::move(text)}}};
}

bool drop_file_privileges() {
  // Non-root processes are not exempt from file permissions, so nothing needs dropping.
  if (::geteuid() != 0) return true;
  // Root keeps these two through exec unless they leave the bounding set.
  return ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
}

bool permissions_can_bite() {
  if (::geteuid() != 0) return true;
  const pid_t child = ::fork();
  if (child < 0) return false;
  // The drop is tried in a child so this process keeps its capabilities; the exit code reports
  // whether it worked.
  if (child == 0) ::_exit(drop_file_privileges() ? 0 : 1);
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool limit_file_size(std::size_t bytes) {
  // Sets both the soft and the hard limit, so an unprivileged process cannot raise it again.
  const rlimit limit{bytes, bytes};
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

}  // namespace morvu::testing
