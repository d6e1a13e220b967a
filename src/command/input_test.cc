/*
 * Checks the input step's texts against exact strings: model listing and switching, price
 * formatting, the /session report with and without its optional lines, skill listing with
 * truncation and padding, and the prompt prefix. Each test builds its Config and Session by hand,
 * so no files, environment or line editor take part.
 */
#include "command/input.h"

#include <gtest/gtest.h>

namespace morvu::command {
namespace {

// Starts with no models configured: the hint line appears, and switching adds no pricing note.
TEST(InputStep, ModelListAndSwitch) {
  context::Config config;
  config.settings.model = "m1";
  EXPECT_EQ(model_list(config), "  current: m1\n  (no models in config, set any model ID with /model <id>)\n");
  EXPECT_EQ(switch_model(config, "x"), "* model: x\n");

  // Brace order is context, max_output, input and output price per million, extended thinking,
  // notes, then cache write and cache read price.
  config.models["m1"] = {200000, 64000, 3, 15, true, "", std::nullopt, std::nullopt};
  config.models["a-cheap"] = {100000, 8000, 0.25, 1.25, false, "for small jobs", std::nullopt, std::nullopt};
  config.settings.model = "m1";
  // a-cheap is listed before m1, following the map's order. Only a model with non-empty notes gets
  // a second line.
  EXPECT_EQ(model_list(config),
            "  current: m1\n\n"
            "  a-cheap  $0.25/1.25  ctx=100K  out=8K\n    for small jobs\n"
            "  m1 *  $3/15  ctx=200K  out=64K\n");
  // An unlisted model clears model_info, while a listed one copies its ModelInfo in, as the next
  // two checks show.
  EXPECT_EQ(switch_model(config, "other"), "* model: other\n  (not in config, pricing unknown)\n");
  EXPECT_FALSE(config.model_info.has_value());
  EXPECT_EQ(switch_model(config, "a-cheap"), "* model: a-cheap\n");
  EXPECT_EQ(config.model_info->input_cost_per_m, 0.25);
}

TEST(InputStep, PricesInShortestForm) {
  EXPECT_EQ(format_price(3), "3");
  EXPECT_EQ(format_price(0.25), "0.25");
  EXPECT_EQ(format_price(0.1), "0.1");
  // 1e21 must come out as full digits, which shows that the fixed format never switches to an
  // exponent.
  EXPECT_EQ(format_price(1e21), "1000000000000000000000");
}

TEST(InputStep, SessionReport) {
  context::Config config;
  config.settings.model = "m";
  session::Session session;
  session.path = "/s/id.jsonl";
  session.entry.id = "id";
  session.input_tokens = 1000000;
  session.output_tokens = 100000;
  session.entry.created = "2026-01-01T00:00:00.000Z";
  session.entry.modified = "2026-01-01T00:00:01.000Z";
  // With no model_info, one million input tokens and a hundred thousand output tokens are priced
  // at $4.5000.
  EXPECT_EQ(session_report(session, config),
            "  path:     /s/id.jsonl\n  id:       id\n  model:    m\n  messages: 0\n"
            "  tokens:   1000000 in / 100000 out\n  cost:     $4.5000\n"
            "  created:  2026-01-01T00:00:00.000Z\n  modified: 2026-01-01T00:00:01.000Z\n");
  session.entry.summary = "proj";
  session.context_pct = 42;
  session.entry.git_branch = "main";
  const std::string report = session_report(session, config);
  // Optional lines take fixed slots: name after id, context after messages and branch at the end.
  // The branch comes from entry.git_branch.
  EXPECT_NE(report.find("  id:       id\n  name:     proj\n  model:"), std::string::npos);
  EXPECT_NE(report.find("  messages: 0\n  context:  42%\n  tokens:"), std::string::npos);
  EXPECT_TRUE(report.ends_with("  branch:   main\n"));

  // Cache tokens follow on the tokens line, each only when not zero, and are priced.
  session.input_tokens = 0;
  session.output_tokens = 0;
  session.cache_read_tokens = 1000000;
  // With no model info, one million cache-read tokens alone cost $0.3000.
  EXPECT_NE(session_report(session, config).find("  tokens:   0 in / 0 out cache_read=1000000\n  cost:     $0.3000\n"),
            std::string::npos);
  session.cache_write_tokens = 2000000;
  // With model info at 5 input and 25 output per million and no cache prices, two million
  // cache-write tokens plus one million cache-read tokens total $13.0000.
  config.model_info = context::ModelInfo{200000, 32000, 5, 25, true, "", std::nullopt, std::nullopt};
  EXPECT_NE(session_report(session, config)
                .find("  tokens:   0 in / 0 out cache_write=2000000 cache_read=1000000\n  cost:     $13.0000\n"),
            std::string::npos);
}

TEST(InputStep, SkillListAndPrompt) {
  EXPECT_EQ(skill_list({}), "* no skills loaded\n");
  const std::vector<skill::Skill> skills{{"review", std::string(61, 'd'), "/x"},
                                         {"a-very-long-skill-name-indeed", "short", "/y"}};
  // The 61-character description is cut to 57 plus "...". "review" is padded to 20 columns, while
  // the 29-character name gets only the separating space.
  EXPECT_EQ(skill_list(skills), "  review               " + std::string(57, 'd') +
                                    "...\n  a-very-long-skill-name-indeed short\n");
  session::Session session;
  // With no context percentage yet, the prompt is the bare marker.
  EXPECT_EQ(prompt_text(session), "\x1b[1m>\x1b[0m ");
  session.context_pct = 7;
  EXPECT_EQ(prompt_text(session), "7% \x1b[1m>\x1b[0m ");
}

}  // namespace
}  // namespace morvu::command
