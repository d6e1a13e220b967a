/*
 * Tests the three search tools in a canonical temporary directory; find and grep need the fd and
 * rg programs installed because they run them. run calls a tool and turns an error into text, so
 * each case is a single string comparison. The cases cover ls sort order and limits, patterns that
 * look like options, display of relative paths, grouping by file, line shortening and the head cut
 * of long grep output.
 */
#include "tool/search_tools.h"

#include <gtest/gtest.h>

#include "support.h"
#include "util/concat.h"

namespace morvu::tool {
namespace {

namespace fs = std::filesystem;

class SearchToolsTest : public ::testing::Test {
 protected:
  // decltype(&ls_tool) fits all three tools, which share one signature.
  std::string run(decltype(&ls_tool) tool, const json::Value& input) {
    auto result = tool(dir.path(), input);
    return result ? *result : concat("unexpected error: ", result.error().display());
  }
  // Canonical, so that resolved search paths begin with the working directory's text.
  struct CanonicalDir {
    testing::TempDir temporary;
    // Declared after `temporary` so it is initialized from the directory already created, since
    // members initialize in declaration order.
    fs::path canonical = fs::canonical(temporary.path());
    const fs::path& path() const { return canonical; }
  } dir;
};

TEST_F(SearchToolsTest, LsSortsByWholeEntry) {
  testing::write_text(dir.path() / "list" / "b", "");
  testing::write_text(dir.path() / "list" / "a-b", "");
  testing::write_text(dir.path() / "list" / ".hidden", "");
  fs::create_directories(dir.path() / "list" / "a" / "deeper");
  // A relative link to a directory, listed without "/" because ls reports the link's own type.
  fs::create_symlink("a", dir.path() / "list" / "link_to_dir");
  fs::create_directories(dir.path() / "empty");
  // Hidden entries are listed, and plain byte order puts ".hidden" first and "a-b" before "a/".
  EXPECT_EQ(run(ls_tool, {{"path", "list"}}), ".hidden\na-b\na/\nb\nlink_to_dir\n");
  EXPECT_EQ(run(ls_tool, {{"path", "empty"}}), "(empty directory)");

  auto on_file = ls_tool(dir.path(), {{"path", "list/b"}});
  ASSERT_FALSE(on_file.has_value());
  // The error names the canonical path because ls reports the resolved path, not the text it was
  // given.
  EXPECT_EQ(on_file.error().display(),
            concat("tool ls: cannot read directory ", fs::canonical(dir.path() / "list" / "b").string(),
                   ": Not a directory (os error 20)"));
  auto outside = ls_tool(dir.path(), {{"path", ".."}});
  ASSERT_FALSE(outside.has_value());
  // A path outside the project gives a Security error, passed through rather than rewritten as an
  // ls error.
  EXPECT_EQ(outside.error().display(), "security: path .. is outside working directory");
}

TEST_F(SearchToolsTest, LsLimits) {
  // The names f1000 to f1599 all have the same length, so sorted order matches numeric order and
  // the first 500 shown are f1000 to f1499.
  for (int i = 0; i < 600; ++i) testing::write_text(dir.path() / "many" / concat("f", 1000 + i), "");
  std::string expected;
  for (int i = 0; i < 500; ++i) expected += concat("f", 1000 + i, "\n");
  EXPECT_EQ(run(ls_tool, {{"path", "many"}}), concat(expected, "\n... (600 entries total, showing 500)"));

  // 200 names of 200 bytes: 149 fit in 30000 bytes with their line feeds.
  for (int i = 0; i < 200; ++i) testing::write_text(dir.path() / "wide" / concat(100 + i, std::string(197, 'n')), "");
  const std::string wide = run(ls_tool, {{"path", "wide"}});
  // The footer starts after the last entry's own line feed, which gives the double line feed.
  EXPECT_TRUE(wide.ends_with("\n\n... (200 entries total, showing 149)"));
  // 149 * 201 counts each 200-byte name (three digits and 197 letters) plus its line feed.
  EXPECT_EQ(wide.size(), 149 * 201 + std::string("\n... (200 entries total, showing 149)").size());
}

TEST_F(SearchToolsTest, FindRunsFd) {
  testing::write_text(dir.path() / "src" / "main.rs", "");
  testing::write_text(dir.path() / "src" / "lib.rs", "");
  testing::write_text(dir.path() / "src" / "-dash.rs", "");
  testing::write_text(dir.path() / "notes.txt", "");
  // The lines are sorted before they are compared so the test does not depend on the order in
  // which fd prints them.
  const std::string found = run(find_tool, {{"pattern", "*.rs"}});
  std::vector<std::string_view> lines;
  for (std::string_view rest = found; !rest.empty();) {
    const std::size_t feed = rest.find('\n');
    lines.push_back(rest.substr(0, feed));
    rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string_view>{"src/-dash.rs", "src/lib.rs", "src/main.rs"}));

