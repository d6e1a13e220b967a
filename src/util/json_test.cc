/*
 * Checks the strict parser, decoding through read, and the Writer against exact expected texts.
 * Parse tests require only that the fault contains a telling piece. Decode tests compare the whole
 * described message with its line and column, and write tests compare output byte for byte.
 */
#include "util/json.h"

#include <gtest/gtest.h>

namespace morvu::json {
namespace {

TEST(JsonParse, RejectsWhatStrictReadingForbids) {
  struct Case {
    std::string text;
    std::string fault;  // a piece the description must contain
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1"},
      {"{\n  \"x\": {\"b\": 1,\n \"b\": 2}}", "duplicate field `b` at line 3"},
      {"{} {}", "line 1, column 4"},
      {"[1,]", "line 1"},
      {"\"\xff\"", "UTF-8"},
      {"", "line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse(c.text);
    ASSERT_FALSE(value.has_value());
    EXPECT_NE(value.error().find(c.fault), std::string::npos) << value.error();
    // The library's own exception prefix must not leak into descriptions.
    EXPECT_EQ(value.error().find("[json.exception"), std::string::npos);
  }
}

// Deeper values would overflow the stack when they are copied or written, as a
// session line or a tool call nested many thousand levels deep once did.
TEST(JsonParse, NestingIsLimited) {
  // Alternates arrays and objects around a 0, then closes them in reverse order: depth 3 gives
  // [{"k":[0]}].
  const auto nested = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
    text += "0";
    for (std::size_t i = depth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
    return text;
  };
  auto deepest = parse(nested(max_depth));
  ASSERT_TRUE(deepest.has_value()) << deepest.error();
  EXPECT_TRUE(write(*deepest).has_value());
  // One level past the limit and a very deep text must both fail with the same recursion message.
  for (std::size_t depth : {max_depth + 1, std::size_t{200000}}) {
    auto value = parse(nested(depth));
    ASSERT_FALSE(value.has_value());
    EXPECT_TRUE(value.error().starts_with("recursion limit exceeded at line 1 column ")) << value.error();
  }
}

TEST(JsonParse, AcceptsSurroundingWhiteSpaceAndNesting) {
  auto value = parse(" \n {\"a\": [1, {\"a\": 2}], \"b\": \"\u2192\"} \n");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["a"][1]["a"], 2);
}

TEST(JsonRead, FaultsNameTheFieldAndWhereItIs) {
  auto decode = [](const Value& value) -> Decoded<std::uint32_t> {
    auto inner = member(value, "inner");
    if (!inner) return std::unexpected(Fault{"missing field `inner`", {}});
    auto number = required_u32(*inner, "n");
    // within puts "inner" first, so the path is inner then n, which describe follows back into the
    // source text.
    if (!number) return std::unexpected(within(number.error(), "inner"));
    return *number;
  };
  auto too_big = read<std::uint32_t>("{\"inner\":\n  {\"n\": 4294967296}}", decode);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error(), "invalid value: integer `4294967296`, expected u32 at line 2 column 19");

  auto wrong_type = read<std::uint32_t>(R"({"inner": {"n": "5"}})", decode);
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_NE(wrong_type.error().find("invalid type: string \"5\", expected u32"), std::string::npos);

  auto missing = read<std::uint32_t>(R"({"inner": {}})", decode);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing field `n`"), std::string::npos);

  auto largest = read<std::uint32_t>(R"({"inner": {"n": 4294967295}})", decode);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(*largest, 4294967295u);
}

TEST(JsonWrite, EscapesTheProgramsWay) {
  Writer writer;
  writer.string("q\" b\\ /\b\f\n\r\t\x01\x1f\x7f \u2192");
  auto text = std::move(writer).finish();
  ASSERT_TRUE(text.has_value());
  // The slash and 0x7f stay raw, since only quotation mark, reverse solidus and bytes below 0x20
  // are escaped, the last in lower-case hex.
  EXPECT_EQ(*text, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \u2192\"");
}

TEST(JsonWrite, FreeValuesHaveKeysInByteOrder) {
  auto value = parse(R"({"path":"a","content":"b","Z":[1,-2,2.5,null,true]})");
  ASSERT_TRUE(value.has_value());
  // "Z" is byte 0x5A, so it sorts before the lower-case keys.
  EXPECT_EQ(write(*value).value(), R"({"Z":[1,-2,2.5,null,true],"content":"b","path":"a"})");
}

TEST(JsonWrite, PrettyStyleKeepsCallerOrderAndEmptyContainers) {
  Writer writer(Style::pretty);
  writer.begin_object();
  writer.key("version");
  writer.number(1);
  writer.key("entries");
  writer.begin_array();
  writer.end_array();
  writer.key("list");
  writer.begin_array();
  writer.begin_object();
  writer.key("a");
  writer.string("b");
  writer.end_object();
  writer.end_array();
  writer.end_object();
  // The empty array stays "[]" on its key's line; the nested object is indented two spaces per
  // level.
  EXPECT_EQ(std::move(writer).finish().value(),
            "{\n  \"version\": 1,\n  \"entries\": [],\n  \"list\": [\n    {\n      \"a\": \"b\"\n    }\n  ]\n}");
}

TEST(JsonWrite, InvalidUtf8IsAFault) {
  Writer writer;
  // 0xc3 opens a two-byte UTF-8 sequence with no continuation byte.
  writer.string("\xc3");
  EXPECT_FALSE(std::move(writer).finish().has_value());
}

}  // namespace
}  // namespace morvu::json
