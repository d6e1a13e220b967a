// Capturing a descriptor through a pipe drained by a thread.
#include "output_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace morvu::testing {

OutputCapture::OutputCapture(int fd) : fd_(fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("output capture: pipe: ") + std::strerror(errno));
  }
  // Whatever the test's own streams hold goes where it was meant to go.
  std::fflush(nullptr);
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  ::dup2(pipe_fds[1], fd_);
  ::close(pipe_fds[1]);
  pipe_read_ = pipe_fds[0];
  reader_ = std::thread([this] { drain(); });
}

OutputCapture::~OutputCapture() { finish(); }

void OutputCapture::drain() {
  char buffer[65536];
  bool stopping = false;
  for (;;) {
    pollfd watched[2] = {{pipe_read_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Once asked to stop, take what is left in the pipe without waiting for more:
    // a child that inherited the descriptor may keep its write end open.
    if (::poll(watched, stopping ? 1 : 2, stopping ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(pipe_read_, buffer, sizeof buffer);
      if (got > 0) {
        {
          std::lock_guard lock(mutex_);
          text_.append(buffer, static_cast<std::size_t>(got));
        }
        changed_.notify_all();
        continue;
      }
      if (got == 0 || (errno != EINTR && errno != EAGAIN)) break;
      continue;
    }
    if (stopping) break;
    if (watched[1].revents & POLLIN) stopping = true;
  }
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  changed_.notify_all();
}

bool OutputCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ || text_.find(text) != std::string::npos; }) &&
         text_.find(text) != std::string::npos;
}

std::string OutputCapture::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::string OutputCapture::finish() {
  if (saved_ >= 0) {
    std::fflush(nullptr);
    // Every write before this point is in the pipe by now.
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    const char byte = 0;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
    reader_.join();
    for (int fd : {pipe_read_, wake_[0], wake_[1]}) ::close(fd);
  }
  return text();
}

}  // namespace morvu::testing
