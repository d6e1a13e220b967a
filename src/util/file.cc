/*
 * Reads whole files or bounded prefixes through raw descriptors, opens only regular files, and
 * replaces files by writing a hidden temporary beside them. replace_file calls create_temporary_at
 * and then commit_temporary_at, which either flushes and renames the temporary over the target or
 * unlinks it. Failures become io AgentErrors carrying errno. The two temporary-file helpers
 * instead return the bare errno, and their caller wraps it.
 */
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
  // The size is only a hint for reserve: the loop below still reads until end of file, so a file
  // that changes size meanwhile is read as it stands. A non-regular file gets no reservation.
  if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode)) content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // SIGINT is installed without SA_RESTART, so a signal can cut a read short with EINTR; the
      // read is simply retried.
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io_errno(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

std::expected<UniqueFd, AgentError> open_regular_file_at(int directory, const char* name, int flags) {
  // Non-blocking, so that opening a FIFO returns at once; a regular file
  // ignores the flag, and it is taken off again for the reads.
  UniqueFd fd(::openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (fd.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(AgentError::io_errno(errno));
  // A directory gets EISDIR so its text is the system's own message; any other non-regular type
  // gets a described io error instead.
  if (S_ISDIR(info.st_mode)) return std::unexpected(AgentError::io_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected(AgentError::io("not a regular file"));
  const int status = ::fcntl(fd.get(), F_GETFL);
  // If F_GETFL fails, the descriptor is returned still non-blocking, and nothing reports it.
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

std::expected<UniqueFd, AgentError> open_regular_file(const std::filesystem::path& path, int flags) {
  return open_regular_file_at(AT_FDCWD, path.c_str(), flags);
}

std::expected<Prefix, AgentError> read_prefix(int fd, std::size_t limit) {
  Prefix prefix;
  char buffer[65536];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AgentError::io_errno(errno));
    }
    if (got == 0) return prefix;
    // The bytes held never exceed limit, so room cannot wrap. Example: with limit 10, reads of 6
    // and 6 keep the first 6, then take 4 of the second and set cut. A file of exactly 10 bytes
    // ends at the next read with cut false.
    const std::size_t room = limit - prefix.bytes.size();
    if (static_cast<std::size_t>(got) > room) {
      prefix.bytes.append(buffer, room);
      prefix.cut = true;
      return prefix;
    }
    prefix.bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::expected<std::string, AgentError> read_text_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) return content;
  if (!is_valid_utf8(*content)) return std::unexpected(AgentError::io("stream did not contain valid UTF-8"));
  return content;
}

std::expected<TemporaryFile, int> create_temporary_at(int directory, std::string_view name, mode_t mode) {
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For target notes.txt a name looks like .notes.txt.123456.tmp; up to 16 random suffixes are
    // tried, and only EEXIST leads to another try.
    std::string temporary = concat(".", name, ".", random() % 1000000, ".tmp");
    // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse an existing entry or follow a
    // link at that name.
    UniqueFd fd(::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() >= 0) return TemporaryFile{std::move(fd), std::move(temporary)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<void, int> commit_temporary_at(int directory, TemporaryFile temporary, const std::string& name,
                                             std::string_view content, std::optional<mode_t> permissions) {
  // Every failure before the rename unlinks the temporary, so nothing is left beside the target;
  // once the rename succeeds, the lambda is not used again.
  auto fail = [&](int code) {
    ::unlinkat(directory, temporary.name.c_str(), 0);
    return std::unexpected(code);
  };
  const int fd = temporary.fd.get();
  if (!write_all(fd, content)) return fail(errno);
  // Set on the descriptor before the rename, so the target never appears with the temporary's 0600
  // bits; the mask keeps the permission, setuid, setgid and sticky bits of st_mode.
  if (permissions && ::fchmod(fd, *permissions & 07777) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // release hands the descriptor to close, so UniqueFd does not close it a second time. An error
  // from close still aborts the replacement before the rename.
  if (::close(temporary.fd.release()) != 0) return fail(errno);
  if (::renameat(directory, temporary.name.c_str(), directory, name.c_str()) != 0) return fail(errno);
  // The rename has happened either way: a failed flush of the directory is no failure.
  UniqueFd entries(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (entries.get() >= 0) ::fsync(entries.get());
  return {};
}

std::expected<void, AgentError> replace_file(const std::filesystem::path& path, std::string_view content,
                                             mode_t mode) {
  const std::filesystem::path parent = path.parent_path();
  UniqueFd directory(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  struct stat existing {};
  // An existing file's temporary starts at 0600 and takes the old bits in commit_temporary_at. A
  // new file's temporary is created with mode directly, so the umask applies to it.
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const std::string name = path.filename().native();
  auto temporary = create_temporary_at(directory.get(), name, exists ? 0600 : mode);
  if (!temporary) return std::unexpected(AgentError::io_errno(temporary.error()));
  const std::optional<mode_t> permissions = exists ? std::optional<mode_t>(existing.st_mode) : std::nullopt;
  if (auto done = commit_temporary_at(directory.get(), std::move(*temporary), name, content, permissions); !done) {
    return std::unexpected(AgentError::io_errno(done.error()));
  }
  return {};
}

std::expected<void, AgentError> create_private_directories(const std::filesystem::path& directory) {
  std::filesystem::path partial;
  for (const std::filesystem::path& component : directory) {
    partial /= component;
    // Appending one component at a time builds each prefix in turn, such as /a and then /a/b. The
    // root, ".", "..", and the empty component left by a trailing slash are joined into the path
    // but not created.
    if (component.empty() || component == "/" || component == "." || component == "..") continue;
    // EEXIST is accepted at every step, even when the entry is not a directory; the stat below is
    // what rejects a final entry that is not one.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(AgentError::io_errno(errno));
  }
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) return std::unexpected(AgentError::io_errno(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(AgentError::io_errno(ENOTDIR));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

}  // namespace morvu
