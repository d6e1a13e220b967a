/*
 * Checks History against real files in a temporary directory: what loading keeps and skips, the
 * 100-entry limit in memory while the file only grows, how a text of several lines becomes one
 * file line, and that the file and its directory are created private. Each test writes the file
 * itself, then loads it and compares.
 */
#include "readline/history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"
#include "util/concat.h"

namespace morvu::readline {
namespace {

using morvu::testing::read_text;
using morvu::testing::TempDir;
using morvu::testing::write_text;

// Copies the span into a vector so that EXPECT_EQ can compare it with a vector literal.
std::vector<std::string> entries_of(const History& history) {
  return {history.entries().begin(), history.entries().end()};
}

TEST(History, LoadSkipsEmptyLinesAndStopsAtInvalidUtf8) {
  TempDir home;
  const auto path = home.path() / "history";
  // "one\r\n" loads as "one", the empty line is skipped, and the "\xff" line ends loading, so
  // "six" is never read.
  write_text(path, "one\r\n\ntwo\nthree\r\nfour\n\xff bad\nsix\n");
  EXPECT_EQ(entries_of(History::load(path)), (std::vector<std::string>{"one", "two", "three", "four"}));

  write_text(path, "a\nlast without line feed");
  EXPECT_EQ(entries_of(History::load(path)), (std::vector<std::string>{"a", "last without line feed"}));
  EXPECT_TRUE(History::load(home.path() / "missing").entries().empty());
}

TEST(History, KeepsTheLast100InMemoryWhileTheFileOnlyGrows) {
  TempDir home;
  const auto path = home.path() / ".morvu" / "history";
  std::string file;
  // Each entry is followed by an empty line: 300 lines but 150 entries, of which loading keeps
  // "entry 51" to "entry 150".
  for (int i = 1; i <= 150; ++i) file += concat("entry ", i, "\n\n");
  write_text(path, file);

  History history = History::load(path);
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "entry 51");

  // Adding a 101st entry drops the oldest, so the front becomes "entry 52"; the repeat and the
  // empty text change nothing.
  history.add("new");
  history.add("new");  // a repeat of the newest entry is not stored again
  history.add("");
  ASSERT_EQ(history.entries().size(), 100u);
  EXPECT_EQ(history.entries().front(), "entry 52");
  EXPECT_EQ(history.entries().back(), "new");
  EXPECT_EQ(read_text(path), file + "new\n");

  // Only the newest entry counts as a repeat, so an older duplicate is appended again.
  history.add("entry 150");  // not the newest, so stored again
  EXPECT_EQ(read_text(path), file + "new\nentry 150\n");
  EXPECT_EQ(entries_of(History::load(path)).back(), "entry 150");
}

// A text of several lines is one entry: in memory with its line breaks, in
// the file as one line that loads back as one entry.
TEST(History, MultiLineEntryIsOneLineInTheFile) {
  TempDir home;
  const auto path = home.path() / "history";
  write_text(path, "old\r\n");
  History history = History::load(path);
  history.add("first\nsecond\r\nthird\ttab\rcr");
  history.add("single");
  EXPECT_EQ(entries_of(history), (std::vector<std::string>{"old", "first\nsecond\r\nthird\ttab\rcr", "single"}));
  // "\r\n" inside the text becomes one space while the tab and lone "\r" stay; the existing
  // "old\r\n" is left untouched.
  EXPECT_EQ(read_text(path), "old\r\nfirst second third\ttab\rcr\nsingle\n");
  EXPECT_EQ(entries_of(History::load(path)),
            (std::vector<std::string>{"old", "first second third\ttab\rcr", "single"}));
  // Every break becomes its own space: two breaks give two spaces, and a final break leaves a
  // space before "\n".
  EXPECT_EQ(file_line("a\n\nb\n"), "a  b \n");
}

TEST(History, CreatesItsDirectoryAndIgnoresWriteFailures) {
  TempDir home;
  const mode_t old_umask = ::umask(022);
  History fresh = History::load(home.path() / ".morvu" / "history");
  fresh.add("first");
  ::umask(old_umask);
  EXPECT_EQ(read_text(home.path() / ".morvu" / "history"), "first\n");
  // Only the user may read what they typed.
  struct stat info {};
  ASSERT_EQ(::stat((home.path() / ".morvu" / "history").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((home.path() / ".morvu").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  write_text(home.path() / "file", "");
  // Opening fails here, yet the entry is still kept in memory.
  History blocked = History::load(home.path() / "file" / "history");  // parent is not a directory
  blocked.add("kept in memory");
  EXPECT_EQ(entries_of(blocked), std::vector<std::string>{"kept in memory"});
}

}  // namespace
}  // namespace morvu::readline
