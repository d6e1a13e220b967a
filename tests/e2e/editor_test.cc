// The line editor inside the real program: a paste of several lines is one
// prompt for the model.
#include <gtest/gtest.h>

#include "agent_world.h"
#include "util/concat.h"

namespace morvu::testing {
namespace {

TEST(Editor, MultiLinePasteThenEnterIsOnePrompt) {
  AgentWorld world({ScriptedReply::text_answer("Both lines seen.")});
  PtySession morvu = world.start();
  morvu.type("\x1b[200~first line\r\n\tsecond line\r\n\x1b[201~");
  ASSERT_TRUE(expect_text(morvu, "second line"));
  EXPECT_TRUE(world.server().requests().empty()) << "the paste alone sends nothing";
  ASSERT_TRUE(ask(morvu, "and a third", "Both lines seen."));

  ASSERT_EQ(world.server().requests().size(), 1u);
  const json::Value first = world.request(0)["messages"][0];
  EXPECT_EQ(first["content"], "first line\n\tsecond line\nand a third");
  // Each line of the prompt stands on its own row, the tab as spaces.
  EXPECT_TRUE(appear_in_order(morvu.terminal().text(), {"> first line\n        second line\nand a third\n"}))
      << morvu.terminal().text();
  EXPECT_EQ(read_text(world.home() / ".morvu" / "history"), "first line \tsecond line and a third\n");
  quit_normally(morvu);
}

}  // namespace
}  // namespace morvu::testing
