#include "session/session.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <charconv>
#include <system_error>

#include "session/index.h"
#include "util/concat.h"
#include "util/file.h"
#include "util/output.h"
#include "util/process.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace morvu::session {

namespace fs = std::filesystem;

namespace {


std::string two_digits(int value) { return concat(value < 10 ? "0" : "", value); }

// Reads until end of file, retrying after interruptions (Ctrl-C raises SIGINT
// without automatic restart of system calls).
std::string read_to_end(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(got));
  }
}

// Appends raw bytes to an existing file; used only to mend a session file's end.
bool append_bytes(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  return fd.get() >= 0 && write_all(fd.get(), bytes);
}

// The messages of a session file's text, and where its complete lines end.
struct LoadedFile {
  std::vector<api::Message> messages;
  bool torn_tail = false;         // the last line had no line feed and did not decode
  std::size_t complete_size = 0;  // the bytes before a torn last line
};

std::expected<LoadedFile, AgentError> parse_session_text(std::string_view text) {
  LoadedFile loaded;
  loaded.complete_size = text.size();
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    const bool terminated = feed != std::string_view::npos;
    const std::size_t end = terminated ? feed : text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t line_start = start;
    start = end + 1;
    if (line.empty()) continue;
    auto message = api::decode_message(line);
    if (!message) {
      // Only a write cut short by a crash or a full disk leaves an unterminated
      // last line; anything else is damage that must not be papered over.
      if (terminated) return std::unexpected(std::move(message.error()));
      loaded.torn_tail = true;
      loaded.complete_size = line_start;
      break;
    }
    loaded.messages.push_back(std::move(*message));
  }
  return loaded;
}

std::optional<std::uint32_t> read_meta(const fs::path& session_file) {
  const auto text = read_text_file(meta_path(session_file));
  if (!text) return std::nullopt;
  const std::string_view digits = trim(*text);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<Session, AgentError> Session::create(const context::Config& config) {
  return create(config.sessions_dir, config.cwd);
}

std::expected<Session, AgentError> Session::create(const fs::path& sessions_dir, const fs::path& cwd) {
  auto id = new_session_id();
  if (!id) return std::unexpected(std::move(id.error()));
  Session session;
  session.entry.id = std::move(*id);
  session.entry.full_path = path_text(sessions_dir / concat(session.entry.id, ".jsonl"));
  session.path = session.entry.full_path;
  session.entry.created = now_timestamp();
  session.entry.modified = session.entry.created;
  try {
    session.branch_lookup = std::async(std::launch::async, current_git_branch, cwd).share();
  } catch (const std::system_error&) {
    session.entry.git_branch = current_git_branch(cwd);  // no thread to be had: look it up here
  }
  session.entry.project_path = path_text(cwd);
  return session;
}

SessionEntry Session::index_entry() const {
  SessionEntry listed = entry;
  listed.git_branch = branch();
  return listed;
}

std::string session_id_from_bytes(std::array<std::uint8_t, 16> bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  constexpr char hex[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[bytes[i] >> 4]);
    id.push_back(hex[bytes[i] & 0x0F]);
  }
  return id;
}

std::expected<std::string, AgentError> new_session_id() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(AgentError::io_errno(errno));
    filled += static_cast<std::size_t>(got);
  }
  return session_id_from_bytes(bytes);
}

std::string timestamp_text(std::time_t time) {
  std::tm utc{};
  ::gmtime_r(&time, &utc);
  std::string year = std::to_string(utc.tm_year + 1900);
  if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
  return concat(year, "-", two_digits(utc.tm_mon + 1), "-", two_digits(utc.tm_mday), "T", two_digits(utc.tm_hour), ":",
                two_digits(utc.tm_min), ":", two_digits(utc.tm_sec), ".000Z");
}

std::string now_timestamp() { return timestamp_text(std::time(nullptr)); }

std::string current_git_branch(const fs::path& cwd) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return "";
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);

  // git runs directly, without a shell, in the working directory; its error
  // text must not reach the terminal, and it must not read the user's keys.
  SpawnOptions options;
  options.program = "git";
  options.argv = {"git", "rev-parse", "--abbrev-ref", "HEAD"};
  options.working_directory = cwd;
  options.streams = {ChildStream::null(), ChildStream::descriptor(write_end.get()), ChildStream::null()};
  const auto pid = spawn_process(options);
  if (!pid) return "";
  write_end = UniqueFd();

  const std::string output = read_to_end(read_end.get());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return std::string(trim(lossy_utf8(output)));
}

