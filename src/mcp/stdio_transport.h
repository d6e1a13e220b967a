#pragma once
// A local server: a program started with the configured command, arguments and
// environment, spoken to with one JSON message per line on its standard input
// and output. Its standard error goes to a log file, never to the terminal.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "context/server_config.h"
#include "mcp/transport.h"
#include "util/unique_fd.h"

namespace morvu::mcp {

using context::ServerConfig;

class StdioTransport final : public Transport {
 public:
  StdioTransport(ServerConfig config, std::filesystem::path working_directory, std::filesystem::path log_path);
  ~StdioTransport() override;

  std::expected<void, std::string> start(Receive receive, Closed closed) override;
  std::expected<void, std::string> send(std::string message) override;
  // Closes the server's input, sends its process group SIGTERM, and SIGKILL
  // after two seconds if it is still there; reaps it and joins the reader.
  void shutdown() override;

  pid_t pid() const { return pid_; }

 private:
  void read_output(Receive receive, Closed closed);
  // The wait status once the server has ended, without reaping it.
  std::optional<int> exit_status();
  // Waits for the server and reaps it.
  void reap();

  ServerConfig config_;
  std::filesystem::path working_directory_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  UniqueFd input_;   // our end of the server's standard input (a socket, so a dead reader gives EPIPE, not SIGPIPE)
  UniqueFd output_;  // the server's standard output
  UniqueFd wake_read_, wake_write_;  // ends the reader's wait at shutdown
  std::mutex write_mutex_;
  std::mutex process_mutex_;
  bool reaped_ = false;
  bool stopped_ = false;  // shutdown has begun: start may no longer spawn
  int exit_status_ = 0;
  std::thread reader_;
};

}  // namespace morvu::mcp
