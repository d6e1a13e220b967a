/*
 * Builds each kind of AgentError through one shared helper and turns an error into the text people
 * read. Each factory sets the kind and text, then fills only the fields its kind uses. display
 * picks a prefix by kind and joins it with the stored fields through concat.
 */
#include "util/error.h"

#include <cstring>

#include "util/concat.h"

namespace morvu {

namespace {

// Leaves every kind-specific field at its default, so each factory sets only what its kind adds.
AgentError make(ErrorKind kind, std::string text) {
  AgentError error;
  error.kind = kind;
  error.text = std::move(text);
  return error;
}

}  // namespace

AgentError AgentError::missing_api_key() { return make(ErrorKind::missing_api_key, ""); }
AgentError AgentError::http(std::string text) { return make(ErrorKind::http, std::move(text)); }
AgentError AgentError::json(std::string text) { return make(ErrorKind::json, std::move(text)); }
AgentError AgentError::io(std::string description) { return make(ErrorKind::io, std::move(description)); }
AgentError AgentError::security(std::string text) { return make(ErrorKind::security, std::move(text)); }

AgentError AgentError::api(std::uint16_t status, std::string message, std::optional<std::uint64_t> retry_after) {
  AgentError error = make(ErrorKind::api, std::move(message));
  error.status = status;
  error.retry_after = retry_after;
  return error;
}

AgentError AgentError::tool(std::string name, std::string message) {
  AgentError error = make(ErrorKind::tool, std::move(message));
  error.tool_name = std::move(name);
  return error;
}

AgentError AgentError::io_errno(int code) {
  // The text comes from os_error_text, so an io error built here and one built from a description
  // differ in os_code as well as in wording.
  AgentError error = make(ErrorKind::io, os_error_text(code));
  error.os_code = code;
  return error;
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return concat(message, " (os error ", code, ")");
}

std::string AgentError::display() const {
  switch (kind) {
    case ErrorKind::missing_api_key: return "ANTHROPIC_API_KEY not set";
    case ErrorKind::http: return concat("HTTP error: ", text);
    // retry_after is kept for callers but never shown: status 401 with message "bad key" reads
    // "API error (401): bad key" whatever the delay.
    case ErrorKind::api: return concat("API error (", status, "): ", text);
    case ErrorKind::json: return concat("JSON error: ", text);
    case ErrorKind::tool: return concat("tool ", tool_name, ": ", text);
    case ErrorKind::io: return concat("I/O error: ", text);
    case ErrorKind::security: return concat("security: ", text);
  }
  // Reached only for a kind value outside the seven enumerators, such as one made by a cast; then
  // the bare text is shown.
  return text;
}

}  // namespace morvu
