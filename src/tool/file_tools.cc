/*
 * Implements the read_file, write_file and edit_file tools. Each one reads its arguments, resolves
 * the path through the sandbox and reaches the file only through the directory handle and leaf
 * name from place_beneath. read_file streams the file into a Listing, which numbers the selected
 * lines and cuts the result to the head limit. write_file stores the content while holding a
 * PathLock. edit_file holds a PathLock from its read to its write and first needs exactly one
 * exact match; failing that, it matches on normalized text and maps the normalized offsets back to
 * byte offsets in the original.
 */
#include "tool/file_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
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

// A decoded code point and the number of bytes it took; the default length of 1 makes an invalid
// byte advance by one.
struct Character {
  char32_t code = 0;
  std::size_t length = 1;
};

// The character at `position`; a byte that starts no valid sequence stands for itself.
Character character_at(std::string_view text, std::size_t position) {
  const std::string_view rest = text.substr(position);
  const std::size_t length = utf8_sequence_length(rest);
  const auto byte = [&rest](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  // Any length other than 1 to 4, from a byte that starts no valid sequence, takes the default
  // branch and stands for itself.
  switch (length) {
    case 1:
      return {byte(0), 1};
    case 2:
      // Example: é is C3 A9, and (0x03 << 6) | 0x29 gives 0xE9, U+00E9.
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
  // Each replacement is one ASCII byte where the original takes three, so normalized offsets drift
  // from the original ones; map_normalized_offset accounts for this.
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
  // For an empty haystack the count is 1, so an empty old_string counts as unique in an empty file
  // and is inserted at offset 0.
  if (needle.empty()) {
    std::size_t boundaries = 1;
    for (std::size_t i = 0; i < haystack.size(); ++i) {
      if (is_char_boundary(haystack, i + 1)) ++boundaries;
    }
    return boundaries;
  }
  std::size_t count = 0;
  // The search resumes after each match, so overlaps are not counted: "aa" occurs once in "aaa".
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

// Collapses each whitespace run to one space, drops leading and trailing runs and applies the
// replacements. For example, "  a\t— b " becomes "a - b".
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

// Returns the byte offset in `text` at which its normalized form reaches `offset`, by replaying
// normalize_for_match's output sizes character by character; the two must stay in step. For
// example, with "  a\tb" and offset 2 (the b of "a b"), the leading spaces produce nothing, a
// produces 1 and the tab 1, so the result is 4. The loop stops right after the character that
// reaches the offset, so whitespace after a match stays outside the span.
std::size_t map_normalized_offset(std::string_view text, std::size_t offset) {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool previous_was_space = false;
  bool produced_other = false;
  while (produced < offset && consumed < text.size()) {
    const Character character = character_at(text, consumed);
    const bool space = is_white_space(character.code);
    if (space) {
      // As in normalize_for_match, only the first character of a run counts, and only after some
      // other character has been produced.
      if (!previous_was_space && produced_other) ++produced;
    } else {
      // Counted by output size, so an em dash consumes three bytes but produces one.
      produced += replacement(text, consumed, character).size();
      produced_other = true;
    }
    consumed += character.length;
    previous_was_space = space;
  }
  return consumed;
}

namespace {

// The file a checked path names, opened for reading through its directory:
// no link followed, no wait on a FIFO, nothing but a regular file.
std::expected<UniqueFd, AgentError> open_checked(const std::filesystem::path& working_directory,
                                                 const std::filesystem::path& resolved, std::string_view path_text) {
  // place_beneath supplies an open directory and the leaf name, so the open below follows no link
  // in the path.
  auto placed = place_beneath(working_directory, resolved, path_text);
  if (!placed) return std::unexpected(std::move(placed.error()));
  auto fd = open_regular_file_at(placed->directory.get(), placed->name.c_str(), O_NOFOLLOW);
  // ELOOP from O_NOFOLLOW means a link now sits where the resolved path had none, which is
  // reported as a security error instead of an I/O error.
  if (!fd && fd.error().os_code == ELOOP) return std::unexpected(AgentError::security(
      concat("path ", path_text, " changed while it was being opened")));
  return fd;
}

// The numbered listing of read_file, built while the file streams by: only
// what the head cut returns is held, whatever the size of the file.
class Listing {
 public:
  // `start` is the zero-based index of the first line to list; an absent `limit` lists through to
  // the end.
  Listing(std::uint64_t start, std::optional<std::uint64_t> limit) : start_(start), limit_(limit) {}

  std::expected<void, AgentError> add(std::string_view bytes) {
    // Validity is checked on the raw bytes before any line splitting.
    if (!utf8_.add(bytes)) return std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
    while (!bytes.empty()) {
      // A piece without a line feed stays open and continues in the next read.
      const std::size_t feed = bytes.find('\n');
      const std::string_view part = bytes.substr(0, feed);
      if (selected()) {
        // Held only as far as a piece of the listing could still be kept.
        const std::size_t room = head_byte_limit + 1 - std::min(line_.size(), head_byte_limit + 1);
        line_.append(part.substr(0, room));
      }
      line_size_ += part.size();
      // last_ keeps the final byte, so a \r whose \n arrives in the next read is still recognized.
      if (!part.empty()) last_ = part.back();
      in_line_ = true;
      if (feed == std::string_view::npos) break;
      end_line(true);
      bytes.remove_prefix(feed + 1);
    }
    return {};
  }

  std::expected<std::string, AgentError> finish() && {
    if (!utf8_.complete()) return std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
    // A last line without a line feed is still listed; after a trailing line feed, in_line_ is
    // false and no empty extra line is added.
    if (in_line_) end_line(false);
    HeadCut cut = std::move(cutter_).finish();
    if (cut.truncated) {
      // lines_ is the total line count here, since it grows for selected and unselected lines
      // alike.
      cut.text += concat("\nHint: use offset/limit to read specific sections (file has ", lines_, " lines)");
    }
    return std::move(cut.text);
  }

 private:
  bool selected() const { return lines_ >= start_ && (!limit_ || lines_ - start_ < *limit_); }

  void end_line(bool by_feed) {
    if (selected()) {
      // A line feed takes the carriage return before it along.
      std::size_t size = line_size_;
      // Only a line ended by a feed loses its \r; a lone \r at the very end of the file is kept.
      if (by_feed && size > 0 && last_ == '\r') {
        --size;
        // The held copy may hold fewer bytes than size, so it is cut only when it actually
        // includes the \r.
        if (line_.size() > size) line_.resize(size);
      }
      // Line numbers are 1-based, followed by a tab.
      const std::string number = concat(lines_ + 1, "\t");
      // The piece is sized from the full line length plus the number and the newline, even when
      // only part of the line was held.
      const std::size_t piece = number.size() + size + 1;
      if (cutter_.keeps(piece)) {
        cutter_.add(concat(number, std::string_view(line_).substr(0, size), "\n"));
      } else {
        // A line the cutter will not keep is passed on by size only, so no text is built for it.
        cutter_.skip(piece);
      }
    }
    ++lines_;
    line_.clear();
    line_size_ = 0;
    last_ = 0;
    in_line_ = false;
  }

  // Checks UTF-8 across the reads, a character's bytes possibly split by them.
  struct Utf8Check {
    std::string pending;
    // Prepends the bytes held from the last read, holds back an unfinished trailing sequence and
    // validates the rest.
    bool add(std::string_view bytes) {
      std::string joined;
      if (!pending.empty()) {
        joined = concat(pending, bytes);
        bytes = joined;
      }
      const std::size_t hold = incomplete_utf8_tail(bytes);
      if (!is_valid_utf8(bytes.substr(0, bytes.size() - hold))) return false;
      pending = std::string(bytes.substr(bytes.size() - hold));
      return true;
    }
    // A file that ends in the middle of a character leaves bytes pending and fails at finish.
    bool complete() const { return pending.empty(); }
  };

  std::uint64_t start_;
  std::optional<std::uint64_t> limit_;
  Utf8Check utf8_;
  HeadCutter cutter_;
  std::string line_;
  std::size_t line_size_ = 0;
  char last_ = 0;
  bool in_line_ = false;
  std::uint64_t lines_ = 0;
};

}  // namespace

std::expected<std::string, AgentError> read_file_tool(const std::filesystem::path& working_directory,
                                                      const json::Value& input) {
  const auto path_text = string_argument(input, "path");
  if (!path_text) return std::unexpected(AgentError::tool("read_file", "missing path"));
  const auto offset = integer_argument(input, "offset");
  const auto limit = integer_argument(input, "limit");

  auto path = resolve_path(working_directory, *path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = open_checked(working_directory, *path, *path_text);
  if (!fd) return std::unexpected(std::move(fd.error()));

  // An absent offset or 0 starts at the first line; offset n starts at index n - 1.
  Listing listing(offset && *offset >= 1 ? *offset - 1 : 0, limit);
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd->get(), buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than failing the tool.
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io_errno(errno));
    }
    if (got == 0) break;
    if (auto added = listing.add(std::string_view(buffer, static_cast<std::size_t>(got))); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return std::move(listing).finish();
}

std::expected<std::string, AgentError> write_file_tool(const std::filesystem::path& working_directory,
                                                       const json::Value& input) {
  const auto path_text = string_argument(input, "path");
  if (!path_text) return std::unexpected(AgentError::tool("write_file", "missing path"));
  const auto content = string_argument(input, "content");
  if (!content) return std::unexpected(AgentError::tool("write_file", "missing content"));

  // resolve_new_path accepts a file that does not exist yet, unlike resolve_path in the other
  // tools.
  auto path = resolve_new_path(working_directory, *path_text);
  if (!path) return std::unexpected(std::move(path.error()));
  // The directory was there at the check; it is reached again without links.
  auto placed = place_beneath(working_directory, *path, *path_text);
  if (!placed) return std::unexpected(std::move(placed.error()));

  // The lock is keyed on the resolved path, so it also orders this write against any edit_file of
  // the same file.
  PathLock lock(*path);
  auto stored = store_file(placed->directory.get(), placed->name, *content);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // The count is in bytes: "héllo\n" reports 7.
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
  auto placed = place_beneath(working_directory, *path, *path_text);
  if (!placed) return std::unexpected(std::move(placed.error()));
  // Held from the read to the write, so a second edit of the same file in this
  // reply works on the result of the first instead of overwriting it.
  PathLock lock(*path);
  auto fd = open_regular_file_at(placed->directory.get(), placed->name.c_str(), O_NOFOLLOW);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The limit is the largest size_t value less one, so in effect the whole file is read.
  auto read = read_prefix(fd->get(), std::numeric_limits<std::size_t>::max() - 1);
  if (!read) return std::unexpected(std::move(read.error()));
  // The read descriptor is closed before storing, since store_file may rename a new file over this
  // one.
  fd = UniqueFd();
  std::optional<std::string> text = std::move(read->bytes);
  if (!is_valid_utf8(*text)) return std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
  // The lambda shadows store_file and binds the placed directory and name, which both branches
  // below use.
  const auto store_file = [&placed](std::string_view content) {
    return tool::store_file(placed->directory.get(), placed->name, content);
  };

  const std::size_t count = count_occurrences(*text, *old_string);
  if (count == 1) {
    // An empty old_string counts as unique only in an empty file, where it is inserted at offset
    // 0.
    const std::size_t at = old_string->empty() ? 0 : text->find(*old_string);
    const std::string edited = concat(std::string_view(*text).substr(0, at), *new_string,
                                      std::string_view(*text).substr(at + old_string->size()));
    auto stored = store_file(edited);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The diff is built from the original text and the exact strings.
    return concat("Edited ", *path_text, "\n", unified_diff(*path_text, *text, *old_string, *new_string));
  }
  // Several exact matches are an error; the fuzzy match is tried only when there is no exact match
  // at all.
  if (count > 1) {
    return std::unexpected(AgentError::tool(
        "edit_file", concat("old_string appears ", count, " times in ", *path_text, " (must be unique)")));
  }

  const std::string normal_file = normalize_for_match(*text);
  const std::string normal_old = normalize_for_match(*old_string);
  // An old_string made only of whitespace normalizes to empty and is refused, as is any normalized
  // count other than one.
  if (normal_old.empty() || count_occurrences(normal_file, normal_old) != 1) {
    return std::unexpected(AgentError::tool("edit_file", concat("old_string not found in ", *path_text)));
  }
  const std::size_t normal_at = normal_file.find(normal_old);
  // Both ends are mapped back from the normalized text to byte offsets in the original file.
  const std::size_t start = map_normalized_offset(*text, normal_at);
  const std::size_t end = map_normalized_offset(*text, normal_at + normal_old.size());
  const std::string_view file_view = *text;
  const std::string edited = concat(file_view.substr(0, start), *new_string, file_view.substr(end));
  // The diff shows the original bytes that matched, which can differ from the model's old_string
  // in whitespace, dashes and quotes.
  const std::string diff = unified_diff(*path_text, *text, file_view.substr(start, end - start), *new_string);
  auto stored = store_file(edited);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return concat("Edited ", *path_text, " (fuzzy match)\n", diff);
}

}  // namespace morvu::tool
