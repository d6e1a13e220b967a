/*
 * Byte-exact tests of request bodies: key order, the two thinking forms, where the prompt-cache
 * marks fall, the limit of four marks, and a Json failure for invalid UTF-8. seven_tools gives a
 * tool list with only its last entry marked, and count_of counts occurrences of a substring.
 */
#include "api/request.h"

#include <gtest/gtest.h>

namespace morvu::api {
namespace {

// Seven tools with the description "d" and an empty object schema; only the last gets a cache
// mark, so the tool list spends exactly one mark.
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
  // ThinkingConfig{1024} sets budget_tokens 1024 and leaves adaptive false, so the body carries
  // "type":"enabled" with the budget. cache_conversation keeps its default false.
  ApiRequest request{"claude-x", 16384, ThinkingConfig{1024}, {SystemBlock{"You help.", CacheControl{}}}, messages,
                     tools,      true};
  // The expected schema lists "properties" before "type", unlike the source text, so the test also
  // pins the order in which values are written.
  EXPECT_EQ(
      encode_request(request).value(),
      R"({"model":"claude-x","max_tokens":16384,"thinking":{"type":"enabled","budget_tokens":1024},)"
      R"("system":[{"type":"text","text":"You help.","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":"hi →\t"}],)"
      R"("tools":[{"name":"ls","description":"List.","input_schema":{"properties":{"path":{"type":"string"}},"type":"object"}},)"
      R"({"name":"grep","description":"Search.","input_schema":{"type":"object"},"cache_control":{"type":"ephemeral"}}],)"
      R"("stream":true})");

  // With thinking unset, the "thinking" key disappears entirely and "system" follows "max_tokens"
  // directly.
  request.thinking.reset();
  const std::string body = encode_request(request).value();
  EXPECT_TRUE(body.starts_with(R"({"model":"claude-x","max_tokens":16384,"system":[)")) << body;
  EXPECT_EQ(body.find("thinking"), std::string::npos);

  // Adaptive thinking has no budget to send.
  request.thinking = ThinkingConfig{1024, true};
  EXPECT_TRUE(encode_request(request).value().starts_with(
      R"({"model":"claude-x","max_tokens":16384,"thinking":{"type":"adaptive"},"system":[)"));
}

// An empty text block and a thinking block without a signature are passed through as they are, and
// an empty tool list is still written as "tools":[].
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
  // The mark directly before the tools array and the object close must belong to the last tool,
  // grep.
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

// Advancing by one from each match also counts overlapping occurrences; an empty text yields 0.
std::size_t count_of(std::string_view text, std::string_view piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

TEST(RequestBody, ConversationMarkOnTheLastBlockThatCanCarryIt) {
  const std::string mark = R"(,"cache_control":{"type":"ephemeral"})";
  const Message earlier{Role::user, "first"};
  const Message reply{Role::assistant, Blocks{ToolUseBlock{"t1", "ls", json::Value::object()}}};
  struct Case {
    std::string name;
    Message last;
    std::string written;  // the last message as the request carries it
  };
  // Each case gives the last message and its expected marked form: text wrapped into a block, the
  // last of several tool results, thinking and redacted thinking passed over, and no mark when no
  // block qualifies or the text is empty.
  const Case cases[] = {
      {"plain text becomes one marked text block", Message{Role::user, "hi"},
       R"({"role":"user","content":[{"type":"text","text":"hi")" + mark + "}]}"},
      {"last of several tool results", Message{Role::user, Blocks{ToolResultBlock{"a", "x", std::nullopt},
                                                                  ToolResultBlock{"b", "y", true}}},
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},)"
       R"({"type":"tool_result","tool_use_id":"b","content":"y","is_error":true)" + mark + "}]}"},
      {"a thinking block at the end is passed over",
       Message{Role::assistant, Blocks{ThinkingBlock{"a", "s1"}, TextBlock{"t"}, ThinkingBlock{"b", "s2"}}},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s1"},)"
       R"({"type":"text","text":"t")" + mark + R"(},{"type":"thinking","thinking":"b","signature":"s2"}]})"},
      {"redacted thinking is passed over too",
       Message{Role::assistant, Blocks{ToolUseBlock{"t2", "ls", json::Value::object()}, RedactedThinkingBlock{"d"}}},
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"ls","input":{})" + mark +
           R"(},{"type":"redacted_thinking","data":"d"}]})"},
      {"only thinking: no mark", Message{Role::assistant, Blocks{ThinkingBlock{"a", "s"}}},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"a","signature":"s"}]})"},
      {"empty text: no mark", Message{Role::user, ""}, R"({"role":"user","content":""})"},
  };
  const std::vector<ToolDefinition> tools = seven_tools();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two fixed earlier messages come first, so the checks below can show the mark touches only
    // the last message.
    const std::vector<Message> messages = {earlier, reply, c.last};
    ApiRequest request{"m", 1, std::nullopt, {SystemBlock{"s", CacheControl{}}}, messages, tools, true};
    const std::string plain = encode_request(request).value();
    request.cache_conversation = true;
    const std::string marked = encode_request(request).value();
    // Everything before the last message is the same bytes as without the setting.
    const std::string head = R"("messages":[{"role":"user","content":"first"},)"
                             R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"ls","input":{}}]},)";
    // The marked last message must follow the unchanged earlier messages and close the messages
    // array.
    EXPECT_NE(marked.find(head + c.written + R"(],"tools":)"), std::string::npos) << marked;
    // Bytes before the messages and after the messages array must match the unmarked body, so only
    // the last message differs.
    EXPECT_EQ(marked.substr(0, marked.find(head)), plain.substr(0, plain.find(head)));
    EXPECT_EQ(marked.substr(marked.find(R"(],"tools":)")), plain.substr(plain.find(R"(],"tools":)")));
    // The system block and the seventh tool use two marks; the conversation adds at most one more.
    EXPECT_LE(count_of(marked, "cache_control"), 3u);
  }
}

