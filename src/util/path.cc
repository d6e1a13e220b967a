/*
 * Decides whether one path lies at or below a directory by comparing their texts, and cuts off the
 * part below it. Trailing separators are first stripped from the directory, so "/a/b/" and "/a/b"
 * behave alike.
 */
#include "util/path.h"

#include <string>

namespace morvu {

namespace {

// The directory's text without trailing separators ("/" stays "/").
std::string without_trailing_separators(const std::filesystem::path& directory) {
  std::string text = directory.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const std::string& inner = path.native();
  const std::string outer = without_trailing_separators(directory);
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (!inner.starts_with(outer)) return false;
  // Whole components only: "/a/bc" is not inside "/a/b", since the byte after the prefix is c, not
  // a separator.
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

std::optional<std::filesystem::path> relative_inside(const std::filesystem::path& path,
                                                     const std::filesystem::path& directory) {
  if (!is_inside(path, directory)) return std::nullopt;
  std::string rest = path.native().substr(without_trailing_separators(directory).size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  // The directory itself leaves nothing and gives nullopt.
  if (rest.empty()) return std::nullopt;
  return std::filesystem::path(rest);
}

}  // namespace morvu
