#pragma once
// Whole-file reads and atomic whole-file replacement.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/unique_fd.h"

namespace morvu {

// The file's bytes; Io with the system's error otherwise.
std::expected<std::string, AgentError> read_file(const std::filesystem::path& path);

// The file's text; Io "stream did not contain valid UTF-8" when it is not UTF-8.
std::expected<std::string, AgentError> read_text_file(const std::filesystem::path& path);

// Opens an existing file for reading without waiting on a FIFO or a terminal,
// and refuses anything but a regular file (checked on the open descriptor):
// Io EISDIR for a directory, Io "not a regular file" otherwise. `flags` are
// added to the open flags (O_NOFOLLOW, for one).
std::expected<UniqueFd, AgentError> open_regular_file(const std::filesystem::path& path, int flags = 0);
// The same relative to the directory descriptor `directory`.
std::expected<UniqueFd, AgentError> open_regular_file_at(int directory, const char* name, int flags = 0);

// Reads from `fd` until its end or until more than `limit` bytes have come:
// then the first `limit` bytes, and `cut` is set.
struct Prefix {
  std::string bytes;
  bool cut = false;
};
std::expected<Prefix, AgentError> read_prefix(int fd, std::size_t limit);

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

// Creates `directory` and its missing ancestors with permission bits 0700 (less
// the umask): the program's own state is nobody else's to read. Directories
// that exist already are left as they are.
std::expected<void, AgentError> create_private_directories(const std::filesystem::path& directory);

// A path as text, with bytes that are not UTF-8 shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace morvu
