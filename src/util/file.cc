#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "util/concat.h"
#include "util/output.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvu {

std::expected<std::string, AgentError> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  std::string content;
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io_errno(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<std::string, AgentError> read_text_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) return content;
  if (!is_valid_utf8(*content)) return std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
  return content;
}

std::expected<void, AgentError> replace_file(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode) {
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const mode_t final_mode = exists ? (existing.st_mode & 07777) : 0;

  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  std::random_device random;
  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    temporary = directory / concat(".", path.filename().string(), ".tmp", random() % 1000000);
    fd = UniqueFd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, exists ? 0600 : mode));
    if (fd.get() < 0 && errno != EEXIST) return std::unexpected(AgentError::io_errno(errno));
  }
  if (fd.get() < 0) return std::unexpected(AgentError::io_errno(EEXIST));

  auto fail = [&](int code) {
    ::unlink(temporary.c_str());
    return std::unexpected(AgentError::io_errno(code));
  };
  if (!write_all(fd.get(), content)) return fail(errno);
  if (exists && ::fchmod(fd.get(), final_mode) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace morvu
