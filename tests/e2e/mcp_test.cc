// Tools from MCP servers through the real program: real servers from the
// pinned npm packages (installed by scripts/setup into build-mcp/), the
// stand-in API, the requests it received and the processes left behind.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "agent_world.h"
#include "mcp_packages.h"
#include "process.h"
#include "util/concat.h"
#include "util/process.h"

namespace morvu::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Node and a server's modules take a while to load on a busy machine.
constexpr auto server_patience = std::chrono::seconds(30);

void write_config(const AgentWorld& world, const std::string& servers) {
  fs::create_directories(world.home() / ".morvu");
  write_text(world.home() / ".morvu" / "config.json", concat(R"({"mcpServers": )", servers, "}"));
}

std::string stdio_entry(const std::string& name, const fs::path& script, const std::vector<std::string>& args = {},
                        const std::string& extra = "") {
  std::string list = concat("\"", script.string(), "\"");
  for (const std::string& argument : args) list += concat(", \"", argument, "\"");
  return concat("\"", name, R"(": {"command": "node", "args": [)", list, "]", extra, "}");
}

// Asks /session until every named server reports ready: a loaded machine may
// take longer than the first request waits to start node.
bool wait_ready(PtySession& morvu, const std::vector<std::string>& names) {
  const auto until = std::chrono::steady_clock::now() + server_patience;
  while (std::chrono::steady_clock::now() < until) {
    const std::size_t before = morvu.output().size();
    if (!ask(morvu, "/session", "  created:")) return false;
    const std::string report = morvu.output().substr(before);
    bool all = true;
    for (const std::string& name : names) all = all && report.find(concat("  mcp:      ", name, " (ready, ")) != std::string::npos;
    if (all) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

// morvu started in a world with the MCP servers `entries` (members of
// "mcpServers") configured; `ready` is whether every one of `names` got ready.
struct Served {
  PtySession morvu;
  bool ready;
};

Served start_served(const AgentWorld& world, const std::string& entries, const std::vector<std::string>& names) {
  write_config(world, concat("{", entries, "}"));
  PtySession morvu = world.start();
  const bool ready = wait_ready(morvu, names);
  return {std::move(morvu), ready};
}

// The tool results of the last message of request `i`.
json::Value last_results(const AgentWorld& world, std::size_t i) {
  const json::Value body = world.request(i);
  return body["messages"].back()["content"];
}

// The process ids whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(concat("/proc/", pid, "/stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      children.push_back(pid);
    }
  }
  ::closedir(proc);
  return children;
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    bool any = false;
    for (const pid_t pid : pids) any = any || !gone(pid);
    if (!any) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> tool_names(const json::Value& request) {
  std::vector<std::string> names;
  for (const json::Value& tool : request["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

// A loopback port that nothing listens on (for a moment).
std::uint16_t free_port() { return static_cast<std::uint16_t>(LoopbackListener().port()); }

// A server started by the test itself (the HTTP one), output to a file, ended
// with its process group when the test ends.
class NodeServer {
 public:
  NodeServer(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& env,
             const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv{const_cast<char*>("node")};
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
  }
  ~NodeServer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  NodeServer(const NodeServer&) = delete;

 private:
  pid_t pid_ = -1;
};

bool wait_for_file_text(const fs::path& file, std::string_view text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(file);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// With no server configured nothing changes: the request is byte for byte the
// one of a configuration without the key, and the header names no server.
TEST(Mcp, NoServerLeavesEverythingAsItWas) {
  // The working directory is the only difference between two worlds.
  const auto request_of = [](const std::string& config) {
    AgentWorld world({ScriptedReply::text_answer("Hi.")});
    if (!config.empty()) write_config(world, config);
    PtySession morvu = world.start();
    EXPECT_TRUE(ask(morvu, "hello", "Hi."));
    EXPECT_TRUE(ask(morvu, "/session", "  tokens:"));
    const std::string screen = morvu.screen_text();
    EXPECT_EQ(screen.find("mcp"), std::string::npos) << screen;
    quit_normally(morvu);
    std::string text = world.request_text(0);
    const std::string project = world.project().string();
    for (std::size_t at; (at = text.find(project)) != std::string::npos;) text.replace(at, project.size(), "PROJECT");
    return text;
  };
  const std::string plain = request_of("");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(request_of("{}"), plain);
}

// A bad entry costs only itself: one warning naming it, the good server still starts.
TEST(Mcp, BadEntryIsOneWarningAndTheRestCounts) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  AgentWorld world({ScriptedReply::text_answer("Hi.")});
  auto [morvu, ready] = start_served(
      world, concat(R"("bad name": {"command": "x"}, "nothing": {}, )", stdio_entry("everything", everything)),
      {"everything"});
  ASSERT_TRUE(ready) << morvu.screen_text();
  const std::string screen = morvu.screen_text();
  EXPECT_NE(screen.find("mcp server bad name: "), std::string::npos) << screen;
  EXPECT_NE(screen.find("mcp server nothing: needs either \"command\" or \"url\""), std::string::npos) << screen;
  EXPECT_TRUE(appear_in_order(screen, {"mcp servers:\n  - everything\n\ncwd:"})) << screen;
  ASSERT_TRUE(ask(morvu, "hello", "Hi."));
  const json::Value request = world.request(0);
  const std::vector<std::string> names = tool_names(request);
  ASSERT_GT(names.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "bash", "ls", "find", "grep"}));
  EXPECT_NE(std::find(names.begin(), names.end(), "mcp__everything__echo"), names.end());
  // The cache mark moves to the last tool of the whole list.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) EXPECT_FALSE(request["tools"][i].contains("cache_control")) << i;
  EXPECT_EQ(request["tools"].back()["cache_control"], (json::Value{{"type", "ephemeral"}}));
  quit_normally(morvu);
}

// Replies that call the servers' tools get their results in the next request:
// text, an image as its size, an error result; the call lines name the server.
TEST(Mcp, StdioServersAnswerCalls) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  REQUIRE_MCP_PACKAGE(filesystem, "server-filesystem");
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "mcp__everything__echo", R"({"message":"hi there"})"),
      ScriptedReply::tool_use_answer("toolu_2", "mcp__everything__get-tiny-image", "{}"),
      ScriptedReply::tool_use_answer("toolu_3", "mcp__files__read_text_file",
                                     concat(R"({"path":")", "notes.txt", R"("})")),
      ScriptedReply::tool_use_answer("toolu_4", "mcp__files__read_text_file", R"({"path":"/etc/hostname"})"),
      ScriptedReply::text_answer("Done."),
  });
  write_text(world.project() / "notes.txt", "hello from the file\n");
  auto [morvu, ready] = start_served(
      world,
      concat(stdio_entry("everything", everything), ", ", stdio_entry("files", filesystem, {world.project().string()})),
      {"everything", "files"});
  ASSERT_TRUE(ready) << morvu.screen_text();
  morvu.type("go\r");
  ASSERT_TRUE(morvu.wait_for_text("Done.", server_patience)) << morvu.screen_text();
  ASSERT_TRUE(wait_for_prompt(morvu));

  const json::Value echo = last_results(world, 1)[0];
  EXPECT_EQ(echo["tool_use_id"], "toolu_1");
  EXPECT_EQ(echo["content"], "Echo: hi there");
  EXPECT_FALSE(echo.contains("is_error"));
  const std::string image = last_results(world, 2)[0]["content"].get<std::string>();
  EXPECT_NE(image.find("[image/png, "), std::string::npos) << image;
  EXPECT_NE(image.find(" bytes]"), std::string::npos) << image;
  const json::Value file = last_results(world, 3)[0];
  EXPECT_EQ(file["content"], "hello from the file\n") << file;
  const json::Value outside = last_results(world, 4)[0];
  EXPECT_EQ(outside["is_error"], true) << outside;

  const std::string screen = morvu.screen_text();
  EXPECT_NE(screen.find("* everything: echo {\"message\":\"hi there\"}"), std::string::npos) << screen;
  EXPECT_NE(screen.find("* files: read_text_file {\"path\":\"notes.txt\"}"), std::string::npos) << screen;
  // The servers' standard error went to their logs, not to the screen.
  EXPECT_TRUE(fs::exists(world.home() / ".morvu" / "mcp" / "files.log"));
  EXPECT_EQ(screen.find("Secure MCP Filesystem Server"), std::string::npos) << screen;

  const std::vector<pid_t> servers = children_of(morvu.pid());
  EXPECT_EQ(servers.size(), 2u);
  quit_normally(morvu);
  EXPECT_TRUE(all_gone(servers, 5s));
}

