/*
 * Implements the ls, find and grep tools. Each tool passes its optional "path" argument through
 * search_directory, which either resolves it with the sandbox or keeps the working directory. When
 * a path was given, ls and find also reopen that directory with open_directory_beneath. ls reads
 * entries through a DIR stream, sorts them and caps the listing by count and by bytes. find runs
 * fd or fdfind and cuts the head of its output, while grep streams rg's JSON records line by line,
 * groups them under file headers and feeds the text to a HeadCutter.
 */
#include "tool/search_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "tool/arguments.h"
#include "tool/sandbox.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/process.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvu::tool {

namespace {

// Pages named in the message returned when a program is not installed; that message is an ordinary
// result, not an error.
constexpr std::string_view fd_page = "https://github.com/sharkdp/fd";
constexpr std::string_view ripgrep_page = "https://github.com/BurntSushi/ripgrep";

// Deleter for the DIR stream; closedir also closes the descriptor the stream took over, on every
// return path.
struct DirectoryCloser {
  void operator()(DIR* directory) const { ::closedir(directory); }
};

// The resolved "path" argument, or the working directory unchanged.
std::expected<std::filesystem::path, AgentError> search_directory(const std::filesystem::path& working_directory,
                                                                  const std::optional<std::string>& path_text) {
  // With no path argument the working directory is used as given, without being resolved.
  if (!path_text) return working_directory;
  return resolve_path(working_directory, *path_text);
}

// A pattern that begins with "-" must reach the program as a pattern, not as an option.
void add_pattern(std::vector<std::string>& arguments, const std::string& pattern) {
  // "-v", for example, becomes the two arguments "--" and "-v"; a pattern without a leading dash
  // is pushed alone.
  if (pattern.starts_with('-')) arguments.push_back("--");
  arguments.push_back(pattern);
}

// Walks `keys` one member at a time, e.g. {"data", "lines", "text"}; a missing member at any
// level, or a final value that is not a string, yields an empty string instead of an error.
std::string text_at(const json::Value& record, std::initializer_list<const char*> keys) {
  const json::Value* value = &record;
  for (const char* key : keys) {
    value = json::member(*value, key);
    if (value == nullptr) return "";
  }
  return value->is_string() ? value->get<std::string>() : "";
}

// At most `limit` characters, with "..." after a cut.
std::string shorten_characters(std::string text, std::size_t limit) {
  // Each step moves `position` up to the character boundary after position + 1, so a multi-byte
  // character counts once and is never split. For example, "héllo" with a limit of 2 stops at byte
  // 3, after "hé", and becomes "hé...".
  std::size_t position = 0;
  for (std::size_t characters = 0; characters < limit; ++characters) {
    if (position >= text.size()) return text;
    position = ceil_char_boundary(text, position + 1);
  }
  // The text is exactly `limit` characters long, so nothing was cut and no ellipsis is added.
  if (position >= text.size()) return text;
  text.resize(position);
  text += "...";
  return text;
}

}  // namespace

