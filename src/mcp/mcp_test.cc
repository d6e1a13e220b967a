/*
 * Tests the tool-server layer from the bottom up: config parsing, offered names, result text and
 * call lines as pure functions, then the client and the manager over an in-memory transport, and
 * the stdio transport over a real bash child. FakeServer records every message it is sent in a log
 * the test keeps, and answers a request from inside send, so the client gets its reply before send
 * returns. The manager tests hand it in through the TransportFactory, with a short startup wait.
 * The interrupt flag and the active manager are process-wide, so each test that sets them resets
 * them before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "context/server_config.h"
#include "display/call_line.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "mcp/stdio_transport.h"
#include "support.h"
#include "util/interrupt.h"

namespace morvu::mcp {
namespace {

using namespace std::chrono_literals;
using context::default_call_timeout_seconds;
using context::parse_server_configs;
using context::ServerConfigs;

// Unwraps with value(), so only well-formed JSON belongs in these tests.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(McpConfig, EntriesAreJudgedOneByOne) {
  const ServerConfigs configs = parse_server_configs(parse(R"({
    "local": {"command": "node", "args": ["server.js", "--x"], "env": {"KEY": "v"}, "timeout": 5},
    "remote_1": {"url": "https://example.invalid/mcp", "headers": {"Authorization": "Bearer t"}},
    "bad name": {"command": "x"},
    "both": {"command": "x", "url": "http://127.0.0.1/"},
    "neither": {},
    "args": {"command": "x", "args": "not a list"},
    "scheme": {"url": "ftp://host/"},
    "zero": {"command": "x", "timeout": 0},
    "env": {"command": "x", "env": {"A": 1}}
  })"));
  ASSERT_EQ(configs.servers.size(), 2u);
  EXPECT_EQ(configs.servers[0].name, "local");
  EXPECT_EQ(configs.servers[0].args, (std::vector<std::string>{"server.js", "--x"}));
  EXPECT_EQ(configs.servers[0].env, (std::vector<std::pair<std::string, std::string>>{{"KEY", "v"}}));
  EXPECT_EQ(configs.servers[0].timeout_seconds, 5u);
  EXPECT_EQ(configs.servers[1].name, "remote_1");
  EXPECT_EQ(configs.servers[1].timeout_seconds, default_call_timeout_seconds);
  EXPECT_EQ(configs.servers[1].headers.size(), 1u);
  // Each bad entry gives exactly one fault. The loop below finds each by its "mcp server {name}: "
  // prefix, so the order of the faults does not matter.
  ASSERT_EQ(configs.faults.size(), 7u);
  for (const std::string name : {"args", "bad name", "both", "env", "neither", "scheme", "zero"}) {
    bool named = false;
    for (const std::string& fault : configs.faults) named = named || fault.starts_with("mcp server " + std::string(name) + ": ");
    EXPECT_TRUE(named) << name;
  }
  // An array where an object belongs is a single fault, while a default (absent) value means no
  // servers and no fault.
  EXPECT_EQ(parse_server_configs(parse("[]")).faults.size(), 1u);
  EXPECT_TRUE(parse_server_configs(json::Value()).faults.empty());
}

// `taken` grows with every call, so the cases below depend on their order.
TEST(McpNames, PrefixedCleanedCutAndUnique) {
  std::vector<std::string> taken{"read_file"};
  // The prefixed name cannot clash with the built-in "read_file" already taken.
  EXPECT_EQ(offered_tool_name("fs", "read_file", taken), "mcp__fs__read_file");
  EXPECT_EQ(offered_tool_name("s", "a.b/c d", taken), "mcp__s__a_b_c_d");
  // "mcp__srv__" is 10 bytes, so 100 x's make 110 bytes, cut to 64. Adding a "y" to the tool gives
  // the same 64 bytes, which is why the second name needs the "_2" suffix and still stays at 64.
  const std::string long_tool(100, 'x');
  const std::string first = offered_tool_name("srv", long_tool, taken);
  EXPECT_EQ(first.size(), max_tool_name_bytes);
  const std::string second = offered_tool_name("srv", long_tool + "y", taken);
  EXPECT_EQ(second.size(), max_tool_name_bytes);
  EXPECT_NE(first, second);
  EXPECT_TRUE(second.ends_with("_2")) << second;
  // Two tools that clean to the same name stay apart.
  EXPECT_EQ(offered_tool_name("s", "a.b", taken), "mcp__s__a_b");
  EXPECT_EQ(offered_tool_name("s", "a/b", taken), "mcp__s__a_b_2");
}

TEST(McpResults, ContentBecomesText) {
  struct Case {
    const char* result;
    const char* text;
    bool error;
  };
  // Byte counts are the decoded lengths: 8 base64 characters with one pad give 5, 4 without pad
  // give 3, and 8 with two pads give 4. structuredContent is written with sorted keys and is
  // ignored once any text part exists.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})", "one\ntwo", false},
      {R"({"content":[{"type":"image","data":"aGVsbG8=","mimeType":"image/png"}]})", "[image/png, 5 bytes]", false},
      {R"({"content":[{"type":"audio","data":"AAAA","mimeType":"audio/wav"},{"type":"text","text":"t"}]})",
       "[audio/wav, 3 bytes]\nt", false},
      {R"({"content":[],"structuredContent":{"b":1,"a":[true]}})", R"({"a":[true],"b":1})", false},
      {R"({"content":[{"type":"text","text":"x"}],"structuredContent":{"a":1}})", "x", false},
      {R"({"content":[{"type":"text","text":"bad input"}],"isError":true})", "bad input", true},
      {R"({"content":[{"type":"resource","resource":{"uri":"f://a","text":"inside"}}]})", "inside", false},
      {R"({"content":[{"type":"resource","resource":{"uri":"f://a","blob":"AAAAAA==","mimeType":"application/gzip"}}]})",
       "[application/gzip, 4 bytes]", false},
      {R"({})", "", false},
  };
  for (const Case& c : cases) {
    const auto [text, error] = format_call_result(parse(c.result));
    EXPECT_EQ(text, c.text) << c.result;
    EXPECT_EQ(error, c.error) << c.result;
  }
  // The tail cut of command output applies.
  std::string many;
  // "\\n" is the JSON escape, so the text has 3000 lines. The cut keeps the tail and starts with a
  // "... (" marker.
  for (int i = 0; i < 3000; ++i) many += "line\\n";
  const auto [cut, error] = format_call_result(parse(R"({"content":[{"type":"text","text":")" + many + "\"}]}"));
  EXPECT_TRUE(cut.starts_with("... (")) << cut.substr(0, 80);
  EXPECT_FALSE(error);
}

TEST(McpCallLine, ServerToolAndShortArguments) {
  // Empty arguments leave no trailing space after the tool name.
  EXPECT_EQ(call_line("fs", "read", json::Value::object()), "fs: read");
  EXPECT_EQ(call_line("fs", "read", parse(R"({"path":"a.txt"})")), R"(fs: read {"path":"a.txt"})");
  // 500 bytes of argument are cut so that the arguments part is exactly 80 bytes, ending in "...".
  const std::string line = call_line("fs", "write", json::Value{{"content", std::string(500, 'x')}});
  EXPECT_EQ(line.size(), std::string("fs: write ").size() + 80);
  EXPECT_TRUE(line.ends_with("...")) << line;
}

// An in-memory server: answers each request with `answer` (nullopt: never),
// records everything it was sent.
class FakeServer final : public Transport {
 public:
  using Answer = std::function<std::optional<json::Value>(const json::Value& request)>;
  // The log is shared because the client owns the transport, and the test still reads it
  // afterwards.
  explicit FakeServer(Answer answer, std::shared_ptr<std::vector<json::Value>> log)
      : answer_(std::move(answer)), log_(std::move(log)) {}
  // Only stores the callbacks; no thread is started, so everything runs on the caller's thread.
  std::expected<void, std::string> start(Receive receive, Closed closed) override {
    receive_ = std::move(receive);
    closed_ = std::move(closed);
    return {};
  }
  std::expected<void, std::string> send(std::string message) override {
    const json::Value value = parse(message);
    {
      std::lock_guard lock(log_mutex_);
      log_->push_back(value);
    }
    // Notifications (no id) and replies to the server's own requests (no method) are logged but
    // never answered.
    if (!value.contains("id") || !value.contains("method")) return {};
    // An answer of nullopt leaves the request unanswered forever, which is how the timeout and
    // cancel tests get a hanging call.
    if (auto result = answer_(value)) {
      json::Value reply = {{"jsonrpc", "2.0"}, {"id", value["id"]}};
      // An answer that carries an "error" key becomes a JSON-RPC error reply instead of a result.
      if (result->contains("error")) {
        reply["error"] = (*result)["error"];
      } else {
        reply["result"] = *result;
      }
      // Delivered synchronously, inside the client's own send.
      receive_(json::write(reply).value());
    }
    return {};
  }
  void shutdown() override {}
  // Sends a message of the server's own.
  void push(std::string_view message) { receive_(message); }
  // Acts like the connection ending, for example when the server process exits.
  void close(const std::string& reason) { closed_(reason); }

 private:
  Answer answer_;
  std::shared_ptr<std::vector<json::Value>> log_;
  // Several servers may share one log, each sending from its own thread.
  static inline std::mutex log_mutex_;
  Receive receive_;
  Closed closed_;
};

// The cursor is included only when one is given, so a page without it is the last page.
json::Value tools_page(std::initializer_list<const char*> names, std::optional<std::string> cursor = std::nullopt) {
  json::Value tools = json::Value::array();
  for (const char* name : names) {
    tools.push_back({{"name", name}, {"description", std::string("does ") + name},
                     {"inputSchema", {{"type", "object"}}}});
  }
  json::Value page = {{"tools", tools}};
  if (cursor) page["nextCursor"] = *cursor;
  return page;
}

// A server that speaks an older revision, lists its tools on two pages and echoes calls.
std::optional<json::Value> everyday_server(const json::Value& request) {
  const std::string method = request["method"];
  // Answers with an older revision than the client's latest; the client must accept it and report
  // it.
  if (method == "initialize") return json::Value{{"protocolVersion", "2025-03-26"}, {"capabilities", json::Value::object()}};
  if (method == "tools/list") {
    // The first page has no cursor in the request. Any cursor at all gets the final page.
    if (!request["params"].contains("cursor")) return tools_page({"alpha", "beta"}, "page2");
    return tools_page({"gamma"});
  }
  if (method == "tools/call") {
    return json::Value{{"content", {{{"type", "text"}, {"text", "called " + request["params"]["name"].get<std::string>()}}}}};
  }
  // Any other request gets an empty result.
  return json::Value::object();
}

TEST(McpClient, InitializesListsPagesAndAnswersPing) {
  auto log = std::make_shared<std::vector<json::Value>>();
  auto transport = std::make_unique<FakeServer>(everyday_server, log);
  FakeServer* server = transport.get();
  Client client(std::move(transport), {});
  // Log entries in order: [0] initialize, [1] the initialized notification, [2] the first
  // tools/list, [3] the tools/list that carries the cursor.
  ASSERT_EQ(client.connect(1s).value(), "2025-03-26");
  EXPECT_EQ((*log)[0]["params"]["protocolVersion"], latest_protocol_version);
  EXPECT_EQ((*log)[0]["params"]["clientInfo"]["name"], "morvu");
  EXPECT_EQ((*log)[1]["method"], "notifications/initialized");
  EXPECT_FALSE((*log)[1].contains("id"));

  const auto tools = client.list_tools(1s).value();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[2].name, "gamma");
  EXPECT_EQ((*log)[3]["params"]["cursor"], "page2");

  // The ping has a string id, which must come back unchanged in an empty result.
  server->push(R"({"jsonrpc":"2.0","id":"p1","method":"ping"})");
  EXPECT_EQ(log->back(), parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));
  // A server request the client does not serve gets JSON-RPC's method-not-found code.
  server->push(R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage","params":{}})");
  EXPECT_EQ(log->back()["error"]["code"], -32601);
}

TEST(McpClient, RefusesAnUnknownRevisionAndABrokenMessage) {
  auto log = std::make_shared<std::vector<json::Value>>();
  Client future(std::make_unique<FakeServer>(
                    [](const json::Value&) { return json::Value{{"protocolVersion", "2099-01-01"}}; }, log),
                {});
  const auto refused = future.connect(1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("2099-01-01"), std::string::npos);

  auto transport = std::make_unique<FakeServer>(everyday_server, log);
  FakeServer* server = transport.get();
  std::string closed_reason;
  Client::Handlers handlers;
  handlers.closed = [&](const std::string& reason) { closed_reason = reason; };
  Client client(std::move(transport), std::move(handlers));
  ASSERT_TRUE(client.connect(1s));
  // One line that is not JSON ends the connection. After that, calls fail as closed and do not
  // time out.
  server->push("not json");
  EXPECT_NE(closed_reason.find("not JSON"), std::string::npos);
  const auto after = client.call_tool("alpha", json::Value::object(), 1s);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, FailureKind::closed);
}

TEST(McpClient, TimeoutAndCtrlCCancelTheRequest) {
  auto log = std::make_shared<std::vector<json::Value>>();
  Client client(std::make_unique<FakeServer>(
                    [](const json::Value& request) -> std::optional<json::Value> {
                      if (request["method"] == "tools/call") return std::nullopt;  // never answers
                      return everyday_server(request);
                    },
                    log),
                {});
  ASSERT_TRUE(client.connect(1s));
  // When the call times out, the cancel notification must name that request's id, which is the
  // second-to-last entry in the log.
  const auto late = client.call_tool("alpha", json::Value::object(), 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, FailureKind::timeout);
  EXPECT_EQ(log->back()["method"], "notifications/cancelled");
  EXPECT_EQ(log->back()["params"]["requestId"], (*log)[log->size() - 2]["id"]);

  // Cleared before and after, so a flag left over neither cancels this call early nor leaks into
  // later tests.
  clear_interrupt();
  std::thread presser([] {
    std::this_thread::sleep_for(100ms);
    request_interrupt();
  });
  // The 60 s limit is far beyond the 100 ms press, so only the interrupt can end this call.
  const auto cancelled = client.call_tool("alpha", json::Value::object(), 60s);
  presser.join();
  clear_interrupt();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, FailureKind::cancelled);
  EXPECT_EQ(log->back()["method"], "notifications/cancelled");
}

// grep carries the cache mark, which request_tools must move to the last tool of all.
std::vector<api::ToolDefinition> builtin_tools() {
  std::vector<api::ToolDefinition> tools{{"read_file", "r", {{"type", "object"}}, std::nullopt},
                                         {"grep", "g", {{"type", "object"}}, api::CacheControl{}}};
  return tools;
}

TEST(McpManager, OffersToolsRoutesCallsAndRestartsOnce) {
  auto log = std::make_shared<std::vector<json::Value>>();
  std::atomic<int> connections = 0;
  std::vector<FakeServer*> made;
  std::mutex made_mutex;
  // "silent" counts no connection and is left out of `made`, so `connections` and `made.back()`
  // refer only to "good".
  Manager::TransportFactory factory = [&](const ServerConfig& config) -> std::unique_ptr<Transport> {
    if (config.name == "silent") {
      return std::make_unique<FakeServer>([](const json::Value&) { return std::nullopt; }, log);
    }
    ++connections;
    auto transport = std::make_unique<FakeServer>(everyday_server, log);
    std::lock_guard lock(made_mutex);
    made.push_back(transport.get());
    return transport;
  };
  ServerConfig good, silent;
  good.name = "good";
  good.command = silent.command = "x";
  silent.name = "silent";
  // With a 200 ms wait, the first request gives up on "silent" quickly instead of waiting the
  // default 10 s.
  Manager manager({good, silent}, "/", "/tmp", factory, 200ms);
  manager.start();
  ::testing::internal::CaptureStderr();
  const auto tools = manager.request_tools(builtin_tools());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warnings, "* warning: mcp server silent is not ready yet; its tools join a later request\n");
  // 2 built-in tools plus the 3 tools "good" lists over its two pages.
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0].name, "read_file");
  EXPECT_FALSE(tools[1].cache_control);  // the mark moved on
  EXPECT_EQ(tools[2].name, "mcp__good__alpha");
  EXPECT_EQ(tools[2].description, "does alpha");
  EXPECT_TRUE(tools[4].cache_control);
  EXPECT_TRUE(manager.owns("mcp__good__gamma"));
  EXPECT_FALSE(manager.owns("grep"));
  // Without an active manager, a server tool's call line is just its offered name.
  EXPECT_EQ(display::tool_call_line("mcp__good__beta", json::Value::object()), "mcp__good__beta");  // not active
  set_active_manager(&manager);
  EXPECT_EQ(display::tool_call_line("mcp__good__beta", parse(R"({"q":1})")), R"(good: beta {"q":1})");
  EXPECT_EQ(display::tool_call_line("grep", json::Value::object()), "grep");
  // "silent" is still starting, not failed, because it may still join a later request.
  EXPECT_EQ(manager.session_report(),
            "  mcp:      good (ready, 3 tools)\n  mcp:      silent (starting, 0 tools)\n");

  clear_interrupt();
  const api::ToolResultBlock ok = manager.run_call({"id1", "mcp__good__beta", json::Value::object()});
  EXPECT_EQ(ok.content, "called beta");
  EXPECT_FALSE(ok.is_error);

  // The connection breaks: the call in the way fails naming the server; the
  // next call restarts it.
  FakeServer* first = nullptr;
  {
    std::lock_guard lock(made_mutex);
    first = made.back();
  }
  // The break comes after a successful call, so the next call is allowed one restart through a
  // fresh transport.
  first->close("the server exited with code 1");
  ::testing::internal::CaptureStderr();
  // Stderr is captured to keep the restart messages out of the test output.
  const api::ToolResultBlock restarted = manager.run_call({"id2", "mcp__good__alpha", json::Value::object()});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(restarted.content, "called alpha");
  EXPECT_EQ(connections.load(), 2);
  // The manager is local to this test, so the active pointer must not outlive it.
  set_active_manager(nullptr);
}

TEST(McpManager, ListsAgainAfterListChanged) {
  auto log = std::make_shared<std::vector<json::Value>>();
  std::atomic<int> lists = 0;
  FakeServer* server = nullptr;
  ServerConfig config;
  config.name = "s";
  config.command = "x";
  Manager manager({config}, "/", "/tmp", [&](const ServerConfig&) {
    auto transport = std::make_unique<FakeServer>(
        [&lists](const json::Value& request) -> std::optional<json::Value> {
          // The first tools/list lists one tool; every later list has two.
          if (request["method"] == "tools/list") return ++lists == 1 ? tools_page({"one"}) : tools_page({"one", "two"});
          return everyday_server(request);
        },
        log);
    server = transport.get();
    return transport;
  });
  manager.start();
  // Here the factory default wait of 10 s applies, but the fake answers at once. The result is 2
  // built-in tools plus "one".
  EXPECT_EQ(manager.request_tools(builtin_tools()).size(), 3u);
  // The list_changed notification marks the tools stale, so only the next request lists again.
  server->push(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  EXPECT_EQ(manager.request_tools(builtin_tools()).size(), 4u);
  EXPECT_EQ(manager.request_tools(builtin_tools()).size(), 4u);
  // Two lists for three requests: the third request reused the tools that were listed again.
  EXPECT_EQ(lists.load(), 2);
}

}  // namespace
}  // namespace morvu::mcp

namespace morvu::mcp {
namespace {

// A local server that ignores SIGTERM: its standard error lands in its log,
// its environment has the configured variables, and shutdown ends its whole
// process group with SIGKILL after the two seconds of grace.
TEST(McpStdio, LogEnvironmentAndShutdownOfAStubbornServer) {
  testing::TempDir dir;
  ServerConfig config;
  config.name = "stubborn";
  config.command = "bash";
  // The server ignores SIGTERM, writes the variable to stderr, and answers one line. It then waits
  // on a background sleep that lives in the same process group.
  config.args = {"-c",
                 "trap '' TERM; echo \"$GREETING\" >&2; read -r line; "
                 "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'; sleep 100 & wait"};
  config.env = {{"GREETING", "hello log"}};
  // The "logs" directory does not exist yet; start creates it.
  StdioTransport transport(config, dir.path(), dir.path() / "logs" / "stubborn.log");
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> received;
  ASSERT_TRUE(transport.start(
      [&](std::string_view message) {
        std::lock_guard lock(mutex);
        received.emplace_back(message);
        arrived.notify_all();
      },
      [](const std::string&) {}));
  ASSERT_TRUE(transport.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !received.empty(); }));
  }
  EXPECT_EQ(received[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  const pid_t pid = transport.pid();
  const auto started = std::chrono::steady_clock::now();
  transport.shutdown();
  const auto took = std::chrono::steady_clock::now() - started;
  // SIGTERM is ignored, so shutdown has to wait out the full 2 s grace before it sends SIGKILL.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);
  // Nothing of the group is left once the killed members are reaped by their new parent.
  bool group_gone = false;
  // kill with signal 0 on -pid fails only once no member of the group is left; this is polled for
  // up to 200 × 10 ms.
  for (int i = 0; i < 200 && !group_gone; ++i) {
    group_gone = ::kill(-pid, 0) != 0;
    if (!group_gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(group_gone);
  // Only the server's stderr reaches the log; its stdout carried the reply.
  EXPECT_EQ(testing::read_text(dir.path() / "logs" / "stubborn.log"), "hello log\n");
  // After shutdown the input is closed, so send fails instead of writing.
  EXPECT_FALSE(transport.send("{}"));
}

}  // namespace
}  // namespace morvu::mcp
