/*
 * Checks the exec front end's pure helpers against fixed expectations: how parse_arguments turns
 * command-line words into RunOptions or another Action, how compose_prompt joins an argument with
 * piped input, how run_cost and result_line price and serialize a RunReport, and how
 * session_listing orders a session index. The table-driven tests wrap each case in SCOPED_TRACE,
 * so a failure names the words that produced it.
 */
#include "exec/exec.h"

#include <gtest/gtest.h>

namespace morvu::exec {
namespace {

// A full session id. The cases pass it whole, where it becomes the resume id, and also with its
// first character cut, where the same word is read as the prompt instead.
const std::string id = "3f2b6a1c-9d4e-4b7a-8c2d-0123456789ab";

// Builds an expected RunOptions in which only the given fields differ from text output and no
// resume, so each case names just what it changes.
RunOptions run_options(std::optional<std::string> prompt, OutputFormat output = OutputFormat::text,
                       bool resume = false, std::optional<std::string> resume_id = std::nullopt,
                       std::optional<std::filesystem::path> config_path = std::nullopt) {
  RunOptions options;
  options.prompt = std::move(prompt);
  options.output = output;
  options.resume = resume;
  options.resume_id = std::move(resume_id);
  options.config_path = std::move(config_path);
  return options;
}

TEST(ExecArguments, RunOptions) {
  struct Case {
    std::vector<std::string> words;
    RunOptions expected;
  };
  const OutputFormat text = OutputFormat::text;
  // The word after -c is the config path even when it looks like a flag ("-V"). Of two --output
  // flags the later one decides. --resume takes the next word as its id only when it is a full id;
  // otherwise that word is the prompt. After "--" even "--help" is a prompt.
  const Case cases[] = {
      {{"fix it"}, run_options("fix it")},
      {{}, run_options(std::nullopt)},
      {{"-c", "-V", "x"}, run_options("x", text, false, std::nullopt, "-V")},
      {{"x", "--output", "json"}, run_options("x", OutputFormat::json)},
      {{"--output=stream-json", "x"}, run_options("x", OutputFormat::stream_json)},
      {{"--output", "json", "--output", "text"}, run_options(std::nullopt)},
      {{"--resume"}, run_options(std::nullopt, text, true)},
      {{"--resume", id, "go on"}, run_options("go on", text, true, id)},
      {{"--resume", "go on"}, run_options("go on", text, true)},
      {{"--resume", id.substr(1)}, run_options(id.substr(1), text, true)},
      {{"--resume=abc", "x"}, run_options("x", text, true, "abc")},
      {{"--", "--help"}, run_options("--help")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    const Action action = parse_arguments(c.words);
    // ASSERT rather than EXPECT, because std::get on the next line would throw for any other
    // alternative.
    ASSERT_TRUE(std::holds_alternative<RunOptions>(action));
    EXPECT_EQ(std::get<RunOptions>(action), c.expected);
  }
}

TEST(ExecArguments, OtherActions) {
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse_arguments({"x", "--help", "--bogus"})));
  EXPECT_TRUE(std::holds_alternative<ShowVersion>(parse_arguments({"-V", "--bogus"})));
  EXPECT_TRUE(std::holds_alternative<ListSessions>(parse_arguments({"--sessions"})));
  // The messages here omit the usage line; the loop appends usage_line, so every UsageError must
  // end with it. A lone "-" is an unknown argument, and a second free word is refused rather than
  // joined to the prompt. --sessions accepts neither a prompt nor --resume, while help and version
  // above win even when "--bogus" follows.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"--bogus"}, "error: unknown argument: --bogus\n"},
      {{"-"}, "error: unknown argument: -\n"},
      {{"a", "b"}, "error: unexpected argument: b\n"},
      {{"--output"}, "error: --output requires a format: text, json or stream-json\n"},
      {{"--output=yaml"}, "error: unknown output format: yaml (text, json or stream-json)\n"},
      {{"--sessions", "x"}, "error: unexpected argument: x\n"},
      {{"--sessions", "--resume"}, "error: --sessions and --resume do not go together\n"},
  };
  for (const auto& [words, message] : refused) {
    SCOPED_TRACE(testing::PrintToString(words));
    const Action action = parse_arguments(words);
    ASSERT_TRUE(std::holds_alternative<UsageError>(action));
    EXPECT_EQ(std::get<UsageError>(action).message, message + std::string(usage_line));
  }
}

