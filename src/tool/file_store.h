#pragma once
// Writing a whole file for the file tools without putting the old content at
// risk, and keeping concurrent tool calls on one file from losing each other's
// changes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace morvu::tool {

// Replaces the content of the file `name` in the open directory `directory`
// (a checked path, placed by place_beneath). Every step is an *at call on that
// directory and none follows a link: a link found under the name is refused
// (ELOOP), and so are a FIFO and a socket ("not a regular file"). A name that
// keeps flipping between missing and present is given up after a few looks.
//
// A new file is created with permission bits 0666 less the umask. An existing
// one is replaced atomically: the content goes to a temporary file in the same
// directory, which gets the old file's permission bits and owner, is flushed
// to disk and renamed over it; any failure before the rename leaves the old
// file as it was. Where a rename would break what users rely on, the file is
// rewritten in place instead: when it has other hard links (they would keep
// the old content) or when its owner cannot be given to the new file.
// Failures are Io errors with the system's text.
std::expected<void, AgentError> store_file(int directory, const std::string& name, std::string_view content);

// Holds a process-wide lock on one resolved path for as long as it lives, so
// that two tool calls changing the same file run one after the other.
class PathLock {
 public:
  explicit PathLock(const std::filesystem::path& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  std::string key_;
};

}  // namespace morvu::tool
