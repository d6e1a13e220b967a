#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <system_error>
#include <thread>

#include "util/concat.h"
#include "util/interrupt.h"
#include "util/landlock.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

extern char** environ;

namespace morvu {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(200);
constexpr auto reader_grace = std::chrono::seconds(5);

std::atomic<bool> fail_reader_start{false};

enum class Group { inherit, own };

struct Spawned {
  pid_t pid = -1;
  UniqueFd output;
  UniqueFd error_output;
};

// The program's environment without the API key: what the model's commands get.
std::vector<char*> environment_without_api_key() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("ANTHROPIC_API_KEY=")) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

std::expected<Spawned, AgentError> spawn_captured(const std::string& program, const std::vector<std::string>& argv,
                                                  const std::filesystem::path& working_directory, Group group,
                                                  char* const* environment = environ, int directory_fd = -1,
                                                  const landlock::Confinement* confinement = nullptr) {
  // Close-on-exec, so that tool threads spawning at the same time do not hand
  // each other's pipe ends to their children and keep the pipes open.
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) return std::unexpected(AgentError::io_errno(errno));
  UniqueFd output_read(output_pipe[0]), output_write(output_pipe[1]);
  int error_pipe[2];
  if (::pipe2(error_pipe, O_CLOEXEC) != 0) return std::unexpected(AgentError::io_errno(errno));
  UniqueFd error_read(error_pipe[0]), error_write(error_pipe[1]);

  SpawnOptions options;
  options.program = program;
  options.argv = argv;
  options.environment = environment;
  options.working_directory = working_directory;
  options.directory_fd = directory_fd;
  options.streams = {ChildStream::null(), ChildStream::descriptor(output_write.get()),
                     ChildStream::descriptor(error_write.get())};
  options.own_group = group == Group::own;
  // Ignored here, these would break the command: an ignored SIGPIPE, for one,
  // leaves shell pipelines running on.
  options.default_signals = {SIGINT, SIGPIPE, SIGQUIT, SIGXFSZ};
  options.empty_signal_mask = true;
  if (confinement != nullptr) options.child_setup = [confinement] { return confinement->apply(); };
  auto pid = spawn_process(options);
  if (!pid) return std::unexpected(AgentError::io_errno(pid.error()));
  return Spawned{*pid, std::move(output_read), std::move(error_read)};
}

// Reads both pipes until both are closed, servicing whichever has data so that
// neither fills up and stalls the writer, and hands each piece to `sink` with
// the pipe's index (0 output, 1 error output). A byte on `stop_fd` (when it is
// not -1) ends the reading early. Returns 0, or the errno of a failure.
template <typename Sink>
int drain(int output_fd, int error_fd, int stop_fd, Sink&& sink) {
  pollfd fds[3] = {{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) return 0;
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
        sink(i, std::string_view(buffer, static_cast<std::size_t>(got)));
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
// whenever it is listed. The table grows by whole chunks that are linked once
// and never freed: a signal handler may be walking them at any moment, and
// slots never move, so no command is missed while the table grows.
struct GroupChunk {
  std::array<std::atomic<pid_t>, 64> slots{};
  std::atomic<GroupChunk*> next{nullptr};
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "signal handlers read the running groups");
static_assert(std::atomic<GroupChunk*>::is_always_lock_free, "signal handlers walk the chunks");
GroupChunk first_group_chunk;
std::mutex group_chunk_growth;

// Throws std::bad_alloc when no further chunk can be had.
void track_group(pid_t group) {
  for (GroupChunk* chunk = &first_group_chunk;;) {
    for (auto& slot : chunk->slots) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, group)) return;
    }
    GroupChunk* next = chunk->next.load();
    if (next == nullptr) {
      std::lock_guard lock(group_chunk_growth);
      next = chunk->next.load();
      if (next == nullptr) {
        next = new GroupChunk;  // never freed, see above
        chunk->next.store(next);
      }
    }
    chunk = next;
  }
}

