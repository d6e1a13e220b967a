#include "readline/complete.h"

#include <gtest/gtest.h>

#include "support.h"

namespace morvu::readline {
namespace {

using morvu::testing::TempDir;
using morvu::testing::write_text;

struct Outcome {
  std::string text;
  std::size_t cursor;
  std::vector<std::string> listed;
};

Outcome complete_at_end(const std::filesystem::path& root, std::string text) {
  EditBuffer edit{text, text.size()};
  const Completion completion = complete_path(edit, root);
  EXPECT_EQ(completion.changed, edit.bytes != text || edit.cursor != text.size());
  return {edit.bytes, edit.cursor, completion.candidates};
}

TEST(CompletePath, OnATemporaryTree) {
  TempDir root;
  write_text(root.path() / "docs" / "guide.md", "");
  std::filesystem::create_directories(root.path() / "docs" / "guides");
  write_text(root.path() / "notes" / "only.txt", "");
  write_text(root.path() / "my file.txt", "");
  write_text(root.path() / ".hidden", "");
  write_text(root.path() / "accents" / "\xc3\xa9" "1", "");  // é1
  write_text(root.path() / "accents" / "\xc3\xa8" "2", "");  // è2
  write_text(root.path() / "euro" / "ab\xe2\x82\xac" "1", "");  // ab€1
  write_text(root.path() / "euro" / "ab\xe2\x82\xac" "2", "");
  std::filesystem::create_directory_symlink(root.path() / "docs", root.path() / "notes" / "linked");

  struct Case {
    std::string text;
    std::string result;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      // Several candidates: extended to their common prefix and listed in byte order.
      {"see @docs/gu", "see @docs/guide", {"docs/guide.md", "docs/guides/"}},
      // One candidate: replaced whole, a directory with its "/", and no space after it.
      {"@no", "@notes/", {}},
      {"@notes/o", "@notes/only.txt", {}},
      // A symbolic link to a directory is not followed.
      {"@notes/l", "@notes/linked", {}},
      // Spaces do not stop the search for "@".
      {"@my f", "@my file.txt", {}},
      // Hidden entries only after a dot.
      {"@.h", "@.hidden", {}},
      {"@accents/", "@accents/", {"accents/\xc3\xa8" "2", "accents/\xc3\xa9" "1"}},
      // Common prefix in whole characters: "é" and "è" share a first byte but no character.
      {"@euro/", "@euro/ab\xe2\x82\xac", {"euro/ab\xe2\x82\xac" "1", "euro/ab\xe2\x82\xac" "2"}},
      // A "/" right after "@" lists the working directory, not the root.
      {"@/do", "@/docs/", {}},
      // Nothing happens: no "@", no match, a missing directory, bytes that are not UTF-8.
      {"docs", "docs", {}},
      {"@zzz", "@zzz", {}},
      {"@missing/x", "@missing/x", {}},
      {"@do\xff", "@do\xff", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Outcome outcome = complete_at_end(root.path(), c.text);
    EXPECT_EQ(outcome.text, c.result);
    EXPECT_EQ(outcome.cursor, c.result.size());
    EXPECT_EQ(outcome.listed, c.listed);
  }

  // "@" alone lists everything but the hidden entry.
  const Outcome all = complete_at_end(root.path(), "@");
  EXPECT_EQ(all.listed, (std::vector<std::string>{"accents/", "docs/", "euro/", "my file.txt", "notes/"}));
}

TEST(CompletePath, ReplacesOnlyUpToTheCursor) {
  TempDir root;
  write_text(root.path() / "docs" / "a.md", "");
  EditBuffer edit{"read @do and more", 8};
  EXPECT_TRUE(complete_path(edit, root.path()).changed);
  EXPECT_EQ(edit.bytes, "read @docs/ and more");
  EXPECT_EQ(edit.cursor, 11u);
}

TEST(CompletePath, ListingUsesTerminalLineEnds) {
  EXPECT_EQ(candidate_listing({"a", "b/"}), "\r\n  a\r\n  b/\r\n");
}

}  // namespace
}  // namespace morvu::readline
