#pragma once
// Confines the paths the model gives to the file, listing and search tools to
// the working directory. Paths are resolved by the operating system (every
// symbolic link, "." and ".." removed) before they are compared, so a link
// inside the project that points outside it is refused. The working directory
// is resolved anew on every call. Failures are Security errors that quote the
// path text as the model sent it.

#include <expected>
#include <filesystem>
#include <string_view>

#include "util/error.h"
#include "util/path.h"
#include "util/unique_fd.h"

namespace morvu::tool {

// The resolved path of an existing file or directory inside the working directory.
// An empty path text names the working directory.
std::expected<std::filesystem::path, AgentError> resolve_path(const std::filesystem::path& working_directory,
                                                              std::string_view path_text);

// Where write_file may create or replace a file: the resolved parent directory,
// which must exist inside the working directory, joined with the last component.
// When that component already exists it is resolved too, so a symbolic link is
// followed to the file it names and refused when that file lies outside.
std::expected<std::filesystem::path, AgentError> resolve_new_path(const std::filesystem::path& working_directory,
                                                                  std::string_view path_text);

// A checked path, opened for use: a descriptor of the directory that holds it,
// reached from the working directory without following any link, and its name
// in that directory ("." for the working directory itself). Every later open,
// create, rename and removal goes through the *at calls on `directory`, so a
// directory swapped for a link after the check cannot lead the call outside:
// the walk fails instead.
struct Placed {
  UniqueFd directory;
  std::string name;
};

// Places `resolved`, a path that resolve_path or resolve_new_path returned for
// `path_text`. Uses openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, or a
// walk of O_NOFOLLOW opens one component at a time where the kernel lacks it.
// A path that changed since the check: Security "path {path} changed while it
// was being opened"; other failures are Io errors.
std::expected<Placed, AgentError> place_beneath(const std::filesystem::path& working_directory,
                                                const std::filesystem::path& resolved, std::string_view path_text);

// Opens the directory `resolved` (from resolve_path) for listing, the same way.
std::expected<UniqueFd, AgentError> open_directory_beneath(const std::filesystem::path& working_directory,
                                                           const std::filesystem::path& resolved,
                                                           std::string_view path_text);

}  // namespace morvu::tool