void append_message(Session& session, api::Message message) {
  const auto line = api::encode_message(message);
  if (!line) {
    print_err(concat("* warning: failed to serialize message: ", line.error().display(), "\n"));
  } else {
    UniqueFd fd(::open(session.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      print_err(concat("* warning: cannot open session file: ", AgentError::io_errno(errno).display(), "\n"));
    } else {
      struct stat before {};
      const bool sized = ::fstat(fd.get(), &before) == 0;
      if (!write_all(fd.get(), concat(*line, "\n"))) {
        const int code = errno;
        // A write cut short by a full disk leaves part of a line: the next
        // message would be glued to it and the file could not be resumed.
        if (sized) (void)::ftruncate(fd.get(), before.st_size);
        print_err(concat("* warning: failed to write message: ", AgentError::io_errno(code).display(), "\n"));
      }
    }
  }
  session.messages.push_back(std::move(message));
}

void drop_last_message(Session& session) {
  if (session.messages.empty()) return;
  const auto line = api::encode_message(session.messages.back());
  session.messages.pop_back();
  if (session.messages.empty()) session.entry.first_prompt = std::string(no_prompt);
  if (!line) return;  // it was never written

  // Only the message's own complete line is cut: when its write failed, or the
  // file was changed meanwhile, the end of the file is someone else's.
  const std::string tail = concat(*line, "\n");
  UniqueFd fd(::open(session.path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || static_cast<std::uintmax_t>(status.st_size) < tail.size()) return;
  const off_t start = status.st_size - static_cast<off_t>(tail.size());
  std::string found(tail.size(), '\0');
  std::size_t got = 0;
  while (got < found.size()) {
    const ssize_t n = ::pread(fd.get(), found.data() + got, found.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    got += static_cast<std::size_t>(n);
  }
  // The line must also begin a line: the file is empty before it or ends a line there.
  if (found != tail) return;
  if (start > 0) {
    char before = 0;
    ssize_t n;
    while ((n = ::pread(fd.get(), &before, 1, start - 1)) < 0 && errno == EINTR) {
    }
    if (n != 1 || before != '\n') return;
  }
  if (::ftruncate(fd.get(), start) != 0) {
    print_err(concat("* warning: cannot take the last message out of the session file: ",
                     AgentError::io_errno(errno).display(), "\n"));
  }
}

fs::path meta_path(const fs::path& session_file) {
  fs::path path = session_file;
  path += ".meta";
  return path;
}

void write_meta(const Session& session, std::uint32_t pct) {
  (void)replace_file(meta_path(session.path), std::to_string(pct), 0600);
}

namespace {

// Loads the session of an index entry in place of `session` (see resume_latest).
std::expected<Resumed, AgentError> resume_entry(const SessionEntry& chosen, Session& session) {
  const fs::path path = chosen.full_path;
  const auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto loaded = parse_session_text(*text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (loaded->messages.empty()) return std::unexpected(AgentError::io("the session holds no message"));

  // Later messages are appended to this file, so its end must be a complete
  // line: a torn line would otherwise be glued to the next message and make
  // the whole file unreadable.
  if (loaded->torn_tail) {
    print_err(concat("* warning: ", path_text(path), ": dropped an incomplete last line\n"));
    (void)::truncate(path.c_str(), static_cast<off_t>(loaded->complete_size));
  } else if (!text->ends_with('\n')) {
    (void)append_bytes(path, "\n");
  }

  if (const std::size_t mended = mend_conversation(loaded->messages); mended > 0) {
    print_err(concat("* warning: ", path_text(path), ": lines are missing; mended ", mended,
                     " tool result(s) so that the conversation can go on\n"));
  }

  if (auto pct = read_meta(path)) session.context_pct = pct;
  session.entry = chosen;
  session.branch_lookup = {};
  session.path = path;
  session.messages = std::move(loaded->messages);

  // The program was ended while the last reply's tools ran: answer them as
  // cancelled, or the API refuses every later request of this conversation.
  api::Blocks cancelled = cancelled_results_for(session.messages.back());
  if (!cancelled.empty()) append_message(session, api::Message{api::Role::user, std::move(cancelled)});
  return Resumed{session.path, session.messages.size()};
}

}  // namespace

std::expected<Resumed, AgentError> resume_latest(const fs::path& sessions_dir, Session& session) {
  const SessionIndex index = read_index(sessions_dir);
  if (index.entries.empty()) return std::unexpected(AgentError::io("no sessions in the index"));
  const SessionEntry* latest = &index.entries.front();
  for (const SessionEntry& entry : index.entries) {
    if (entry.modified >= latest->modified) latest = &entry;
  }
  return resume_entry(*latest, session);
}

std::expected<Resumed, AgentError> resume_by_id(const fs::path& sessions_dir, std::string_view id, Session& session) {
  const SessionIndex index = read_index(sessions_dir);
  for (const SessionEntry& entry : index.entries) {
    if (entry.id == id) return resume_entry(entry, session);
  }
  return std::unexpected(AgentError::io(concat("no session ", id, " in this directory")));
}

namespace {

std::vector<std::string> tool_use_ids(const api::Message& message) {
  std::vector<std::string> ids;
  const auto* blocks = std::get_if<api::Blocks>(&message.content);
  if (message.role != api::Role::assistant || blocks == nullptr) return ids;
  for (const api::ContentBlock& block : *blocks) {
    if (const auto* call = std::get_if<api::ToolUseBlock>(&block)) ids.push_back(call->id);
  }
  return ids;
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::size_t mend_conversation(std::vector<api::Message>& messages) {
  std::size_t mended = 0;
  // Answers without their call: the reply that held the call is missing.
  for (std::size_t i = 0; i < messages.size();) {
    auto* blocks = std::get_if<api::Blocks>(&messages[i].content);
    if (messages[i].role != api::Role::user || blocks == nullptr) {
      ++i;
      continue;
    }
    const std::vector<std::string> calls = i > 0 ? tool_use_ids(messages[i - 1]) : std::vector<std::string>{};
    const std::size_t before = blocks->size();
    std::erase_if(*blocks, [&calls](const api::ContentBlock& block) {
      const auto* result = std::get_if<api::ToolResultBlock>(&block);
      return result != nullptr && !contains(calls, result->tool_use_id);
    });
    mended += before - blocks->size();
    if (blocks->empty() && before > 0) {
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Calls without their answers before the last message: the answers' line is
  // missing. (A last reply's calls are answered by resume_latest, on disk.)
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    const std::vector<std::string> calls = tool_use_ids(messages[i]);
    if (calls.empty()) continue;
    api::Message& next = messages[i + 1];
    std::vector<std::string> answered;
    if (const auto* blocks = std::get_if<api::Blocks>(&next.content); next.role == api::Role::user && blocks) {
      for (const api::ContentBlock& block : *blocks) {
        if (const auto* result = std::get_if<api::ToolResultBlock>(&block)) answered.push_back(result->tool_use_id);
      }
    }
    api::Blocks missing;
    for (const std::string& id : calls) {
      if (!contains(answered, id)) missing.push_back(api::ToolResultBlock{id, "(cancelled)", true});
    }
    if (missing.empty()) continue;
    mended += missing.size();
    if (next.role != api::Role::user) {
      messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      api::Message{api::Role::user, std::move(missing)});
      continue;
    }
    // The results go first: the API wants them at the start of the message.
    if (auto* text = std::get_if<std::string>(&next.content)) {
      if (!text->empty()) missing.push_back(api::TextBlock{std::move(*text)});
    } else {
      auto& blocks = std::get<api::Blocks>(next.content);
      std::move(blocks.begin(), blocks.end(), std::back_inserter(missing));
    }
    next.content = std::move(missing);
  }
  return mended;
}

api::Blocks cancelled_results_for(const api::Message& reply) {
  api::Blocks results;
  const auto* blocks = std::get_if<api::Blocks>(&reply.content);
  if (reply.role != api::Role::assistant || blocks == nullptr) return results;
  for (const api::ContentBlock& block : *blocks) {
    if (const auto* call = std::get_if<api::ToolUseBlock>(&block)) {
      results.push_back(api::ToolResultBlock{call->id, "(cancelled)", true});
    }
  }
  return results;
}

std::uint64_t estimate_tokens(std::span<const api::Message> messages) {
  std::uint64_t bytes = 0;
  for (const api::Message& message : messages) {
    if (const auto line = api::encode_message(message)) bytes += line->size();
  }
  return bytes / 4;
}

}  // namespace morvu::session
