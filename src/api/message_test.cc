/*
 * Round-trip and failure tests for the message JSON form. WritingRules encodes each message,
 * compares the exact line, then decodes it back and expects an equal message. ReadingRules decodes
 * lenient input and a table of bad lines, each of whose Json error text must contain a given
 * fault. The last test checks that a string that is not valid UTF-8 cannot be encoded.
 */
#include "api/message.h"

#include <gtest/gtest.h>

#include "util/concat.h"

namespace morvu::api {
namespace {

TEST(Message, WritingRules) {
  struct Case {
    Message message;
    std::string line;
  };
  // The cases pin down: a tab escaped but the arrow left as raw UTF-8, an empty signature dropped,
  // is_error false kept while unset is dropped, an empty block list as [], and redacted data
  // carried through unchanged.
  const Case cases[] = {
      {{Role::user, "hi \u2192\tthere"}, "{\"role\":\"user\",\"content\":\"hi \u2192\\tthere\"}"},
      {{Role::assistant, Blocks{ThinkingBlock{"hm", ""}}},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm"}]})"},
      {{Role::assistant, Blocks{ThinkingBlock{"hm", "sig"}, TextBlock{""}}},
       R"({"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},{"type":"text","text":""}]})"},
      {{Role::assistant, Blocks{ToolUseBlock{"t1", "write_file", json::parse(R"({"path":"a","content":"b"})").value()}}},
       R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"write_file","input":{"content":"b","path":"a"}}]})"},
      {{Role::user, Blocks{ToolResultBlock{"t1", "out", std::nullopt}, ToolResultBlock{"t2", "e", true},
                           ToolResultBlock{"t3", "", false}}},
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out"},)"
       R"({"type":"tool_result","tool_use_id":"t2","content":"e","is_error":true},)"
       R"({"type":"tool_result","tool_use_id":"t3","content":"","is_error":false}]})"},
      {{Role::assistant, Blocks{}}, R"({"role":"assistant","content":[]})"},
      {{Role::assistant, Blocks{RedactedThinkingBlock{"EmwKAhgBEgy3va+/=="}, TextBlock{"ok"}}},
       R"({"role":"assistant","content":[{"type":"redacted_thinking","data":"EmwKAhgBEgy3va+/=="},{"type":"text","text":"ok"}]})"},
  };
  // Decoding each expected line back to an equal message proves the decoder accepts every shape
  // the writer produces.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto line = encode_message(c.message);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
    auto back = decode_message(*line);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.message);
  }
}

TEST(Message, ReadingRules) {
  // Keys in any order, extra keys skipped, a null is_error unset, a missing signature empty.
  auto read = decode_message(
      R"({"extra":1,"content":[{"cache_control":{"type":"ephemeral"},"text":"x","type":"text"},)"
      R"({"type":"tool_result","tool_use_id":"a","content":"c","is_error":null},)"
      R"({"type":"thinking","thinking":"t"}],"role":"user"})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, (Message{Role::user, Blocks{TextBlock{"x"}, ToolResultBlock{"a", "c", std::nullopt},
                                               ThinkingBlock{"t", ""}}}));

  struct Failure {
    std::string line;
    std::string fault;
  };
  // A missing field or unknown kind inside a block surfaces only as the untagged Content fault,
  // while role and missing top-level fields keep their own messages. The 100000-deep brackets in
  // "input" must fail with the reader's recursion limit, not crash.
  const Failure failures[] = {
      {R"({"role":"system","content":"x"})", "unknown variant `system`"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"role":"user","role":"user","content":"x"})", "duplicate field `role`"},
      {R"({"role":"user","content":[{"type":"image","source":{}}]})",
       "data did not match any variant of untagged enum Content"},
      {R"({"role":"user","content":[{"type":"text"}]})", "data did not match any variant of untagged enum Content"},
      {R"({"role":"assistant","content":[{"type":"redacted_thinking"}]})",
       "data did not match any variant of untagged enum Content"},
      {R"({"role":"user","content":5})", "data did not match any variant of untagged enum Content"},
      // A tool call nested this deep once overflowed the stack when it was copied.
      {concat(R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"bash","input":)",
              std::string(100000, '['), std::string(100000, ']'), "}]}"),
       "recursion limit exceeded"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.line);
    auto message = decode_message(f.line);
    ASSERT_FALSE(message.has_value());
    EXPECT_EQ(message.error().kind, ErrorKind::json);
    // A substring match, so the path or prefix that display() adds around the fault text does not
    // matter.
    EXPECT_NE(message.error().display().find(f.fault), std::string::npos) << message.error().display();
  }
}

TEST(Message, InvalidUtf8CannotBeEncoded) {
  // A lone 0xff byte is not valid UTF-8, so the writer's finish fails and encode_message returns
  // the Json error.
  auto line = encode_message({Role::user, std::string("\xff")});
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().kind, ErrorKind::json);
}

}  // namespace
}  // namespace morvu::api
