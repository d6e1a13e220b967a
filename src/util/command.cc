#include "util/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "util/concat.h"
#include "util/interrupt.h"
#include "util/landlock.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

extern char** environ;

namespace morvu {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(200);
constexpr auto reader_grace = std::chrono::seconds(5);

enum class Input { inherit, null_device };
enum class Group { inherit, own };

struct Spawned {
  pid_t pid = -1;
  UniqueFd output;
  UniqueFd error_output;
};

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
};

std::expected<Spawned, AgentError> spawn_captured(const std::string& program, const std::vector<std::string>& argv,
                                                  const std::filesystem::path& working_directory, Input input,
                                                  Group group, const landlock::Confinement* confinement = nullptr) {
  // Close-on-exec, so that tool threads spawning at the same time do not hand
  // each other's pipe ends to their children and keep the pipes open.
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) return std::unexpected(AgentError::io_errno(errno));
  UniqueFd output_read(output_pipe[0]), output_write(output_pipe[1]);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(AgentError::io_errno(errno));
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  if (confinement != nullptr) {
    // posix_spawn runs no code of ours in the child, so a confined command is
    // started by hand; the program is looked up here, before the fork.
    std::optional<std::filesystem::path> found =
        program.find('/') == std::string::npos ? find_program(program) : std::filesystem::path(program);
    if (!found) return std::unexpected(AgentError::io_errno(ENOENT));
    auto pid = landlock::spawn_confined(*confinement, found->string(), argv, environ, working_directory,
                                        output_write.get(), error_write.get(), input == Input::null_device,
                                        group == Group::own);
    if (!pid) return std::unexpected(AgentError::io_errno(pid.error()));
    return Spawned{*pid, std::move(output_read), std::move(error_read)};
  }

  SpawnSetup setup;
  if (input == Input::null_device) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, output_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, error_write.get(), 2);
  posix_spawn_file_actions_addchdir_np(&setup.actions, working_directory.c_str());

  // The child starts with default handling of the signals this program handles
  // or ignores (an ignored SIGPIPE would break shell pipelines), and with
  // nothing blocked, whatever the spawning thread had blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t empty;
  sigemptyset(&empty);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  posix_spawnattr_setsigmask(&setup.attributes, &empty);
  if (group == Group::own) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> raw_argv;
  for (const std::string& argument : argv) raw_argv.push_back(const_cast<char*>(argument.c_str()));
  raw_argv.push_back(nullptr);

  pid_t pid = -1;
  const int failure =
      ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, raw_argv.data(), environ);
  if (failure != 0) return std::unexpected(AgentError::io_errno(failure));
  return Spawned{pid, std::move(output_read), std::move(error_read)};
}

