/*
 * Converts the session index between SessionIndex and its JSON text, and updates the file on disk
 * one entry at a time. Decoding is strict: any missing or mistyped field fails the whole index,
 * with the fault carrying the key and entry position. write_index_entry holds an exclusive lock
 * while it reads the current index, moves an unusable one aside, inserts or replaces the session's
 * entry by id, and writes the encoded result back through replace_file. read_index turns every
 * failure into the empty index.
 */
#include "session/index.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "util/concat.h"
#include "util/file.h"
#include "util/json.h"
#include "util/output.h"
#include "util/unique_fd.h"

namespace morvu::session {

namespace fs = std::filesystem;

namespace {

json::Decoded<SessionEntry> decode_entry(const json::Value& value) {
  if (auto ok = json::expect_object(value); !ok) return std::unexpected(ok.error());
  SessionEntry entry;
  // Reads one required string key into the given field, passing the fault through unchanged.
  const auto text_field = [&](std::string_view key, std::string& field) -> json::Decoded<void> {
    auto read = json::required_string(value, key);
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
  };
  // Keys are checked in this order, so a fault names the first missing key in this list, not in
  // file order.
  const std::pair<std::string_view, std::string*> text_fields[] = {
      {"sessionId", &entry.id}, {"fullPath", &entry.full_path},      {"firstPrompt", &entry.first_prompt},
      {"summary", &entry.summary},     {"created", &entry.created},        {"modified", &entry.modified},
      {"gitBranch", &entry.git_branch}, {"projectPath", &entry.project_path}};
  for (const auto& [key, field] : text_fields) {
    if (auto ok = text_field(key, *field); !ok) return std::unexpected(ok.error());
  }
  // A value outside the unsigned 32-bit range, such as -1, fails the entry.
  auto count = json::required_u32(value, "messageCount");
  if (!count) return std::unexpected(count.error());
  entry.message_count = *count;
  return entry;
}

json::Decoded<SessionIndex> decode_index_value(const json::Value& value) {
  if (auto ok = json::expect_object(value); !ok) return std::unexpected(ok.error());
  SessionIndex index;
  auto version = json::required_u32(value, "version");
  if (!version) return std::unexpected(version.error());
  index.version = *version;
  const json::Value* entries = json::member(value, "entries");
  if (entries == nullptr) return std::unexpected(json::Fault{"missing field `entries`", {}});
  if (auto ok = json::expect_array(*entries); !ok) return std::unexpected(json::within(ok.error(), "entries"));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    auto entry = decode_entry((*entries)[i]);
    // The fault is wrapped twice, first with the entry's position and then with "entries", so it
    // locates the bad entry.
    if (!entry) return std::unexpected(json::within(json::within(entry.error(), i), "entries"));
    index.entries.push_back(std::move(*entry));
  }
  auto original = json::required_string(value, "originalPath");
  if (!original) return std::unexpected(original.error());
  index.original_path = std::move(*original);
  return index;
}

// Holds an exclusive lock on the index's lock file for the length of one
// read-modify-write; the lock ends when the descriptor is closed.
std::expected<UniqueFd, AgentError> lock_index(const fs::path& sessions_dir) {
  // A separate lock file, because the index itself is replaced by rename and a lock on it would
  // stay on the old file.
  const fs::path path = sessions_dir / concat(index_file_name, ".lock");
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(AgentError::io_errno(errno));
  // flock can block for as long as another writer holds the lock; an interrupting signal only
  // restarts the wait.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(AgentError::io_errno(errno));
  }
  return fd;
}

// Moves an index that cannot be used out of the way, so that writing a new one
// does not silently drop the entries it may still hold.
std::expected<void, AgentError> keep_aside(const fs::path& index_path, std::string_view reason) {
  // Colons are replaced, so a stamp part "03:04:05" becomes "03-04-05" in the file name.
  std::string stamp = now_timestamp();
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  fs::path kept = concat(index_path.native(), ".bad-", stamp);
  // When the name is taken, "-1", "-2" and so on are appended until no file of that name exists.
  for (int attempt = 1; ::access(kept.c_str(), F_OK) == 0; ++attempt) {
    kept = concat(index_path.native(), ".bad-", stamp, "-", attempt);
  }
  // rename moves whatever is at the path, a directory included, so the bad contents are kept
  // whole.
  if (::rename(index_path.c_str(), kept.c_str()) != 0) return std::unexpected(AgentError::io_errno(errno));
  print_err(concat("* warning: ", path_text(index_path), ": ", reason, "; kept as ", path_text(kept), "\n"));
  return {};
}

}  // namespace

