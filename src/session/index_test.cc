/*
 * Checks encoding, decoding and updating of the session index against exact file text.
 * fixed_session builds a session with fixed fields, and entry_text and index_text build the pretty
 * text the writer must produce for it. The tests cover the empty index, in-place replacement,
 * strict but never-failing reads, setting aside unusable files, and two forked processes writing
 * at once.
 */
#include "session/index.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace morvu::session {
namespace {

using morvu::testing::read_text;
using morvu::testing::TempDir;
using morvu::testing::write_text;
namespace fs = std::filesystem;

// The first prompt holds a quote and a newline so the expected text checks string escaping.
Session fixed_session(std::string id, const fs::path& dir) {
  Session session;
  session.entry.id = std::move(id);
  session.entry.full_path = (dir / (session.entry.id + ".jsonl")).string();
  session.path = session.entry.full_path;
  session.entry.first_prompt = "fix the \"bug\"\nplease";
  session.entry.summary = "";
  session.entry.message_count = 2;
  session.entry.created = "2026-01-02T03:04:05.000Z";
  session.entry.modified = "2026-01-02T03:04:05.000Z";
  session.entry.git_branch = "main";
  session.entry.project_path = "/home/u/app";
  return session;
}

// One entry at the indent it has inside the entries array; only summary, count and modified vary,
// and count is raw text so a value like "-1" can be injected.
std::string entry_text(const Session& s, std::string_view summary = "", std::string_view count = "2",
                       std::string_view modified = "2026-01-02T03:04:05.000Z") {
  return "    {\n"
         "      \"sessionId\": \"" +
         s.entry.id +
         "\",\n"
         "      \"fullPath\": \"" +
         s.entry.full_path +
         "\",\n"
         "      \"firstPrompt\": \"fix the \\\"bug\\\"\\nplease\",\n"
         "      \"summary\": \"" +
         std::string(summary) +
         "\",\n"
         "      \"messageCount\": " +
         std::string(count) +
         ",\n"
         "      \"created\": \"2026-01-02T03:04:05.000Z\",\n"
         "      \"modified\": \"" +
         std::string(modified) +
         "\",\n"
         "      \"gitBranch\": \"main\",\n"
         "      \"projectPath\": \"/home/u/app\"\n"
         "    }";
}

// An empty list gives "[]," on the entries line; otherwise entries go one per line, separated by
// commas, with the closing bracket indented two spaces.
std::string index_text(const std::vector<std::string>& entries, std::string_view original = "/home/u/app") {
  std::string text = "{\n  \"version\": 1,\n  \"entries\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n" : "\n") + entries[i];
  text += entries.empty() ? "],\n" : "\n  ],\n";
  return text + "  \"originalPath\": \"" + std::string(original) + "\"\n}";
}

TEST(SessionIndex, EmptyIndexText) {
  EXPECT_EQ(encode_index({}), "{\n  \"version\": 1,\n  \"entries\": [],\n  \"originalPath\": \"\"\n}");
}

TEST(SessionIndex, WritesReplaceInPlaceAndAppendNewSessions) {
  TempDir temp;
  const fs::path dir = temp.path();
  Session first = fixed_session("11111111-1111-4111-8111-111111111111", dir);
  const Session second = fixed_session("22222222-2222-4222-8222-222222222222", dir);

  ASSERT_TRUE(write_index_entry(dir, first).has_value());
  EXPECT_EQ(read_text(dir / "sessions-index.json"), index_text({entry_text(first)}));

  ASSERT_TRUE(write_index_entry(dir, second).has_value());
  // Updated after the second session was written, so the rewrite must replace the first entry
  // where it stands rather than append it.
  first.entry.summary = "named";
  first.entry.message_count = 4;
  first.entry.modified = "2026-01-02T03:09:00.000Z";
  ASSERT_TRUE(write_index_entry(dir, first).has_value());
  EXPECT_EQ(read_text(dir / "sessions-index.json"),
            index_text({entry_text(first, "named", "4", "2026-01-02T03:09:00.000Z"), entry_text(second)}));

  // The original path stays that of the first session written.
  Session elsewhere = fixed_session("33333333-3333-4333-8333-333333333333", dir);
  elsewhere.entry.project_path = "/elsewhere";
  ASSERT_TRUE(write_index_entry(dir, elsewhere).has_value());
  const SessionIndex index = read_index(dir);
  ASSERT_EQ(index.entries.size(), 3u);
  EXPECT_EQ(index.entries[0].summary, "named");
  EXPECT_EQ(index.entries[2].project_path, "/elsewhere");
  EXPECT_EQ(index.original_path, "/home/u/app");
}

