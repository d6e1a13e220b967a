/*
 * Tests the configuration layer: how resolve ranks the environment over the file over the defaults
 * and parses each variable, what parse_file_config reads, the warnings from resolve_cache and
 * resolve_safety, how load_file_config rejects a bad file, and the path helpers. Most tests are
 * tables of cases run in a loop under SCOPED_TRACE, so a failing case reports its name or text.
 * Each case passes an Environment map instead of the process environment, so the results do not
 * depend on the machine that runs them.
 */
#include "context/config.h"

#include <gtest/gtest.h>

#include "support.h"

using morvu::testing::TempDir;
using morvu::testing::write_text;

namespace morvu::context {
namespace {

// Sets api_key to "file-key" so that resolve succeeds without ANTHROPIC_API_KEY. The other keys
// stay absent unless a case gives them.
FileConfig file_with(std::optional<std::uint32_t> max_tokens, std::optional<std::string> model = std::nullopt) {
  FileConfig file;
  file.api_key = "file-key";
  file.max_tokens = max_tokens;
  file.model = std::move(model);
  return file;
}

TEST(ConfigResolve, EnvironmentBeatsFileBeatsDefault) {
  struct Case {
    std::string name;
    FileConfig file;
    Environment environment;
    Settings expected;
  };
  // The result when nothing overrides the defaults: the file's key, then in Settings field order
  // the default model, 16384 tokens, a budget of 0, the default URL and adaptive thinking off.
  const Settings defaults{"file-key", std::string(default_model), default_max_tokens, 0, std::string(default_api_url),
                          false};
  // Copies the defaults and applies one change, so each case spells out only the fields it expects
  // to differ.
  auto with = [&](auto change) {
    Settings settings = defaults;
    change(settings);
    return settings;
  };
  // Numeric variables are strict: "+8000" is taken, but "8k", "-1", "" and " 5" are ignored, and
  // then the file or the default decides. 4294967296 is one past the u32 maximum, so it falls back
  // to the default, while 4294967295 is kept. Text variables differ: an empty MORVU_MODEL or key
  // is a real value, and invalid UTF-8 counts as unset. MORVU_THINKING matches only the exact word
  // "adaptive".
  const Case cases[] = {
      {"defaults", file_with(std::nullopt), {}, defaults},
      {"file max_tokens", file_with(4000), {}, with([](Settings& s) { s.max_tokens = 4000; })},
      {"variable wins", file_with(4000), {{"MORVU_MAX_TOKENS", "8000"}}, with([](Settings& s) { s.max_tokens = 8000; })},
      {"plus sign", file_with(4000), {{"MORVU_MAX_TOKENS", "+8000"}}, with([](Settings& s) { s.max_tokens = 8000; })},
      {"8k ignored", file_with(4000), {{"MORVU_MAX_TOKENS", "8k"}}, with([](Settings& s) { s.max_tokens = 4000; })},
      {"negative ignored", file_with(4000), {{"MORVU_MAX_TOKENS", "-1"}},
       with([](Settings& s) { s.max_tokens = 4000; })},
      {"too large ignored", file_with(std::nullopt), {{"MORVU_MAX_TOKENS", "4294967296"}}, defaults},
      {"largest taken", file_with(std::nullopt), {{"MORVU_MAX_TOKENS", "4294967295"}},
       with([](Settings& s) { s.max_tokens = 4294967295u; })},
      {"empty and spaces ignored", file_with(std::nullopt),
       {{"MORVU_MAX_TOKENS", ""}, {"MORVU_THINKING_BUDGET", " 5"}}, defaults},
      {"empty model counts", file_with(std::nullopt, "file-model"), {{"MORVU_MODEL", ""}},
       with([](Settings& s) { s.model = ""; })},
      {"invalid UTF-8 model is unset", file_with(std::nullopt, "file-model"), {{"MORVU_MODEL", "\xff"}},
       with([](Settings& s) { s.model = "file-model"; })},
      {"empty key counts", file_with(std::nullopt), {{"ANTHROPIC_API_KEY", ""}},
       with([](Settings& s) { s.api_key = ""; })},
      {"thinking budget", file_with(std::nullopt), {{"MORVU_THINKING_BUDGET", "2048"}},
       with([](Settings& s) { s.thinking_budget = 2048; })},
      {"url", file_with(std::nullopt), {{"MORVU_API_URL", "http://127.0.0.1:9/v1/messages"}},
       with([](Settings& s) { s.api_url = "http://127.0.0.1:9/v1/messages"; })},
      {"adaptive thinking beside a budget", file_with(std::nullopt),
       {{"MORVU_THINKING", "adaptive"}, {"MORVU_THINKING_BUDGET", "2048"}}, with([](Settings& s) {
         // Resolution keeps the adaptive flag and the budget side by side; neither clears the
         // other.
         s.adaptive_thinking = true;
         s.thinking_budget = 2048;
       })},
      {"other thinking modes ignored", file_with(std::nullopt),
       {{"MORVU_THINKING", "Adaptive"}}, defaults},
      {"adaptive thinking from the file", [] {
         // An empty MORVU_THINKING does not turn off the file's adaptive setting.
         FileConfig file = file_with(std::nullopt);
         file.adaptive_thinking = true;
         return file;
       }(),
       {{"MORVU_THINKING", ""}}, with([](Settings& s) { s.adaptive_thinking = true; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = resolve(c.file, c.environment);
    // ASSERT returns from the whole test, so one case without a value also skips the cases after
    // it.
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(*settings, c.expected);
  }
  // With no key in any source, resolve returns an error instead of an empty key. Compare "empty
  // key counts", where an empty variable still counts as a key.
  auto missing = resolve(FileConfig{}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::missing_api_key);
}

TEST(ConfigFile, ParsesEveryKey) {
  // One text covers every key. Unknown keys, at the top level and inside a model entry, are
  // ignored. A null api_key or cache_read_cost_per_m reads as absent.
  auto file = parse_file_config(R"({
    "api_key": null, "model": "m", "max_tokens": 4000, "thinking_budget": 0, "api_url": "u",
    "unknown": [1, 2], "skills": ["~/s"],
    "_models": {"m": {"context": 100000, "max_output": 8000, "input_cost_per_m": 3,
                      "output_cost_per_m": 15.5, "extended_thinking": true, "other": 1},
                "n": {"context": 1, "max_output": 2, "input_cost_per_m": 0,
                      "output_cost_per_m": 0, "extended_thinking": false, "notes": "x",
                      "cache_write_cost_per_m": 4, "cache_read_cost_per_m": null}},
    "cache": "conversation"})");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_FALSE(file->api_key.has_value());
  EXPECT_EQ(file->model, "m");
  EXPECT_EQ(file->max_tokens, 4000u);
  EXPECT_EQ(file->skills, std::vector<std::string>{"~/s"});
  // The aggregate follows ModelInfo's order: context, max_output, input and output prices,
  // extended_thinking, notes, cache write price, cache read price. The integer 3 reads as the
  // price 3.0.
  EXPECT_EQ(file->models.at("m"), (ModelInfo{100000, 8000, 3, 15.5, true, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(file->models.at("n").notes, "x");
  EXPECT_FALSE(file->adaptive_thinking);
  EXPECT_EQ(file->models.at("n").cache_write_cost_per_m, 4.0);
  EXPECT_FALSE(file->models.at("n").cache_read_cost_per_m.has_value());
  EXPECT_EQ(file->cache, "conversation");

  // "thinking" only ever sets adaptive_thinking; the text above has no "thinking" key, so the flag
  // stayed false.
  auto adaptive = parse_file_config(R"({"thinking": "adaptive"})");
  ASSERT_TRUE(adaptive.has_value()) << adaptive.error();
  EXPECT_TRUE(adaptive->adaptive_thinking);
}

TEST(ConfigResolve, CacheSetting) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    Environment environment;
    CacheMode mode;
    std::string warnings;
  };
  // The tail shared by every cache warning line.
  const std::string expected = ", expected \"prompt\" or \"conversation\"\n";
  const Case cases[] = {
      {"absent", std::nullopt, {}, CacheMode::prompt, ""},
      {"file", "conversation", {}, CacheMode::conversation, ""},
      {"variable wins", "conversation", {{"MORVU_CACHE", "prompt"}}, CacheMode::prompt, ""},
      {"variable alone", std::nullopt, {{"MORVU_CACHE", "conversation"}}, CacheMode::conversation, ""},
      {"unknown in the file", "Conversation", {}, CacheMode::prompt,
       "warning: /c.json: unknown \"cache\" value \"Conversation\"" + expected},
      {"unknown variable: the file decides", "conversation", {{"MORVU_CACHE", "all"}}, CacheMode::conversation,
       "warning: MORVU_CACHE: unknown value \"all\"" + expected},
      {"both unknown, escapes shown escaped", "x", {{"MORVU_CACHE", "\x1b[2J"}}, CacheMode::prompt,
       "warning: MORVU_CACHE: unknown value \"\\u001b[2J\"" + expected +
           "warning: /c.json: unknown \"cache\" value \"x\"" + expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileConfig file;
    file.cache = c.file;
    // The path "/c.json" appears word for word in the file warnings.
    EXPECT_EQ(resolve_cache(file, c.environment, "/c.json"), (CacheSetting{c.mode, c.warnings}));
  }
}

TEST(ConfigFile, RejectedFilesContributeNothing) {
  TempDir home;
  struct Case {
    std::string text;
    std::string reason;  // a piece of the warning
  };
  // Each text fails for a different reason: a model entry without extended_thinking (the cache
  // prices are optional), a second top-level value, a negative u32, a repeated key, wrong types,
  // and a "thinking" other than "adaptive".
  const Case cases[] = {
      {R"({"api_key":"k","_models":{"m":{"context":1,"max_output":2,"input_cost_per_m":0,"output_cost_per_m":0}}})",
       "missing field `extended_thinking`"},
      {"{}{\"api_key\":\"k\"}", "line 1"},
      {R"({"api_key":"k","max_tokens":-1})", "expected u32"},
      {R"({"api_key":"k","api_key":"j"})", "duplicate field `api_key`"},
      {R"({"api_key":"k","skills":"dir"})", "expected a sequence"},
      {R"({"api_key":"k","cache":true})", "expected a string"},
      {R"({"api_key":"k","_models":{"m":{"context":1,"max_output":2,"input_cost_per_m":0,"output_cost_per_m":0,)"
       R"("extended_thinking":true,"cache_read_cost_per_m":"cheap"}}})",
       "expected f64"},
      {R"({"api_key":"k","thinking":"enabled"})", "unknown variant `enabled`, expected `adaptive`"},
      {R"({"api_key":"k","thinking":true})", "expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case writes over the same file, so no earlier text can leak into a later case.
    const auto path = home.path() / "config.json";
    write_text(path, c.text);
    ::testing::internal::CaptureStderr();
    const FileConfig file = load_file_config(path);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    // The whole file is dropped, including the valid "api_key": "k" that each text carries.
    EXPECT_EQ(file, FileConfig{});
    EXPECT_TRUE(warning.starts_with("warning: " + path.string() + ": ")) << warning;
    EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
    EXPECT_TRUE(warning.ends_with("\n"));
  }
  ::testing::internal::CaptureStderr();
  // A missing file and a directory both give the defaults, and together they print nothing to
  // stderr.
  EXPECT_EQ(load_file_config(home.path() / "missing.json"), FileConfig{});
  EXPECT_EQ(load_file_config(home.path()), FileConfig{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ConfigSafety, EnvironmentBeatsFileAndUnknownValuesWarn) {
  struct Case {
    std::string name;
    std::string file_text;
    Environment environment;
    Safety expected;
    std::vector<std::string> warnings;
  };
  const std::string path = "/h/.morvu/config.json";
  // A default Safety: no sandbox, network allowed, no approvals.
  const Safety off;
  // Warnings come per setting, in the order sandbox, network, approve, with the variable's line
  // before the file's. The environment takes 1, true, 0 or false for the network, while the file
  // needs a JSON boolean. File warnings quote values as JSON, so 1 appears bare. An empty
  // MORVU_APPROVE is a value that is not understood, not an absent one.
  const Case cases[] = {
      {"nothing given", "{}", {}, off, {}},
      {"nulls are absent", R"({"sandbox": null, "sandbox_network": null, "approve": null})", {}, off, {}},
      {"file", R"({"sandbox": "workspace", "sandbox_network": false, "approve": "changes"})", {},
       {SandboxMode::workspace, false, ApproveMode::changes}, {}},
      {"environment wins", R"({"sandbox": "workspace", "sandbox_network": false, "approve": "changes"})",
       {{"MORVU_SANDBOX", "off"}, {"MORVU_SANDBOX_NETWORK", "1"}, {"MORVU_APPROVE", "commands"}},
       {SandboxMode::off, true, ApproveMode::commands}, {}},
      {"environment alone", "{}",
       {{"MORVU_SANDBOX", "workspace"}, {"MORVU_SANDBOX_NETWORK", "0"}, {"MORVU_APPROVE", "never"}},
       {SandboxMode::workspace, false, ApproveMode::never}, {}},
      {"network words", "{}", {{"MORVU_SANDBOX_NETWORK", "false"}}, {SandboxMode::off, false, ApproveMode::never}, {}},
      // A variable not understood is skipped: the file still decides.
      {"unknown variable falls back to the file", R"({"sandbox": "workspace"})", {{"MORVU_SANDBOX", "Workspace"}},
       {SandboxMode::workspace, true, ApproveMode::never},
       {"warning: MORVU_SANDBOX: \"Workspace\" is not one of off, workspace; ignored\n"}},
      {"unknown values stay off", R"({"sandbox": "on", "sandbox_network": "no", "approve": 1})",
       {{"MORVU_APPROVE", ""}, {"MORVU_SANDBOX_NETWORK", "off"}}, off,
       {"warning: " + path + ": sandbox: \"on\" is not one of \"off\", \"workspace\"; ignored\n",
        "warning: MORVU_SANDBOX_NETWORK: \"off\" is not one of 1, true, 0, false; ignored\n",
        "warning: " + path + ": sandbox_network: \"no\" is not true or false; ignored\n",
        "warning: MORVU_APPROVE: \"\" is not one of never, commands, changes; ignored\n",
        "warning: " + path + ": approve: 1 is not one of \"never\", \"commands\", \"changes\"; ignored\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These cases go through parse_file_config because FileConfig keeps the safety keys as raw
    // JSON values.
    auto file = parse_file_config(c.file_text);
    ASSERT_TRUE(file.has_value()) << file.error();
    std::vector<std::string> warnings;
    EXPECT_EQ(resolve_safety(*file, c.environment, path, warnings), c.expected);
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(ConfigSafety, SafetyKeysNeverRejectTheFile) {
  // An array and an object of the wrong type still parse, and the other keys survive. Such values
  // only produce warnings later, in resolve_safety.
  auto file = parse_file_config(R"({"api_key": "k", "sandbox": ["workspace"], "approve": {}})");
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_EQ(file->api_key, "k");
}

TEST(ConfigPaths, ProjectKeyAndDirectories) {
  EXPECT_EQ(project_key("/home/dev/proj"), "-home-dev-proj");
  // The root becomes a single "-". "/a-b" and "/a/b" map to the same key, and so to the same
  // sessions directory.
  EXPECT_EQ(project_key("/"), "-");
  EXPECT_EQ(project_key("/a-b"), project_key("/a/b"));
  // The invalid byte 0xff is replaced by U+FFFD, which is EF BF BD in UTF-8, so the key is always
  // valid text.
  EXPECT_EQ(project_key("/x/\xff"), "-x-\xEF\xBF\xBD");
  EXPECT_EQ(sessions_directory("/h", "/home/u/app"), "/h/.morvu/sessions/-home-u-app");
  EXPECT_EQ(global_agent_directory("/h"), "/h/.morvu/agent");
  // "/tmp" is the home that home_directory falls back to.
  EXPECT_EQ(default_config_path("/tmp"), "/tmp/.morvu/config.json");
}

}  // namespace
}  // namespace morvu::context
