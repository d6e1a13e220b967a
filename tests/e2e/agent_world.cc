#include "agent_world.h"

#include <gtest/gtest.h>

#include <regex>

#include "util/concat.h"

namespace morvu::testing {

namespace fs = std::filesystem;

AgentWorld::AgentWorld(std::vector<ScriptedReply> replies)
    : AgentWorld(std::move(replies), {.tls = false, .check_conversation = true, .fallback = std::nullopt}) {}

AgentWorld::AgentWorld(std::vector<ScriptedReply> replies, StubOptions options)
    : home_(fs::canonical(home_dir_.path())),
      project_(fs::canonical(project_dir_.path())),
      server_(std::move(replies), std::move(options)) {}

fs::path AgentWorld::sessions_dir() const {
  std::string key = project_.string();
  for (char& c : key) {
    if (c == '/') c = '-';
  }
  return home_ / ".morvu" / "sessions" / key;
}

PtySession AgentWorld::start(EnvChanges extra, std::vector<std::string> args) const {
  EnvChanges env = {
      {"HOME", home_.string()},
      {"ANTHROPIC_API_KEY", std::string(api_key)},
      {"MORVU_API_URL", server_.url()},
      {"MORVU_MODEL", std::nullopt},
      {"MORVU_MAX_TOKENS", std::nullopt},
      {"MORVU_THINKING_BUDGET", std::nullopt},
      {"MORVU_THINKING", std::nullopt},
      {"MORVU_SANDBOX", std::nullopt},
      {"MORVU_SANDBOX_NETWORK", std::nullopt},
      {"MORVU_APPROVE", std::nullopt},
      {"MORVU_CACHE", std::nullopt},
      {"VISUAL", std::nullopt},
      {"EDITOR", std::nullopt},
      {"TERM", "xterm"},
  };
  for (auto& change : extra) env.push_back(std::move(change));
  PtySession morvu = PtySession::start(MORVU_BINARY, std::move(args), std::move(env), project_);
  EXPECT_TRUE(wait_prompt(morvu)) << morvu.screen_text();
  return morvu;
}

json::Value AgentWorld::request(std::size_t i) const {
  const auto parsed = json::parse(request_text(i));
  EXPECT_TRUE(parsed.has_value()) << "request " << i;
  return parsed ? *parsed : json::Value();
}

std::string AgentWorld::request_text(std::size_t i) const {
  const auto requests = server_.requests();
  EXPECT_LT(i, requests.size());
  return i < requests.size() ? requests[i].body : std::string();
}

bool wait_prompt(PtySession& morvu) { return morvu.wait_for_text(prompt_mark, patience); }

std::string as_drawn(std::string_view text) {
  std::string drawn;
  for (char c : text) drawn += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return drawn;
}

bool ask(PtySession& morvu, std::string_view line, std::string_view shown) {
  morvu.type(concat(line, "\r"));
  if (!shown.empty() && !morvu.wait_for_text(as_drawn(shown), patience)) return false;
  return wait_prompt(morvu);
}

bool quit(PtySession& morvu) {
  morvu.type("/quit\r");
  if (!morvu.wait_for_text("bye", patience)) return false;
  const auto status = morvu.wait_exit(patience);
  return status && *status == ExitStatus::with_code(0);
}

std::string shown_session_id(const PtySession& morvu) {
  static const std::regex header("session: ([0-9a-f-]{36})\r?\n");
  std::string id;
  const std::string& output = morvu.output();
  for (auto it = std::sregex_iterator(output.begin(), output.end(), header); it != std::sregex_iterator(); ++it) {
    id = (*it)[1];
  }
  return id;
}

std::vector<std::string> file_lines(const fs::path& path) {
  const std::string text = read_text(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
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
    from = found + piece.size();
  }
  return ::testing::AssertionSuccess();
}

bool is_timestamp(std::string_view text) {
  static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)");
  return std::regex_match(text.begin(), text.end(), form);
}

}  // namespace morvu::testing
