#pragma once
// The index of a directory's sessions, "sessions-index.json": pretty JSON
// with one entry per session, in the order the sessions were first written.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "session/session.h"
#include "util/error.h"

namespace morvu::session {

constexpr std::string_view index_file_name = "sessions-index.json";

struct SessionIndex {
  std::uint32_t version = 1;
  std::vector<SessionEntry> entries;  // insertion order
  std::string original_path;          // the project path of the first session written
  bool operator==(const SessionIndex&) const = default;
};

// The index as the file holds it: keys in writing order, two spaces of indent.
std::expected<std::string, AgentError> encode_index(const SessionIndex& index);
// Reads an index text; all keys are required, unknown keys are skipped.
std::expected<SessionIndex, AgentError> decode_index(std::string_view text);

// The directory's index; the empty index when it is missing or cannot be read
// or decoded. Never fails.
SessionIndex read_index(const std::filesystem::path& sessions_dir);

// Puts the session's entry into the directory's index: an entry with the same
// id is replaced in place, a new one goes at the end. The read-modify-write
// happens under a lock on "sessions-index.json.lock", and the new index is
// renamed into place, so two programs in one directory lose no entry and a
// crash leaves the old index whole. An existing index that cannot be read or
// decoded is kept as "sessions-index.json.bad-{time}" (with a "* warning: "
// line) before the new one is written. Callers ignore failures.
std::expected<void, AgentError> write_index_entry(const std::filesystem::path& sessions_dir, const Session& session);

}  // namespace morvu::session