void untrack_group(pid_t group) {
  for (GroupChunk* chunk = &first_group_chunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (auto& slot : chunk->slots) {
      pid_t listed = group;
      if (slot.compare_exchange_strong(listed, 0)) return;
    }
  }
}

// The bytes a model's command keeps of each stream: what the tail cut can
// return, and a little more so that the cut's character boundary is in reach.
constexpr std::size_t model_output_keep = 32768;
static_assert(model_output_keep > tail_byte_limit + 4);

// What a command's reader and its runner share. The runner may return before
// the reader ends (after a timeout), so both hold it through a shared_ptr.
struct Channel {
  std::mutex mutex;
  std::condition_variable changed;
  // The reader's result: the streams, and the shell's exit code once reaped.
  std::optional<std::expected<int, AgentError>> message;
  OutputTail output;
  OutputTail error_output;
  bool closed = false;
  // Set once the shell has been reaped: from then on its id may belong to a
  // new process, so the runner must not signal it any more.
  bool reaped = false;
  pid_t group = -1;
  // A byte written to `stop_write` makes the reader stop reading, close the
  // pipes and reap. Both ends live as long as the channel, so the write never
  // meets a closed pipe (and SIGPIPE).
  UniqueFd stop_read;
  UniqueFd stop_write;

  // Kills the command's whole process group unless it is gone. Caller holds `mutex`.
  void kill_group() {
    if (!reaped) ::kill(-group, SIGKILL);
  }
  void stop_reader() {
    const char byte = 0;
    (void)!::write(stop_write.get(), &byte, 1);
  }
};

// Ends and reaps the shell; the caller holds the channel's lock. Returns the
// status, or the errno of a failed wait.
std::expected<int, int> reap(Channel& channel) {
  untrack_group(channel.group);
  int status = 0;
  while (::waitpid(channel.group, &status, 0) < 0) {
    if (errno != EINTR) {
      channel.reaped = true;
      return std::unexpected(errno);
    }
  }
  channel.reaped = true;
  return status;
}

void read_command(const std::shared_ptr<Channel>& channel, UniqueFd output_fd, UniqueFd error_fd) noexcept {
  int read_failure = 0;
  OutputTail output(channel->output), error_output(channel->error_output);
  try {
    read_failure = drain(output_fd.get(), error_fd.get(), channel->stop_read.get(), [&](int index, std::string_view bytes) {
      (index == 0 ? output : error_output).add(bytes);
    });
    output.finish();
    error_output.finish();
  } catch (...) {
    // Out of memory while holding what the command printed: no outcome, but
    // the command must still be ended and reaped, and the program go on.
    read_failure = -1;
  }
  // Closed at once, so that a writer still holding them gets an error
  // instead of an audience.
  output_fd = UniqueFd();
  error_fd = UniqueFd();

  std::lock_guard lock(channel->mutex);
  if (read_failure != 0) {
    // No outcome to report; still end and reap the command so it neither runs
    // on unattended nor stays behind as a zombie.
    channel->kill_group();
    (void)reap(*channel);
    channel->closed = true;
    channel->changed.notify_all();
    return;
  }
  // The pipes are closed (or the runner asked to stop after killing the
  // group), so the shell has ended or is about to.
  auto status = reap(*channel);
  channel->output = std::move(output);
  channel->error_output = std::move(error_output);
  if (status) {
    channel->message = exit_code_of(*status);
  } else {
    channel->message = std::unexpected(AgentError::io_errno(status.error()));
  }
  channel->closed = true;
  channel->changed.notify_all();
}

// The joined parts of one text: the counts a cut needs of the whole text, and
// its kept end.
struct Joined {
  std::uint64_t bytes = 0;
  std::uint64_t feeds = 0;
  std::uint64_t pairs = 0;  // carriage return + line feed
  char last = 0;
  std::string kept;         // the end of the text; all of it unless `partial`
  bool partial = false;

