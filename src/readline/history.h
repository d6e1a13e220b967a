#pragma once
// The input history: the last 100 submitted lines in memory, and a file that
// keeps every line ever submitted, one per line. The file only grows; it is
// never rewritten or trimmed.

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvu::readline {

constexpr std::size_t history_limit = 100;

// An entry as the file keeps it: one line ended by "\n". The line breaks of
// a text of several lines (a paste, an external edit) become spaces, so that
// it loads back as one entry; in memory it keeps its breaks.
std::string file_line(std::string_view text);

class History {
 public:
  // Loads the file at `path`. A missing or unreadable file gives an empty
  // history; loading stops at the first line that is not UTF-8.
  static History load(std::filesystem::path path);

  // Oldest first.
  std::span<const std::string> entries() const { return entries_; }
  const std::filesystem::path& path() const { return path_; }

  // Records a submitted line: empty lines and a repeat of the newest entry are
  // not recorded. A new entry is appended to the file as one line (see
  // file_line); failures to write it are ignored, since history is a convenience.
  void add(const std::string& text);

 private:
  std::filesystem::path path_;
  std::vector<std::string> entries_;
};

}  // namespace morvu::readline
