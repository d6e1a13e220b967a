// morvu_stub_api: the stand-in of the Messages API as a program, for demos.
//
//   morvu_stub_api [replies.json]
//
// Prints the URL to give morvu as MORVU_API_URL, then answers requests until
// Ctrl-C or SIGTERM. The optional file holds a JSON array of replies, used in
// order; each element is one of
//   {"text": "answer"}                                   a streamed text answer
//   {"text": "...", "tool_use": {"name": "ls", "input": {"path": "."}}}
//                                                        a streamed tool call, after optional text
//   {"status": 529, "headers": {"retry-after": "2"}, "body": "..."}
//                                                        a plain HTTP answer
// Without a file a short built-in conversation is served. Once the script is
// used up, every request gets the same closing text answer.

#include <signal.h>

#include <iostream>

#include "stub_server.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/json.h"

namespace {

using morvu::testing::ScriptedReply;
namespace json = morvu::json;

std::vector<ScriptedReply> built_in_script() {
  return {
      ScriptedReply::tool_use_answer("toolu_demo_1", "ls", R"({"path":"."})", "Let me look around first."),
      ScriptedReply::text_answer(
          std::vector<std::string>{"I can see the project files.", "\nAsk me to read, edit or search any of them."}),
  };
}

std::expected<ScriptedReply, std::string> reply_from(const json::Value& entry, std::size_t number) {
  const std::string where = morvu::concat("reply ", number, ": ");
  if (!entry.is_object()) return std::unexpected(where + "not an object");
  if (const json::Value* status = json::member(entry, "status")) {
    if (!status->is_number_unsigned()) return std::unexpected(where + "\"status\" is not a number");
    morvu::testing::Headers headers;
    if (const json::Value* given = json::member(entry, "headers"); given && given->is_object()) {
      for (const auto& [name, value] : given->items()) {
        headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      }
    }
    const json::Value* body = json::member(entry, "body");
    return ScriptedReply::status(status->get<int>(), std::move(headers),
                                 body && body->is_string() ? body->get<std::string>() : std::string());
  }
  const json::Value* text = json::member(entry, "text");
  const std::string answer = text && text->is_string() ? text->get<std::string>() : std::string();
  if (const json::Value* tool_use = json::member(entry, "tool_use")) {
    const json::Value* name = json::member(*tool_use, "name");
    if (!name || !name->is_string()) return std::unexpected(where + "\"tool_use\" needs a \"name\"");
    const json::Value* input = json::member(*tool_use, "input");
    return ScriptedReply::tool_use_answer(morvu::concat("toolu_demo_", number), name->get<std::string>(),
                                          input ? input->dump() : "{}", answer);
  }
  if (!text) return std::unexpected(where + "needs \"text\", \"tool_use\" or \"status\"");
  return ScriptedReply::text_answer(answer);
}

std::expected<std::vector<ScriptedReply>, std::string> script_from(const std::filesystem::path& path) {
  auto text = morvu::read_text_file(path);
  if (!text) return std::unexpected(text.error().display());
  auto parsed = json::parse(*text);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected("the script must be a JSON array of replies");
  std::vector<ScriptedReply> replies;
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    auto reply = reply_from((*parsed)[i], i + 1);
    if (!reply) return std::unexpected(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: morvu_stub_api [replies.json]\n";
    return 1;
  }
  std::vector<ScriptedReply> replies = built_in_script();
  if (argc == 2) {
    auto script = script_from(argv[1]);
    if (!script) {
      std::cerr << "error: " << argv[1] << ": " << script.error() << "\n";
      return 1;
    }
    replies = std::move(*script);
  }

  // The server's threads inherit the blocked signals, so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  morvu::testing::StubServer server(
      std::move(replies),
      {.tls = false, .fallback = ScriptedReply::text_answer("The demo script has ended; this is the stand-in API.")});
  std::cout << "MORVU_API_URL=" << server.url() << std::endl;
  int received = 0;
  sigwait(&stop_signals, &received);
  std::cerr << "served " << server.requests().size() << " requests\n";
  return 0;
}
