#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

#include "util/concat.h"
#include "util/process.h"
#include "util/process_table.h"

extern char** environ;

namespace morvu::mcp {

namespace {

constexpr auto termination_grace = std::chrono::seconds(2);
constexpr auto reap_step = std::chrono::milliseconds(20);

// A line longer than this is no message a client could use; the server is
// treated as broken instead of growing the buffer without bound.
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;

std::string describe_status(int status) {
  if (WIFEXITED(status)) return concat("exited with code ", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return concat("ended by signal ", WTERMSIG(status));
  return "ended";
}

// The program's environment with the configured variables laid over it.
std::vector<std::string> server_environment(const ServerConfig& config) {
  std::map<std::string, std::string> variables;
  std::vector<std::string> order;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    std::string name(text.substr(0, equals));
    if (variables.emplace(name, std::string(text.substr(equals + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : config.env) {
    if (variables.find(name) == variables.end()) order.push_back(name);
    variables[name] = value;
  }
  std::vector<std::string> result;
  result.reserve(order.size());
  for (const std::string& name : order) result.push_back(concat(name, "=", variables[name]));
  return result;
}

}  // namespace

StdioTransport::StdioTransport(ServerConfig config, std::filesystem::path working_directory,
                               std::filesystem::path log_path)
    : config_(std::move(config)),
      working_directory_(std::move(working_directory)),
      log_path_(std::move(log_path)) {}

StdioTransport::~StdioTransport() { shutdown(); }

std::expected<void, std::string> StdioTransport::start(Receive receive, Closed closed) {
  // Held throughout, so that a shutdown on another thread either comes first
  // (and nothing is spawned) or finds the server and the reader in place.
  std::lock_guard process_lock(process_mutex_);
  if (stopped_) return std::unexpected("the connection was closed");
  std::error_code ignored;
  std::filesystem::create_directories(log_path_.parent_path(), ignored);
  UniqueFd log(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (log.get() < 0) log = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));

  int input_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input_pair) != 0) {
    return std::unexpected(concat("cannot make a socket: ", std::strerror(errno)));
  }
  UniqueFd input_ours(input_pair[0]), input_theirs(input_pair[1]);
  int output_pipe[2];
  if (::pipe2(output_pipe, O_CLOEXEC) != 0) return std::unexpected(concat("cannot make a pipe: ", std::strerror(errno)));
  UniqueFd output_ours(output_pipe[0]), output_theirs(output_pipe[1]);
  int wake_pipe[2];
  if (::pipe2(wake_pipe, O_CLOEXEC) != 0) return std::unexpected(concat("cannot make a pipe: ", std::strerror(errno)));
  wake_read_ = UniqueFd(wake_pipe[0]);
  wake_write_ = UniqueFd(wake_pipe[1]);

  SpawnOptions options;
  options.program = config_.command;
  options.argv = {config_.command};
  options.argv.insert(options.argv.end(), config_.args.begin(), config_.args.end());
  std::vector<std::string> environment = server_environment(config_);
  std::vector<char*> raw_environment;
  for (std::string& entry : environment) raw_environment.push_back(entry.data());
  raw_environment.push_back(nullptr);
  options.environment = raw_environment.data();
  options.working_directory = working_directory_;
  options.streams = {ChildStream::descriptor(input_theirs.get()), ChildStream::descriptor(output_theirs.get()),
                     ChildStream::descriptor(log.get())};
  // A process group of its own: Ctrl-C at the terminal is morvu's to handle
  // (it cancels the call), and the whole group can be ended together.
  options.own_group = true;
  options.default_signals = {SIGINT, SIGPIPE, SIGQUIT, SIGXFSZ, SIGTERM, SIGHUP};
  options.empty_signal_mask = true;
  const auto pid = spawn_process(options);
  if (!pid) return std::unexpected(concat("cannot start ", config_.command, ": ", std::strerror(pid.error())));
  pid_ = *pid;
  track_server_group(*pid);
  input_ = std::move(input_ours);
  output_ = std::move(output_ours);
  try {
    reader_ = std::thread([this, receive = std::move(receive), closed = std::move(closed)]() mutable {
      read_output(std::move(receive), std::move(closed));
    });
  } catch (const std::system_error& failure) {
    // Nobody would read the server: it must not run on unheard.
    ::kill(-pid_, SIGKILL);
    reap();
    return std::unexpected(concat("cannot start ", config_.command, ": no thread to read it (", failure.what(), ")"));
  }
  return {};
}

void StdioTransport::read_output(Receive receive, Closed closed) {
  std::string buffer;
  char chunk[65536];
  std::string reason;
  pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      reason = concat("cannot read from the server: ", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) return;  // shutting down: no callback any more
    const ssize_t count = ::read(output_.get(), chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      reason = concat("cannot read from the server: ", std::strerror(errno));
      break;
    }
    if (count == 0) {
      reason = "the server closed its output";
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(count));
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(buffer.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) receive(line);
    }
    buffer.erase(0, start);
    if (buffer.size() > max_message_bytes) {
      reason = "the server sent a message too long to read";
      break;
    }
  }
  // Tell how the server ended when it is already gone.
  std::optional<int> status = exit_status();
  for (int round = 0; round < 10 && !status; ++round) {
    std::this_thread::sleep_for(reap_step);
    status = exit_status();
  }
  if (status) reason = concat("the server ", describe_status(*status));
  closed(reason);
}

std::optional<int> StdioTransport::exit_status() {
  std::lock_guard lock(process_mutex_);
  if (pid_ < 0) return std::nullopt;
  if (reaped_) return exit_status_;
  // WNOWAIT leaves the ended server a zombie: its id, and with it its process
  // group, stay ours until shutdown reaps it, so signalling the group is safe.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? (info.si_status << 8) : (info.si_status & 0x7f);
}

void StdioTransport::reap() {
  std::lock_guard lock(process_mutex_);
  if (pid_ < 0 || reaped_) return;
  // Off the list first: once reaped, the id may name another process.
  untrack_server_group(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exit_status_ = status;
}

std::expected<void, std::string> StdioTransport::send(std::string message) {
  message.push_back('\n');
  std::lock_guard lock(write_mutex_);
  if (input_.get() < 0) return std::unexpected("the server's input is closed");
  std::string_view rest = message;
  while (!rest.empty()) {
    const ssize_t written = ::send(input_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(concat("cannot write to the server: ", std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void StdioTransport::shutdown() {
  {
    std::lock_guard lock(write_mutex_);
    input_ = UniqueFd();  // closing its input asks the server to end
  }
  pid_t group;
  {
    std::lock_guard lock(process_mutex_);
    stopped_ = true;
    group = reaped_ ? -1 : pid_;
  }
  if (group > 0) {
    ::kill(-group, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + termination_grace;
    while (!exit_status() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(reap_step);
    // The leader is at most a zombie now, so the group is still ours: whatever
    // is left in it, the leader included, goes.
    ::kill(-group, SIGKILL);
    reap();
  }
  if (reader_.joinable()) {
    if (wake_write_.get() >= 0) {
      const char byte = 0;
      (void)!::write(wake_write_.get(), &byte, 1);
    }
    reader_.join();
  }
}

}  // namespace morvu::mcp
