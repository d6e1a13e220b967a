/*
 * Tests the skill loader against real files in a temporary directory: the first naming rule
 * reported, front-matter parsing, scan order with mismatch and duplicate warnings, the search
 * directories around a git work tree, the list text, and invocation rereading the file. stderr_of
 * wraps an action in gtest's standard-error capture so warnings can be compared exactly.
 */
#include "skill/skill.h"

#include <gtest/gtest.h>

#include "support.h"

namespace morvu::skill {
namespace {

using morvu::testing::TempDir;
using morvu::testing::write_text;
namespace fs = std::filesystem;

// A minimal file that load_skill accepts, with a one-line body after the closing "---".
std::string skill_file(std::string_view name, std::string_view description = "Does things.") {
  return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody.\n";
}

template <typename Action>
std::string stderr_of(Action&& action) {
  ::testing::internal::CaptureStderr();
  // Whatever the action writes to standard error between the two calls comes back as one string.
  action();
  return ::testing::internal::GetCapturedStderr();
}

TEST(Skill, NamingWarningsReportTheFirstBrokenRule) {
  struct Case {
    std::string name, warning;
  };
  // "--Bad" also has a double hyphen and a capital, yet only the leading hyphen is reported; 64
  // and 65 characters sit on each side of the length limit.
  const Case cases[] = {
      {"pdf-tools", ""},
      {"\"pdf\"", "invalid character '\"' (lowercase a-z, 0-9, hyphens only)"},
      {std::string(65, 'a'), "name must be 1-64 chars, got 65"},
      {std::string(64, 'a'), ""},
      {"--Bad", "name must not start or end with hyphen"},
      {"bad-", "name must not start or end with hyphen"},
      {"a--b", "name must not contain consecutive hyphens"},
      {"caf\xc3\xa9", "invalid character '\xc3\xa9' (lowercase a-z, 0-9, hyphens only)"},
      {"", "name must be 1-64 chars, got 0"},
  };
  TempDir temp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is not named SKILL.md, so no directory-mismatch warning joins the expected text.
    const fs::path path = temp.path() / "notes.md";
    write_text(path, skill_file(c.name));
    std::optional<Skill> skill;
    const std::string err = stderr_of([&] { skill = load_skill(path); });
    // Even a name that breaks a rule still loads.
    ASSERT_TRUE(skill.has_value());
    EXPECT_EQ(skill->name, c.name);
    EXPECT_EQ(err, c.warning.empty() ? "" : "warning: " + path.string() + ": " + c.warning + "\n");
  }
}

TEST(Skill, FrontMatterReading) {
  struct Case {
    std::string text;
    std::optional<Skill> expected;  // path filled in below
  };
  // Covers leading white space with CRLF lines; ignored comment, colon-less and unknown lines,
  // with the later name winning; kept quotes; an unclosed block; fields sitting in the body after
  // an empty block; missing or blank fields; and a trailing space on the opening line.
  const Case cases[] = {
      {"\n  ---\r\nname: crlf\r\ndescription: Windows lines\r\n---\r\nBody", Skill{"crlf", "Windows lines", {}}},
      {"---\n# comment: x\nno colon here\n  name :  spaced  \nname: later\ndescription: a: b\nother: x\n---\n",
       Skill{"later", "a: b", {}}},
      {"---\nname: x\ndescription: \"quoted\"\n---", Skill{"x", "\"quoted\"", {}}},
      {"# README\n\nNo front matter.\n", std::nullopt},
      {"---\nname: open\ndescription: never closed\n", std::nullopt},
      {"---\n---\nname: x\ndescription: after an empty block\n---\n", std::nullopt},
      {"---\nname: x\n---\n", std::nullopt},
      {"---\nname: x\ndescription:   \n---\n", std::nullopt},
      {"---\ndescription: no name\n---\n", std::nullopt},
      {"--- \nname: x\ndescription: y\n---\n", std::nullopt},
  };
  TempDir temp;
  const fs::path path = temp.path() / "s.md";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    std::optional<Skill> expected = c.expected;
    // load_skill stores the canonical path, so the expected one is resolved the same way.
    if (expected) expected->path = fs::canonical(path);
    std::optional<Skill> loaded;
    stderr_of([&] { loaded = load_skill(path); });
    EXPECT_EQ(loaded, expected);
  }
  // A file that does not exist yields nothing rather than a failure.
  EXPECT_EQ(load_skill(temp.path() / "missing.md"), std::nullopt);
}

