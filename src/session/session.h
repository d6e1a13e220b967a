#pragma once
// The open conversation and its files: the append-only session file of
// messages and the meta file with the last context percentage. The index of a
// directory's sessions lives in "session/index.h".

#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/message.h"
#include "context/config.h"
#include "context/cost.h"
#include "util/error.h"

namespace morvu::session {

// What a new session's first prompt holds until the user sends one.
constexpr std::string_view no_prompt = "No prompt";

// One session as the index lists it (the index's own key names live in session/index.cc).
struct SessionEntry {
  std::string id;
  std::string full_path;
  std::string first_prompt;
  std::string summary;  // the display name set by "/name"
  std::uint32_t message_count = 0;
  std::string created;
  std::string modified;
  std::string git_branch;
  std::string project_path;
  bool operator==(const SessionEntry&) const = default;
};

// The open session, owned by the agent loop. `entry` is what the index lists
// of it; `path` is where messages are appended.
struct Session {
  SessionEntry entry{.first_prompt = std::string(no_prompt)};
  std::filesystem::path path;
  std::vector<api::Message> messages;
  std::optional<std::uint32_t> context_pct;  // set after each model reply
  std::uint64_t input_tokens = 0;            // the running sums of the replies' usage
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  // The `git` run that create() leaves going in the background, so that the
  // prompt never waits for git; branch() takes its answer. Set only while
  // `entry.git_branch` is still to come from it.
  std::shared_future<std::string> branch_lookup;

  // A new session for the configuration's sessions directory and working
  // directory. Nothing is written to disk; starts `git` to learn the branch.
  // Fails with Io when no random identifier can be had.
  static std::expected<Session, AgentError> create(const context::Config& config);
  static std::expected<Session, AgentError> create(const std::filesystem::path& sessions_dir,
                                                   const std::filesystem::path& cwd);

  // The branch: `entry.git_branch`, or the answer of the lookup still owed, waiting for it.
  const std::string& branch() const { return branch_lookup.valid() ? branch_lookup.get() : entry.git_branch; }

  // The four token sums, for pricing.
  context::TokenTotals token_totals() const {
    return {input_tokens, output_tokens, cache_write_tokens, cache_read_tokens};
  }

  // The index entry of this session, with the branch looked up.
  SessionEntry index_entry() const;
};

// A version-4 identifier from 16 random bytes of getrandom(2). Io when the
// kernel gives none: two sessions with one made-up id would share one file.
std::expected<std::string, AgentError> new_session_id();
// The identifier text of 16 bytes, after setting the version and variant bits.
std::string session_id_from_bytes(std::array<std::uint8_t, 16> bytes);

// The time as "YYYY-MM-DDThh:mm:ss.000Z" in UTC; such texts order like the times.
std::string timestamp_text(std::time_t time);
std::string now_timestamp();

// The branch `git rev-parse --abbrev-ref HEAD` prints in `cwd`, trimmed; empty
// when git cannot be run or fails.
std::string current_git_branch(const std::filesystem::path& cwd);

// Appends the message to the session file and to `messages`. A failure to
// encode, open or write prints a "* warning: " line; the message is kept in
// memory in every case.
void append_message(Session& session, api::Message message);

// Takes the last message back: out of `messages`, and off the end of the
// session file when the file ends with exactly its line (anything else at the
// end is left alone). With no message left the session has no first prompt
// again. A failure to cut the file prints a "* warning: " line.
void drop_last_message(Session& session);

// The meta file beside a session file: its path followed by ".meta".
std::filesystem::path meta_path(const std::filesystem::path& session_file);

// Replaces the meta file's content with the decimal `pct`; failures are ignored.
void write_meta(const Session& session, std::uint32_t pct);

// What a successful resume loaded.
struct Resumed {
  std::filesystem::path path;
  std::size_t message_count = 0;  // the messages the session now holds
};

// Replaces `session` by the most recently modified session of the directory.
// Fails without a message of its own when there is none, its file cannot be
// read, a line other than a torn last one does not decode, or it holds no
// message. A torn last line (no final line feed, not decodable: what a crash
// leaves) is dropped from the file with a "* warning: " line, a conversation
// that misses lines is mended in memory (mend_conversation) with one
// "* warning: " line, and a last reply whose tool calls were never answered
// gets its "(cancelled)" results appended, so that the conversation can go
// on. Token sums stay as they were.
std::expected<Resumed, AgentError> resume_latest(const std::filesystem::path& sessions_dir, Session& session);
// The same for the session of the directory's index whose id is `id`; fails
// when the index has none.
std::expected<Resumed, AgentError> resume_by_id(const std::filesystem::path& sessions_dir, std::string_view id,
                                                Session& session);

// The answers for a reply's tool calls that will never run: one tool_result
// block per tool_use block, in call order, with content "(cancelled)" and
// is_error true. Empty when the reply asks for no tool. The API rejects every
// later request of a conversation that leaves a tool_use unanswered.
api::Blocks cancelled_results_for(const api::Message& reply);

// Mends a conversation loaded from a session file that misses lines (a full
// disk can fail one append and let the next succeed), so that the API accepts
// it: tool_result blocks whose tool_use is not in the message just before are
// dropped, with a user message left empty by that; tool_use blocks of a reply
// before the last message that are left unanswered get "(cancelled)" results
// in the message after it. Returns the number of blocks dropped or added.
std::size_t mend_conversation(std::vector<api::Message>& messages);

// A rough size of the conversation in tokens: its encoded bytes divided by 4.
std::uint64_t estimate_tokens(std::span<const api::Message> messages);

}  // namespace morvu::session