std::expected<std::string, AgentError> ls_tool(const std::filesystem::path& working_directory,
                                               const json::Value& input) {
  auto directory = search_directory(working_directory, string_argument(input, "path"));
  if (!directory) return std::unexpected(std::move(directory.error()));

  // Every failure to read the directory is reported as an ls error naming the resolved path, so Io
  // errors from the sandbox are rewritten into this form.
  const auto cannot_read = [&directory](int code) {
    return std::unexpected(
        AgentError::tool("ls", concat("cannot read directory ", path_text(*directory), ": ", os_error_text(code))));
  };
  UniqueFd fd;
  if (const auto path = string_argument(input, "path")) {
    // A checked directory of the project, reached again without following links.
    struct stat info {};
    // A file given as the directory gets the ENOTDIR message here; if stat fails, the code falls
    // through so that the open reports its own error.
    if (::stat(directory->c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) return cannot_read(ENOTDIR);
    auto opened = open_directory_beneath(working_directory, *directory, *path);
    if (!opened) {
      // Io failures become the ls message, while Security errors, such as a path that changed
      // after its check, pass through unchanged.
      if (opened.error().kind == ErrorKind::io) return cannot_read(opened.error().os_code);
      return std::unexpected(std::move(opened.error()));
    }
    fd = std::move(*opened);
  } else {
    // Without a path argument the working directory is opened directly.
    fd = UniqueFd(::open(directory->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return cannot_read(errno);
  }
  // fdopendir takes over the descriptor only on success, so UniqueFd keeps it until then and
  // releases it just after; otherwise the descriptor would be closed twice.
  std::unique_ptr<DIR, DirectoryCloser> stream(::fdopendir(fd.get()));
  if (!stream) return cannot_read(errno);
  fd.release();  // the stream owns it now
  std::vector<std::string> entries;
  while (true) {
    // errno is cleared because readdir returns null both at the end and on an error, and only a
    // set errno tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0)
        return std::unexpected(AgentError::tool("ls", concat("error reading entry: ", os_error_text(errno))));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own type: a link to a directory is not shown as a directory.
    bool is_directory = entry->d_type == DT_DIR;
    // Some filesystems leave d_type unknown; the type is then read with fstatat relative to the
    // stream's descriptor.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      if (::fstatat(::dirfd(stream.get()), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(AgentError::tool("ls", concat("cannot get file type: ", os_error_text(errno))));
      }
      is_directory = S_ISDIR(info.st_mode);
    }
    entries.push_back(concat(lossy_utf8(name), is_directory ? "/" : ""));
  }
  // Entries sort as whole strings including the trailing "/", so "a-b" comes before "a/" because
  // '-' sorts below '/'.
  std::sort(entries.begin(), entries.end());

  std::string text;
  std::size_t shown = 0;
  for (const std::string& entry : entries) {
    // The + 1 counts the line feed: with 201-byte lines, 149 of them take 29949 bytes and a 150th
    // would pass 30000. The footer is added beyond the byte limit.
    if (shown >= ls_entry_limit || text.size() + entry.size() + 1 > ls_byte_limit) {
      text += concat("\n... (", entries.size(), " entries total, showing ", shown, ")");
      break;
    }
    text += concat(entry, "\n");
    ++shown;
  }
  // Text is empty only when the directory holds no entry besides "." and "..", because a cut
  // always appends a footer.
  if (text.empty()) return "(empty directory)";
  return text;
}

std::expected<std::string, AgentError> find_tool(const std::filesystem::path& working_directory,
                                                 const json::Value& input) {
  const auto pattern = string_argument(input, "pattern");
  if (!pattern) return std::unexpected(AgentError::tool("find", "missing pattern"));
  auto directory = search_directory(working_directory, string_argument(input, "path"));
  if (!directory) return std::unexpected(std::move(directory.error()));

  // Debian and Ubuntu install fd under the name fdfind.
  auto program = find_program("fd");
  if (!program) program = find_program("fdfind");
  // A missing fd is reported as ordinary tool output, not as an error.
  if (!program) return concat("Error: fd not found. Install it: ", fd_page);

  std::vector<std::string> arguments{"--glob"};
  // fd takes the pattern positionally. A pattern with a leading dash goes after the options,
  // behind "--", so that fd reads it as the pattern; any other pattern comes first.
  if (pattern->starts_with('-')) {
    arguments.insert(arguments.end(), {"--max-results", "1000"});
    add_pattern(arguments, *pattern);
  } else {
    arguments.insert(arguments.end(), {*pattern, "--max-results", "1000"});
  }
  // A checked directory of the project is entered through its descriptor,
  // reached again without following links.
  UniqueFd opened;
  struct stat info {};
  // Only an existing directory is reopened; for a file, or when stat fails, `opened` stays empty.
  if (const auto path = string_argument(input, "path");
      path && ::stat(directory->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    auto beneath = open_directory_beneath(working_directory, *directory, *path);
    if (!beneath) return std::unexpected(std::move(beneath.error()));
    opened = std::move(*beneath);
  }
  auto outcome = run_program(*program, arguments, *directory, opened.get());
  if (!outcome) return std::unexpected(AgentError::tool("find", concat("failed to run fd: ", outcome.error().text)));
  // A nonzero exit with messages, such as an invalid glob like "[z", returns fd's stderr as the
  // result.
  if (outcome->exit_code != 0 && !outcome->error_output.empty()) return concat("stderr: ", outcome->error_output);
  if (outcome->output.empty()) return "No files found matching pattern.";
  // truncate_head keeps the start of the listing, which --max-results already limits to 1000
  // paths.
  return truncate_head(outcome->output).text;
}

std::expected<std::string, AgentError> grep_tool(const std::filesystem::path& working_directory,
                                                 const json::Value& input) {
  const auto pattern = string_argument(input, "pattern");
  if (!pattern) return std::unexpected(AgentError::tool("grep", "missing pattern"));
  // Two lines of context unless the argument is given; the count is passed to rg as decimal text.
  const std::uint64_t context = integer_argument(input, "context").value_or(2);
  auto search_path = search_directory(working_directory, string_argument(input, "path"));
  if (!search_path) return std::unexpected(std::move(search_path.error()));

  const auto program = find_program("rg");
  if (!program) return concat("Error: rg (ripgrep) not found. Install it: ", ripgrep_page);

  // --max-count 100 caps the matches per file, and --json makes rg emit one record per line; only
  // match and context records are used.
  std::vector<std::string> arguments{"--json", "--max-count", "100", "--context", concat(context)};
  add_pattern(arguments, *pattern);
  // The search path is passed whole, so rg reports paths beginning with that text, and the prefix
  // strip below shortens them.
  arguments.push_back(search_path->string());
  // rg's exit status and messages are not looked at: a bad pattern or an
  // unreadable path simply yields no records. Its records are formatted as
  // they arrive, and only what the head cut returns is kept.
  const std::string& root = working_directory.native();
  // `any` records whether any text was appended at all, which decides between the formatted result
  // and "No matches found.".
  HeadCutter cutter;
  bool any = false;
  const auto append = [&cutter, &any](std::string_view text) {
    any = true;
    // Text reaches the cutter one line at a time, each with its line feed: "a\nb" is fed as "a\n"
    // and then "b".
    while (!text.empty()) {
      const std::size_t feed = text.find('\n');
      const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
      cutter.add(text.substr(0, end));
      text.remove_prefix(end);
    }
  };
  std::optional<std::string> current_file;
  auto outcome = run_program_lines(*program, arguments, working_directory, [&](std::string_view raw_line) {
    // Both "\n" and "\r\n" endings are removed before parsing.
    if (raw_line.ends_with('\n')) raw_line.remove_suffix(1);
    if (raw_line.ends_with('\r')) raw_line.remove_suffix(1);
    // Bytes that are not valid UTF-8 are replaced so the line can parse; a line that is not a JSON
    // object is skipped.
    auto record = json::parse(lossy_utf8(raw_line));
    if (!record || !record->is_object()) return;
    const std::string type = text_at(*record, {"type"});
    if (type != "match" && type != "context") return;

    // Trailing line feeds are dropped before the line is shortened, so they never count toward the
    // character limit.
    std::string line_text = text_at(*record, {"data", "lines", "text"});
    while (!line_text.empty() && line_text.back() == '\n') line_text.pop_back();
    line_text = shorten_characters(std::move(line_text), grep_line_character_limit);

    std::string_view shown_path;
    const std::string path = text_at(*record, {"data", "path", "text"});
    shown_path = path;
    // Paths under the working directory are shown relative to it, e.g. "/w/two/a.txt" with root
    // "/w" shows as "two/a.txt"; other paths are shown whole.
    if (shown_path.starts_with(root)) {
      shown_path.remove_prefix(root.size());
      if (shown_path.starts_with('/')) shown_path.remove_prefix(1);
    }
    // A header is written whenever the file changes, with a blank line before every header except
    // the first.
    if (current_file != shown_path) {
      if (current_file) append("\n");
      append(concat(shown_path, "\n"));
      current_file = std::string(shown_path);
    }

    std::uint64_t line_number = 0;
    if (const json::Value* data = json::member(*record, "data")) {
      // A record without a line number shows 0.
      line_number = integer_argument(*data, "line_number").value_or(0);
    }
    // A match takes ":" after its number and a context line takes "-", as in "  3:second step
    // open".
    append(concat("  ", line_number, type == "match" ? ":" : "-", line_text, "\n"));
  });
  if (!outcome) return std::unexpected(AgentError::tool("grep", concat("failed to run rg: ", outcome.error().text)));
  if (!any) return "No matches found.";
  // finish returns the kept head of the lines; when lines were cut, the text ends with a footer
  // giving the total.
  return std::move(cutter).finish().text;
}

}  // namespace morvu::tool