TEST(Skill, DirectoryScan) {
  TempDir temp;
  const fs::path first = temp.path() / "first";
  const fs::path second = temp.path() / "second";
  // first holds two SKILL.md directories, one named unlike its skill, two flat files out of order,
  // and four entries that must not load; second repeats "a", adds "c" and links to first's
  // pdf-tools.
  write_text(first / "pdf-tools" / "SKILL.md", skill_file("pdf-tools"));
  write_text(first / "mismatch" / "SKILL.md", skill_file("pdf"));
  write_text(first / "b.md", skill_file("b"));
  write_text(first / "a.md", skill_file("a"));
  write_text(first / "README.md", "# Readme\n");
  write_text(first / ".md", skill_file("hidden-no-extension"));
  write_text(first / "notes.txt", skill_file("not-markdown"));
  write_text(first / "empty-dir" / "other.md", skill_file("nested"));
  write_text(second / "a" / "SKILL.md", skill_file("a", "Second a."));
  write_text(second / "c.md", skill_file("c"));
  fs::create_directory_symlink(first / "pdf-tools", second / "linked");

  std::vector<Skill> skills;
  const std::string err = stderr_of([&] { skills = load_skills({temp.path() / "missing", first, second}); });
  std::vector<std::string> names;
  for (const Skill& skill : skills) names.push_back(skill.name);
  // first's skills come sorted by name, then only the new "c"; second's "a" and linked "pdf-tools"
  // are duplicates.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "pdf", "pdf-tools", "c"}));
  // The description shows that first's "a" was kept, not "Second a.".
  EXPECT_EQ(skills[0].description, "Does things.");
  EXPECT_EQ(skills[0].path, fs::canonical(first / "a.md"));
  // Mismatch warnings appear while each directory is scanned, before that directory's duplicate
  // warnings, which follow in name order.
  EXPECT_EQ(err, "warning: " + (first / "mismatch" / "SKILL.md").string() +
                     ": name 'pdf' doesn't match directory 'mismatch'\n"
                     "warning: " +
                     (second / "linked" / "SKILL.md").string() +
                     ": name 'pdf-tools' doesn't match directory 'linked'\n"
                     "warning: duplicate skill 'a' in " +
                     second.string() +
                     ", skipping\n"
                     "warning: duplicate skill 'pdf-tools' in " +
                     second.string() + ", skipping\n");
}

TEST(Skill, SearchDirectories) {
  TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path repo = temp.path() / "work" / "repo";
  const fs::path cwd = repo / "sub";
  fs::create_directories(cwd);
  // The ".git" directory makes repo the work tree's top, so only repo is searched above cwd.
  fs::create_directories(repo / ".git");
  // "~x" has no "~/" to strip and stays under home as is; "~/~/deep" loses both prefixes.
  const std::vector<std::string> configured{"~/my-skills", "~x", "~/~/deep", "relative/dir", "/abs"};
  const std::vector<fs::path> expected{home / ".morvu" / "agent" / "skills",
                                       home / ".agents" / "skills",
                                       repo / ".agents" / "skills",
                                       cwd / ".morvu" / "skills",
                                       cwd / ".agents" / "skills",
                                       home / "my-skills",
                                       home / "~x",
                                       home / "deep",
                                       "relative/dir",
                                       "/abs"};
  EXPECT_EQ(find_skill_dirs(cwd, home, home / ".morvu" / "agent", configured), expected);

  // At the top of the work tree itself no ancestor is searched; a broken
  // ".git" link does not make a work tree, so every ancestor counts.
  EXPECT_EQ(find_skill_dirs(repo, home, home / ".morvu" / "agent", {}).size(), 4u);
  // The new link points at a path that is never created.
  fs::remove(repo / ".git");
  fs::create_symlink(temp.path() / "nowhere", repo / ".git");
  std::vector<fs::path> all = find_skill_dirs(cwd, home, home / ".morvu" / "agent", {});
  std::vector<fs::path> ancestors;
  // Built outermost first, matching the reversed order of find_skill_dirs and ending at the root.
  for (fs::path current = cwd; current.has_relative_path();) {
    current = current.parent_path();
    ancestors.insert(ancestors.begin(), current / ".agents" / "skills");
  }
  // Four fixed entries: the two home-side ones before the ancestors and the two for cwd after
  // them.
  ASSERT_EQ(all.size(), 4 + ancestors.size());
  EXPECT_EQ(std::vector<fs::path>(all.begin() + 2, all.end() - 2), ancestors);
  EXPECT_EQ(ancestors.front(), fs::path("/.agents/skills"));
}

TEST(Skill, ListText) {
  const std::vector<Skill> skills{{"a", "First.", "/s/a.md"}, {"b", "Second <b>", "/s/b/SKILL.md"}};
  // The "<b>" in a description passes through unescaped.
  EXPECT_EQ(skill_list_text(skills),
            "<available-skills>\n"
            "<skill name=\"a\" path=\"/s/a.md\">\nFirst.\n</skill>\n"
            "<skill name=\"b\" path=\"/s/b/SKILL.md\">\nSecond <b>\n</skill>\n"
            "</available-skills>");
}

TEST(Skill, InvocationRereadsTheBody) {
  TempDir temp;
  const fs::path path = temp.path() / "review" / "SKILL.md";
  // The header lacks a description; invocation_text uses only the Skill's name and path, so it
  // still works and "Reviews." never appears.
  write_text(path, "---\nname: review\n---\nCheck it.\n");
  const Skill skill{"review", "Reviews.", path};
  // The body "Check it.\n" plus the added line feed leaves a blank line before the closing tag.
  EXPECT_EQ(invocation_text(skill, "focus on tests"),
            "<skill name=\"review\">\nCheck it.\n\n</skill>\n\nUser: focus on tests");

  struct Case {
    std::string text, body;
  };
  // An unclosed block leaves the text whole; with CRLF only one line break after the closing line
  // goes; a closing line at the very end gives an empty body.
  const Case cases[] = {
      {"No front matter\n", "No front matter\n"},
      {"---\nname: x\nnever closed\n", "---\nname: x\nnever closed\n"},
      {"  \n---\r\nname: x\r\n---\r\n\r\nBody\r\n", "\r\nBody\r\n"},
      {"---\nname: x\n---", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(path, c.text);
    EXPECT_EQ(invocation_text(skill, ""), "<skill name=\"review\">\n" + c.body + "\n</skill>");
  }

  fs::remove(path);
  const auto missing = invocation_text(skill, "");
  ASSERT_FALSE(missing.has_value());
  // The read error's text is passed through as the failure.
  EXPECT_EQ(missing.error().text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace morvu::skill