// Reads both pipes until both are closed, servicing whichever has data so that
// neither fills up and stalls the writer. Returns 0, or the errno of a failure.
int drain(int output_fd, int error_fd, std::string& output, std::string& error_output) {
  pollfd fds[2] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}};
  std::string* sinks[2] = {&output, &error_output};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return errno;
      }
      if (got == 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
      } else {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  return 0;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CommandOutcome make_outcome(int status, const std::string& output, const std::string& error_output) {
  return CommandOutcome{exit_code_of(status), lossy_utf8(output), lossy_utf8(error_output)};
}

// The process groups of the commands running now; 0 marks a free slot. Atomic
// and lock-free, because kill_running_commands reads them in a signal handler.
// A group leaves the table before it is reaped, so that its id is still ours
// whenever it is listed. A reply asks for far fewer commands at once than the
// table holds; one beyond it simply runs untracked.
constexpr std::size_t tracked_group_limit = 64;
std::array<std::atomic<pid_t>, tracked_group_limit> running_groups{};
static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers read the running groups");

void track_group(pid_t group) {
  for (auto& slot : running_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void untrack_group(pid_t group) {
  for (auto& slot : running_groups) {
    pid_t listed = group;
    if (slot.compare_exchange_strong(listed, 0)) return;
  }
}

// What a command's reader and its runner share. The runner may return before
// the reader ends (after a timeout), so both hold it through a shared_ptr.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<CommandOutcome, AgentError>> message;
  bool closed = false;
  // Set once the shell has been reaped: from then on its id may belong to a
  // new process, so the runner must not signal it any more.
  bool reaped = false;
  pid_t group = -1;

  // Kills the command's whole process group unless it is gone. Caller holds `mutex`.
  void kill_group() {
    if (!reaped) ::kill(-group, SIGKILL);
  }
};

void read_command(const std::shared_ptr<Channel>& channel, UniqueFd output_fd, UniqueFd error_fd) {
  std::string output, error_output;
  const int read_failure = drain(output_fd.get(), error_fd.get(), output, error_output);
  output_fd = UniqueFd();
  error_fd = UniqueFd();

  if (read_failure != 0) {
    // No outcome to report; still end and reap the command so it neither runs
    // on unattended nor stays behind as a zombie.
    std::lock_guard lock(channel->mutex);
    channel->kill_group();
    untrack_group(channel->group);
    int status = 0;
    while (::waitpid(channel->group, &status, 0) < 0 && errno == EINTR) {
    }
    channel->reaped = true;
    channel->closed = true;
    channel->changed.notify_all();
    return;
  }

  // Wait for the end without reaping, so that the runner can still kill the
  // group safely until the reaping below happens under the lock.
  siginfo_t info{};
  int wait_failure = 0;
  while (::waitid(P_PID, static_cast<id_t>(channel->group), &info, WEXITED | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    wait_failure = errno;
    break;
  }
  std::lock_guard lock(channel->mutex);
  untrack_group(channel->group);
  int status = 0;
  if (wait_failure == 0) {
    while (::waitpid(channel->group, &status, 0) < 0) {
      if (errno == EINTR) continue;
      wait_failure = errno;
      break;
    }
  }
  channel->reaped = true;
  if (wait_failure != 0) {
    channel->message = std::unexpected(AgentError::io_errno(wait_failure));
  } else {
    channel->message = make_outcome(status, output, error_output);
  }
  channel->closed = true;
  channel->changed.notify_all();
}

}  // namespace

std::string format_command_output(const CommandOutcome& outcome) {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text.push_back('\n');
    text += part;
  };
  if (!outcome.output.empty()) add(outcome.output);
  if (!outcome.error_output.empty()) add(concat("stderr: ", outcome.error_output));
  if (outcome.exit_code != 0) add(concat("exit code: ", outcome.exit_code));
  if (text.empty()) text = "(no output, exit code 0)";
  return text;
}

std::expected<std::string, AgentError> run_command(const std::filesystem::path& working_directory,
                                                   std::string_view command, std::uint64_t timeout_seconds,
                                                   const landlock::Confinement* confinement) {
  if (timeout_seconds == 0) timeout_seconds = 1;
  auto spawned = spawn_captured("bash", {"bash", "-c", std::string(command)}, working_directory, Input::inherit,
                                Group::own, confinement);
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  auto channel = std::make_shared<Channel>();
  channel->group = spawned->pid;
  track_group(channel->group);
  // Detached on purpose: after a timeout, a process that left the group can
  // keep the pipes open long after this call has returned.
  std::thread(read_command, channel, std::move(spawned->output), std::move(spawned->error_output)).detach();

  const auto start = Clock::now();
  const auto has_ended = [&channel] { return channel->message.has_value() || channel->closed; };
  std::unique_lock lock(channel->mutex);
  while (true) {
    channel->changed.wait_for(lock, poll_interval, has_ended);
    if (channel->message) {
      if (!*channel->message) return std::unexpected(std::move(channel->message->error()));
      return format_command_output(**channel->message);
    }
    if (channel->closed) return std::unexpected(AgentError::tool("bash", "command thread panicked"));

    if (interrupt_requested()) {
      channel->kill_group();
      channel->changed.wait_for(lock, reader_grace, has_ended);
      return std::unexpected(AgentError::tool("bash", "(cancelled)"));
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (static_cast<std::uint64_t>(elapsed) >= timeout_seconds) {
      channel->kill_group();
      channel->changed.wait_for(lock, reader_grace, has_ended);
      const std::string notice = concat("(timed out after ", timeout_seconds, "s)");
      if (channel->message && channel->message->has_value()) {
        return concat(format_command_output(**channel->message), "\n", notice);
      }
      return notice;
    }
  }
}

void kill_running_commands() {
  for (const auto& slot : running_groups) {
    if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
  }
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* search = std::getenv("PATH");
  if (search == nullptr || name.empty()) return std::nullopt;
  std::string_view directories = search;
  while (true) {
    const std::size_t colon = directories.find(':');
    std::string_view directory = directories.substr(0, colon);
    if (directory.empty()) directory = ".";
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    directories.remove_prefix(colon + 1);
  }
}

std::expected<CommandOutcome, AgentError> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_directory) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto spawned = spawn_captured(program.string(), argv, working_directory, Input::null_device, Group::inherit);
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  std::string output, error_output;
  const int read_failure = drain(spawned->output.get(), spawned->error_output.get(), output, error_output);
  if (read_failure != 0) ::kill(spawned->pid, SIGKILL);  // not reaped yet, so the id is still ours
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(AgentError::io_errno(errno));
  }
  if (read_failure != 0) return std::unexpected(AgentError::io_errno(read_failure));
  return make_outcome(status, output, error_output);
}

}  // namespace morvu
