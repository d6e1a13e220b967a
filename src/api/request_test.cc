#include "api/request.h"

#include <gtest/gtest.h>

namespace morvu::api {
namespace {

std::vector<ToolDefinition> seven_tools() {
  std::vector<ToolDefinition> tools;
  for (const char* name : {"read_file", "write_file", "edit_file", "bash", "ls", "find", "grep"}) {
    tools.push_back(ToolDefinition{name, "d", json::Value::object(), std::nullopt});
  }
  tools.back().cache_control = CacheControl{};
  return tools;
}

TEST(RequestBody, ModelTurnWithAndWithoutThinking) {
  const std::vector<Message> messages = {Message{Role::user, "hi →\t"}};
  const std::vector<ToolDefinition> tools = {
      ToolDefinition{"ls", "List.", json::Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"),
                     std::nullopt},
      ToolDefinition{"grep", "Search.", json::Value::parse(R"({"type":"object"})"), CacheControl{}},
  };
  ApiRequest request{"claude-x", 16384, ThinkingConfig{1024}, {SystemBlock{"You help.", CacheControl{}}}, messages,
                     tools,      true};
  EXPECT_EQ(
      encode_request(request).value(),
      R"({"model":"claude-x","max_tokens":16384,"thinking":{"type":"enabled","budget_tokens":1024},)"
      R"("system":[{"type":"text","text":"You help.","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":"hi →\t"}],)"
      R"("tools":[{"name":"ls","description":"List.","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
      R"({"name":"grep","description":"Search.","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],)"
      R"("stream":true})");

  request.thinking.reset();
  const std::string body = encode_request(request).value();
  EXPECT_TRUE(body.starts_with(R"({"model":"claude-x","max_tokens":16384,"system":[)")) << body;
  EXPECT_EQ(body.find("thinking"), std::string::npos);

  // Adaptive thinking has no budget to send.
  request.thinking = ThinkingConfig{1024, true};
  EXPECT_TRUE(encode_request(request).value().starts_with(
      R"({"model":"claude-x","max_tokens":16384,"thinking":{"type":"adaptive"},"system":[)"));
}

TEST(RequestBody, CompactionShape) {
  const std::vector<Message> messages = {
      Message{Role::assistant, Blocks{ThinkingBlock{"hm", ""}, TextBlock{""},
                                      ToolUseBlock{"t1", "ls", json::Value::parse(R"({"path":"."})")}}},
  };
  const ApiRequest request{"m", 2048, std::nullopt, {SystemBlock{"Summarise.", std::nullopt}}, messages, {}, true};
  EXPECT_EQ(
      encode_request(request).value(),
      R"({"model":"m","max_tokens":2048,"system":[{"type":"text","text":"Summarise."}],)"
      R"("messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":""},)"
      R"({"type":"tool_use","id":"t1","name":"ls","input":{"path":"."}}]}],"tools":[],"stream":true})");
}

TEST(RequestBody, OnlyTheSeventhToolCarriesTheCacheMark) {
  const std::vector<ToolDefinition> tools = seven_tools();
  const ApiRequest request{"m", 1, std::nullopt, {SystemBlock{"s", CacheControl{}}}, {}, tools, true};
  const std::string body = encode_request(request).value();
  const std::size_t mark = body.find(R"(,"cache_control":{"type":"ephemeral"}}],"stream":true})");
  EXPECT_NE(mark, std::string::npos) << body;
  // The system block's mark and the last tool's: no other.
  std::size_t count = 0;
  for (std::size_t at = body.find("cache_control"); at != std::string::npos; at = body.find("cache_control", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u);
  EXPECT_LT(body.find(R"("name":"grep")"), mark);
}

TEST(RequestBody, InvalidUtf8IsAJsonFailure) {
  const std::vector<Message> messages = {Message{Role::user, std::string("\xff")}};
  const ApiRequest request{"m", 1, std::nullopt, {}, messages, {}, true};
  auto body = encode_request(request);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::json);
}

}  // namespace
}  // namespace morvu::api