TEST(RequestBody, NeverMoreThanFourMarks) {
  const std::vector<Message> messages = {Message{Role::user, "hi"}};
  // With the system block's mark, there is room only while 1 + tool_marks < 4, that is for 0 to 2
  // tool marks. With 2 the body carries 4 marks including the conversation's; with 3 or 4 the
  // count stays at 1 + tool_marks and "hi" stays plain text.
  for (std::size_t tool_marks = 0; tool_marks <= 4; ++tool_marks) {
    SCOPED_TRACE(tool_marks);
    std::vector<ToolDefinition> tools = seven_tools();
    // Clears the seventh tool's mark so the loop below alone decides how many tool marks there
    // are.
    tools.back().cache_control.reset();
    for (std::size_t i = 0; i < tool_marks; ++i) tools[i].cache_control = CacheControl{};
    ApiRequest request{"m", 1, std::nullopt, {SystemBlock{"s", CacheControl{}}}, messages, tools, true};
    request.cache_conversation = true;
    const std::string body = encode_request(request).value();
    const bool room = 1 + tool_marks < max_cache_marks;
    EXPECT_EQ(count_of(body, "cache_control"), 1 + tool_marks + (room ? 1 : 0));
    // A plain "content":"hi" disappears exactly when the conversation mark turned it into a marked
    // text block.
    EXPECT_EQ(body.find(R"("content":"hi")") == std::string::npos, room) << body;
  }
  // No conversation: nothing to mark.
  ApiRequest empty{"m", 1, std::nullopt, {}, {}, {}, true};
  empty.cache_conversation = true;
  EXPECT_EQ(encode_request(empty).value(), R"({"model":"m","max_tokens":1,"system":[],"messages":[],"tools":[],"stream":true})");
}

TEST(RequestBody, InvalidUtf8IsAJsonFailure) {
  // The lone 0xff byte makes the message text invalid UTF-8, so encode_request fails with a Json
  // error instead of producing a body.
  const std::vector<Message> messages = {Message{Role::user, std::string("\xff")}};
  const ApiRequest request{"m", 1, std::nullopt, {}, messages, {}, true};
  auto body = encode_request(request);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, ErrorKind::json);
}

}  // namespace
}  // namespace morvu::api
