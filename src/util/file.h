#pragma once
// Whole-file reads and atomic whole-file replacement.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/error.h"
#include "util/unique_fd.h"

namespace morvu {

// The file's bytes; Io with the system's error otherwise.
std::expected<std::string, AgentError> read_file(const std::filesystem::path& path);

// The file's text; Io "stream did not contain valid UTF-8" when it is not UTF-8.
std::expected<std::string, AgentError> read_text_file(const std::filesystem::path& path);

// Replaces the file's content as one step: the bytes go to a temporary file in
// the same directory, are flushed to disk, and the temporary file is renamed
// over `path`. A failure at any point leaves the old file as it was. A new
// file gets `mode` (less the umask); an existing one keeps its permission bits.
std::expected<void, AgentError> replace_file(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode = 0666);

// A new, empty file beside `target` (same directory, a hidden name derived from
// it), created exclusively with `mode`, for content that is then renamed over
// the target. The error is the errno value of the failure.
struct TemporaryFile {
  UniqueFd fd;
  std::filesystem::path path;
};
std::expected<TemporaryFile, int> open_temporary_beside(const std::filesystem::path& target, mode_t mode = 0600);

// Flushes a directory's entries, so that a rename in it survives a crash.
// Failures are ignored: the rename has happened either way.
void sync_directory(const std::filesystem::path& directory);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvu
