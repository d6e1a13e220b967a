#pragma once
// Shared helpers of the unit and end-to-end tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace morvu::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A loopback TCP port that accepts connections (the kernel completes them
// without an accept), for tests of what may connect where.
class LoopbackListener {
 public:
  LoopbackListener();
  int port() const { return port_; }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// Writes a file, creating its parent directories.
void write_text(const std::filesystem::path& path, std::string_view text);
// The whole content of a file, or empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

}  // namespace morvu::testing