// The argument and the input are joined with a blank line between them. A part that is only
// whitespace is dropped, a byte that is not valid UTF-8 becomes the encoded replacement character,
// and with nothing left the result is nullopt rather than an empty prompt.
TEST(ExecPrompt, ArgumentAndInput) {
  using Text = std::optional<std::string>;
  EXPECT_EQ(compose_prompt("review", "diff\n"), Text("review\n\ndiff\n"));
  EXPECT_EQ(compose_prompt(std::nullopt, "all\n"), Text("all\n"));
  EXPECT_EQ(compose_prompt("only", std::nullopt), Text("only"));
  EXPECT_EQ(compose_prompt("only", "\n \t"), Text("only"));
  EXPECT_EQ(compose_prompt("  ", "piped"), Text("piped"));
  EXPECT_EQ(compose_prompt("bad \xff byte", std::nullopt), Text("bad \xef\xbf\xbd byte"));
  EXPECT_EQ(compose_prompt(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(compose_prompt("", " \n"), std::nullopt);
}

TEST(ExecReport, ResultLineAndCost) {
  RunReport report;
  report.result = "Done.\n\"quoted\"";
  report.session_id = id;
  report.stop_reason = "end_turn";
  report.turns = 3;
  // Usage fields in the order input, output, cache write, cache read, as result_line names them
  // below.
  report.usage = {1000000, 200000, 30, 4};
  // Going by the expected sum, the third and fourth fields are the prices per million input and
  // output tokens, here 3.0 and 15.0.
  const context::ModelInfo priced{200000, 8000, 3.0, 15.0, false, "", std::nullopt, std::nullopt};
  report.cost_usd = run_cost(report.usage, priced);
  // Worked: 1,000,000 × 3.0/1e6 = 3.0 and 200,000 × 15.0/1e6 = 3.0. Cache writes at 3.75 per
  // million add 0.0001125 and reads at 0.3 add 0.0000012, giving the 6.0001137 printed below.
  // Without a model entry the cost is nullopt.
  EXPECT_DOUBLE_EQ(*report.cost_usd, 3.0 + 0.2 * 15.0 + 30 * 3.75 / 1e6 + 4 * 0.3 / 1e6);  // cache tokens priced too
  EXPECT_EQ(run_cost(report.usage, std::nullopt), std::nullopt);
  EXPECT_EQ(result_line(report),
            "{\"type\":\"result\",\"result\":\"Done.\\n\\\"quoted\\\"\",\"session_id\":\"" + id +
                "\",\"stop_reason\":\"end_turn\",\"turns\":3,\"usage\":{\"input\":1000000,\"output\":200000,"
                "\"cache_write\":30,\"cache_read\":4},\"cost_usd\":6.0001137,\"is_error\":false}\n");

  // A report holding only an error still prints every field: empty result, null ids and cost,
  // zeros, is_error true and an extra "error" member.
  RunReport failed;
  failed.error = "API error (500): boom";
  EXPECT_EQ(result_line(failed),
            "{\"type\":\"result\",\"result\":\"\",\"session_id\":null,\"stop_reason\":null,\"turns\":0,\"usage\":{"
            "\"input\":0,\"output\":0,\"cache_write\":0,\"cache_read\":0},\"cost_usd\":null,\"is_error\":true,"
            "\"error\":\"API error (500): boom\"}\n");
}

TEST(ExecSessions, ListingNewestFirst) {
  session::SessionIndex index;
  const auto entry = [](std::string id, std::string modified, std::uint32_t count, std::string first,
                        std::string name) {
    session::SessionEntry e;
    e.id = std::move(id);
    e.modified = std::move(modified);
    e.message_count = count;
    e.first_prompt = std::move(first);
    e.summary = std::move(name);
    return e;
  };
  index.entries = {entry("a", "2026-01-01T00:00:00.000Z", 2, "old one", ""),
                   entry("b", "2026-03-01T00:00:00.000Z", 4, "first\nline\tand tab", ""),
                   entry("c", "2026-02-01T00:00:00.000Z", 0, "No prompt", "named"),
                   entry("d", "2026-03-01T00:00:00.000Z", 1, "same second, later", "")};
  // Newest modified first. d precedes b at the same timestamp, d being later in the index. A
  // non-empty summary replaces the first prompt, and a newline or tab in a prompt becomes a space,
  // so each entry stays one tab-separated line.
  EXPECT_EQ(session_listing(index),
            "d\t2026-03-01T00:00:00.000Z\t1\tsame second, later\n"
            "b\t2026-03-01T00:00:00.000Z\t4\tfirst line and tab\n"
            "c\t2026-02-01T00:00:00.000Z\t0\tnamed\n"
            "a\t2026-01-01T00:00:00.000Z\t2\told one\n");
  // An empty index lists nothing, not even a newline.
  EXPECT_EQ(session_listing({}), "");
}

}  // namespace
}  // namespace morvu::exec
