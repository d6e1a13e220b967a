/*
 * Tests tool_definitions through the request writer. The first test checks the registry order and
 * that the cache mark sits on the last entry alone. The second compares whole serialized
 * definitions byte for byte, which pins down the key order, the placement of "required" and
 * "cache_control", and the escaping of quotes.
 */
#include "tool/definitions.h"

#include <gtest/gtest.h>

namespace morvu::tool {
namespace {

// Serializes one definition the way a request does; value() throws if the writer reports failure,
// which fails the test.
std::string written(const ToolDefinition& definition) {
  json::Writer writer;
  api::write_tool_definition(writer, definition);
  return std::move(writer).finish().value();
}

TEST(ToolDefinitions, RegistryOrderAndCacheMark) {
  const std::vector<ToolDefinition> definitions = tool_definitions();
  std::vector<std::string> names;
  for (const ToolDefinition& definition : definitions) names.push_back(definition.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "edit_file", "bash", "ls", "find", "grep"}));
  // The bound i + 1 < size leaves out the last definition, which is checked separately below.
  for (std::size_t i = 0; i + 1 < definitions.size(); ++i) EXPECT_FALSE(definitions[i].cache_control);
  EXPECT_TRUE(definitions.back().cache_control);
}

TEST(ToolDefinitions, WrittenByteForByte) {
  const std::vector<ToolDefinition> definitions = tool_definitions();
  // ls has no "required" key and no cache mark, and its schema keys come out in byte order with
  // "properties" before "type".
  EXPECT_EQ(
      written(definitions[4]),
      R"json({"name":"ls","description":"List directory contents, sorted alphabetically. Directories have a trailing /.","input_schema":{"properties":{"path":{"description":"Directory to list (default: working directory)","type":"string"}},"type":"object"}})json");
  EXPECT_EQ(
      written(definitions[0]),
      R"json({"name":"read_file","description":"Read the contents of a file. Supports offset and limit for partial reads.","input_schema":{"properties":{"limit":{"description":"Maximum number of lines to read","type":"integer"},"offset":{"description":"Line number to start from (1-indexed, default: 1)","type":"integer"},"path":{"description":"Path to the file to read","type":"string"}},"required":["path"],"type":"object"}})json");
  // Only grep, the last definition, ends with a "cache_control" of type "ephemeral", written after
  // "input_schema".
  EXPECT_EQ(
      written(definitions[6]),
      R"json({"name":"grep","description":"Search file contents using ripgrep. Returns matching lines with file paths and line numbers.","input_schema":{"properties":{"context":{"description":"Lines of context around matches (default: 2)","type":"integer"},"path":{"description":"File or directory to search (default: working directory)","type":"string"},"pattern":{"description":"Regex pattern to search for","type":"string"}},"required":["pattern"],"type":"object"},"cache_control":{"type":"ephemeral"}})json");
  // "required" keeps the given order, not key order.
  EXPECT_NE(written(definitions[2]).find(R"json("required":["path","old_string","new_string"])json"),
            std::string::npos);
  // The double quotes in find's pattern description come out escaped in the written JSON.
  EXPECT_NE(written(definitions[5]).find(R"json(Glob pattern to search for (e.g. \"*.rs\", \"test_*\"))json"),
            std::string::npos);
}

}  // namespace
}  // namespace morvu::tool
