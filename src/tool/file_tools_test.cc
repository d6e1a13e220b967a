/*
 * Tests read_file, write_file and edit_file against a temporary directory, along with the two
 * matching helpers normalize_for_match and map_normalized_offset. Each FileToolsTest case writes
 * files under its own TempDir, calls a tool with a JSON input and compares the returned text or
 * displayed error string exactly. Several cases build hostile file system states: FIFOs, a
 * dangling link, a directory that a concurrent thread swaps for a link, and a lowered file-size
 * limit that makes writes fail part-way. The root-only owner check skips itself when the process
 * is not root.
 */
#include "tool/file_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "support.h"
#include "tool/file_store.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/concat.h"

namespace morvu::tool {
namespace {

namespace fs = std::filesystem;

class FileToolsTest : public ::testing::Test {
 protected:
  fs::path at(std::string_view name) const { return dir.path() / name; }
  // Flattens the result to one string so EXPECT_EQ prints the wrong branch's text on failure; one
  // function-pointer type fits all three tools because they share a signature.
  std::string run_error(decltype(&read_file_tool) tool, const json::Value& input) {
    auto result = tool(dir.path(), input);
    return result ? concat("unexpected success: ", *result) : result.error().display();
  }
  std::string run(decltype(&read_file_tool) tool, const json::Value& input) {
    auto result = tool(dir.path(), input);
    return result ? *result : concat("unexpected error: ", result.error().display());
  }
  // Googletest builds the fixture anew for each test, so every test gets its own TempDir object.
  testing::TempDir dir;
};

TEST_F(FileToolsTest, ReadFileSelectsNumberedLines) {
  testing::write_text(at("three.txt"), "one\ntwo\nthree\n");
  testing::write_text(at("crlf.txt"), "a\r\nb\r\nc\r");
  testing::write_text(at("empty.txt"), "");
  struct Case {
    json::Value input;
    std::string text;
  };
  const Case cases[] = {
      {{{"path", "three.txt"}}, "1\tone\n2\ttwo\n3\tthree\n"},
      {{{"path", "three.txt"}, {"offset", 2}, {"limit", 1}}, "2\ttwo\n"},
      {{{"path", "three.txt"}, {"offset", -5}}, "1\tone\n2\ttwo\n3\tthree\n"},
      {{{"path", "three.txt"}, {"offset", "2"}}, "1\tone\n2\ttwo\n3\tthree\n"},
      {{{"path", "three.txt"}, {"offset", 0}, {"limit", 0}}, ""},
      {{{"path", "three.txt"}, {"offset", 9}}, ""},
      {{{"path", "crlf.txt"}}, "1\ta\n2\tb\n3\tc\r\n"},
      {{{"path", "empty.txt"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(run(read_file_tool, c.input), c.text);
  }
}

TEST_F(FileToolsTest, ReadFileCutsLongFilesWithAHint) {
  std::string text;
  for (int i = 1; i <= 3000; ++i) text += concat("l", i, "\n");
  testing::write_text(at("long.txt"), text);
  const std::string result = run(read_file_tool, {{"path", "long.txt"}});
  EXPECT_TRUE(result.starts_with("1\tl1\n2\tl2\n"));
  EXPECT_NE(result.find("2000\tl2000\n... (3000 lines, "), std::string::npos);
  EXPECT_EQ(result.find("2001\t"), std::string::npos);
  EXPECT_TRUE(
      result.ends_with(" bytes total)\nHint: use offset/limit to read specific sections (file has 3000 lines)"));
}

TEST_F(FileToolsTest, ReadFileErrors) {
  testing::write_text(at("binary.bin"), "\xff\xfe");
  fs::create_directory(at("folder"));
  EXPECT_EQ(run_error(read_file_tool, json::Value::object()), "tool read_file: missing path");
  // The bytes 0xff 0xfe are not valid UTF-8 in any position, so reading must fail rather than
  // return mangled text.
  EXPECT_EQ(run_error(read_file_tool, {{"path", "binary.bin"}}), "I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(run_error(read_file_tool, {{"path", "folder"}}), "I/O error: Is a directory (os error 21)");
}

// A FIFO would block the open (or the read) for good, and Ctrl-C could not end it.
TEST_F(FileToolsTest, NonRegularFilesAreRefusedWithoutBlocking) {
  // All three tools give the same refusal, write_file included, even though it only writes.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_EQ(run_error(read_file_tool, {{"path", "pipe"}}), "I/O error: not a regular file");
  EXPECT_EQ(run_error(edit_file_tool, {{"path", "pipe"}, {"old_string", "a"}, {"new_string", "b"}}),
            "I/O error: not a regular file");
  EXPECT_EQ(run_error(write_file_tool, {{"path", "pipe"}, {"content", "x"}}), "I/O error: not a regular file");
}

// A name that is a link now though the check found none (or that flips
// between missing and present) ends in an error, not in endless retries.
TEST_F(FileToolsTest, StoreFileNeverFollowsALinkUnderTheName) {
  // The link leads into a directory that does not exist; store_file must fail with ELOOP and must
  // not create that directory.
  fs::create_symlink(at("nowhere") / "gone.txt", at("dangling"));
  // store_file works relative to a directory descriptor rather than a path, so an O_PATH
  // descriptor of the test directory suffices.
  UniqueFd directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto stored = store_file(directory.get(), "dangling", "text");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().os_code, ELOOP);
  EXPECT_FALSE(fs::exists(at("nowhere")));
}

// Another process swaps a project directory for a link to a directory outside
// in a tight loop: no read, write or temporary file may ever land outside.
TEST_F(FileToolsTest, SwappedDirectoriesNeverLeadOutside) {
  const fs::path project = at("project"), outside = at("outside");
  testing::write_text(project / "sub" / "x.txt", "inside\n");
  testing::write_text(outside / "x.txt", "secret\n");
  std::atomic<bool> stop{false};
  // Each round moves sub aside, puts a link to ../outside under its name, then removes the link
  // and moves sub back. A failed rename skips the round so the loop never leaves the link in
  // place.
  std::thread swapper([&] {
    const std::string sub = (project / "sub").string(), real = (project / "sub.real").string();
    while (!stop.load()) {
      if (::rename(sub.c_str(), real.c_str()) != 0) continue;
      (void)::symlink("../outside", sub.c_str());
      (void)::unlink(sub.c_str());
      (void)::rename(real.c_str(), sub.c_str());
    }
  });
  // Failures are allowed while the swap runs, but at least one of the 1200 calls (400 rounds of
  // three tools) must succeed, so the test cannot pass by everything failing.
  int succeeded = 0;
  for (int i = 0; i < 400; ++i) {
    auto read = read_file_tool(project, {{"path", "sub/x.txt"}});
    if (read) {
      EXPECT_EQ(*read, "1\tinside\n");
      ++succeeded;
    }
    auto written = write_file_tool(project, {{"path", concat("sub/new", i, ".txt")}, {"content", "new"}});
    // Replacing "inside" by itself leaves x.txt with the same text however the edit ends, so every
    // round can reuse the file.
    auto edited = edit_file_tool(project, {{"path", "sub/x.txt"}, {"old_string", "inside"}, {"new_string", "inside"}});
    succeeded += written.has_value() + edited.has_value();
  }
  stop = true;
  swapper.join();
  // Afterwards outside must hold only x.txt with its original text: no new file, temporary file or
  // edit may have landed there.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.txt"});
  EXPECT_EQ(testing::read_text(outside / "x.txt"), "secret\n");
  EXPECT_GT(succeeded, 0);
}

TEST_F(FileToolsTest, ReadFileHoldsOnlyWhatItReturns) {
  // Lines far past the cut, one of them huge, and a character split by the reads.
  std::string text = "first\n" + std::string(200000, 'x') + "\n";
  // 100000 lines of "é\r\n" plus "first" and the 200000-byte line make 100002 lines, the count the
  // hint must name.
  for (int i = 0; i < 100000; ++i) text += "\xc3\xa9\r\n";
  testing::write_text(at("big.txt"), text);
  std::string listing;
  for (std::size_t i = 0; const auto line : split_lines(text)) listing += concat(++i, "\t", line, "\n");
  // The expected output is built with the same split_lines and truncate_head helpers from
  // util/text.h, so read_file must equal a head cut of the full listing plus the hint.
  HeadCut expected = truncate_head(listing);
  expected.text += "\nHint: use offset/limit to read specific sections (file has 100002 lines)";
  EXPECT_EQ(run(read_file_tool, {{"path", "big.txt"}}), expected.text);
  EXPECT_EQ(run(read_file_tool, {{"path", "big.txt"}, {"offset", 3}, {"limit", 2}}), "3\t\xc3\xa9\n4\t\xc3\xa9\n");
  // The file ends in the lead byte 0xc3 with nothing after it, an incomplete character.
  testing::write_text(at("cut.txt"), "ok\n\xc3");
  EXPECT_EQ(run_error(read_file_tool, {{"path", "cut.txt"}}), "I/O error: stream did not contain valid UTF-8");
}

TEST_F(FileToolsTest, WriteFileCreatesAndReplaces) {
  // "héllo" is 6 bytes, because é takes two in UTF-8.
  EXPECT_EQ(run(write_file_tool, {{"path", "new.txt"}, {"content", "h\xc3\xa9llo"}}), "Wrote 6 bytes to new.txt");
  EXPECT_EQ(testing::read_text(at("new.txt")), "h\xc3\xa9llo");

  testing::write_text(at("script.sh"), "old content that is longer");
  ::chmod(at("script.sh").c_str(), 0751);
  EXPECT_EQ(run(write_file_tool, {{"path", "script.sh"}, {"content", "new"}}), "Wrote 3 bytes to script.sh");
  EXPECT_EQ(testing::read_text(at("script.sh")), "new");
  struct stat info {};
  ASSERT_EQ(::stat(at("script.sh").c_str(), &info), 0);
  // Replacing the content keeps the permission bits 0751.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  EXPECT_EQ(run_error(write_file_tool, {{"path", "x"}}), "tool write_file: missing content");
  // A missing parent directory is reported as a path resolution failure, not as an I/O error.
  EXPECT_EQ(run_error(write_file_tool, {{"path", "no/dir/x"}, {"content", ""}}),
            "security: cannot resolve parent of no/dir/x: No such file or directory (os error 2)");
}

TEST_F(FileToolsTest, WriteFileThroughLinksAndHardLinks) {
  testing::write_text(at("target.txt"), "old");
  fs::create_symlink("target.txt", at("link.txt"));
  EXPECT_EQ(run(write_file_tool, {{"path", "link.txt"}, {"content", "via link"}}), "Wrote 8 bytes to link.txt");
  EXPECT_TRUE(fs::is_symlink(at("link.txt")));  // the link stays; its file changes
  EXPECT_EQ(testing::read_text(at("target.txt")), "via link");

  testing::write_text(at("shared.txt"), "old");
  fs::create_hard_link(at("shared.txt"), at("other_name.txt"));
  EXPECT_EQ(run(write_file_tool, {{"path", "shared.txt"}, {"content", "both names"}}), "Wrote 10 bytes to shared.txt");
  // Both names see the new text, which would not hold if the new content had been renamed over
  // shared.txt as a fresh file.
  EXPECT_EQ(testing::read_text(at("other_name.txt")), "both names");
}

TEST_F(FileToolsTest, WriteFileKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  testing::write_text(at("theirs.txt"), "old");
  // Only root can give a file to another user; ids 12345 just need to differ from root's.
  ASSERT_EQ(::chown(at("theirs.txt").c_str(), 12345, 12345), 0);
  EXPECT_EQ(run(write_file_tool, {{"path", "theirs.txt"}, {"content", "new"}}), "Wrote 3 bytes to theirs.txt");
  struct stat info {};
  ASSERT_EQ(::stat(at("theirs.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 12345u);
  EXPECT_EQ(info.st_gid, 12345u);
  EXPECT_EQ(testing::read_text(at("theirs.txt")), "new");
}

// Lowers the file size limit so that writes fail part-way, as on a full disk.
class ShortWrites {
 public:
  // SIGXFSZ is ignored so that going over the limit makes the write fail with EFBIG instead of
  // ending the test process.
  explicit ShortWrites(rlim_t limit) {
    previous_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit first, then the handler saved by the constructor.
  ~ShortWrites() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, previous_handler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previous_handler_;
};

TEST_F(FileToolsTest, FailedWritesLeaveTheOldContent) {
  const std::string old_text = "precious line one\nprecious line two\n";
  testing::write_text(at("keep.txt"), old_text);
  const std::string big(4096, 'x');
  {
    // old_text is 36 bytes, under the 64-byte limit, while each 4096-byte write goes over it and
    // fails with EFBIG (os error 27).
    ShortWrites limit(64);
    EXPECT_EQ(run_error(write_file_tool, {{"path", "keep.txt"}, {"content", big}}),
              "I/O error: File too large (os error 27)");
    EXPECT_EQ(run_error(edit_file_tool, {{"path", "keep.txt"}, {"old_string", "line one"}, {"new_string", big}}),
              "I/O error: File too large (os error 27)");
    // Only failure matters here, not the exact message.
    EXPECT_FALSE(run_error(write_file_tool, {{"path", "fresh.txt"}, {"content", big}}).empty());
  }
  EXPECT_EQ(testing::read_text(at("keep.txt")), old_text);
  EXPECT_FALSE(fs::exists(at("fresh.txt")));  // no half-written new file either
  // The one entry left is keep.txt, so no temporary file survived the failed writes.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FileToolsTest, EditFileExactMatch) {
  testing::write_text(at("code.c"), "int a;\nint b;\nint c;\n");
  // The unified diff names the file on both header lines; with all three lines as context the hunk
  // is @@ -1,3 +1,3 @@.
  EXPECT_EQ(run(edit_file_tool, {{"path", "code.c"}, {"old_string", "int b;"}, {"new_string", "long b;"}}),
            "Edited code.c\n--- code.c\n+++ code.c\n@@ -1,3 +1,3 @@\n int a;\n-int b;\n+long b;\n int c;\n");
  EXPECT_EQ(testing::read_text(at("code.c")), "int a;\nlong b;\nint c;\n");

  // After the first edit "int" remains in "int a;" and "int c;", hence 2 matches.
  EXPECT_EQ(run_error(edit_file_tool, {{"path", "code.c"}, {"old_string", "int"}, {"new_string", "x"}}),
            "tool edit_file: old_string appears 2 times in code.c (must be unique)");
  // An old_string made only of white space is not found, even though the file has white space.
  EXPECT_EQ(run_error(edit_file_tool, {{"path", "code.c"}, {"old_string", "   \n "}, {"new_string", "x"}}),
            "tool edit_file: old_string not found in code.c");
  EXPECT_EQ(run_error(edit_file_tool, {{"path", "code.c"}, {"old_string", "x"}}), "tool edit_file: missing new_string");
  EXPECT_EQ(testing::read_text(at("code.c")), "int a;\nlong b;\nint c;\n");
}

// In an empty file the empty old_string has one boundary, so it is unique and the hunk reads -1,0
// +1,1.
TEST_F(FileToolsTest, EditFileEmptyOldString) {
  testing::write_text(at("empty.txt"), "");
  EXPECT_EQ(run(edit_file_tool, {{"path", "empty.txt"}, {"old_string", ""}, {"new_string", "fresh\n"}}),
            "Edited empty.txt\n--- empty.txt\n+++ empty.txt\n@@ -1,0 +1,1 @@\n+fresh\n");
  EXPECT_EQ(testing::read_text(at("empty.txt")), "fresh\n");
  // "a→b" has three characters, so four boundaries.
  testing::write_text(at("three.txt"),
                      "a\xe2\x86\x92"
                      "b");
  // Boundaries are counted by character: the 6 bytes of "a→b" would give 7, the 3 characters give
  // 4.
  EXPECT_EQ(run_error(edit_file_tool, {{"path", "three.txt"}, {"old_string", ""}, {"new_string", "x"}}),
            "tool edit_file: old_string appears 4 times in three.txt (must be unique)");
}

// The file has curly quotes, an em dash and 8-space indents; old_string has plain quotes, a hyphen
// and 2-space indents, so only the normalized forms match.
TEST_F(FileToolsTest, EditFileFuzzyMatch) {
  testing::write_text(at("page.py"),
                      "def greet():\n"
                      "        print(\xe2\x80\x9chello \xe2\x80\x94 world\xe2\x80\x9d)\n"
                      "        return 1\n");
  const std::string result =
      run(edit_file_tool,
          {{"path", "page.py"}, {"old_string", "  print(\"hello - world\")\n  return 1"}, {"new_string", "return 2"}});
  EXPECT_TRUE(result.starts_with("Edited page.py (fuzzy match)\n--- page.py\n+++ page.py\n")) << result;
  EXPECT_NE(result.find("\n-        print("), std::string::npos);
  EXPECT_NE(result.find("\n+return 2\n"), std::string::npos);
  // The match starts right after the first character of the white space before
  // it (the line feed), so the indentation goes with the replaced text.
  EXPECT_EQ(testing::read_text(at("page.py")), "def greet():\nreturn 2\n");
}

TEST(NormalizeForMatch, Rules) {
  struct Case {
    std::string text, normal;
  };
  // Tab, line feed, no-break and ideographic spaces all fold into one space, and text that is only
  // white space becomes empty.
  const Case cases[] = {
      {"  a \t\n b  ", "a b"},
      {"\xe2\x80\x93\xe2\x80\x94\xe2\x80\x98\xe2\x80\x99\xe2\x80\x9c\xe2\x80\x9d", "--''\"\""},
      {"\xe2\x80\x95\xe2\x80\x9a", "\xe2\x80\x95\xe2\x80\x9a"},  // U+2015 and U+201A stay
      {"a\xc2\xa0\xe3\x80\x80"
       "b",
       "a b"},  // no-break and ideographic spaces
      {" \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_for_match(c.text), c.normal);
  }
}

// In "ab cd", offset 1 follows "a", which sits at byte 2 after the two leading spaces; offset 3
// follows the space standing for the run " \n\t " at byte 4. For the quoted "q", the normal form
// is one byte per quote, so offset 2 lands after q at byte 4, past the 3-byte curly quote.
TEST(MapNormalizedOffset, WalksBackToTheText) {
  const std::string text = "  ab \n\t cd";  // normal form "ab cd"
  EXPECT_EQ(map_normalized_offset(text, 0), 0u);
  EXPECT_EQ(map_normalized_offset(text, 1), 3u);  // after "a", past the leading run
  EXPECT_EQ(map_normalized_offset(text, 3), 5u);  // just after the first character of the run
  EXPECT_EQ(map_normalized_offset(text, 5), text.size());
  EXPECT_EQ(map_normalized_offset("\xe2\x80\x9cq\xe2\x80\x9d", 2), 4u);  // a curly quote counts one byte
}

}  // namespace
}  // namespace morvu::tool
