#pragma once
// Confining the commands the model runs with the kernel's Landlock: writes
// only below a few directories, optionally no TCP. The rules are prepared once
// in this process; a command's child applies them between fork and exec, so
// they hold for everything the command starts and cannot be lifted from inside.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace morvu::landlock {

// What the commands may still do.
struct Fence {
  // Writing, creating, removing and renaming only below these directories
  // (and in /dev/null, /dev/tty, /dev/zero). Empty: file access is not fenced.
  std::vector<std::filesystem::path> writable;
  bool fence_files = false;
  // Refuse TCP connect and bind.
  bool no_network = false;
};

// The highest Landlock ABI the kernel offers, or the negated errno of the
// failed query (-ENOSYS: no Landlock; -EOPNOTSUPP: disabled at boot).
int abi_version();

// A prepared ruleset, ready to be applied in a child.
class Confinement {
 public:
  // Fails closed with one line of text when the kernel cannot enforce every
  // part of `fence`: Landlock missing or disabled, or its ABI too old (writes
  // need 3, for truncation; the network rule needs 4).
  static std::expected<Confinement, std::string> prepare(const Fence& fence);

  // Restricts the calling thread for good: no new privileges, then the
  // ruleset. Only system calls, so it may run in a child between fork and
  // exec. Returns 0 or the errno of the failing call.
  int apply() const noexcept;

  int abi() const { return abi_; }

 private:
  Confinement(UniqueFd ruleset, int abi) : ruleset_(std::move(ruleset)), abi_(abi) {}
  UniqueFd ruleset_;
  int abi_ = 0;
};

}  // namespace morvu::landlock
