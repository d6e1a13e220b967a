#include "tool/file_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "util/file.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace morvu::tool {

namespace {

std::unexpected<AgentError> io_failure(int code) { return std::unexpected(AgentError::io_errno(code)); }

// Rewriting a file in place cannot be undone, so a full disk or a file-size
// limit must fail the write before its first byte: the space the content needs
// beyond the old end is claimed up front. File systems that cannot reserve
// space go ahead without it.
std::expected<void, AgentError> claim_room(int fd, std::size_t size) {
  struct stat current {};
  if (::fstat(fd, &current) != 0 || !S_ISREG(current.st_mode)) return {};
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && size > limit.rlim_cur) {
    return io_failure(EFBIG);
  }
  const auto old_size = static_cast<std::size_t>(current.st_size);
  if (size <= old_size) return {};
  if (::fallocate(fd, 0, current.st_size, static_cast<off_t>(size - old_size)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS && errno != EINTR) {
    return io_failure(errno);
  }
  return {};
}

std::expected<void, AgentError> write_in_place(const std::filesystem::path& path, std::string_view content, int flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0666));
  if (fd.get() < 0) return io_failure(errno);
  if (auto room = claim_room(fd.get(), content.size()); !room) return room;
  if (!write_all(fd.get(), content)) return io_failure(errno);
  if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) return io_failure(errno);
  if (::close(fd.release()) != 0) return io_failure(errno);
  return {};
}

}  // namespace

std::expected<void, AgentError> store_file(const std::filesystem::path& path, std::string_view content) {
  struct stat existing {};
  if (::stat(path.c_str(), &existing) != 0) {
    if (errno != ENOENT) return io_failure(errno);
    // A new file: nothing to lose, and creating it exclusively keeps a file
    // that appeared meanwhile from being clobbered by a half-written one.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno == EEXIST) return store_file(path, content);
    if (fd.get() < 0) return io_failure(errno);
    if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
      const int code = errno;
      ::unlink(path.c_str());
      return io_failure(code);
    }
    if (::close(fd.release()) != 0) return io_failure(errno);
    return {};
  }
  if (!S_ISREG(existing.st_mode)) return write_in_place(path, content, O_TRUNC);
  // Other names of the same file would keep the old content after a rename.
  if (existing.st_nlink > 1) return write_in_place(path, content, 0);

  auto opened = open_temporary_beside(path);
  if (!opened) {
    // No temporary file is possible here (a directory we may not write to
    // holding a file we may): the file itself is all there is.
    const int code = opened.error();
    if (code == EACCES || code == EPERM || code == EROFS) return write_in_place(path, content, 0);
    return io_failure(code);
  }
  UniqueFd fd = std::move(opened->fd);
  const std::filesystem::path temporary = std::move(opened->path);

  auto fail = [&temporary](int code) {
    ::unlink(temporary.c_str());
    return io_failure(code);
  };
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) return fail(errno);
  if (made.st_uid != existing.st_uid || made.st_gid != existing.st_gid) {
    if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
      // The owner cannot be kept through a rename: rewrite the file itself.
      ::unlink(temporary.c_str());
      return write_in_place(path, content, 0);
    }
  }
  if (!write_all(fd.get(), content)) return fail(errno);
  if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  sync_directory(path.parent_path());
  return {};
}

namespace {

struct PathEntry {
  bool held = false;
  std::size_t users = 0;
};

std::mutex path_locks_mutex;
std::condition_variable path_released;
std::map<std::string, PathEntry> path_locks;

}  // namespace

PathLock::PathLock(const std::filesystem::path& path) : key_(path.native()) {
  std::unique_lock lock(path_locks_mutex);
  PathEntry& entry = path_locks[key_];
  ++entry.users;
  path_released.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
}

PathLock::~PathLock() {
  std::lock_guard lock(path_locks_mutex);
  auto found = path_locks.find(key_);
  found->second.held = false;
  if (--found->second.users == 0) path_locks.erase(found);
  path_released.notify_all();
}

}  // namespace morvu::tool