  EXPECT_EQ(run(find_tool, {{"pattern", "*.txt"}, {"path", "src"}}), "No files found matching pattern.");
  // With path "src", fd reports the names relative to that directory.
  EXPECT_EQ(run(find_tool, {{"pattern", "-dash*"}, {"path", "src"}}), "-dash.rs\n");  // not taken for an option
  // An invalid glob makes fd fail, and fd's stderr becomes the result.
  EXPECT_TRUE(run(find_tool, {{"pattern", "[z"}}).starts_with("stderr: "));
  EXPECT_EQ(find_tool(dir.path(), json::Value::object()).error().display(), "tool find: missing pattern");
}

TEST_F(SearchToolsTest, GrepGroupsMatchesByFile) {
  testing::write_text(dir.path() / "docs" / "plan.txt",
                      "zero\nfirst step done\nsecond step open\nthird step waiting\nlast\n");
  testing::write_text(dir.path() / "docs" / "other.txt", "nothing here\n");
  // A context of 1 adds one line on each side; "-" marks context lines and ":" marks the match.
  EXPECT_EQ(run(grep_tool, {{"pattern", "open"}, {"context", 1}}),
            "docs/plan.txt\n  2-first step done\n  3:second step open\n  4-third step waiting\n");
  EXPECT_EQ(run(grep_tool, {{"pattern", "open"}, {"context", 0}}), "docs/plan.txt\n  3:second step open\n");
  // Without a context argument the default of 2 takes in the whole five-line file.
  EXPECT_EQ(run(grep_tool, {{"pattern", "open"}}),
            "docs/plan.txt\n  1-zero\n  2-first step done\n  3:second step open\n  4-third step waiting\n  5-last\n");

  testing::write_text(dir.path() / "two" / "a.txt", "x hit\ny\nz hit\n");
  testing::write_text(dir.path() / "two" / "b.txt", "hit\n");
  const std::string grouped = run(grep_tool, {{"pattern", "hit"}, {"context", 0}, {"path", "two"}});
  // A given path is resolved, so it is shown from the working directory's text on.
  const bool a_first = grouped.starts_with("two/a.txt");
  const std::string a = "two/a.txt\n  1:x hit\n  3:z hit\n";
  const std::string b = "two/b.txt\n  1:hit\n";
  // The two files may come in either order, so the expectation follows whichever header comes
  // first, with one blank line between the groups.
  EXPECT_EQ(grouped, a_first ? concat(a, "\n", b) : concat(b, "\n", a));
}

TEST_F(SearchToolsTest, GrepEdgeCases) {
  testing::write_text(dir.path() / "long.txt", concat(std::string(1999, 'q'), "Z\n"));
  testing::write_text(dir.path() / "dash.txt", "a -v flag\n");
  // The 2000-character line is cut to 500 characters plus "...", so the "Z" that matched is not
  // shown.
  EXPECT_EQ(run(grep_tool, {{"pattern", "Z"}, {"context", 0}}),
            concat("long.txt\n  1:", std::string(500, 'q'), "...\n"));
  // A pattern with a leading dash is searched as text, not read as an option.
  EXPECT_EQ(run(grep_tool, {{"pattern", "-v"}, {"context", 0}}), "dash.txt\n  1:a -v flag\n");
  EXPECT_EQ(run(grep_tool, {{"pattern", "nothing matches this"}}), "No matches found.");
  // An invalid regex produces no records, so it reads as no matches rather than as an error.
  EXPECT_EQ(run(grep_tool, {{"pattern", "(unclosed"}}), "No matches found.");
}

TEST_F(SearchToolsTest, GrepCutsLongResults) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "match\n";
  for (int i = 0; i < 30; ++i) testing::write_text(dir.path() / "files" / concat("f", i, ".txt"), text);
  const std::string result = run(grep_tool, {{"pattern", "match"}, {"context", 0}, {"path", "files"}});
  // 100 matches per file at most; 30 files of 102 lines make 3059 lines, cut to 2000.
  EXPECT_EQ(std::count(result.begin(), result.end(), '\n'), 2000);
  // The footer reports the full line count from before the cut.
  EXPECT_NE(result.find("\n... (3059 lines, "), std::string::npos);
}

}  // namespace
}  // namespace morvu::tool
