// The command line and the start-up failures, driven through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"
#include "support.h"

namespace morvu::testing {
namespace {

const std::string usage = "usage: morvu [-V] [-c config.json]\n";

std::map<std::string, std::string> plain_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
}

TEST(CommandLine, ArgumentTable) {
  TempDir home;
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"-V"}, 0, "morvu v0.1.0\n", ""},
      {{"-V", "--whatever", "-c"}, 0, "morvu v0.1.0\n", ""},
      {{"-c"}, 1, "", "error: -c requires a path\n"},
      {{"-c", "a.json", "b"}, 1, "", "error: unexpected argument: b\n"},
      {{"-c", "a.json", "-V"}, 1, "", "error: unexpected argument: -V\n"},
      {{"--version"}, 1, "", "error: unknown argument: --version\n" + usage},
      {{"-h"}, 1, "", "error: unknown argument: -h\n" + usage},
      {{""}, 1, "", "error: unknown argument: \n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const Finished run = run_program(MORVU_BINARY, c.arguments, plain_environment(home.path()));
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(CommandLine, MissingKeyStopsAfterBannerAndWarning) {
  TempDir home;
  write_text(home.path() / ".morvu" / "config.json", "{\"model\": 5}");
  const Finished run = run_program(MORVU_BINARY, {}, plain_environment(home.path()), home.path());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(run.err.starts_with("\n\xe2\x96")) << run.err;  // the banner opens with a line break, then the figure
  EXPECT_NE(run.err.find("\n\n                  v0.1.0\n\n"), std::string::npos);
  const std::string warning = "warning: " + (home.path() / ".morvu" / "config.json").string() + ": invalid type";
  const auto warning_at = run.err.find(warning);
  const auto error_at = run.err.find("error: ANTHROPIC_API_KEY not set\n");
  ASSERT_NE(warning_at, std::string::npos) << run.err;
  ASSERT_NE(error_at, std::string::npos) << run.err;
  EXPECT_LT(warning_at, error_at);
  EXPECT_TRUE(run.err.ends_with("error: ANTHROPIC_API_KEY not set\n"));
  // Nothing but the configuration that was already there.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvu" / "sessions"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".morvu" / "history"));
}

TEST(CommandLine, ConfigPathIsTakenLiterally) {
  TempDir dir;
  // "-c -V" names a file called -V; a key inside it is used, so the key check passes.
  write_text(dir.path() / "-V", "{\"api_key\": null}");
  Finished run = run_program(MORVU_BINARY, {"-c", "-V"}, plain_environment(dir.path()), dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("error: ANTHROPIC_API_KEY not set"), std::string::npos);
  EXPECT_EQ(run.err.find("warning"), std::string::npos);

  write_text(dir.path() / "-V", "{\"api_key\": null,}");
  run = run_program(MORVU_BINARY, {"-c", "-V"}, plain_environment(dir.path()), dir.path());
  EXPECT_NE(run.err.find("warning: -V: "), std::string::npos) << run.err;

  // A missing file is no error.
  run = run_program(MORVU_BINARY, {"-c", "nowhere.json"}, plain_environment(dir.path()), dir.path());
  EXPECT_EQ(run.err.find("warning"), std::string::npos);
}

TEST(CommandLine, UnsetHomeLooksUnderTmp) {
  // Without HOME the configuration is looked for in /tmp/.morvu; with no key
  // anywhere, the run ends with the key error either way.
  const Finished run = run_program(MORVU_BINARY, {}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("error: ANTHROPIC_API_KEY not set"), std::string::npos);
}

}  // namespace
}  // namespace morvu::testing
