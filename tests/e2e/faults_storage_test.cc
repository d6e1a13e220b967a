// Storage that fails under the program, end to end: a full disk (a file-size
// limit on the program) while appending to the session and while the tools
// write files, a read-only home, and session indexes and files that cannot be
// read or are damaged. The program warns and goes on, or ends with its error
// text; no stored line is ever damaged and no user file is half written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "faults_harness.h"
#include "session/index.h"
#include "util/concat.h"

namespace morvu::testing::faults {
namespace {

namespace fs = std::filesystem;

// Waits for the input prompt before typing, so keystrokes never land while the program is still
// busy; the carriage return is what a terminal's Enter key sends. A failed ASSERT returns only
// from this helper, though the test is still marked failed.
void send_prompt(PtySession& pty, std::string_view text) {
  ASSERT_TRUE(wait_for_prompt(pty));
  pty.type(concat(text, "\r"));
}

// Lists the plain file names of one directory level, sorted so that comparisons do not depend on
// the order in which the file system returns entries.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// An index with one entry for a session file of `sessions_dir`.
void write_index_for(const fs::path& sessions_dir, const fs::path& session_file, const std::string& project) {
  // The entry is named by the session file's stem and points at its full path; the project string
  // goes both into the entry and into the index's original path, and the callers pass the
  // project's canonical path.
  session::SessionIndex index;
  index.entries.push_back({session_file.stem().string(), session_file.string(), "old", "", 2,
                           "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000Z", "", project});
  index.original_path = project;
  auto text = session::encode_index(index);
  ASSERT_TRUE(text);
  // Written straight under the index's file name before the program starts.
  write_text(sessions_dir / session::index_file_name, *text);
}

// One stored session line: the encoded message ended by a newline.
std::string line_of(const api::Message& message) { return *api::encode_message(message) + "\n"; }

TEST(FaultsStorage, FullDiskWhileAppendingLosesOnlyTheMessageThatDidNotFit) {
  // Grows to exactly 3000 bytes (250 copies of the 12-byte phrase), so the answer's stored line
  // cannot fit under the 2048-byte limit while the short user lines can.
  std::string big;
  while (big.size() < 3000) big += "lorem ipsum ";
  Rig rig({ScriptedReply::text_answer(big), ScriptedReply::text_answer("Small")});
  // The callback puts a 2048-byte file-size limit on the program; a write past it fails with os
  // error 27, "File too large".
  PtySession pty = rig.start({}, [] { return limit_file_size(2048); });
  send_prompt(pty, "first");
  expect_text(pty, "* warning: failed to write message: I/O error: File too large (os error 27)");
  // The program goes on, and what fits after the failure is stored whole.
  send_prompt(pty, "again");
  expect_text(pty, "< Small");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const api::Message sent[] = {user_text("first"), assistant_text(big), user_text("again")};
  // The second request still carries the big answer: a failed store drops it only from disk, not
  // from the conversation in memory.
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
  // On disk the big answer is missing whole, and the later lines follow with nothing torn between
  // them.
  const api::Message stored[] = {user_text("first"), user_text("again"), assistant_text("Small")};
  EXPECT_EQ(encoded(read_only_session(rig)), encoded(stored));
}

TEST(FaultsStorage, DiskFullFromTheStartLeavesNoHalfWrittenOrStrayFiles) {
  Rig rig({ScriptedReply::text_answer("Fine"), ScriptedReply::text_answer("Still fine")});
  // With 16 bytes no encoded message line fits, so both messages of the first turn warn; the later
  // turn's warnings are not checked.
  PtySession pty = rig.start({}, [] { return limit_file_size(16); });
  send_prompt(pty, "hello there");
  expect_text(pty, "* warning: failed to write message: I/O error: File too large (os error 27)");
  expect_text(pty, "< Fine");
  expect_text(pty, "* warning: failed to write message: I/O error: File too large (os error 27)");
  send_prompt(pty, "more");
  expect_text(pty, "< Still fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const api::Message sent[] = {user_text("hello there"), assistant_text("Fine"), user_text("more")};
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
  // Only what fits is there, whole: an empty session file, the one-byte meta
  // file, the first history line. The index could not be written, and no
  // temporary file of it is left.
  const std::vector<fs::path> files = rig.session_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string session_name = files.front().filename().string();
  // The session file exists but is empty: a line that does not fit is never started.
  EXPECT_EQ(read_text(files.front()), "");
  EXPECT_EQ(names_in(rig.sessions_dir()),
            (std::vector<std::string>{session_name, session_name + ".meta", "sessions-index.json.lock"}));
  // "hello there\n" is 12 bytes and fits under the 16-byte limit, so the history is saved while
  // the session is not.
  EXPECT_EQ(read_text(rig.home.path() / ".morvu" / "history"), "hello there\n");
}

TEST(FaultsStorage, FullDiskWhileToolsWriteLeavesTheFilesAsTheyWere) {
  // The file is 6000 bytes with the needle at offset 3000, so any rewrite must pass the 4096-byte
  // limit; the test writes it before the program starts, outside that limit.
  std::string original(6000, '.');
  original.replace(3000, 6, "needle");
  std::string content;
  while (content.size() < 5000) content += "generated ";
  // The content is at least 5000 bytes ("generated " is 10 bytes), over the limit both as a file
  // and as the tool call's session line.
  json::Value write_input = {{"path", "new.txt"}, {"content", content}};
  Rig rig({
      ScriptedReply::tool_use_answer("toolu_1", "edit_file",
                                     R"({"path":"big.txt","old_string":"needle","new_string":"pin"})"),
      ScriptedReply::text_answer("Noted"),
      ScriptedReply::tool_use_answer("toolu_2", "write_file", write_input.dump()),
      ScriptedReply::text_answer("Noted again"),
  });
  write_text(rig.project.path() / "big.txt", original);
  PtySession pty = rig.start({}, [] { return limit_file_size(4096); });

  send_prompt(pty, "edit");
  // The failed write is reported as a tool error, and the model still gets its turn and answers.
  expect_text(pty, "* error: I/O error: File too large (os error 27)");
  expect_text(pty, "< Noted");
  send_prompt(pty, "write");
  // The call's own line is too long for the session file as well.
  expect_text(pty, "* warning: failed to write message: I/O error: File too large (os error 27)");
  expect_text(pty, "* error: I/O error: File too large (os error 27)");
  expect_text(pty, "< Noted again");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  EXPECT_EQ(read_text(rig.project.path() / "big.txt"), original);
  // Listing the whole directory catches any temporary or partial file the failed writes could
  // leave, new.txt included.
  EXPECT_EQ(names_in(rig.project.path()), std::vector<std::string>{"big.txt"});  // no temporary or partial file

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // In memory the conversation is complete: edit, its call, its failed result, "Noted", write, the
  // write_file call and its failed result, seven messages.
  std::vector<api::Message> expected = request_messages(requests[3]);
  ASSERT_EQ(expected.size(), 7u);
  const auto* failed = std::get_if<api::Blocks>(&expected[6].content);
  ASSERT_TRUE(failed != nullptr && failed->size() == 1);
  EXPECT_EQ(std::get<api::ToolResultBlock>(failed->front()),
            (api::ToolResultBlock{"toolu_2", "I/O error: File too large (os error 27)", true}));
  expected.erase(expected.begin() + 5);  // the write_file call that did not fit
  expected.push_back(assistant_text("Noted again"));
  // On disk the edit's call and result are kept because they fit; the write call is absent, its
  // result is present, and the final answer follows.
  EXPECT_EQ(encoded(read_only_session(rig)), encoded(expected));
}

TEST(FaultsStorage, FullDiskWhileEditingAHardLinkedFileLeavesItWhole) {
  // A file with a second name is rewritten in place, not replaced by a new file.
  std::string original(6000, '.');
  // "a longer pin" is 6 bytes longer than "needle", so the file grows while already over the
  // 4096-byte limit.
  original.replace(100, 6, "needle");
  Rig rig({
      ScriptedReply::tool_use_answer("toolu_1", "edit_file",
                                     R"({"path":"big.txt","old_string":"needle","new_string":"a longer pin"})"),
      ScriptedReply::text_answer("Noted"),
  });
  write_text(rig.project.path() / "big.txt", original);
  // A second name for the same file makes the program take its in-place path.
  fs::create_hard_link(rig.project.path() / "big.txt", rig.project.path() / "alias.txt");
  PtySession pty = rig.start({}, [] { return limit_file_size(4096); });
  send_prompt(pty, "edit");
  expect_text(pty, "* error: I/O error: File too large (os error 27)");
  expect_text(pty, "< Noted");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);
  EXPECT_EQ(read_text(rig.project.path() / "big.txt"), original);
  // A link count of 2 shows that big.txt is still the same file as alias.txt; replacing it with a
  // new file would have left it at 1.
  EXPECT_EQ(fs::hard_link_count(rig.project.path() / "big.txt"), 2u);
}

TEST(FaultsStorage, FullDiskWhileSavingHistoryLeavesNoTornLine) {
  Rig rig;
  const fs::path history = rig.home.path() / ".morvu" / "history";
  std::string earlier;
  // Cycles 'a' to 'z', one 51-byte line each (50 letters and a newline); it stops after 40 lines
  // at exactly 2040 bytes.
  for (char letter = 'a'; earlier.size() < 2040; letter = letter == 'z' ? 'a' : letter + 1) {
    earlier += std::string(50, letter) + "\n";
  }
  ASSERT_EQ(earlier.size(), 2040u);
  write_text(history, earlier);
  {
    // Eight bytes are left: the line is cut inside its third "é".
    PtySession pty = rig.start({}, [] { return limit_file_size(2048); });
    // "/x " plus four two-byte characters and a newline make 12 bytes; only 8 fit, ending one byte
    // into the third character.
    send_prompt(pty, "/x \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    expect_text(pty, "* unknown command: /x");
    ASSERT_TRUE(wait_for_prompt(pty));
    // Quitting still adds "/quit\n", 6 bytes, which fits in the 8 that remain after the dropped
    // line.
    quit_normally(pty);
  }
  {
    // A second run with no limit; its entries must land on lines of their own.
    PtySession pty = rig.start();
    send_prompt(pty, "/help");
    expect_text(pty, "Resume last session");
    ASSERT_TRUE(wait_for_prompt(pty));
    quit_normally(pty);
  }
  // The line that did not fit is gone whole, and what fitted after it is kept;
  // a torn line would glue itself to the next entry and stop every later load there.
  EXPECT_EQ(read_text(history), earlier + "/quit\n/help\n/quit\n");
}

TEST(FaultsStorage, ReadOnlyHomeEndsTheProgramAtStart) {
  // Where the privileges cannot be given up, the denial would never happen, so the test is
  // skipped.
  if (!permissions_can_bite()) GTEST_SKIP() << "cannot give up the privileges that ignore file permissions";
  Rig rig;
  // With read and search only, the home can be listed but nothing can be created in it.
  fs::permissions(rig.home.path(), fs::perms::owner_read | fs::perms::owner_exec);
  PtySession pty = rig.start({}, drop_file_privileges);
  expect_error_exit(pty, "I/O error: Permission denied (os error 13)\r\n");
  EXPECT_TRUE(rig.server.requests().empty());
  fs::permissions(rig.home.path(), fs::perms::owner_all);
  // Nothing was created in the home before the program ended.
  EXPECT_TRUE(fs::is_empty(rig.home.path()));
}

TEST(FaultsStorage, ReadOnlySessionsDirectoryWarnsAndTheConversationGoesOn) {
  if (!permissions_can_bite()) GTEST_SKIP() << "cannot give up the privileges that ignore file permissions";
  Rig rig({ScriptedReply::text_answer("Fine"), ScriptedReply::text_answer("Still fine")});
  fs::create_directories(rig.sessions_dir());
  // The directory exists but refuses new files, so no session file can be created.
  fs::permissions(rig.sessions_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  PtySession pty = rig.start({}, drop_file_privileges);
  send_prompt(pty, "hello");
  expect_text(pty, "* warning: cannot open session file: I/O error: Permission denied (os error 13)");
  expect_text(pty, "< Fine");
  send_prompt(pty, "more");
  expect_text(pty, "< Still fine");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);
  fs::permissions(rig.sessions_dir(), fs::perms::owner_all);
  // Not even an index or lock file was left in the directory.
  EXPECT_TRUE(fs::is_empty(rig.sessions_dir()));
  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const api::Message sent[] = {user_text("hello"), assistant_text("Fine"), user_text("more")};
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
}

TEST(FaultsStorage, DamagedOrUnreadableIndexIsKeptAside) {
  if (!permissions_can_bite()) GTEST_SKIP() << "cannot give up the privileges that ignore file permissions";
  struct Case {
    std::string name;
    std::string text;
    fs::perms permissions;
  };
  // One index is readable but cut off mid-JSON; the other is valid JSON with every permission
  // removed.
  const Case cases[] = {
      {"corrupt", "{\"version\": 1, \"entries\": [", fs::perms::owner_read | fs::perms::owner_write},
      {"unreadable", "{\"version\": 1, \"entries\": [], \"originalPath\": \"\"}", fs::perms::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({ScriptedReply::text_answer("Fine")});
    const fs::path index_path = rig.sessions_dir() / session::index_file_name;
    write_text(index_path, c.text);
    fs::permissions(index_path, c.permissions);
    PtySession pty = rig.start({}, drop_file_privileges);
    send_prompt(pty, "/resume");
    expect_text(pty, "* no sessions found for this directory");
    send_prompt(pty, "hello");
    // The warning names the index file; the rest of its text differs by case and is not checked.
    expect_text(pty, concat("* warning: ", index_path.string(), ": "));
    expect_text(pty, "< Fine");
    ASSERT_TRUE(wait_for_prompt(pty));
    quit_normally(pty);

    // The old index is kept whole under another name; the new one holds this session.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(rig.sessions_dir())) {
      if (entry.path().filename().string().starts_with("sessions-index.json.bad-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(kept.front()), c.text);
    // The index rewritten under the old name decodes and lists only this run's session, with its
    // two messages.
    auto index = session::decode_index(read_text(index_path));
    ASSERT_TRUE(index) << index.error().display();
    ASSERT_EQ(index->entries.size(), 1u);
    const std::vector<fs::path> files = rig.session_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(index->entries[0].full_path, files.front().string());
    EXPECT_EQ(index->entries[0].message_count, 2u);
    const api::Message stored[] = {user_text("hello"), assistant_text("Fine")};
    EXPECT_EQ(encoded(read_session(files.front())), encoded(stored));
  }
}

TEST(FaultsStorage, DamagedOrUnreadableSessionFileIsNotResumedNorTouched) {
  if (!permissions_can_bite()) GTEST_SKIP() << "cannot give up the privileges that ignore file permissions";
  struct Case {
    std::string name;
    std::string text;
    fs::perms permissions;
  };
  // One file has a line cut off between two whole lines; the other is whole but cannot be read.
  const Case cases[] = {
      {"damaged line",
       line_of(user_text("old")) + "{\"role\":\"user\",\"content\":\n" + line_of(assistant_text("old answer")),
       fs::perms::owner_read | fs::perms::owner_write},
      {"unreadable", line_of(user_text("old")) + line_of(assistant_text("old answer")), fs::perms::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({ScriptedReply::text_answer("Fine")});
    const fs::path old_file = rig.sessions_dir() / "0b9c3a52-6d1e-4f7a-9c2b-1a2b3c4d5e6f.jsonl";
    write_text(old_file, c.text);
    fs::permissions(old_file, c.permissions);
    // The entry names this project's directory, which makes the old file a candidate for /resume
    // here.
    write_index_for(rig.sessions_dir(), old_file, fs::canonical(rig.project.path()).string());
    PtySession pty = rig.start({}, drop_file_privileges);
    send_prompt(pty, "/resume");
    expect_text(pty, "* no sessions found for this directory");
    send_prompt(pty, "hello");
    expect_text(pty, "< Fine");
    ASSERT_TRUE(wait_for_prompt(pty));
    quit_normally(pty);

    EXPECT_EQ(read_text(old_file), c.text);
    // Same bytes and same permissions: the old file was neither repaired nor rewritten.
    EXPECT_EQ(fs::status(old_file).permissions(), c.permissions);
    const std::vector<fs::path> files = rig.session_files();
    ASSERT_EQ(files.size(), 2u);
    // No order of session_files is relied on; the new file is whichever one is not the old file.
    const fs::path& new_file = files[0] == old_file ? files[1] : files[0];
    const api::Message stored[] = {user_text("hello"), assistant_text("Fine")};
    EXPECT_EQ(encoded(read_session(new_file)), encoded(stored));
    // The first request holds only "hello": nothing of the old session reached the model.
    EXPECT_EQ(encoded(request_messages(rig.server.requests().at(0))), encoded(std::span(stored, 1)));
  }
}

TEST(FaultsStorage, TornLastLineIsDroppedOnResumeAndTheSessionContinuesWhole) {
  Rig rig({ScriptedReply::text_answer("Fine"), ScriptedReply::text_answer("Fine again")});
  const fs::path file = rig.sessions_dir() / "0b9c3a52-6d1e-4f7a-9c2b-1a2b3c4d5e6f.jsonl";
  const api::Message old[] = {user_text("old"), assistant_text("old answer")};
  // Two whole lines, then a line cut short with no newline.
  write_text(file, line_of(old[0]) + line_of(old[1]) + "{\"role\":\"user\",\"content\":\"cut sh");
  write_index_for(rig.sessions_dir(), file, fs::canonical(rig.project.path()).string());
  PtySession pty = rig.start();
  // A resumed conversation goes to the model at once.
  send_prompt(pty, "/resume");
  expect_text(pty, "dropped an incomplete last line");
  expect_text(pty, "(resumed, 2 msgs)");
  expect_text(pty, "< Fine");
  send_prompt(pty, "more");
  expect_text(pty, "< Fine again");
  ASSERT_TRUE(wait_for_prompt(pty));
  quit_normally(pty);

  const auto requests = rig.server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(encoded(request_messages(requests[0])), encoded(old));
  const api::Message sent[] = {old[0], old[1], assistant_text("Fine"), user_text("more")};
  const api::Message answer[] = {assistant_text("Fine again")};
  EXPECT_EQ(encoded(request_messages(requests[1])), encoded(sent));
  // Reading the file back gives the old lines, then the new ones whole; the cut line is gone and
  // did not join the next line written.
  EXPECT_EQ(encoded(read_only_session(rig)), encoded(sent, answer));
}

}  // namespace
}  // namespace morvu::testing::faults