  void add(std::string_view text, std::uint64_t dropped_bytes = 0, std::uint64_t dropped_feeds = 0,
           std::uint64_t dropped_pairs = 0) {
    if (text.empty() && dropped_bytes == 0) return;
    feeds += dropped_feeds;
    pairs += dropped_pairs;
    if (dropped_bytes > 0) {
      // Whatever came before is not kept any more.
      kept.clear();
      partial = true;
    } else if (last == '\r' && text.front() == '\n') {
      ++pairs;
    }
    bytes += dropped_bytes + text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++feeds;
      if (i > 0 && text[i - 1] == '\r') ++pairs;
    }
    kept.append(text);
    if (!text.empty()) last = text.back();
  }
  void add(const OutputTail& tail) {
    add(tail.kept(), tail.size() - tail.kept().size(), tail.dropped_feeds(), tail.dropped_pairs());
  }
};

}  // namespace

void OutputTail::add(std::string_view bytes) {
  if (pending_.empty()) {
    convert(bytes);
    return;
  }
  const std::string joined = concat(std::exchange(pending_, std::string()), bytes);
  convert(joined);
}

void OutputTail::convert(std::string_view bytes) {
  // A character cut by the end of this read waits for the rest of its bytes.
  const std::size_t hold = incomplete_utf8_tail(bytes);
  append_text(lossy_utf8(bytes.substr(0, bytes.size() - hold)));
  pending_.assign(bytes.substr(bytes.size() - hold));
}

void OutputTail::finish() {
  if (pending_.empty()) return;
  append_text(lossy_utf8(pending_));
  pending_.clear();
}

void OutputTail::append_text(std::string_view text) {
  kept_.append(text);
  if (keep_ == 0 || kept_.size() <= 2 * keep_) return;
  std::size_t drop = kept_.size() - keep_;
  // A carriage return and its line feed stay together on one side of the drop.
  if (kept_[drop] == '\n' && kept_[drop - 1] == '\r') --drop;
  const std::string_view dropped(kept_.data(), drop);
  for (std::size_t i = 0; i < dropped.size(); ++i) {
    if (dropped[i] != '\n') continue;
    ++dropped_feeds_;
    if (i > 0 && dropped[i - 1] == '\r') ++dropped_pairs_;
  }
  dropped_bytes_ += drop;
  kept_.erase(0, drop);
}

