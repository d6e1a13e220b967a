/*
 * Runs real shell commands under prepared Confinements and checks what the kernel lets through,
 * skipping when the kernel's Landlock ABI is too old. Each test prepares a Fence and runs commands
 * through run_command with and without it. Success is judged by an "ok" line, refusal by "denied"
 * in the output, and finally by the files left behind.
 */
#include "util/landlock.h"

#include <gtest/gtest.h>

#include "support.h"
#include "util/concat.h"
#include "util/process.h"

namespace morvu::landlock {
namespace {

namespace fs = std::filesystem;

// Folds a failed run into text starting with "error: ", so every case can be checked with plain
// string tests.
std::string run(const fs::path& directory, const std::string& command, const Confinement* confinement) {
  auto output = run_command(directory, command, 20, CommandOrigin::model, confinement);
  return output ? *output : "error: " + output.error().display();
}

TEST(Landlock, WritesOnlyBelowTheFenceAndNoTcp) {
  if (abi_version() < 4) GTEST_SKIP() << "this kernel cannot confine writes and TCP";
  testing::TempDir root;
  const fs::path project = root.path() / "project", scratch = root.path() / "scratch", outside = root.path() / "outside";
  for (const fs::path& directory : {project, scratch, outside}) fs::create_directories(directory);
  // A link inside the project that leads outside; writing through it must still be refused.
  fs::create_directory_symlink(outside, project / "link");
  testing::write_text(outside / "keep.txt", "kept\n");
  testing::write_text(outside / "move.txt", "stays\n");
  testing::write_text(outside / "remove.txt", "stays\n");
  auto confinement = Confinement::prepare({{project, scratch}, true, true});
  ASSERT_TRUE(confinement.has_value()) << confinement.error();
  // Something listens on the loopback port, so the unconfined connect at the end succeeds and the
  // confined one can only fail because of the fence.
  const testing::LoopbackListener listener;

  struct Case {
    std::string command;
    bool allowed;  // when confined
  };
  // Commands run with the project as working directory, so ../outside reaches the unfenced
  // sibling.
  const Case cases[] = {
      {"echo x > inside.txt && mkdir -p sub/dir && mv inside.txt sub/dir/ && echo ok", true},
      {concat("echo x > ", scratch.string(), "/t && rm ", scratch.string(), "/t && echo ok"), true},
      {"echo x > /dev/null && head -c 1 /dev/zero > /dev/null && echo ok", true},
      {"cat ../outside/keep.txt > /dev/null && echo ok", true},  // reading stays free
      {"echo x > ../outside/new.txt && echo ok", false},
      {"echo x > link/new.txt && echo ok", false},
      {"truncate -s 0 ../outside/keep.txt && echo ok", false},
      {"rm ../outside/remove.txt && echo ok", false},
      {"mv ../outside/move.txt moved.txt && echo ok", false},
      {"ln -s x ../outside/l && echo ok", false},
      {concat("exec 3<>/dev/tcp/127.0.0.1/", listener.port(), " && echo ok"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string confined = run(project, c.command, &*confinement);
    EXPECT_EQ(confined.starts_with("ok\n"), c.allowed) << confined;
    if (!c.allowed) {
      // A refused write or connect shows up as a denied error in the command's output.
      EXPECT_NE(confined.find("denied"), std::string::npos) << confined;
    }
  }
  // These checks must come before the unconfined loop below, which really truncates, creates,
  // moves and removes these files.
  EXPECT_EQ(testing::read_text(outside / "keep.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_TRUE(fs::exists(outside / "move.txt"));
  EXPECT_TRUE(fs::exists(outside / "remove.txt"));
  // The same commands unconfined do what they say.
  for (const Case& c : cases) EXPECT_TRUE(run(project, c.command, nullptr).starts_with("ok\n")) << c.command;
}

TEST(Landlock, NetworkOnlyLeavesFilesAlone) {
  if (abi_version() < 4) GTEST_SKIP() << "this kernel cannot refuse TCP";
  testing::TempDir root;
  // Only TCP is fenced, so writing into any directory stays free.
  auto confinement = Confinement::prepare({{}, false, true});
  ASSERT_TRUE(confinement.has_value()) << confinement.error();
  const testing::LoopbackListener listener;
  EXPECT_EQ(run(root.path(), "echo x > f && echo ok", &*confinement), "ok\n");
  const std::string connect = run(root.path(), concat("exec 3<>/dev/tcp/127.0.0.1/", listener.port()), &*confinement);
  EXPECT_NE(connect.find("denied"), std::string::npos) << connect;
}

// A confined command is still the model's: no API key in its environment,
// nothing to read on its standard input, its output cut to the tail.
TEST(Landlock, AConfinedCommandGetsWhatEveryModelCommandGets) {
  if (abi_version() < 3) GTEST_SKIP() << "no Landlock to confine with";
  testing::TempDir root;
  auto confinement = Confinement::prepare({{root.path()}, true, false});
  ASSERT_TRUE(confinement.has_value()) << confinement.error();
  ::setenv("ANTHROPIC_API_KEY", "sk-test-secret", 1);
  ::setenv("MORVU_TEST_OTHER", "kept", 1);
  // ${VAR-unset} prints unset only when the variable is absent; read ends with status 1 because
  // standard input is /dev/null.
  const std::string seen = run(root.path(),
                               "echo \"key=${ANTHROPIC_API_KEY-unset} other=$MORVU_TEST_OTHER\"; "
                               "read line; echo \"read: $?\"; readlink /proc/self/fd/0",
                               &*confinement);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("MORVU_TEST_OTHER");
  EXPECT_EQ(seen, "key=unset other=kept\nread: 1\n/dev/null\n");
  // seq 1 200000 writes 1288895 bytes; the output must come back under 200000 bytes yet still end
  // with the last line, so the tail is what is kept.
  const std::string flood = run(root.path(), "seq 1 200000", &*confinement);
  EXPECT_LT(flood.size(), 200000u);
  EXPECT_TRUE(flood.ends_with("200000\n")) << flood.substr(flood.size() > 200 ? flood.size() - 200 : 0);
}

TEST(Landlock, AChildThatCannotStartIsAnError) {
  if (abi_version() < 3) GTEST_SKIP() << "no Landlock to confine with";
  testing::TempDir root;
  auto confinement = Confinement::prepare({{root.path()}, true, false});
  ASSERT_TRUE(confinement.has_value()) << confinement.error();
  // Changing into a missing directory fails in the child, and the run must come back as an I/O
  // error.
  const std::string missing = run(root.path() / "gone", "echo hi", &*confinement);
  EXPECT_TRUE(missing.starts_with("error: I/O error")) << missing;
  // A writable directory that does not exist fails already in prepare, when it is opened.
  auto unopenable = Confinement::prepare({{root.path() / "gone"}, true, false});
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_TRUE(unopenable.error().starts_with("sandbox: cannot open ")) << unopenable.error();
}

}  // namespace
}  // namespace morvu::landlock