TEST(SessionIndex, ReadingIsStrictAndNeverFails) {
  TempDir temp;
  const Session session = fixed_session("11111111-1111-4111-8111-111111111111", temp.path());
  const std::string good = index_text({entry_text(session)});
  struct Case {
    std::string name, text;
    std::size_t entries;
  };
  std::string without_branch = good;
  // Removes the gitBranch line so the entry lacks a required key.
  without_branch.erase(without_branch.find("      \"gitBranch\": \"main\",\n"), 28);
  std::string extra_keys = good;
  extra_keys.insert(extra_keys.find("\"sessionId\""), "\"extra\": [1],\n");
  // Offset 1 is just after the opening brace, so an unknown key is also added at the top level.
  extra_keys.insert(1, "\"later\": true,");
  std::string repeated = good;
  repeated.insert(repeated.find("\"sessionId\""), "\"summary\": \"x\",\n");
  // One bad entry empties the whole index, so every rejected case expects zero entries, not one
  // fewer.
  const Case cases[] = {
      {"good", good, 1},
      {"surrounding white space", "\n " + good + "\n\n", 1},
      {"unknown keys skipped", extra_keys, 1},
      {"entry lacking gitBranch", without_branch, 0},
      {"repeated key", repeated, 0},
      {"trailing text", good + "{}", 0},
      {"missing originalPath", "{\"version\": 1, \"entries\": []}", 0},
      {"negative count", index_text({entry_text(session, "", "-1")}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(temp.path() / "sessions-index.json", c.text);
    EXPECT_EQ(read_index(temp.path()).entries.size(), c.entries);
  }
  fs::remove(temp.path() / "sessions-index.json");
  EXPECT_EQ(read_index(temp.path()), SessionIndex{});
  // A missing directory behaves like a missing file.
  EXPECT_EQ(read_index(temp.path() / "missing"), SessionIndex{});
}

TEST(SessionIndex, UnreadableIndexIsKeptAside) {
  TempDir temp;
  const fs::path dir = temp.path();
  const fs::path index_path = dir / "sessions-index.json";
  const Session session = fixed_session("11111111-1111-4111-8111-111111111111", dir);
  struct Case {
    std::string name;
    bool as_directory;
    std::string text;
  };
  // A directory at the index path makes reading fail with an error other than ENOENT, so it is set
  // aside too.
  const Case cases[] = {
      {"malformed", false, "{\"version\": 1, \"entries\": [ {broken"},
      {"not UTF-8", false, "{\"version\": 1, \"entries\": [], \"originalPath\": \"\xff\"}"},
      {"a directory", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is emptied between cases so exactly one ".bad-" file can be counted.
    for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    if (c.as_directory) {
      fs::create_directory(index_path);
    } else {
      write_text(index_path, c.text);
    }
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(write_index_entry(dir, session).has_value());
    const std::string warning = ::testing::internal::GetCapturedStderr();

    // The new index holds only the new session; nothing from the unusable file is merged in.
    EXPECT_EQ(read_text(index_path), index_text({entry_text(session)}));
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename().string().starts_with("sessions-index.json.bad-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    // A directory has no text to compare, so only the count and the warning are checked for it.
    if (!c.as_directory) {
      EXPECT_EQ(read_text(kept[0]), c.text);
    }
    EXPECT_TRUE(warning.starts_with("* warning: " + index_path.string() + ": ")) << warning;
    EXPECT_TRUE(warning.ends_with("; kept as " + kept[0].string() + "\n")) << warning;
  }
}

// Each of 2 processes writes 25 sessions twice; 50 entries, all with count 3, show that no
// read-modify-write overwrote another's update, and no name with ".tmp" may be left behind.
TEST(SessionIndex, TwoProgramsWritingAtOnceLoseNoEntry) {
  TempDir temp;
  const fs::path dir = temp.path();
  constexpr int writers = 2;
  constexpr int sessions_each = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < sessions_each; ++i) {
        Session session = fixed_session("writer" + std::to_string(w) + "-" + std::to_string(i), dir);
        // Each session is written twice, as a first prompt and a finished turn do.
        failures += !write_index_entry(dir, session).has_value();
        session.entry.message_count = 3;
        failures += !write_index_entry(dir, session).has_value();
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const SessionIndex index = read_index(dir);
  ASSERT_EQ(index.entries.size(), static_cast<std::size_t>(writers * sessions_each));
  for (const SessionEntry& entry : index.entries) EXPECT_EQ(entry.message_count, 3u) << entry.id;
  for (const auto& entry : fs::directory_iterator(dir)) {
    EXPECT_FALSE(entry.path().filename().string().find(".tmp") != std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace morvu::session
