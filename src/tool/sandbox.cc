#include "tool/sandbox.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "util/concat.h"

namespace morvu::tool {

namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};

// The canonical path, or the errno of the failure.
std::expected<std::filesystem::path, int> canonical(const std::string& path) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

std::string candidate_of(const std::filesystem::path& working_directory, std::string_view path_text) {
  if (!path_text.empty() && path_text.front() == '/') return std::string(path_text);
  return concat(working_directory.native(), "/", path_text);
}

std::expected<std::filesystem::path, AgentError> resolved_working_directory(
    const std::filesystem::path& working_directory) {
  auto resolved = canonical(working_directory.native());
  if (!resolved)
    return std::unexpected(
        AgentError::security(concat("cannot resolve working dir: ", os_error_text(resolved.error()))));
  return *resolved;
}

AgentError outside(std::string_view path_text) {
  return AgentError::security(concat("path ", path_text, " is outside working directory"));
}

}  // namespace

bool is_inside(const std::filesystem::path& path, const std::filesystem::path& directory) {
  const std::string& inner = path.native();
  std::string outer = directory.native();
  while (outer.size() > 1 && outer.back() == '/') outer.pop_back();
  if (outer == "/") return !inner.empty() && inner.front() == '/';
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || inner[outer.size()] == '/';
}

std::expected<std::filesystem::path, AgentError> resolve_path(const std::filesystem::path& working_directory,
                                                              std::string_view path_text) {
  auto resolved = canonical(candidate_of(working_directory, path_text));
  if (!resolved) {
    return std::unexpected(
        AgentError::security(concat("cannot resolve path ", path_text, ": ", os_error_text(resolved.error()))));
  }
  auto root = resolved_working_directory(working_directory);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!is_inside(*resolved, *root)) return std::unexpected(outside(path_text));
  return *resolved;
}

std::expected<std::filesystem::path, AgentError> resolve_new_path(const std::filesystem::path& working_directory,
                                                                  std::string_view path_text) {
  // Split the candidate lexically into components, ignoring empty and "."
  // components, so "dir/", "dir/." and "dir//" all end in "dir".
  const std::string candidate = candidate_of(working_directory, path_text);
  const bool absolute = candidate.starts_with('/');
  std::vector<std::string_view> components;
  std::string_view rest = candidate;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty() && component != ".") components.push_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (components.empty()) {
    return std::unexpected(AgentError::security(concat("no parent directory for ", path_text)));
  }

  std::string parent(absolute ? "" : ".");
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    parent.push_back('/');
    parent.append(components[i]);
  }
  if (parent.empty()) parent.push_back('/');
  auto resolved_parent = canonical(parent);
  if (!resolved_parent) {
    return std::unexpected(AgentError::security(
        concat("cannot resolve parent of ", path_text, ": ", os_error_text(resolved_parent.error()))));
  }
  auto root = resolved_working_directory(working_directory);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!is_inside(*resolved_parent, *root)) return std::unexpected(outside(path_text));

  const std::string_view name = components.back();
  if (name == "..") return std::unexpected(AgentError::security(concat("no filename in ", path_text)));
  const std::filesystem::path target = *resolved_parent / std::string(name);

  // An existing last component is followed like any other: writing through a
  // symbolic link must not reach a file outside the working directory.
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) return target;
  auto resolved_target = canonical(target.native());
  if (!resolved_target) {
    // A dangling link or a loop: where it would lead cannot be checked.
    return std::unexpected(
        AgentError::security(concat("cannot resolve path ", path_text, ": ", os_error_text(resolved_target.error()))));
  }
  if (!is_inside(*resolved_target, *root)) return std::unexpected(outside(path_text));
  return *resolved_target;
}

}  // namespace morvu::tool
