/*
 * Tests the elapsed-time format against a table, and the indicator's writes on captured standard
 * error: stopped at once, stopped after one tick, and across idle, moved and destroyed indicators.
 */
#include "display/indicator.h"

#include <gtest/gtest.h>

#include <thread>

namespace morvu::display {
namespace {

using namespace std::chrono_literals;

TEST(FormatElapsed, Table) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0s"},         {59, "59s"},        {60, "1m 0s"},      {75, "1m 15s"},
      {3599, "59m 59s"}, {3600, "1h 0m 0s"}, {3725, "1h 2m 5s"}, {90061, "25h 1m 1s"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_elapsed(seconds), text) << seconds;
}

TEST(ThinkingIndicator, StoppedWithinTheFirstSecond) {
  ::testing::internal::CaptureStderr();
  // The temporary is moved into stop_indicator; its moved-from source prints nothing when
  // destroyed, so the summary appears once.
  stop_indicator(start_indicator());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\n* pretending to thinking...\r\x1b[K* Thinking... 0s\n\n");
}

TEST(ThinkingIndicator, CountsSecondsAndStopsAtOnce) {
  ::testing::internal::CaptureStderr();
  ThinkingIndicator indicator = start_indicator();
  // 1.3 seconds lets the tick at one second print "1s" before stopping, while the next tick is
  // still 0.7 seconds away.
  std::this_thread::sleep_for(1300ms);
  const auto stopping = std::chrono::steady_clock::now();
  indicator.stop();
  const auto took = std::chrono::steady_clock::now() - stopping;
  const std::string text = ::testing::internal::GetCapturedStderr();

  EXPECT_TRUE(text.starts_with("\n* pretending to thinking...\r\x1b[K* pretending to thinking... 1s\r\x1b[K")) << text;
  // The total is not checked exactly: it is measured at stop and may be 1s or more on a slow run.
  EXPECT_TRUE(text.ends_with("s\n\n")) << text;
  EXPECT_NE(text.find("\r\x1b[K* Thinking... "), std::string::npos) << text;
  // The thread is woken, not waited for until its next tick.
  EXPECT_LT(took, 300ms);
}

TEST(ThinkingIndicator, OnlyARunningIndicatorPrints) {
  ::testing::internal::CaptureStderr();
  {
    ThinkingIndicator idle;
    idle.stop();
    ThinkingIndicator running = start_indicator();
    ThinkingIndicator moved = std::move(running);
    running.stop();  // moved-from: nothing
    EXPECT_TRUE(moved.is_running());
    moved.stop();
    moved.stop();  // once only
    EXPECT_FALSE(moved.is_running());
    ThinkingIndicator dropped = start_indicator();  // destroyed while running: stops like stop()
  }
  // Only moved.stop and the destruction of dropped print, hence exactly two summaries; idle, the
  // moved-from running, and the repeated stop print nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\n* pretending to thinking...\r\x1b[K* Thinking... 0s\n\n"
            "\n* pretending to thinking...\r\x1b[K* Thinking... 0s\n\n");
}

}  // namespace
}  // namespace morvu::display
