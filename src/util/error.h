#pragma once
// The one error type of the whole program: seven kinds, each with one display text.

#include <cstdint>
#include <optional>
#include <string>

namespace morvu {

enum class ErrorKind { missing_api_key, http, api, json, tool, io, security };

// An error value. Every fallible operation returns std::expected<T, AgentError>;
// callers pass it upward unchanged, and only main and the agent loop end the
// program with it.
struct AgentError {
  ErrorKind kind = ErrorKind::io;
  // http, json, security: the text; tool: the message; io: the description.
  std::string text;
  std::string tool_name;                      // tool only
  std::uint16_t status = 0;                   // api only
  std::optional<std::uint64_t> retry_after;  // api only: the server's delay in seconds
  int os_code = 0;                            // io only: the errno value, 0 when described

  static AgentError missing_api_key();
  static AgentError http(std::string text);
  static AgentError api(std::uint16_t status, std::string message,
                        std::optional<std::uint64_t> retry_after = std::nullopt);
  static AgentError json(std::string text);
  static AgentError tool(std::string name, std::string message);
  // An operating-system error, shown as its system message and " (os error N)".
  static AgentError io_errno(int code);
  // An I/O failure the program describes itself, such as "stream did not contain valid UTF-8".
  static AgentError io(std::string description);
  static AgentError security(std::string text);

  // The text people read, without the "error: " that the places showing it add.
  std::string display() const;
};

// The description of an errno value as it appears inside an Io display text:
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

}  // namespace morvu
