// What a working session is billed with and without the conversation cache:
// thirty requests of five prompts, each reading files through tool calls,
// against the stand-in's prompt-cache accounting, as "/session" reports it.
//
// The figures this test prints are the ones the README quotes:
//   build-test/morvu_e2e --gtest_filter='CacheCost.*'
#include <gtest/gtest.h>

#include <iostream>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

constexpr int prompts = 5;
constexpr int tool_calls_per_prompt = 5;  // and one closing answer: six requests per prompt

// Opus 4.6 at its list prices; the cache prices follow from the input price.
constexpr std::string_view config = R"({
  "_models": {
    "claude-opus-4-6": {"context": 200000, "max_output": 32000, "input_cost_per_m": 5, "output_cost_per_m": 25,
                        "extended_thinking": true}
  }
})";

ScriptedReply tool_reply(std::string_view id, std::string_view name, std::string_view input) {
  return ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "Looking."),
                                sse::block_stop(0), sse::tool_use_start(1, id, name), sse::input_json_delta(1, input),
                                sse::block_stop(1), sse::message_delta("tool_use", 80), sse::message_stop()});
}

ScriptedReply closing_reply(int prompt) {
  return ScriptedReply::stream({sse::message_start(), sse::text_start(0),
                                sse::text_delta(0, concat("Part ", prompt, " reviewed: the code is consistent.")),
                                sse::block_stop(0), sse::message_delta("end_turn", 300), sse::message_stop()});
}

std::vector<ScriptedReply> script() {
  std::vector<ScriptedReply> replies;
  for (int prompt = 0; prompt < prompts; ++prompt) {
    for (int call = 0; call < tool_calls_per_prompt; ++call) {
      const std::string id = concat("toolu_", prompt, "_", call);
      if (call == 0) {
        replies.push_back(tool_reply(id, "ls", R"({"path":"src"})"));
      } else {
        replies.push_back(tool_reply(id, "read_file", concat(R"({"path":"src/part)", (prompt + call) % 6, R"(.cc"})")));
      }
    }
    replies.push_back(closing_reply(prompt));
  }
  return replies;
}

// A source file of about 6 KB, different for each `n`.
std::string source_file(int n) {
  std::string text = concat("// part ", n, "\n#include <vector>\n\n");
  for (int i = 0; text.size() < 6000; ++i) {
    text += concat("int part", n, "_step", i, "(std::vector<int>& values, int scale) {\n",
                   "  int sum = 0;\n  for (int v : values) sum += v * scale + ", i * n + 1, ";\n  return sum;\n}\n\n");
  }
  return text;
}

struct Billed {
  std::string tokens_line;
  std::string cost_line;
  std::size_t requests = 0;
};

// The last line of the output that begins with `start`, without its line end.
std::string last_line(const std::string& output, std::string_view start) {
  const std::size_t at = output.rfind(start);
  if (at == std::string::npos) return "";
  return output.substr(at, output.find_first_of("\r\n", at) - at);
}

enum class Setting { absent, conversation };

Billed run_session(Setting setting) {
  AgentWorld world(script(), StubOptions{.check_conversation = true, .fallback = std::nullopt, .cache_accounting = true});
  write_text(world.home() / ".morvu" / "config.json", config);
  for (int n = 0; n < 6; ++n) write_text(world.project() / "src" / concat("part", n, ".cc"), source_file(n));
  EnvChanges env;
  if (setting == Setting::conversation) env.push_back({"MORVU_CACHE", "conversation"});
  PtySession morvu = world.start(std::move(env));
  for (int prompt = 0; prompt < prompts; ++prompt) {
    EXPECT_TRUE(ask(morvu, concat("review part ", prompt, " of the code"), concat("Part ", prompt, " reviewed")))
        << morvu.screen_text();
  }
  EXPECT_TRUE(ask(morvu, "/session", "  modified: "));
  Billed billed{last_line(morvu.output(), "  tokens:   "), last_line(morvu.output(), "  cost:     "),
                world.server().requests().size()};
  // The requests as sent: the default carries exactly the system prompt's and
  // the last tool's marks; the setting adds one on the newest block.
  for (std::size_t i = 0; i < billed.requests; ++i) {
    const std::string body = world.request_text(i);
    std::size_t marks = 0;
    for (std::size_t at = body.find("cache_control"); at != std::string::npos; at = body.find("cache_control", at + 1)) {
      ++marks;
    }
    EXPECT_EQ(marks, setting == Setting::conversation ? 3u : 2u) << i;
  }
  quit_normally(morvu);
  return billed;
}

TEST(CacheCost, ThirtyRequestsWithAndWithoutTheConversationCache) {
  const Billed plain = run_session(Setting::absent);
  const Billed cached = run_session(Setting::conversation);
  ASSERT_EQ(plain.requests, 30u);
  ASSERT_EQ(cached.requests, 30u);
  std::cout << "default (\"cache\": \"prompt\"):\n" << plain.tokens_line << "\n" << plain.cost_line << "\n"
            << "\"cache\": \"conversation\":\n" << cached.tokens_line << "\n" << cached.cost_line << "\n";

  // Both sessions send the same conversation; only its billing differs.
  const auto dollars = [](const std::string& line) { return std::stod(line.substr(line.find('$') + 1)); };
  EXPECT_LT(dollars(cached.cost_line), dollars(plain.cost_line) / 2);
  EXPECT_NE(cached.tokens_line.find(" cache_write="), std::string::npos) << cached.tokens_line;
  EXPECT_NE(cached.tokens_line.find(" cache_read="), std::string::npos) << cached.tokens_line;
}

TEST(CacheCost, AnUnknownSettingIsReportedOnceAndPassedOver) {
  AgentWorld world({ScriptedReply::text_answer("Hi.")});
  write_text(world.home() / ".morvu" / "config.json", R"({"cache": "conversation"})");
  PtySession morvu = world.start({{"MORVU_CACHE", "everything"}});
  ASSERT_TRUE(ask(morvu, "hello", "Hi."));
  const std::string warning = "warning: MORVU_CACHE: unknown value \"everything\", expected \"prompt\" or \"conversation\"";
  const std::string screen = morvu.screen_text();
  EXPECT_NE(screen.find(warning + "\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(warning), screen.rfind(warning));
  // The variable is passed over and the file decides.
  EXPECT_EQ(world.request(0)["messages"][0]["content"][0]["cache_control"]["type"], "ephemeral");
  quit_normally(morvu);
}

// Tokens served from the cache fill the context like the others: a reply of
// 1000 uncached, 20000 written and 29000 read tokens uses a quarter of the
// default window of 200000.
TEST(CacheCost, CachedTokensCountTowardsTheContext) {
  AgentWorld world({ScriptedReply::stream({sse::message_start(1000, 20000, 29000), sse::text_start(0),
                                           sse::text_delta(0, "Hi."), sse::block_stop(0),
                                           sse::message_delta("end_turn", 5), sse::message_stop()})});
  PtySession morvu = world.start();
  ASSERT_TRUE(ask(morvu, "hello", "* tokens: in=1000 out=5 (25%) cache_write=20000 cache_read=29000\n"))
      << morvu.screen_text();
  EXPECT_TRUE(morvu.screen_text().ends_with("\n25% >")) << morvu.screen_text();
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
