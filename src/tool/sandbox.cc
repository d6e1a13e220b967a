#include "tool/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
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

// The system cuts a path at a NUL byte, so the file used would not be the one
// the text names.
std::expected<void, AgentError> refuse_nul(std::string_view path_text) {
  if (path_text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(AgentError::security(concat("path ", path_text, " contains a NUL byte")));
}

AgentError outside(std::string_view path_text) {
  return AgentError::security(concat("path ", path_text, " is outside working directory"));
}

AgentError changed(std::string_view path_text) {
  return AgentError::security(concat("path ", path_text, " changed while it was being opened"));
}

// openat2 as the kernel offers it (glibc 2.36 has no wrapper); -1 with ENOSYS
// where the kernel is older than 5.6.
struct OpenHow {
  std::uint64_t flags;
  std::uint64_t mode;
  std::uint64_t resolve;
};
constexpr std::uint64_t resolve_no_magiclinks = 0x02;
constexpr std::uint64_t resolve_no_symlinks = 0x04;
constexpr std::uint64_t resolve_beneath = 0x08;
#ifndef SYS_openat2
#define SYS_openat2 437
#endif

int open_beneath(int root, const std::string& relative, int flags) {
  OpenHow how{static_cast<std::uint64_t>(flags), 0, resolve_beneath | resolve_no_symlinks | resolve_no_magiclinks};
  return static_cast<int>(::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
}

// Opens the directory `relative` (no "." or ".." in it, empty for `root`)
// below `root` without following links. The errno of a failure.
std::expected<UniqueFd, int> open_directory_below(int root, const std::vector<std::string>& components, int flags) {
  std::string relative = ".";
  for (const std::string& component : components) relative += "/" + component;
  UniqueFd fd(open_beneath(root, relative, flags | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) return fd;
  if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);
  // No openat2 (an old kernel, or a filter that forbids it): one component at a time.
  UniqueFd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const int step_flags = i + 1 == components.size() ? flags : O_PATH;
    UniqueFd next(::openat(current.get(), components[i].c_str(), step_flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(errno);
    current = std::move(next);
  }
  if (components.empty() && flags != O_PATH) {
    UniqueFd again(::openat(root, ".", flags | O_DIRECTORY | O_CLOEXEC));
    if (again.get() < 0) return std::unexpected(errno);
    return again;
  }
  return current;
}

// The components of `resolved` below the resolved working directory, and a
// descriptor of that directory.
struct Below {
  UniqueFd root;
  std::vector<std::string> components;
};

std::expected<Below, AgentError> below_working_directory(const std::filesystem::path& working_directory,
                                                         const std::filesystem::path& resolved,
                                                         std::string_view path_text) {
  auto root = resolved_working_directory(working_directory);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!is_inside(resolved, *root)) return std::unexpected(outside(path_text));
  Below below;
  below.root = UniqueFd(::open(root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (below.root.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  for (const auto& component : resolved.lexically_relative(*root)) {
    const std::string text = component.native();
    if (text.empty() || text == ".") continue;
    // A resolved path holds no "..": one here means the path is not what was checked.
    if (text == "..") return std::unexpected(changed(path_text));
    below.components.push_back(text);
  }
  return below;
}

AgentError open_failure(int code, std::string_view path_text) {
  // A link or a mount point where the checked path had a directory.
  if (code == ELOOP || code == EXDEV || code == ENOTDIR) return changed(path_text);
  return AgentError::io_errno(code);
}

}  // namespace

std::expected<Placed, AgentError> place_beneath(const std::filesystem::path& working_directory,
                                                const std::filesystem::path& resolved, std::string_view path_text) {
  auto below = below_working_directory(working_directory, resolved, path_text);
  if (!below) return std::unexpected(std::move(below.error()));
  if (below->components.empty()) {
    auto directory = open_directory_below(below->root.get(), {}, O_PATH);
    if (!directory) return std::unexpected(open_failure(directory.error(), path_text));
    return Placed{std::move(*directory), "."};
  }
  std::string name = std::move(below->components.back());
  below->components.pop_back();
  auto directory = open_directory_below(below->root.get(), below->components, O_PATH);
  if (!directory) return std::unexpected(open_failure(directory.error(), path_text));
  return Placed{std::move(*directory), std::move(name)};
}

std::expected<UniqueFd, AgentError> open_directory_beneath(const std::filesystem::path& working_directory,
                                                           const std::filesystem::path& resolved,
                                                           std::string_view path_text) {
  auto below = below_working_directory(working_directory, resolved, path_text);
  if (!below) return std::unexpected(std::move(below.error()));
  auto directory = open_directory_below(below->root.get(), below->components, O_RDONLY);
  if (!directory) return std::unexpected(open_failure(directory.error(), path_text));
  return std::move(*directory);
}

std::expected<std::filesystem::path, AgentError> resolve_path(const std::filesystem::path& working_directory,
                                                              std::string_view path_text) {
  if (auto ok = refuse_nul(path_text); !ok) return std::unexpected(std::move(ok.error()));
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
  if (auto ok = refuse_nul(path_text); !ok) return std::unexpected(std::move(ok.error()));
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
