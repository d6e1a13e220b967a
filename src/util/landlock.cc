#include "util/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "util/concat.h"
#include "util/file.h"

// Installed kernel headers may predate the parts used here; the values are
// fixed by the kernel's interface.
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif

namespace morvu::landlock {

namespace {

// The ruleset attribute up to its network field; the kernel reads as many
// bytes as it is told, so an older kernel is given only the first field.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
};

struct __attribute__((packed)) PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
};

constexpr int rule_path_beneath = 1;

// Truncation is a write that only ABI 3 can refuse; without it a fence on
// writes would have a hole, so 3 is the least this program accepts.
constexpr int files_abi = 3;
constexpr int network_abi = 4;

constexpr std::uint64_t write_access = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                       LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                       LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                       LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                       LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
                                       LANDLOCK_ACCESS_FS_REFER | LANDLOCK_ACCESS_FS_TRUNCATE;
// The rights that make sense on a file that is not a directory.
constexpr std::uint64_t file_access =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE | LANDLOCK_ACCESS_FS_IOCTL_DEV;

constexpr const char* writable_devices[] = {"/dev/null", "/dev/tty", "/dev/zero"};

std::string unavailable(int error) {
  if (error == ENOSYS) return "sandbox: this kernel has no Landlock, so commands cannot be confined";
  if (error == EOPNOTSUPP) return "sandbox: Landlock is disabled on this system, so commands cannot be confined";
  return concat("sandbox: Landlock cannot be used: ", std::strerror(error));
}

std::expected<void, std::string> add_path_rule(int ruleset, const std::filesystem::path& path,
                                               std::uint64_t access, bool directory) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  if (fd.get() < 0) return std::unexpected(concat("sandbox: cannot open ", path_text(path), ": ", std::strerror(errno)));
  const PathBeneathAttr rule{access, fd.get()};
  if (::syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0) != 0) {
    return std::unexpected(concat("sandbox: cannot allow writes below ", path_text(path), ": ", std::strerror(errno)));
  }
  return {};
}

}  // namespace

int abi_version() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (version < 0) return -errno;
  return static_cast<int>(version);
}

std::expected<Confinement, std::string> Confinement::prepare(const Fence& fence) {
  const int abi = abi_version();
  if (abi < 0) return std::unexpected(unavailable(-abi));
  if (fence.fence_files && abi < files_abi) {
    return std::unexpected(concat("sandbox: confining writes needs Landlock ABI ", files_abi,
                                  " or later; this kernel has ABI ", abi));
  }
  if (fence.no_network && abi < network_abi) {
    return std::unexpected(concat("sandbox: refusing TCP needs Landlock ABI ", network_abi,
                                  " or later; this kernel has ABI ", abi));
  }

  std::uint64_t handled_fs = 0;
  if (fence.fence_files) {
    handled_fs = write_access;
    // Device ioctls are refused outside the fence where the kernel can: a
    // device opened for reading is no way around it.
    if (abi >= 5) handled_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
  }
  const RulesetAttr attr{handled_fs, fence.no_network ? LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP
                                                      : 0};
  const std::size_t size = fence.no_network ? sizeof attr : sizeof attr.handled_access_fs;
  UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
  if (ruleset.get() < 0) return std::unexpected(unavailable(errno));

  if (fence.fence_files) {
    for (const std::filesystem::path& directory : fence.writable) {
      if (auto added = add_path_rule(ruleset.get(), directory, handled_fs, true); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
    for (const char* device : writable_devices) {
      // A device this system lacks needs no rule.
      if (::access(device, F_OK) != 0) continue;
      if (auto added = add_path_rule(ruleset.get(), device, handled_fs & file_access, false); !added) {
        return std::unexpected(std::move(added.error()));
      }
    }
  }
  return Confinement(std::move(ruleset), abi);
}

int Confinement::apply() const noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_.get(), 0) != 0) return errno;
  return 0;
}

}  // namespace morvu::landlock
