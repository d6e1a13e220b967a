/*
 * Builds the definitions the model receives for each tool: its name, its description and a JSON
 * Schema for its arguments. schema() turns a list of Argument triples into a "properties" object
 * and adds a "required" list only when one is given. definition() wraps the result in a
 * ToolDefinition without a cache mark. tool_definitions() appends the seven tools in a fixed order
 * and then marks only the last one for caching, so the order of the push_back calls is the order
 * the model sees.
 */
#include "tool/definitions.h"

#include <initializer_list>

namespace morvu::tool {

namespace {

// One schema property: its name, its JSON type name and the description shown to the model, all
// string literals.
struct Argument {
  const char* name;
  const char* type;
  const char* description;
};

// Schemas are free JSON values, so their keys come out in byte order; only the
// "required" list keeps the order given here.
json::Value schema(std::initializer_list<Argument> arguments, std::optional<std::vector<std::string>> required) {
  json::Value properties = json::Value::object();
  for (const Argument& argument : arguments) {
    // Each argument becomes an object with "type" and "description"; a repeated name would
    // overwrite the earlier entry.
    properties[argument.name] = {{"type", argument.type}, {"description", argument.description}};
  }
  json::Value result = {{"type", "object"}, {"properties", std::move(properties)}};
  // nullopt leaves out the "required" key entirely, as ls shows, while an empty vector would write
  // an empty list.
  if (required) result["required"] = *required;
  return result;
}

ToolDefinition definition(const char* name, const char* description, json::Value input_schema) {
  // The cache mark stays off here; only tool_definitions sets it, and only on the last entry.
  return ToolDefinition{name, description, std::move(input_schema), std::nullopt};
}

}  // namespace

std::vector<ToolDefinition> tool_definitions() {
  std::vector<ToolDefinition> definitions;
  definitions.push_back(definition("read_file",
                                   "Read the contents of a file. Supports offset and limit for partial reads.",
                                   schema({{"path", "string", "Path to the file to read"},
                                           {"offset", "integer", "Line number to start from (1-indexed, default: 1)"},
                                           {"limit", "integer", "Maximum number of lines to read"}},
                                          std::vector<std::string>{"path"})));
  definitions.push_back(definition(
      "write_file", "Write content to a file, creating it if it doesn't exist",
      schema({{"path", "string", "Path to the file to write"}, {"content", "string", "Content to write to the file"}},
             std::vector<std::string>{"path", "content"})));
  definitions.push_back(definition(
      "edit_file",
      "Edit a file by replacing a string match with new content. The old_string must appear exactly once in the "
      "file. Supports fuzzy matching for whitespace and unicode variations.",
      schema({{"path", "string", "Path to the file to edit"},
              {"old_string", "string", "String to find (must be unique in file)"},
              {"new_string", "string", "String to replace it with"}},
             std::vector<std::string>{"path", "old_string", "new_string"})));
  definitions.push_back(definition("bash", "Run a shell command",
                                   schema({{"command", "string", "Shell command to execute"},
                                           {"timeout", "integer", "Timeout in seconds (default: 120)"}},
                                          std::vector<std::string>{"command"})));
  // ls has no required argument, so it passes nullopt rather than an empty list.
  definitions.push_back(
      definition("ls", "List directory contents, sorted alphabetically. Directories have a trailing /.",
                 schema({{"path", "string", "Directory to list (default: working directory)"}}, std::nullopt)));
  definitions.push_back(
      definition("find", "Find files matching a glob pattern using fd. Returns up to 1000 results.",
                 schema({{"pattern", "string", "Glob pattern to search for (e.g. \"*.rs\", \"test_*\")"},
                         {"path", "string", "Directory to search in (default: working directory)"}},
                        std::vector<std::string>{"pattern"})));
  definitions.push_back(
      definition("grep", "Search file contents using ripgrep. Returns matching lines with file paths and line numbers.",
                 schema({{"pattern", "string", "Regex pattern to search for"},
                         {"path", "string", "File or directory to search (default: working directory)"},
                         {"context", "integer", "Lines of context around matches (default: 2)"}},
                        std::vector<std::string>{"pattern"})));
  // back() is grep at this point. Any tool appended after grep would have to take over the mark,
  // because the tests expect it only on the last definition.
  definitions.back().cache_control = CacheControl{};
  return definitions;
}

}  // namespace morvu::tool
