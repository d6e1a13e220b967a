#include "agent/compaction.h"

#include <gtest/gtest.h>

namespace morvu::agent {
namespace {

using api::Blocks;
using api::Message;
using api::Role;

Message prompt(std::string text) { return {Role::user, std::move(text)}; }
Message answer(std::string text) { return {Role::assistant, Blocks{api::TextBlock{std::move(text)}}}; }
Message results() { return {Role::user, Blocks{api::ToolResultBlock{"t", "ok", std::nullopt}}}; }

// A conversation of `count` messages alternating prompt and answer.
std::vector<Message> alternating(std::size_t count) {
  std::vector<Message> messages;
  for (std::size_t i = 0; i < count; ++i) messages.push_back(i % 2 == 0 ? prompt("p") : answer("a"));
  return messages;
}

TEST(Compaction, DecisionArithmetic) {
  EXPECT_EQ(compaction_split(alternating(40), 160000), std::nullopt);  // exactly the threshold
  // keep = ceil(40000 / 180000 * 40) = 9: the first prompt at index 31 or later is 32.
  EXPECT_EQ(compaction_split(alternating(40), 180000), 32u);
  EXPECT_EQ(compaction_split(alternating(5), 4000000000u), std::nullopt);  // fewer than six messages
  // keep computed as 1, raised to 4: sought from index 2.
  EXPECT_EQ(compaction_split(alternating(6), 200000000), 2u);

  // Tool results are not prompts: with none in the kept range, nothing happens.
  std::vector<Message> tools_only = alternating(4);
  for (int i = 0; i < 3; ++i) {
    tools_only.push_back(answer("call"));
    tools_only.push_back(results());
  }
  EXPECT_EQ(compaction_split(tools_only, 200000000), std::nullopt);
}

TEST(Compaction, Transcript) {
  const std::vector<Message> messages{
      prompt("read a.txt"),
      {Role::assistant,
       Blocks{api::ThinkingBlock{"hidden", "s"}, api::TextBlock{"Sure"},
              api::ToolUseBlock{"t1", "read_file", json::parse(R"({"path":"a.txt"})").value()}}},
      {Role::user,
       Blocks{api::ToolResultBlock{"t1", std::string(5000, 'x'), std::nullopt}, api::ToolResultBlock{"t2", "bad", true}}},
      {Role::assistant, std::string("done")},
  };
  const std::string expected = "[User]: read a.txt\n[Assistant]: Sure\n[Tool call]: read_file({\"path\":\"a.txt\"})\n"
                               "[Tool result]: " + std::string(2000, 'x') + "...\n(truncated, 5000 bytes total)\n"
                               "[Tool error]: bad\n[Assistant]: done\n";
  EXPECT_EQ(compaction_transcript(messages), expected);
}

TEST(Compaction, SummaryInstructionIsExact) {
  // No line break after the last line.
  constexpr std::string_view expected =
      R"text(Summarize this coding session. Capture:
1. The user's goal
2. What was accomplished (files read, created, modified)
3. Key decisions and reasoning
4. Current state and next steps

Be concise. Preserve critical context needed to continue the work.)text";
  EXPECT_EQ(summary_instruction, expected);
}

}  // namespace
}  // namespace morvu::agent
