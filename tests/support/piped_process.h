#pragma once
// A program run without a terminal: its standard input fed from a text (or
// /dev/null), its standard output and error collected on pipes as they come.
// A test can wait for a piece of output while the program still runs, signal
// it, and wait for its exit.
//
//   PipedProcess exec = PipedProcess::start(binary, {"--output", "stream-json", "hi"}, env, project);
//   exec.wait_for_out("\"type\":\"message\"", patience);   // seen before the end
//   exec.send_signal(SIGTERM);
//   EXPECT_EQ(exec.wait_exit(patience), 130);

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvu::testing {

class PipedProcess {
 public:
  // Starts `program` with `arguments` in `cwd` (the test's own directory when
  // empty) with exactly `environment`, plus the sanitizer settings of the test
  // run, so that a sanitized program reports where the test run collects reports. Standard input is /dev/null when
  // `input` is absent; otherwise a pipe that receives `input` and is then closed.
  static PipedProcess start(const std::string& program, const std::vector<std::string>& arguments,
                            const std::map<std::string, std::string>& environment, const std::filesystem::path& cwd,
                            std::optional<std::string> input = std::nullopt);

  PipedProcess(PipedProcess&& other) noexcept;
  PipedProcess& operator=(PipedProcess&&) = delete;
  // Kills the program if it still runs, and reaps it.
  ~PipedProcess();

  // Reads until `text` has appeared on standard output (or error); false
  // after `timeout` or when the program ended without it.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout);

  void send_signal(int signal) const;

  // Waits for the end: the exit status, or 128 + the signal that ended it;
  // nothing after `timeout`. Output written before the end is all collected.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  PipedProcess() = default;
  // Moves pending input and waits up to `timeout` for output; false once nothing more can come.
  bool pump(std::chrono::milliseconds timeout);
  bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string pending_input_;
  std::string out_;
  std::string err_;
};

}  // namespace morvu::testing
