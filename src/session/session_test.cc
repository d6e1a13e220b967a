/*
 * Tests the session functions against real files in a temporary tree, checking both what they
 * return and the exact bytes, permissions and stderr text they leave behind. Store builds a
 * sessions directory beside a working directory; saved() writes a session file and its index entry
 * as a finished turn would, and resume() runs resume_latest while capturing stderr, so a warning
 * nobody asked for fails the test. Expected file texts are built with line_of from the same
 * encoder append_message uses, so they match byte for byte. Failures that need the kernel's help,
 * such as getrandom failing, are provoked in a forked child.
 */
#include "session/session.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <set>

#include "session/index.h"
#include "support.h"
#include "util/concat.h"
#include "util/file.h"

namespace morvu::session {
namespace {

using morvu::testing::read_text;
using morvu::testing::TempDir;
using morvu::testing::write_text;
namespace fs = std::filesystem;

// Whether `text` fits `shape` character by character: "x" a lowercase hex
// digit, "v" a UUID variant digit (8, 9, a or b), "d" a decimal digit, and any
// other character itself.
bool has_shape(std::string_view text, std::string_view shape) {
  // The lengths must match first because the loop indexes `shape` by positions in `text`; a
  // 35-character id checked against the 36-character UUID shape fails here.
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    bool fits = false;
    // Each shape letter picks a character class; a letter with no case, such as the '4' in "4xxx"
    // or a '-', falls to default and must appear literally, which is how the version digit gets
    // checked.
    switch (shape[i]) {
      case 'x':
        fits = digit || (c >= 'a' && c <= 'f');
        break;
      case 'v':
        fits = c == '8' || c == '9' || c == 'a' || c == 'b';
        break;
      case 'd':
        fits = digit;
        break;
      default:
        fits = c == shape[i];
    }
    if (!fits) return false;
  }
  return true;
}

// Plain string content, not blocks: the mend cases rely on this to show string content being
// folded into a TextBlock after the added results.
api::Message user_text(std::string text) { return api::Message{api::Role::user, std::move(text)}; }

// Two calls, toolu_1 then toolu_2, after a text block; the cancelled results the tests expect keep
// this order and skip the text.
api::Message reply_with_calls() {
  return api::Message{
      api::Role::assistant,
      api::Blocks{api::TextBlock{"Looking."}, api::ToolUseBlock{"toolu_1", "read_file", json::Value{{"path", "a.txt"}}},
                  api::ToolUseBlock{"toolu_2", "ls", json::Value::object()}}};
}

// The exact bytes append_message writes for one message. The dereference assumes encoding
// succeeds, so only encodable messages may be passed here.
std::string line_of(const api::Message& message) { return *api::encode_message(message) + "\n"; }

// Everything written to stderr while `action` runs, through gtest's capture; the session's
// warnings are compared as whole strings through it.
template <typename Action>
std::string stderr_of(Action&& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

// A sessions directory and a working directory in one temporary tree.
struct Store {
  TempDir temp;
  // Declared after `temp`, so these initializers run once the temporary tree exists.
  fs::path dir = temp.path() / "sessions";
  fs::path cwd = temp.path() / "proj";
  Store() {
    fs::create_directories(dir);
    fs::create_directories(cwd);
  }

  // Only in memory; the given `modified` is what resume_latest compares, so tests order sessions
  // by passing different times.
  Session make(std::string modified = "2026-01-01T00:00:00.000Z") {
    Session session = Session::create(dir, cwd).value();
    session.entry.modified = std::move(modified);
    return session;
  }

  // A session on disk with its index entry, as a finished turn leaves it.
  Session saved(std::string_view modified, std::string file_text) {
    Session session = make(std::string(modified));
    write_text(session.path, file_text);
    // Without its index entry the session is invisible to resume_latest and resume_by_id.
    EXPECT_TRUE(write_index_entry(dir, session).has_value());
    return session;
  }

  // With no `warnings` string, any stderr output during the resume fails the test, so every caller
  // that passes none also checks that nothing was warned.
  std::expected<Resumed, AgentError> resume(Session& into, std::string* warnings = nullptr) {
    std::expected<Resumed, AgentError> result;
    const std::string err = stderr_of([&] { result = resume_latest(dir, into); });
    if (warnings)
      *warnings = err;
    else
      EXPECT_EQ(err, "");
    return result;
  }
};

TEST(Session, IdentifiersAndTimestamps) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Byte 6 becomes 0xff & 0x0F | 0x40 = 0x4f and byte 8 becomes 0xff & 0x3F | 0x80 = 0xbf, hence
  // "4fff" and "bfff".
  EXPECT_EQ(session_id_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // With no bits set in the input, the version and variant digits still come out as 4 and 8, so
  // they are forced rather than kept.
  EXPECT_EQ(session_id_from_bytes({}), "00000000-0000-4000-8000-000000000000");

  std::set<std::string> seen;
  // Twenty fresh ids must each fit the UUID shape and be distinct; the set's size of 20 catches
  // any repeat.
  for (int i = 0; i < 20; ++i) {
    const std::string id = new_session_id().value();
    EXPECT_TRUE(has_shape(id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);

  EXPECT_EQ(timestamp_text(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(timestamp_text(1765776606), "2025-12-15T05:30:06.000Z");
  // A five-digit year is printed in full, not cut to four digits.
  EXPECT_EQ(timestamp_text(253402300800), "10000-01-01T00:00:00.000Z");
  // A time before the epoch is converted through gmtime_r like any other.
  EXPECT_EQ(timestamp_text(-30610224000), "1000-01-01T00:00:00.000Z");
  EXPECT_TRUE(has_shape(now_timestamp(), "dddd-dd-ddTdd:dd:dd.000Z")) << now_timestamp();
}

// In a child whose getrandom(2) fails (a seccomp filter makes it return EIO),
// creating a session fails instead of handing out the all-zero identifier.
TEST(Session, CreateFailsWithoutRandomness) {
  // The seccomp filter cannot be removed once installed, so it goes into a forked child and leaves
  // the test process alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system call number; getrandom returns EIO, every other call is allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process must set no_new_privs before it may install a filter; exit code 2
    // marks a setup failure rather than a wrong result.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    // The directory need not exist, since create writes nothing; only the identifier can fail.
    const auto session = Session::create("/nonexistent/sessions", "/");
    // Io with the kernel's EIO shows the failure came from getrandom and was passed on, not
    // replaced by some made-up identifier.
    const bool io = !session && session.error().kind == ErrorKind::io && session.error().os_code == EIO;
    ::_exit(io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no filter could be installed; 1: the session was made anyway";
}

TEST(Session, CreateWritesNothing) {
  Store store;
  const Session session = Session::create(store.dir, store.cwd).value();
  EXPECT_EQ(session.entry.full_path, (store.dir / (session.entry.id + ".jsonl")).string());
  EXPECT_EQ(session.path, fs::path(session.entry.full_path));
  EXPECT_EQ(session.entry.first_prompt, "No prompt");
  EXPECT_EQ(session.entry.summary, "");
  EXPECT_EQ(session.entry.modified, session.entry.created);
  // branch() waits for the background git run; the temporary directory is not a work tree, so git
  // fails and the answer is empty.
  EXPECT_EQ(session.branch(), "");  // not a work tree
  EXPECT_EQ(session.entry.project_path, store.cwd.string());
  EXPECT_EQ(session.entry.message_count, 0u);
  EXPECT_TRUE(session.messages.empty());
  EXPECT_EQ(session.context_pct, std::nullopt);
  // Nothing is on disk yet: no session file, meta file or index until a message is appended or an
  // entry written.
  EXPECT_TRUE(fs::is_empty(store.dir));
}

TEST(Session, GitBranchOfTheWorkingDirectory) {
  Store store;
  // A repository on branch feature/x with one empty commit, so that HEAD resolves to a named
  // branch.
  const std::string setup = "cd '" + store.cwd.string() +
                            "' && git init -q -b feature/x . && git -c user.name=t -c user.email=t@t "
                            "commit -q --allow-empty -m init";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  EXPECT_EQ(current_git_branch(store.cwd), "feature/x");
  // The lookup started by create in the background gives the same answer as the direct call, with
  // the path spelled with a trailing ".".
  EXPECT_EQ(Session::create(store.dir, store.cwd / ".").value().branch(), "feature/x");
  // git cannot be started in a missing directory, which yields the empty string rather than an
  // error.
  EXPECT_EQ(current_git_branch(store.temp.path() / "missing"), "");
}

TEST(Session, AppendWritesOneLinePerMessage) {
  Store store;
  Session session = store.make();
  // The arrow and the tab check that non-ASCII text and control characters reach the file exactly
  // as the encoder writes them.
  append_message(session, user_text("hello → there\ttab"));
  append_message(session, reply_with_calls());
  EXPECT_EQ(read_text(session.path), line_of(user_text("hello → there\ttab")) + line_of(reply_with_calls()));
  EXPECT_EQ(session.messages.size(), 2u);
}

mode_t permissions_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The files hold file contents and command output: nobody else may read them.
TEST(Session, FilesAreCreatedPrivate) {
  // With umask 022 a file opened with a loose mode would come out 0644; getting 0600 shows the
  // files ask for 0600 themselves.
  const mode_t old_umask = ::umask(022);
  Store store;
  Session session = store.make();
  append_message(session, user_text("secret"));
  write_meta(session, 42);
  ASSERT_TRUE(write_index_entry(store.dir, session).has_value());
  ::umask(old_umask);
  EXPECT_EQ(permissions_of(session.path), 0600u);
  EXPECT_EQ(permissions_of(meta_path(session.path)), 0600u);
  EXPECT_EQ(permissions_of(store.dir / index_file_name), 0600u);
  EXPECT_EQ(permissions_of(store.dir / concat(index_file_name, ".lock")), 0600u);

  // A file that exists keeps the permissions it has.
  ::chmod(meta_path(session.path).c_str(), 0644);
  write_meta(session, 43);
  EXPECT_EQ(permissions_of(meta_path(session.path)), 0644u);
}

TEST(Session, PrivateDirectoriesAreMadeOnlyWhereMissing) {
  const mode_t old_umask = ::umask(022);
  TempDir temp;
  fs::create_directories(temp.path() / "home");
  ::chmod((temp.path() / "home").c_str(), 0755);
  // Only the missing directories are made with 0700; "home" already exists and keeps its 0755.
  const fs::path sessions = temp.path() / "home" / ".morvu" / "sessions" / "-proj";
  EXPECT_TRUE(create_private_directories(sessions).has_value());
  // A second call on the same existing path must still succeed.
  EXPECT_TRUE(create_private_directories(sessions).has_value());  // already there
  ::umask(old_umask);
  EXPECT_EQ(permissions_of(temp.path() / "home"), 0755u);
  EXPECT_EQ(permissions_of(temp.path() / "home" / ".morvu"), 0700u);
  EXPECT_EQ(permissions_of(temp.path() / "home" / ".morvu" / "sessions"), 0700u);
  EXPECT_EQ(permissions_of(sessions), 0700u);

  write_text(temp.path() / "file", "");
  // A path under a regular file cannot become a directory, so creation fails.
  EXPECT_FALSE(create_private_directories(temp.path() / "file" / "sub").has_value());
}

TEST(Session, AppendWarningsKeepTheMessage) {
  Store store;
  struct Case {
    fs::path path;
    api::Message message;
    std::string warning;
  };
  fs::create_directories(store.dir / "a-directory");
  // Three stages of failure: the byte 0xff is not valid UTF-8 so encoding fails, a directory
  // cannot be opened for writing (EISDIR), and /dev/full opens but every write fails with ENOSPC,
  // which exercises the truncate after a short write.
  const Case cases[] = {
      {store.dir / "s.jsonl", user_text("bad \xff"), "* warning: failed to serialize message: JSON error: "},
      {store.dir / "a-directory", user_text("x"),
       "* warning: cannot open session file: I/O error: Is a directory (os error 21)\n"},
      {"/dev/full", user_text("x"),
       "* warning: failed to write message: I/O error: No space left on device (os error 28)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    Session session = store.make();
    session.path = c.path;
    const std::string err = stderr_of([&] { append_message(session, c.message); });
    // Only the prefix is compared because the JSON error's detail follows it.
    EXPECT_TRUE(err.starts_with(c.warning)) << err;
    ASSERT_EQ(session.messages.size(), 1u);
    EXPECT_EQ(session.messages[0], c.message);
  }
  // A failed encode returns before the open, so O_CREAT never makes the file.
  EXPECT_FALSE(fs::exists(store.dir / "s.jsonl"));
}

TEST(Session, MetaFileHoldsTheDigits) {
  Store store;
  Session session = store.saved("2026-01-01T00:00:00.000Z", line_of(user_text("hi")));
  write_meta(session, 42);
  // Digits only, with no line feed, and each write replaces the whole content.
  EXPECT_EQ(read_text(meta_path(session.path)), "42");
  write_meta(session, 7);
  EXPECT_EQ(read_text(meta_path(session.path)), "7");

  struct Case {
    std::string text;
    std::optional<std::uint32_t> pct;
  };
  const Case cases[] = {
      {"42\n", 42},      {" 13 ", 13}, {"-1", std::nullopt}, {"text", std::nullopt}, {"4294967296", std::nullopt},
      {"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(meta_path(session.path), c.text);
    Session into = store.make();
    // A bad meta file never makes the resume fail; it only leaves context_pct unset, as make left
    // it.
    ASSERT_TRUE(store.resume(into).has_value());
    EXPECT_EQ(into.context_pct, c.pct);
  }
}

TEST(Session, ResumeTakesTheLatestSession) {
  Store store;
  // Written first but with the later time: resume_latest chooses by `modified`, not by the order
  // of writing.
  const Session older = store.saved("2026-03-01T10:00:06.000Z", line_of(user_text("older")));
  store.saved("2026-03-01T10:00:05.000Z", line_of(user_text("earlier but last")));

  Session into = store.make();
  into.input_tokens = 5;
  into.context_pct = 9;
  const auto resumed = store.resume(into);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->path, older.path);
  EXPECT_EQ(resumed->message_count, 1u);
  // The entry is read back from the index, so every field the older session wrote must come back
  // unchanged.
  EXPECT_EQ(into.index_entry(), older.index_entry());
  EXPECT_EQ(into.path, older.path);
  EXPECT_EQ(into.messages, std::vector<api::Message>{user_text("older")});
  // resume_entry sets neither token sums nor, without a readable meta file, context_pct.
  EXPECT_EQ(into.input_tokens, 5u);
  EXPECT_EQ(into.context_pct, 9u);  // no meta file: unchanged

  // Equal times: the later entry of the list wins.
  const Session tie = store.saved("2026-03-01T10:00:06.000Z", line_of(user_text("tie")));
  Session again = store.make();
  ASSERT_TRUE(store.resume(again).has_value());
  EXPECT_EQ(again.entry.id, tie.entry.id);
}

TEST(Session, ResumeReadsEveryLineOrNothing) {
  const std::string a = line_of(user_text("a"));
  const std::string b = line_of(api::Message{api::Role::assistant, api::Blocks{api::TextBlock{"b"}}});
  struct Case {
    std::string name, text;
    std::optional<std::size_t> count;
  };
  // Blank lines are skipped and a trailing "\r" is stripped, so the first case decodes three
  // messages; an undecodable line that ends in a line feed counts as damage, not a torn tail, and
  // fails the resume; a file with no message fails too.
  const Case cases[] = {
      {"blank and CRLF lines", a + "\n\r\n" + a.substr(0, a.size() - 1) + "\r\n" + b, 3},
      {"invalid line in the middle", a + "{not json}\n" + b, std::nullopt},
      {"invalid last line with its line feed", a + "{not json}\n", std::nullopt},
      {"image block", a + R"({"role":"user","content":[{"type":"image"}]})" + "\n", std::nullopt},
      {"empty file", "", std::nullopt},
      {"only blank lines", "\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store store;
    store.saved("2026-01-01T00:00:00.000Z", c.text);
    Session into = store.make();
    const std::string id = into.entry.id;
    const auto resumed = store.resume(into);
    EXPECT_EQ(resumed.has_value(), c.count.has_value());
    if (c.count) {
      EXPECT_EQ(resumed->message_count, *c.count);
    } else {
      // A failed resume leaves the target untouched, because resume_entry assigns to the session
      // only after every check has passed.
      EXPECT_EQ(into.entry.id, id);
      EXPECT_TRUE(into.messages.empty());
    }
  }

  Store empty;
  Session into = empty.make();
  // An empty index fails before any file is read.
  EXPECT_FALSE(empty.resume(into).has_value());
}

// The newer named entry is chosen even though no file exists for it; reading that file fails and
// the resume fails, without falling back to the older session.
TEST(Session, NamedSessionWithoutFileBlocksResume) {
  Store store;
  store.saved("2026-01-01T00:00:00.000Z", line_of(user_text("old")));
  Session named = store.make("2026-01-02T00:00:00.000Z");
  named.entry.summary = "my name";
  ASSERT_TRUE(write_index_entry(store.dir, named).has_value());
  Session into = store.make();
  EXPECT_FALSE(store.resume(into).has_value());
}

TEST(Session, TornLastLineIsDroppedAndTheFileStaysUsable) {
  Store store;
  const std::string good =
      line_of(user_text("first")) + line_of(api::Message{api::Role::assistant, api::Blocks{api::TextBlock{"ok"}}});
  // The first 12 bytes of a line: no line feed and not valid JSON, so parse_session_text treats it
  // as a torn tail.
  const std::string torn = line_of(user_text("second")).substr(0, 12);
  const Session saved = store.saved("2026-01-01T00:00:00.000Z", good + torn);

  Session into = store.make();
  std::string warnings;
  const auto resumed = store.resume(into, &warnings);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->message_count, 2u);
  EXPECT_EQ(warnings, "* warning: " + saved.path.string() + ": dropped an incomplete last line\n");
  // The file is cut to complete_size, which is exactly the bytes of the good lines.
  EXPECT_EQ(read_text(saved.path), good);

  // The next message starts on a line of its own, so the session resumes again.
  append_message(into, user_text("third"));
  Session again = store.make();
  const auto second = store.resume(again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->message_count, 3u);

  // A complete last line that only lacks its line feed is kept and terminated.
  write_text(saved.path, good + line_of(user_text("no feed")).substr(0, line_of(user_text("no feed")).size() - 1));
  Session third = store.make();
  const auto kept = store.resume(third);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->message_count, 3u);
  EXPECT_EQ(read_text(saved.path), good + line_of(user_text("no feed")));
}

TEST(Session, DroppingTheLastMessageCutsOnlyItsOwnLine) {
  Store store;
  const std::string first = line_of(user_text("first"));
  const std::string answer = line_of(api::Message{api::Role::assistant, api::Blocks{api::TextBlock{"ok"}}});

  // Its line at the end of the file goes; the file resumes as before the message.
  Session session = store.make();
  append_message(session, user_text("first"));
  append_message(session, api::Message{api::Role::assistant, api::Blocks{api::TextBlock{"ok"}}});
  append_message(session, user_text("declined"));
  // Set by hand here; drop_last_message resets it only when no message is left.
  session.entry.first_prompt = "first";
  EXPECT_EQ(stderr_of([&] { drop_last_message(session); }), "");
  EXPECT_EQ(read_text(session.path), first + answer);
  EXPECT_EQ(session.messages.size(), 2u);
  EXPECT_EQ(session.entry.first_prompt, "first");

  // Any other end of the file is left alone, the message still leaves memory.
  struct Case {
    std::string name, file;
  };
  const std::string declined = line_of(user_text("declined"));
  // Each file ends in a way that drop_last_message must not cut: the line is absent, the tail
  // matches but the byte before it is not a line feed, the line feed is missing, or another line
  // follows.
  const Case cases[] = {
      {"its write failed", first},
      {"a longer line ends the same way", first + "x" + declined},
      {"no line feed after it", first + declined.substr(0, declined.size() - 1)},
      {"something came after it", first + declined + answer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session other = store.make();
    other.messages = {user_text("declined")};
    write_text(other.path, c.file);
    drop_last_message(other);
    EXPECT_EQ(read_text(other.path), c.file);
    EXPECT_TRUE(other.messages.empty());
    // With no message left, the first prompt goes back to no_prompt.
    EXPECT_EQ(other.entry.first_prompt, no_prompt);
  }
}

TEST(Session, UnansweredToolCallsAreCancelledOnResume) {
  const api::Message expected_results{api::Role::user,
                                      api::Blocks{api::ToolResultBlock{"toolu_1", "(cancelled)", true},
                                                  api::ToolResultBlock{"toolu_2", "(cancelled)", true}}};
  EXPECT_EQ(api::Message(api::Role::user, cancelled_results_for(reply_with_calls())), expected_results);
  EXPECT_TRUE(cancelled_results_for(api::Message{api::Role::assistant, api::Blocks{api::TextBlock{"t"}}}).empty());
  EXPECT_TRUE(cancelled_results_for(user_text("hi")).empty());

  Store store;
  const std::string before = line_of(user_text("look")) + line_of(reply_with_calls());
  const Session saved = store.saved("2026-01-01T00:00:00.000Z", before);
  Session into = store.make();
  const auto resumed = store.resume(into);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->message_count, 3u);
  EXPECT_EQ(into.messages.back(), expected_results);
  // The cancelled results are written to the file as well as kept in memory, so the next resume
  // sees them.
  EXPECT_EQ(read_text(saved.path), before + line_of(expected_results));

  // Once answered, a later resume adds nothing.
  Session again = store.make();
  ASSERT_TRUE(store.resume(again).has_value());
  // The last message is now a user message, for which cancelled_results_for yields nothing, so the
  // count stays at 3.
  EXPECT_EQ(again.messages.size(), 3u);
}

// Real results leave is_error unset, unlike the cancelled ones with true, so the expected values
// show which blocks mending added.
api::Message results(std::vector<std::string> ids, std::string content = "ok") {
  api::Blocks blocks;
  for (auto& id : ids) blocks.push_back(api::ToolResultBlock{std::move(id), content, std::nullopt});
  return api::Message{api::Role::user, std::move(blocks)};
}

api::Message cancelled(std::vector<std::string> ids) {
  api::Blocks blocks;
  for (auto& id : ids) blocks.push_back(api::ToolResultBlock{std::move(id), "(cancelled)", true});
  return api::Message{api::Role::user, std::move(blocks)};
}

// Whatever lines a full disk left out, the mended conversation pairs every
// tool_result with the tool_use just before it.
TEST(Session, MendingAConversationThatMissesLines) {
  const api::Message reply = reply_with_calls();  // toolu_1, toolu_2
  const api::Message answer_text{api::Role::assistant, "Done."};
  struct Case {
    std::string name;
    std::vector<api::Message> messages, mended;
    std::size_t changes;
  };
  api::Message text_after_results{api::Role::user, api::Blocks{api::ToolResultBlock{"toolu_1", "(cancelled)", true},
                                                               api::ToolResultBlock{"toolu_2", "(cancelled)", true},
                                                               api::TextBlock{"next"}}};
  // Traces: results after a prompt with no calls are both dropped and their emptied message
  // removed (2); toolu_9 alone is dropped (1); results missing before a string prompt are put
  // first, with "next" as a TextBlock after them (2); before a reply, a new user message is
  // inserted (2); a single missing toolu_1 goes in front of the existing toolu_2 (1); results in
  // the first message have no earlier message and are dropped (1).
  const Case cases[] = {
      {"whole", {user_text("look"), reply, results({"toolu_1", "toolu_2"}), answer_text},
       {user_text("look"), reply, results({"toolu_1", "toolu_2"}), answer_text}, 0},
      {"the reply with the calls is missing", {user_text("look"), results({"toolu_1", "toolu_2"}), answer_text},
       {user_text("look"), answer_text}, 2},
      {"a stray result beside good ones", {user_text("look"), reply, results({"toolu_1", "toolu_9", "toolu_2"})},
       {user_text("look"), reply, results({"toolu_1", "toolu_2"})}, 1},
      {"the results are missing before a prompt", {user_text("look"), reply, user_text("next"), answer_text},
       {user_text("look"), reply, text_after_results, answer_text}, 2},
      {"the results are missing before a reply", {user_text("look"), reply, answer_text},
       {user_text("look"), reply, cancelled({"toolu_1", "toolu_2"}), answer_text}, 2},
      {"one result is missing", {user_text("look"), reply, results({"toolu_2"}), answer_text},
       {user_text("look"), reply,
        api::Message{api::Role::user, api::Blocks{api::ToolResultBlock{"toolu_1", "(cancelled)", true},
                                                  api::ToolResultBlock{"toolu_2", "ok", std::nullopt}}},
        answer_text},
       1},
      {"results first in the file", {results({"toolu_1"}), user_text("look")}, {user_text("look")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<api::Message> messages = c.messages;
    EXPECT_EQ(mend_conversation(messages), c.changes);
    EXPECT_EQ(messages, c.mended);
  }
}

TEST(Session, ResumeMendsMissingLinesWithOneWarning) {
  Store store;
  // The reply with the calls failed to append; its results did not.
  const std::string file = line_of(user_text("look")) + line_of(results({"toolu_1", "toolu_2"})) +
                           line_of(api::Message{api::Role::assistant, "Done."});
  const Session saved = store.saved("2026-01-01T00:00:00.000Z", file);
  Session into = store.make();
  std::string warnings;
  const auto resumed = store.resume(into, &warnings);
  ASSERT_TRUE(resumed.has_value());
  // The orphaned results are dropped in memory, and the last message is an assistant string with
  // no calls, so nothing is appended.
  EXPECT_EQ(into.messages, (std::vector<api::Message>{user_text("look"), api::Message{api::Role::assistant, "Done."}}));
  EXPECT_EQ(warnings, concat("* warning: ", saved.path.string(),
                             ": lines are missing; mended 2 tool result(s) so that the conversation can go on\n"));
  // Mending changes only memory; the file keeps its missing line.
  EXPECT_EQ(read_text(saved.path), file);  // the file itself is only ever appended to
}

TEST(Session, TokenEstimate) {
  const std::vector<api::Message> messages{user_text("hello"), reply_with_calls()};
  std::size_t bytes = 0;
  for (const auto& message : messages) bytes += api::encode_message(message)->size();
  // Integer division of the summed encoded sizes, so up to three leftover bytes count for nothing.
  EXPECT_EQ(estimate_tokens(messages), bytes / 4);
  // An empty conversation estimates to zero.
  EXPECT_EQ(estimate_tokens({}), 0u);
}

}  // namespace
}  // namespace morvu::session
