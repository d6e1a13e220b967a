/*
 * Checks the display text of every error kind against its exact expected string.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace morvu {
namespace {

TEST(AgentError, DisplayTexts) {
  EXPECT_EQ(AgentError::missing_api_key().display(), "ANTHROPIC_API_KEY not set");
  EXPECT_EQ(AgentError::http("refused").display(), "HTTP error: refused");
  // The retry delay of 5 is passed so the expectation also shows that the delay does not appear in
  // the text.
  EXPECT_EQ(AgentError::api(401, "bad key", 5).display(), "API error (401): bad key");
  EXPECT_EQ(AgentError::json("oops").display(), "JSON error: oops");
  EXPECT_EQ(AgentError::tool("read_file", "missing path").display(), "tool read_file: missing path");
  // Relies on the C library's message for errno 2, so this expectation holds only where that
  // message reads as written here.
  EXPECT_EQ(AgentError::io_errno(2).display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(AgentError::io("stream did not contain valid UTF-8").display(),
            "I/O error: stream did not contain valid UTF-8");
  EXPECT_EQ(AgentError::security("path x is outside working directory").display(),
            "security: path x is outside working directory");
}

}  // namespace
}  // namespace morvu