std::string cut_command_output(const OutputTail& output, const OutputTail& error_output, std::optional<int> exit_code,
                               std::string_view notice) {
  // The whole text, as format_command_output and the notice would make it.
  Joined text;
  if (exit_code) {
    if (output.size() > 0) text.add(output);
    if (error_output.size() > 0) {
      if (text.bytes > 0) text.add("\n");
      text.add("stderr: ");
      text.add(error_output);
    }
    if (*exit_code != 0) {
      if (text.bytes > 0) text.add("\n");
      text.add(concat("exit code: ", *exit_code));
    }
    if (text.bytes == 0) text.add("(no output, exit code 0)");
    if (!notice.empty()) {
      text.add("\n");
      text.add(notice);
    }
  } else {
    text.add(notice);
  }

  // The same cut as truncate_tail, on the whole text of which only the end is at hand.
  const std::uint64_t lines = text.feeds + (text.bytes > 0 && text.last != '\n' ? 1 : 0);
  if (text.bytes <= tail_byte_limit && lines <= tail_line_limit) return std::move(text.kept);
  const std::uint64_t offset = text.bytes - text.kept.size();  // where the kept end begins
  std::uint64_t estimate = 0;
  if (lines > tail_line_limit) {
    // truncate_tail counts each skipped line with one byte for its line feed
    // but none for a carriage return before it.
    const std::uint64_t skip = lines - tail_line_limit;
    std::uint64_t feeds_after = text.feeds - skip;
    std::uint64_t pairs_after = 0;
    for (std::size_t i = text.kept.size(); i-- > 0;) {
      if (text.kept[i] != '\n') continue;
      if (feeds_after == 0) {
        estimate = offset + i + 1 - (text.pairs - pairs_after);
        break;
      }
      --feeds_after;
      if (i > 0 && text.kept[i - 1] == '\r') ++pairs_after;
    }
    // Not found: the line cut lies in the dropped front, before the byte cut.
  }
  const std::uint64_t byte_floor = text.bytes > tail_byte_limit ? text.bytes - tail_byte_limit : 0;
  const std::uint64_t cut = std::max(estimate, byte_floor);
  std::size_t at = text.kept.size();
  if (cut < text.bytes) at = ceil_char_boundary(text.kept, static_cast<std::size_t>(cut - offset));
  return concat("... (", lines, " lines, ", text.bytes, " bytes total)\n", std::string_view(text.kept).substr(at));
}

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
                                                   CommandOrigin origin, const landlock::Confinement* confinement) {
  if (timeout_seconds == 0) timeout_seconds = 1;
  int stop_pipe[2];
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return std::unexpected(AgentError::io_errno(errno));
  UniqueFd stop_read(stop_pipe[0]), stop_write(stop_pipe[1]);

  const bool for_model = origin == CommandOrigin::model;
  const std::vector<char*> model_environment = for_model ? environment_without_api_key() : std::vector<char*>{};
  auto spawned = spawn_captured("bash", {"bash", "-c", std::string(command)}, working_directory, Group::own,
                                for_model ? model_environment.data() : environ, -1, confinement);
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  auto channel = std::make_shared<Channel>();
  channel->group = spawned->pid;
  channel->stop_read = std::move(stop_read);
  channel->stop_write = std::move(stop_write);
  const std::size_t keep = for_model ? model_output_keep : 0;
  channel->output = OutputTail(keep);
  channel->error_output = OutputTail(keep);
  // The shell runs already: when its reader cannot start, it is killed with
  // its group, reaped and taken off the table before the error goes back.
  const auto abandon = [&channel](int error) {
    std::lock_guard lock(channel->mutex);
    channel->kill_group();
    (void)reap(*channel);  // takes the group off the table
    return std::unexpected(AgentError::io_errno(error));
  };
  try {
    track_group(channel->group);
  } catch (const std::bad_alloc&) {
    return abandon(ENOMEM);
  }
  try {
    if (fail_reader_start.exchange(false)) {
      throw std::system_error(EAGAIN, std::generic_category(), "cannot start the command's reader");
    }
    // Detached on purpose: after a timeout, a process that left the group can
    // keep the pipes open after this call has returned; the reader then
    // closes them on its own once told to stop.
    std::thread(read_command, channel, std::move(spawned->output), std::move(spawned->error_output)).detach();
  } catch (const std::system_error& failure) {
    return abandon(failure.code().value());
  } catch (const std::bad_alloc&) {
    return abandon(ENOMEM);
  }

  const auto start = Clock::now();
  const auto has_ended = [&channel] { return channel->closed; };
  // The text of what has arrived; for the user's commands the whole of it.
  const auto result_text = [&channel, for_model](std::string_view notice) -> std::string {
    std::optional<int> code;
    if (channel->message && channel->message->has_value()) code = **channel->message;
    if (for_model) return cut_command_output(channel->output, channel->error_output, code, notice);
    if (!code) return std::string(notice);
    std::string text = format_command_output(
        CommandOutcome{*code, channel->output.kept(), channel->error_output.kept()});
    if (!notice.empty()) text += concat("\n", notice);
    return text;
  };
  // Gives up on the reader: it stops, closes the pipes and reaps the shell.
  // Waits a little for that, so that what was read until then can be shown.
  const auto give_up = [&channel, &has_ended](std::unique_lock<std::mutex>& lock) {
    if (!channel->changed.wait_for(lock, reader_grace, has_ended)) {
      channel->stop_reader();
      channel->changed.wait_for(lock, reader_grace, has_ended);
    }
  };
  std::unique_lock lock(channel->mutex);
  while (true) {
    channel->changed.wait_for(lock, poll_interval, has_ended);
    if (channel->message) {
      if (!*channel->message) return std::unexpected(std::move(channel->message->error()));
      return result_text("");
    }
    if (channel->closed) return std::unexpected(AgentError::tool("bash", "command thread panicked"));

    if (interrupt_requested()) {
      channel->kill_group();
      give_up(lock);
      return std::unexpected(AgentError::tool("bash", "(cancelled)"));
    }

    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    if (static_cast<std::uint64_t>(elapsed) >= timeout_seconds) {
      channel->kill_group();
      give_up(lock);
      return result_text(concat("(timed out after ", timeout_seconds, "s)"));
    }
  }
}