// Keys are written in a fixed order, with messageCount between summary and created, and this order
// is the file layout.
std::expected<std::string, AgentError> encode_index(const SessionIndex& index) {
  json::Writer writer(json::Style::pretty);
  writer.begin_object();
  writer.key("version");
  writer.number(index.version);
  writer.key("entries");
  writer.begin_array();
  for (const SessionEntry& entry : index.entries) {
    writer.begin_object();
    writer.key("sessionId");
    writer.string(entry.id);
    writer.key("fullPath");
    writer.string(entry.full_path);
    writer.key("firstPrompt");
    writer.string(entry.first_prompt);
    writer.key("summary");
    writer.string(entry.summary);
    writer.key("messageCount");
    writer.number(entry.message_count);
    writer.key("created");
    writer.string(entry.created);
    writer.key("modified");
    writer.string(entry.modified);
    writer.key("gitBranch");
    writer.string(entry.git_branch);
    writer.key("projectPath");
    writer.string(entry.project_path);
    writer.end_object();
  }
  writer.end_array();
  writer.key("originalPath");
  writer.string(index.original_path);
  writer.end_object();
  auto text = std::move(writer).finish();
  if (!text) return std::unexpected(AgentError::json(std::move(text.error())));
  return std::move(*text);
}

std::expected<SessionIndex, AgentError> decode_index(std::string_view text) {
  auto index = json::read<SessionIndex>(text, decode_index_value);
  if (!index) return std::unexpected(AgentError::json(std::move(index.error())));
  return std::move(*index);
}

// Missing file, read error and decode error all give the default index: version 1, no entries,
// empty original path.
SessionIndex read_index(const fs::path& sessions_dir) {
  const auto text = read_text_file(sessions_dir / index_file_name);
  if (!text) return {};
  auto index = decode_index(*text);
  if (!index) return {};
  return std::move(*index);
}

std::expected<void, AgentError> write_index_entry(const fs::path& sessions_dir, const Session& session) {
  // The lock lives in the returned descriptor until the function returns, covering the read, the
  // decision and the write.
  auto lock = lock_index(sessions_dir);
  if (!lock) return std::unexpected(std::move(lock.error()));

  const fs::path index_path = sessions_dir / index_file_name;
  SessionIndex index;
  // A file that decodes is used; one that does not is kept aside and the index starts empty. A
  // read failure other than ENOENT, such as the path being a directory, is also kept aside; ENOENT
  // just starts a fresh index.
  if (auto text = read_text_file(index_path)) {
    auto decoded = decode_index(*text);
    if (decoded) {
      index = std::move(*decoded);
    } else if (auto kept = keep_aside(index_path, decoded.error().display()); !kept) {
      return kept;
    }
  } else if (text.error().os_code != ENOENT) {
    if (auto kept = keep_aside(index_path, text.error().display()); !kept) return kept;
  }

  SessionEntry entry = session.index_entry();
  // Matching is by session id only, so the entry keeps its place in the list.
  auto same = std::find_if(index.entries.begin(), index.entries.end(),
                           [&](const SessionEntry& other) { return other.id == entry.id; });
  if (same != index.entries.end()) {
    *same = std::move(entry);
  } else {
    index.entries.push_back(std::move(entry));
  }
  // Set only while empty, so the project path of the first session written stays.
  if (index.original_path.empty()) index.original_path = session.entry.project_path;

  auto text = encode_index(index);
  if (!text) return std::unexpected(std::move(text.error()));
  return replace_file(index_path, *text, 0600);
}

}  // namespace morvu::session