// A server killed during a call: the call gets an error result naming it, the
// next call restarts it, and morvu goes on.
TEST(Mcp, KilledServerIsRestartedAtItsNextCall) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "mcp__everything__trigger-long-running-operation",
                                     R"({"duration":30,"steps":30})"),
      ScriptedReply::tool_use_answer("toolu_2", "mcp__everything__echo", R"({"message":"again"})"),
      ScriptedReply::text_answer("Done."),
  });
  auto [morvu, ready] = start_served(world, stdio_entry("everything", everything), {"everything"});
  ASSERT_TRUE(ready) << morvu.screen_text();
  morvu.type("go\r");
  ASSERT_TRUE(morvu.wait_for_text("* everything: trigger-long-running-operation", server_patience))
      << morvu.screen_text();
  std::vector<pid_t> servers;
  for (int i = 0; i < 100 && servers.empty(); ++i) {
    servers = children_of(morvu.pid());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(servers.size(), 1u);
  std::this_thread::sleep_for(300ms);  // let the call reach the server
  ::kill(servers[0], SIGKILL);
  ASSERT_TRUE(morvu.wait_for_text("Done.", server_patience)) << morvu.screen_text();
  ASSERT_TRUE(wait_for_prompt(morvu));
  const json::Value broken = last_results(world, 1)[0];
  EXPECT_EQ(broken["is_error"], true) << broken;
  EXPECT_TRUE(broken["content"].get<std::string>().starts_with("mcp server everything: ")) << broken;
  EXPECT_EQ(last_results(world, 2)[0]["content"], "Echo: again");
  const std::vector<pid_t> restarted = children_of(morvu.pid());
  quit_normally(morvu);
  EXPECT_TRUE(all_gone(restarted, 5s));
}