void kill_running_commands() {
  for (const GroupChunk* chunk = &first_group_chunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (const auto& slot : chunk->slots) {
      if (const pid_t group = slot.load(); group > 0) ::kill(-group, SIGKILL);
    }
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

namespace {

// Where execve is tried for `program`, in order: the program itself when it
// holds a slash, else each directory of PATH (an empty one meaning the current
// directory), as posix_spawnp searches.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  if (program.empty()) return {};
  const char* search = std::getenv("PATH");
  std::string_view directories = search != nullptr ? search : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  while (true) {
    const std::size_t colon = directories.find(':');
    const std::string_view directory = directories.substr(0, colon);
    candidates.push_back(directory.empty() ? program : concat(directory, "/", program));
    if (colon == std::string_view::npos) return candidates;
    directories.remove_prefix(colon + 1);
  }
}

// Reports the errno of a failed step to the parent, then ends the child.
[[noreturn]] void child_fails(int report_fd, int error) {
  [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Marks every descriptor from 3 up close-on-exec. Only system calls: it runs
// in the child.
void close_others_at_exec() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without close_range: each descriptor below the limit in turn.
  rlimit limit{};
  rlim_t last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) last = limit.rlim_cur;
  for (rlim_t fd = 3; fd < last; ++fd) {
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
}

// The child's part of spawn_process, between fork and exec. Everything it
// uses was made before the fork: in a process with other threads it may only
// make async-signal-safe calls.
[[noreturn]] void become_program(const SpawnOptions& options, const std::vector<std::string>& candidates,
                                 char* const* argv, char* const* environment, const sigset_t& defaults,
                                 const sigset_t& mask, int report_fd) {
  // No handler of this program may run here; the exec would reset them
  // anyway. The listed ignored ones must not be inherited either.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
    if (handled || (current.sa_handler == SIG_IGN && sigismember(&defaults, signal_number) == 1)) {
      struct sigaction default_handling {};
      default_handling.sa_handler = SIG_DFL;
      ::sigaction(signal_number, &default_handling, nullptr);
    }
  }
  if (options.own_group && ::setpgid(0, 0) != 0) child_fails(report_fd, errno);

  // A given descriptor that is itself 0, 1 or 2 moves up first, so that
  // setting up one stream cannot overwrite what another is to become.
  int given[3] = {-1, -1, -1};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = options.streams[static_cast<std::size_t>(target)];
    if (stream.kind != ChildStream::Kind::descriptor) continue;
    given[target] = stream.fd < 3 ? ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3) : stream.fd;
    if (given[target] < 0) child_fails(report_fd, errno);
  }
  for (int target = 0; target < 3; ++target) {
    const ChildStream& stream = options.streams[static_cast<std::size_t>(target)];
    if (stream.kind == ChildStream::Kind::null) {
      const int null_fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (null_fd < 0) child_fails(report_fd, errno);
      if (null_fd != target) {
        if (::dup2(null_fd, target) < 0) child_fails(report_fd, errno);
        ::close(null_fd);
      }
    } else if (stream.kind == ChildStream::Kind::descriptor) {
      if (::dup2(given[target], target) < 0) child_fails(report_fd, errno);
    }
  }

  if (options.directory_fd >= 0) {
    if (::fchdir(options.directory_fd) != 0) child_fails(report_fd, errno);
  } else if (options.working_directory && ::chdir(options.working_directory->c_str()) != 0) {
    child_fails(report_fd, errno);
  }
  close_others_at_exec();
  if (options.child_setup) {
    if (const int failure = options.child_setup(); failure != 0) child_fails(report_fd, failure);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  bool denied = false;
  for (const std::string& candidate : candidates) {
    ::execve(candidate.c_str(), argv, environment);
    switch (errno) {
      case EACCES:
        denied = true;
        [[fallthrough]];
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        continue;
      default:
        child_fails(report_fd, errno);
    }
  }
  child_fails(report_fd, denied ? EACCES : candidates.empty() ? ENOENT : errno);
}

}  // namespace

