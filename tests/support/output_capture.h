#pragma once
// Collects what is written to a descriptor, standard output or standard error,
// through a pipe that a thread of its own drains, so that a test can wait for a
// text to appear instead of sleeping and hoping it did.
//
//   OutputCapture err(2);
//   std::thread presser([&] { if (err.wait_for("* retry 1/3")) request_interrupt(); });
//   ...
//   const std::string text = err.finish();

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace morvu::testing {

class OutputCapture {
 public:
  // Sends `fd` into the pipe until finish() or destruction.
  explicit OutputCapture(int fd);
  // Restores the descriptor if finish() was not called.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Waits until `text` has been written; false after `timeout`, or once the
  // capture ended without it. Safe to call from any thread.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // What was written so far.
  std::string text() const;
  // Restores the descriptor and returns everything written while it was captured.
  std::string finish();

 private:
  void drain();

  int fd_;
  int saved_ = -1;
  int pipe_read_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;  // guarded by mutex_
  bool ended_ = false;  // guarded by mutex_
  std::thread reader_;
};

}  // namespace morvu::testing
