#include "tool/file_tools.h"

#include <system_error>

#include "tool/arguments.h"
#include "tool/file_store.h"
#include "tool/sandbox.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/text.h"
#include "util/utf8.h"

namespace morvu::tool {

namespace {

struct Character {
  char32_t code = 0;
  std::size_t length = 1;
};

// The character at `position`; a byte that starts no valid sequence stands for itself.
Character character_at(std::string_view text, std::size_t position) {
  const std::string_view rest = text.substr(position);
  const std::size_t length = utf8_sequence_length(rest);
  const auto byte = [&rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  switch (length) {
    case 1:
      return {byte(0), 1};
    case 2:
      return {static_cast<char32_t>((byte(0) & 0x1F) << 6 | (byte(1) & 0x3F)), 2};
    case 3:
      return {static_cast<char32_t>((byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)), 3};
    case 4:
      return {static_cast<char32_t>((byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                                    (byte(3) & 0x3F)),
              4};
    default:
      return {byte(0), 1};
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
         code == 0x3000;
}

// The character as the normal form writes it: typographic dashes and quotes
// become their ASCII forms, everything else stays.
std::string_view replacement(std::string_view text, std::size_t position, const Character& character) {
  switch (character.code) {
    case 0x2013:
    case 0x2014:
      return "-";
    case 0x2018:
    case 0x2019:
      return "'";
    case 0x201C:
    case 0x201D:
      return "\"";
    default:
      return text.substr(position, character.length);
  }
}

// Non-overlapping occurrences; an empty needle occurs at every character boundary.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) {
    std::size_t boundaries = 1;
    for (std::size_t i = 0; i < haystack.size(); ++i) {
      if (is_char_boundary(haystack, i + 1)) ++boundaries;
    }
    return boundaries;
  }
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string normalize_for_match(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t position = 0; position < text.size();) {
    const Character character = character_at(text, position);
    if (is_white_space(character.code)) {
      // Runs before the first other character and after the last one vanish.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out += replacement(text, position, character);
    }
    position += character.length;
  }
  return out;
}

std::size_t map_normalized_offset(std::string_view text, std::size_t offset) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool previous_was_space = false;
  bool produced_other = false;
  while (produced < offset && consumed < text.size()) {
    const Character character = character_at(text, consumed);
    const bool space = is_white_space(character.code);
    if (space) {
      if (!previous_was_space && produced_other) ++produced;
    } else {
      produced += replacement(text, consumed, character).size();
      produced_other = true;
    }
    consumed += character.length;
    previous_was_space = space;
  }
  return consumed;
}

std::expected<std::string, AgentError> read_file_tool(const std::filesystem::path& working_directory,
                                                      const json::Value& input) {
  const auto path_text = string_argument(input, "path");
  if (!path_text) return std::unexpected(AgentError::tool("read_file", "missing path"));
  const auto offset = integer_argument(input, "offset");
  const auto limit = integer_argument(input, "limit");

  auto path = resolve_path(working_directory, *path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = read_text_file(*path);
  if (!text) return std::unexpected(std::move(text.error()));

  const std::vector<std::string_view> lines = split_lines(*text);
  const std::uint64_t start = offset && *offset >= 1 ? *offset - 1 : 0;
  std::string listing;
  std::uint64_t taken = 0;
  for (std::uint64_t index = start; index < lines.size(); ++index) {
    if (limit && taken >= *limit) break;
    listing += concat(index + 1, "\t", lines[index], "\n");
    ++taken;
  }
  HeadCut cut = truncate_head(listing);
  if (cut.truncated) {
    cut.text += concat("\nHint: use offset/limit to read specific sections (file has ", lines.size(), " lines)");
  }
  return std::move(cut.text);
}

std::expected<std::string, AgentError> write_file_tool(const std::filesystem::path& working_directory,
                                                       const json::Value& input) {
  const auto path_text = string_argument(input, "path");
  if (!path_text) return std::unexpected(AgentError::tool("write_file", "missing path"));
  const auto content = string_argument(input, "content");
  if (!content) return std::unexpected(AgentError::tool("write_file", "missing content"));

  auto path = resolve_new_path(working_directory, *path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code failure;
  std::filesystem::create_directories(path->parent_path(), failure);
  if (failure) return std::unexpected(AgentError::io_errno(failure.value()));

  PathLock lock(*path);
  auto stored = store_file(*path, *content);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return concat("Wrote ", content->size(), " bytes to ", *path_text);
}

std::expected<std::string, AgentError> edit_file_tool(const std::filesystem::path& working_directory,
                                                      const json::Value& input) {
  const auto path_text = string_argument(input, "path");
  if (!path_text) return std::unexpected(AgentError::tool("edit_file", "missing path"));
  const auto old_string = string_argument(input, "old_string");
  if (!old_string) return std::unexpected(AgentError::tool("edit_file", "missing old_string"));
  const auto new_string = string_argument(input, "new_string");
  if (!new_string) return std::unexpected(AgentError::tool("edit_file", "missing new_string"));

  auto path = resolve_path(working_directory, *path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  // Held from the read to the write, so a second edit of the same file in this
  // reply works on the result of the first instead of overwriting it.
  PathLock lock(*path);
  auto text = read_text_file(*path);
  if (!text) return std::unexpected(std::move(text.error()));

  const std::size_t count = count_occurrences(*text, *old_string);
  if (count == 1) {
    const std::size_t at = old_string->empty() ? 0 : text->find(*old_string);
    const std::string edited = concat(std::string_view(*text).substr(0, at), *new_string,
                                      std::string_view(*text).substr(at + old_string->size()));
    auto stored = store_file(*path, edited);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return concat("Edited ", *path_text, "\n", unified_diff(*path_text, *text, *old_string, *new_string));
  }
  if (count > 1) {
    return std::unexpected(AgentError::tool(
        "edit_file", concat("old_string appears ", count, " times in ", *path_text, " (must be unique)")));
  }

  const std::string normal_file = normalize_for_match(*text);
  const std::string normal_old = normalize_for_match(*old_string);
  if (normal_old.empty() || count_occurrences(normal_file, normal_old) != 1) {
    return std::unexpected(AgentError::tool("edit_file", concat("old_string not found in ", *path_text)));
  }
  const std::size_t normal_at = normal_file.find(normal_old);
  const std::size_t start = map_normalized_offset(*text, normal_at);
  const std::size_t end = map_normalized_offset(*text, normal_at + normal_old.size());
  const std::string_view file_view = *text;
  const std::string edited = concat(file_view.substr(0, start), *new_string, file_view.substr(end));
  const std::string diff = unified_diff(*path_text, *text, file_view.substr(start, end - start), *new_string);
  auto stored = store_file(*path, edited);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return concat("Edited ", *path_text, " (fuzzy match)\n", diff);
}

}  // namespace morvu::tool