std::expected<pid_t, int> spawn_process(const SpawnOptions& options) {
  const std::vector<std::string> candidates = exec_candidates(options.program);
  if (candidates.empty()) return std::unexpected(ENOENT);
  std::vector<char*> argv;
  for (const std::string& argument : options.argv) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  char* const* environment = options.environment != nullptr ? options.environment : environ;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal_number : options.default_signals) sigaddset(&defaults, signal_number);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  UniqueFd report_read(report[0]), report_write(report[1]);

  // Everything blocked until the child has reset the handlers: none of this
  // program's may run in it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  sigset_t mask = previous;
  if (options.empty_signal_mask) sigemptyset(&mask);
  const pid_t pid = ::fork();
  if (pid == 0) become_program(options, candidates, argv.data(), environment, defaults, mask, report[1]);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(fork_error);

  // The report pipe closes at the exec; an errno in it means the program never ran.
  report_write = UniqueFd();
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(child_error);
  }
  return pid;
}

namespace testing_hooks {
void fail_next_reader_start() { fail_reader_start.store(true); }
}  // namespace testing_hooks

std::expected<CommandOutcome, AgentError> run_program_lines(const std::filesystem::path& program,
                                                            const std::vector<std::string>& arguments,
                                                            const std::filesystem::path& working_directory,
                                                            const std::function<void(std::string_view)>& on_line) {
  constexpr std::size_t error_keep = 64 * 1024;
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto spawned = spawn_captured(program.string(), argv, working_directory, Group::inherit);
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  std::string line, error_output;
  int read_failure = 0;
  try {
    read_failure = drain(spawned->output.get(), spawned->error_output.get(), -1, [&](int index, std::string_view bytes) {
      if (index == 1) {
        error_output.append(bytes.substr(0, error_keep - std::min(error_keep, error_output.size())));
        return;
      }
      while (!bytes.empty()) {
        const std::size_t feed = bytes.find('\n');
        if (feed == std::string_view::npos) {
          line.append(bytes);
          return;
        }
        line.append(bytes.substr(0, feed + 1));
        bytes.remove_prefix(feed + 1);
        on_line(line);
        line.clear();
      }
    });
    if (read_failure == 0 && !line.empty()) on_line(line);
  } catch (const std::bad_alloc&) {
    read_failure = ENOMEM;
  }
  if (read_failure != 0) ::kill(spawned->pid, SIGKILL);  // not reaped yet, so the id is still ours
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(AgentError::io_errno(errno));
  }
  if (read_failure != 0) return std::unexpected(AgentError::io_errno(read_failure));
  return CommandOutcome{exit_code_of(status), "", lossy_utf8(error_output)};
}

std::expected<CommandOutcome, AgentError> run_program(const std::filesystem::path& program,
                                                      const std::vector<std::string>& arguments,
                                                      const std::filesystem::path& working_directory,
                                                      int directory_fd) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto spawned = spawn_captured(program.string(), argv, working_directory, Group::inherit, environ, directory_fd);
  if (!spawned) return std::unexpected(std::move(spawned.error()));

  std::string output, error_output;
  const int read_failure = drain(spawned->output.get(), spawned->error_output.get(), -1,
                                 [&](int index, std::string_view bytes) { (index == 0 ? output : error_output).append(bytes); });
  if (read_failure != 0) ::kill(spawned->pid, SIGKILL);  // not reaped yet, so the id is still ours
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(AgentError::io_errno(errno));
  }
  if (read_failure != 0) return std::unexpected(AgentError::io_errno(read_failure));
  return make_outcome(status, output, error_output);
}

}  // namespace morvu
