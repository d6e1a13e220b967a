#include "tool/file_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "util/concat.h"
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

// Opens the existing file `name` for writing without following a link or
// waiting on a FIFO; the non-blocking mode is taken off again for the writes.
std::expected<UniqueFd, AgentError> open_for_writing(int directory, const std::string& name, int flags) {
  UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags));
  if (fd.get() < 0) return io_failure(errno);
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

std::expected<void, AgentError> write_in_place(int directory, const std::string& name, std::string_view content,
                                               int flags) {
  auto fd = open_for_writing(directory, name, flags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto room = claim_room(fd->get(), content.size()); !room) return room;
  if (!write_all(fd->get(), content)) return io_failure(errno);
  if (::ftruncate(fd->get(), static_cast<off_t>(content.size())) != 0) return io_failure(errno);
  if (::close(fd->release()) != 0) return io_failure(errno);
  return {};
}

// How often a name that is missing at one look and present at the next is
// looked at again before the write gives up.
constexpr int store_attempts = 8;

}  // namespace

std::expected<void, AgentError> store_file(int directory, const std::string& name, std::string_view content) {
  struct stat existing {};
  for (int attempt = 0;; ++attempt) {
    if (::fstatat(directory, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) break;
    if (errno != ENOENT) return io_failure(errno);
    // A new file: nothing to lose, and creating it exclusively keeps a file
    // that appeared meanwhile from being clobbered by a half-written one.
    UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0 && errno == EEXIST) {
      // Something appeared under the name (a dangling link, for one): look again, a few times.
      if (attempt + 1 >= store_attempts) return io_failure(EEXIST);
      continue;
    }
    if (fd.get() < 0) return io_failure(errno);
    if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) {
      const int code = errno;
      ::unlinkat(directory, name.c_str(), 0);
      return io_failure(code);
    }
    if (::close(fd.release()) != 0) return io_failure(errno);
    return {};
  }
  // The checked name held no link; one there now was put in since.
  if (S_ISLNK(existing.st_mode)) return io_failure(ELOOP);
  if (S_ISFIFO(existing.st_mode) || S_ISSOCK(existing.st_mode)) {
    return std::unexpected(AgentError::io("not a regular file"));
  }
  if (!S_ISREG(existing.st_mode)) return write_in_place(directory, name, content, O_TRUNC);
  // Other names of the same file would keep the old content after a rename.
  if (existing.st_nlink > 1) return write_in_place(directory, name, content, 0);

  auto temporary = create_temporary_at(directory, name);
  if (!temporary) {
    // No temporary file is possible here (a directory we may not write to
    // holding a file we may): the file itself is all there is.
    const int code = temporary.error();
    if (code == EACCES || code == EPERM || code == EROFS) return write_in_place(directory, name, content, 0);
    return io_failure(code);
  }
  struct stat made {};
  const bool owner_differs = ::fstat(temporary->fd.get(), &made) != 0 || made.st_uid != existing.st_uid ||
                             made.st_gid != existing.st_gid;
  if (owner_differs && ::fchown(temporary->fd.get(), existing.st_uid, existing.st_gid) != 0) {
    // The owner cannot be kept through a rename: rewrite the file itself.
    ::unlinkat(directory, temporary->name.c_str(), 0);
    return write_in_place(directory, name, content, 0);
  }
  if (auto done = commit_temporary_at(directory, std::move(*temporary), name, content, existing.st_mode); !done) {
    return io_failure(done.error());
  }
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
