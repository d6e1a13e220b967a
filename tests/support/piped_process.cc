/*
 * Runs a program on three pipes for its standard streams and moves bytes between them and the
 * test, all on the calling thread. start builds argv and the environment, forks, and returns an
 * object that owns the child's pid and the parent's pipe ends. pump is the one step every waiting
 * method repeats: it polls the pipes, appends what arrives to out_ or err_, and writes pending
 * input. wait_for_out, wait_for_err and wait_exit run pump in short slices until their condition
 * holds or their deadline passes. wait_exit also reaps the child into status_, which send_signal
 * and the destructor check before they touch the pid.
 */
#include "piped_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace morvu::testing {

using Clock = std::chrono::steady_clock;

// When a pipe cannot be made, this returns an object with no child and no descriptors.
PipedProcess PipedProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::map<std::string, std::string>& environment,
                                 const std::filesystem::path& cwd, std::optional<std::string> input) {
  PipedProcess process;
  // in_pipe stays {-1, -1} when there is no input, so none of its ends is used or closed.
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  if ((input && ::pipe2(in_pipe, O_CLOEXEC) != 0) || ::pipe2(out_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return process;
  }

  // argv and the environment are built before fork, so the child only makes system calls and
  // allocates nothing.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
  // The test run's sanitizer settings are passed on unless `environment` names them itself; in
  // that case the given value wins.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !environment.contains(name)) env_text.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // All pipe ends and /dev/null are opened with O_CLOEXEC, and dup2 makes copies on 0, 1 and 2
    // without that flag. After execve, only the standard streams stay open in the program.
    const int in_fd = input ? in_pipe[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(in_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The test's own handling of signals must not carry over.
    ::signal(SIGPIPE, SIG_DFL);
    // Exit 126 reports a directory that could not be entered and 127 a program that could not be
    // executed, and wait_exit reports either as the status.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent keeps only the read ends of output and the write end of input. Closing the child's
  // write ends here lets a read return 0 once the program, and anything it started, has closed its
  // own.
  process.pid_ = pid;
  process.out_fd_ = out_pipe[0];
  process.err_fd_ = err_pipe[0];
  if (input) {
    ::close(in_pipe[0]);
    // In non-blocking mode pump writes only what the pipe takes now and keeps the rest in
    // pending_input_, so a program that does not read its input never stalls the reading of its
    // output.
    process.in_fd_ = in_pipe[1];
    ::fcntl(process.in_fd_, F_SETFL, O_NONBLOCK);
    process.pending_input_ = std::move(*input);
  }
  return process;
}

// The moved-from object is left with pid_ -1 and descriptors -1, so its destructor neither kills
// nor closes anything.
PipedProcess::PipedProcess(PipedProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      in_fd_(std::exchange(other.in_fd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      pending_input_(std::move(other.pending_input_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

PipedProcess::~PipedProcess() {
  // A child already reaped by wait_exit is left alone, since its pid may belong to another process
  // by now.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool PipedProcess::pump(std::chrono::milliseconds timeout) {
  // Closing input once all of it is written gives the program end of file. With an empty `input`,
  // this happens on the first call.
  if (in_fd_ >= 0 && pending_input_.empty()) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  // poll skips entries whose descriptor is -1, so closed streams need no separate array. The check
  // below returns false once all three are closed; a timeout or a poll error returns true.
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
  if (out_fd_ < 0 && err_fd_ < 0 && in_fd_ < 0) return false;
  const int ready = ::poll(fds, 3, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  char buffer[4096];
  // A stream is read only after poll reported an event, so the read does not block. POLLHUP with
  // no data left reads 0 and closes that stream.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
  if (in_fd_ >= 0 && fds[2].revents != 0) {
    // A partial write erases only what went in and keeps the tail for the next call.
    const ssize_t put = ::write(in_fd_, pending_input_.data(), pending_input_.size());
    if (put > 0) {
      pending_input_.erase(0, static_cast<std::size_t>(put));
    } else if (errno != EAGAIN && errno != EINTR) {
      pending_input_.clear();  // the program closed its input: nothing more goes in
    }
  }
  return true;
}

// `stream` refers to out_ or err_, which pump appends to, so each find sees the text of all
// earlier slices. With 120 ms left, the slices are 50, 50 and 20 ms.
bool PipedProcess::wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stream.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // pump returning false means no more output can come, so the text already collected decides.
    if (!pump(std::min(left, std::chrono::milliseconds(50)))) return stream.find(text) != std::string::npos;
  }
  return true;
}

bool PipedProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(out_, text, timeout);
}

bool PipedProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(err_, text, timeout);
}

void PipedProcess::send_signal(int signal) const {
  // Once status_ is set, the child has been reaped and no signal is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Statuses: exit(3) gives 3, and death by signal 9 gives 128 + 9 = 137.
std::optional<int> PipedProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. Pumping between checks keeps the program from
    // blocking on a full output pipe.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (!pump(std::min(left, std::chrono::milliseconds(20)))) {
      // Both pipes closed: only the exit itself is left to wait for.
      ::poll(nullptr, 0, 5);
    }
  }
  // What the program wrote before it ended is in the pipes until they close;
  // a process it left behind could hold them open, so the wait stays bounded.
  const auto drain_deadline = Clock::now() + std::chrono::seconds(2);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline) pump(std::chrono::milliseconds(20));
  // If the pipes are still open after the two-second drain, the text collected so far stands.
  return status_;
}

}  // namespace morvu::testing