// Ctrl-C during a slow call cancels it at once; the turn goes on.
TEST(Mcp, CtrlCCancelsASlowCall) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "mcp__everything__trigger-long-running-operation",
                                     R"({"duration":60,"steps":60})"),
      ScriptedReply::text_answer("Stopped."),
  });
  auto [morvu, ready] = start_served(world, stdio_entry("everything", everything), {"everything"});
  ASSERT_TRUE(ready) << morvu.screen_text();
  morvu.type("go\r");
  ASSERT_TRUE(morvu.wait_for_text("* everything: trigger-long-running-operation", server_patience))
      << morvu.screen_text();
  std::this_thread::sleep_for(300ms);
  const auto pressed = std::chrono::steady_clock::now();
  morvu.type(ctrl_c);
  ASSERT_TRUE(morvu.wait_for_text("* tools interrupted", 10s)) << morvu.screen_text();
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 5s);
  ASSERT_TRUE(morvu.wait_for_text("Stopped.", server_patience)) << morvu.screen_text();
  const json::Value cancelled = last_results(world, 1)[0];
  EXPECT_EQ(cancelled["content"], "(cancelled)");
  EXPECT_EQ(cancelled["is_error"], true);
  // The server survived the cancellation and stays in its own process group.
  EXPECT_EQ(children_of(morvu.pid()).size(), 1u);
  ASSERT_TRUE(wait_for_prompt(morvu));
  quit_normally(morvu);
}

// SIGTERM and SIGHUP end morvu; no server outlives it.
TEST(Mcp, NoServerOutlivesASignal) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  for (const int signal_number : {SIGTERM, SIGHUP}) {
    AgentWorld world({ScriptedReply::text_answer("Hi.")});
    auto [morvu, ready] = start_served(
        world, concat(stdio_entry("one", everything), ", ", stdio_entry("two", everything)), {"one", "two"});
    ASSERT_TRUE(ready) << morvu.screen_text();
    const std::vector<pid_t> servers = children_of(morvu.pid());
    ASSERT_EQ(servers.size(), 2u);
    ::kill(morvu.pid(), signal_number);
    ASSERT_TRUE(morvu.wait_exit(10s).has_value());
    EXPECT_TRUE(all_gone(servers, 5s)) << signal_number;
  }
}

// The same server over Streamable HTTP.
TEST(Mcp, StreamableHttpServerAnswersCalls) {
  REQUIRE_MCP_PACKAGE(everything, "server-everything");
  const std::uint16_t port = free_port();
  TempDir logs;
  NodeServer server({everything.string(), "streamableHttp"}, {{"PORT", std::to_string(port)}},
                    logs.path() / "server.log");
  ASSERT_TRUE(wait_for_file_text(logs.path() / "server.log", "listening", server_patience))
      << read_text(logs.path() / "server.log");

  AgentWorld world({
      ScriptedReply::tool_use_answer("toolu_1", "mcp__remote__echo", R"({"message":"over http"})"),
      ScriptedReply::tool_use_answer("toolu_2", "mcp__remote__get-sum", R"({"a":2,"b":40})"),
      ScriptedReply::text_answer("Done."),
  });
  auto [morvu, ready] =
      start_served(world, concat(R"("remote": {"url": "http://127.0.0.1:)", port, R"(/mcp"})"), {"remote"});
  ASSERT_TRUE(ready) << morvu.screen_text();
  morvu.type("go\r");
  ASSERT_TRUE(morvu.wait_for_text("Done.", server_patience)) << morvu.screen_text();
  EXPECT_EQ(last_results(world, 1)[0]["content"], "Echo: over http");
  EXPECT_NE(last_results(world, 2)[0]["content"].get<std::string>().find("42"), std::string::npos);
  ASSERT_TRUE(wait_for_prompt(morvu));
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
