/*
 * Tests resolve_path and resolve_new_path against a temporary tree holding a project directory, a
 * sibling whose name shares its prefix, a file outside the project, and links that point inside
 * it, outside it and at nothing. Each result is compared either as a path relative to the
 * temporary root or as the error's display text. Table-driven cases run under SCOPED_TRACE so that
 * a failing entry names its input. Separate tests cover NUL bytes, a missing working directory and
 * the whole-component check of is_inside.
 */
#include "tool/sandbox.h"

#include <gtest/gtest.h>

#include "support.h"
#include "util/concat.h"

namespace morvu::tool {
namespace {

namespace fs = std::filesystem;

// A working directory "project" beside a file "secret.txt", with links out of it.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical so that resolved paths, which have every link removed, compare equal to paths
    // built from root even when the temporary directory is reached through a link.
    root = fs::canonical(dir.path());
    project = root / "project";
    testing::write_text(project / "sub" / "inner.txt", "inner");
    testing::write_text(project / "top.txt", "top");
    testing::write_text(root / "secret.txt", "secret");
    fs::create_directories(root / "project2");
    // All three links are absolute: out_link leaves the project, in_link stays inside it, and
    // dangling names a file that is never created.
    fs::create_symlink(root / "secret.txt", project / "out_link");
    fs::create_symlink(project / "top.txt", project / "in_link");
    fs::create_symlink(root / "gone.txt", project / "dangling");
  }
  testing::TempDir dir;
  fs::path root, project;
};

// The display text of a missing-file error, reused by every case that fails on a path that does
// not exist.
const std::string no_such_file = "No such file or directory (os error 2)";

TEST_F(SandboxTest, ResolvePath) {
  struct Case {
    std::string text;
    std::string result;  // a path relative to the temporary root, or the error display
  };
  const Case cases[] = {
      {"top.txt", "project/top.txt"},
      {"sub/../top.txt", "project/top.txt"},
      {"", "project"},
      {"in_link", "project/top.txt"},
      {"../secret.txt", "security: path ../secret.txt is outside working directory"},
      {"../missing.txt", concat("security: cannot resolve path ../missing.txt: ", no_such_file)},
      {"out_link", "security: path out_link is outside working directory"},
      {"../project2", "security: path ../project2 is outside working directory"},  // a sibling sharing the prefix
      {"/etc/passwd", "security: path /etc/passwd is outside working directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Success is shown relative to root so that one string column can hold both outcomes:
    // "top.txt" resolves to root/project/top.txt and shows as "project/top.txt".
    auto resolved = resolve_path(project, c.text);
    EXPECT_EQ(resolved ? fs::relative(*resolved, root).string() : resolved.error().display(), c.result);
  }
  // An absolute path inside the project is accepted as well, and it comes back unchanged because
  // it holds no links.
  auto absolute = resolve_path(project, (project / "sub" / "inner.txt").string());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, project / "sub" / "inner.txt");
}

TEST_F(SandboxTest, ResolveNewPath) {
  struct Case {
    std::string text;
    std::string result;
  };
  const Case cases[] = {
      {"new.txt", "project/new.txt"},
      {"sub/new.txt", "project/sub/new.txt"},
      {"sub/", "project/sub"},
      {"in_link", "project/top.txt"},  // an existing link is followed to its file
      {"missing/new.txt", concat("security: cannot resolve parent of missing/new.txt: ", no_such_file)},
      {"sub/..", "security: no filename in sub/.."},
      {"", "security: path  is outside working directory"},
      {"../new.txt", "security: path ../new.txt is outside working directory"},
      {"/", "security: no parent directory for /"},
      // Writing through a link that leaves the project is refused.
      {"out_link", "security: path out_link is outside working directory"},
      {"dangling", concat("security: cannot resolve path dangling: ", no_such_file)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto resolved = resolve_new_path(project, c.text);
    EXPECT_EQ(resolved ? fs::relative(*resolved, root).string() : resolved.error().display(), c.result);
  }
}

// The system would cut the path at the NUL: "sub\0/../../secret.txt" would
// name sub itself while the text names a file outside.
TEST_F(SandboxTest, NulBytesAreRefused) {
  // The length is given explicitly because the C string constructor would stop at the NUL and keep
  // only "sub".
  const std::string text("sub\0/../../x", 12);
  // Both resolvers get the same input and must refuse it with the same message.
  for (const bool new_path : {false, true}) {
    auto resolved = new_path ? resolve_new_path(project, text) : resolve_path(project, text);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().display(), concat("security: path ", text, " contains a NUL byte"));
  }
}

TEST_F(SandboxTest, MissingWorkingDirectory) {
  // The working directory is resolved too, so its absence fails the call even for an absolute
  // path.
  auto resolved = resolve_path(root / "nowhere", "/etc");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(), concat("security: cannot resolve working dir: ", no_such_file));
}

// is_inside compares whole path components, so "/a/app2" is not inside "/a/app" despite the shared
// text prefix, while every absolute path is inside "/".
TEST(SandboxContainment, WholeComponents) {
  EXPECT_TRUE(is_inside("/a/app", "/a/app"));
  EXPECT_TRUE(is_inside("/a/app/x", "/a/app"));
  EXPECT_FALSE(is_inside("/a/app2", "/a/app"));
  EXPECT_TRUE(is_inside("/etc", "/"));
}

}  // namespace
}  // namespace morvu::tool
