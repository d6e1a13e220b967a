#include "util/text.h"

#include <gtest/gtest.h>

#include "util/concat.h"

namespace morvu {
namespace {

std::string repeat_lines(std::size_t count, std::string_view line) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += concat(line, "\n");
  return text;
}

TEST(TextLines, SplitRules) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb\r", {"a", "b\r"}},  // a last line without a line feed keeps its carriage return
      {"a\n\nb", {"a", "", "b"}},
      {"x\r\r\n", {"x\r"}},  // only the carriage return right before the feed goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(split_lines(c.text), c.lines);
    EXPECT_EQ(count_lines(c.text), c.lines.size());
    std::string joined;
    for (std::string_view piece : split_pieces(c.text)) joined += piece;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(TextBoundaries, MoveToCharacterStarts) {
  const std::string text = "a\xc3\xa9\xe2\x86\x92";  // a, é (2 bytes), → (3 bytes)
  EXPECT_EQ(floor_char_boundary(text, 2), 1u);
  EXPECT_EQ(ceil_char_boundary(text, 2), 3u);
  EXPECT_EQ(floor_char_boundary(text, 5), 3u);
  EXPECT_EQ(ceil_char_boundary(text, 4), 6u);
  EXPECT_EQ(floor_char_boundary(text, 99), 6u);
  EXPECT_TRUE(is_char_boundary(text, 6));
  EXPECT_FALSE(is_char_boundary(text, 7));
}

TEST(TruncateBytes, KeepsWholeCharactersAndAddsMarker) {
  EXPECT_EQ(truncate_bytes("hello", 5), "hello");
  EXPECT_EQ(truncate_bytes("hello!", 5), "hello...\n(truncated, 6 bytes total)");
  // The limit falls inside "é": only the characters that end before it stay.
  EXPECT_EQ(truncate_bytes("ab\xc3\xa9z", 3), "ab...\n(truncated, 5 bytes total)");
  const std::string big(60000, 'x');
  const std::string cut = truncate_bytes(big, 50000);
  EXPECT_EQ(cut, concat(std::string(50000, 'x'), "...\n(truncated, 60000 bytes total)"));
}

TEST(TruncateHead, LineAndByteLimits) {
  const std::string fits = repeat_lines(2000, "x");
  EXPECT_EQ(truncate_head(fits).text, fits);
  EXPECT_FALSE(truncate_head(fits).truncated);

  const HeadCut many = truncate_head(repeat_lines(2001, "x"));
  EXPECT_TRUE(many.truncated);
  EXPECT_EQ(many.text, concat(repeat_lines(2000, "x"), "... (2001 lines, 4002 bytes total)"));

  const std::string wide_line(10000, 'w');
  const HeadCut wide = truncate_head(repeat_lines(10, wide_line));
  EXPECT_EQ(wide.text, concat(repeat_lines(4, wide_line), "... (10 lines, 100010 bytes total)"));

  const HeadCut single = truncate_head(std::string(60000, 's'));
  EXPECT_TRUE(single.truncated);
  EXPECT_EQ(single.text, "... (1 lines, 60000 bytes total)");

  // A kept last piece without a line feed gets one before the marker.
  const std::string tail_piece = concat(repeat_lines(2000, "x"), "y");
  EXPECT_EQ(truncate_head(tail_piece).text, concat(repeat_lines(2000, "x"), "... (2001 lines, 4001 bytes total)"));
}

TEST(TruncateTail, KeepsTheEnd) {
  EXPECT_EQ(truncate_tail("short\n"), "short\n");

  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += concat(static_cast<char>('a' + i % 26), "\n");
  const std::string cut = truncate_tail(lines);
  EXPECT_EQ(cut, concat("... (5000 lines, 10000 bytes total)\n", lines.substr(8000)));

  // Long lines: the byte limit wins, moved forward to a character boundary.
  std::string wide;
  for (int i = 0; i < 40; ++i) wide += concat(std::string(999, 'x'), "\xc3\xa9\n");
  const std::string wide_cut = truncate_tail(wide);
  const std::string marker = "... (40 lines, 40080 bytes total)\n";
  ASSERT_TRUE(wide_cut.starts_with(marker));
  const std::string kept = wide_cut.substr(marker.size());
  EXPECT_LE(kept.size(), 30000u);
  EXPECT_TRUE(wide.ends_with(kept));
  EXPECT_NE(static_cast<unsigned char>(kept[0]) & 0xC0, 0x80);
}

TEST(UnifiedDiff, HunkShape) {
  const std::string file = "a\nb\nc\nd\ne\nf\ng\nh\n";
  EXPECT_EQ(unified_diff("f.txt", file, "e\n", "E1\nE2"),
            "--- f.txt\n+++ f.txt\n@@ -2,7 +2,8 @@\n b\n c\n d\n-e\n+E1\n+E2\n f\n g\n h\n");
  // First line: no leading context. Last line: none after it.
  EXPECT_EQ(unified_diff("p", file, "a", "A"), "--- p\n+++ p\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n");
  EXPECT_EQ(unified_diff("p", file, "h\n", "H\n"), "--- p\n+++ p\n@@ -5,4 +5,4 @@\n e\n f\n g\n-h\n+H\n");
  // Empty file, empty old text: only added lines.
  EXPECT_EQ(unified_diff("p", "", "", "x\ny\n"), "--- p\n+++ p\n@@ -1,0 +1,2 @@\n+x\n+y\n");
  // An old text inside a line shows the whole line removed but only the new text added.
  EXPECT_EQ(unified_diff("p", "one two\n", "two", "2"), "--- p\n+++ p\n@@ -1,1 +1,1 @@\n-one two\n+2\n");
  EXPECT_EQ(unified_diff("p", file, "zzz", "y"), "");
}

}  // namespace
}  // namespace morvu
