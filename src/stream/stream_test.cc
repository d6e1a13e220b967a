/*
 * Tests read_stream by feeding it scripted event streams, either as one in-memory body or over a
 * real socket from a StubServer, while standard output and standard error are captured. Each test
 * checks what was printed, the returned blocks, usage and stop reason, or the kind of error the
 * turn failed with. All runs go through capture_turn, which opens the body inside the captures,
 * runs read_stream and then collects both streams. The fixture clears the interrupt flag before
 * and after every test, because the Ctrl-C tests set it and a flag left over would make a later
 * reader report an interrupted turn.
 */
#include "stream/stream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "api/transport.h"
#include "output_capture.h"
#include "stub_server.h"
#include "util/interrupt.h"

namespace morvu::stream {
namespace {

namespace sse = testing::sse;
using testing::OutputCapture;
using testing::ScriptedReply;
using testing::StreamStep;
using testing::StubServer;
using namespace std::chrono_literals;

// Concatenates the bytes of every step into one body for the in-memory reader.
std::string bytes_of(const std::vector<StreamStep>& steps) {
  std::string bytes;
  for (const StreamStep& step : steps) bytes += step.bytes;
  return bytes;
}

// The outcome of one read_stream call together with everything it wrote to standard output and
// standard error.
struct Turn {
  std::expected<StreamResult, AgentError> result;
  std::string out;
  std::string err;
};

// Runs read_stream with standard output and error captured. `open` runs inside
// the capture and yields the body, so that an indicator started there is seen too.
// A test that acts on what the reader printed passes `out` and waits on it.
template <typename Open>
Turn capture_turn(Open open, OutputCapture* out = nullptr) {
  // With no capture passed in, one on fd 1 is made here and lives until return; a caller that
  // passes its own can watch the output while read_stream is still running.
  std::optional<OutputCapture> own_out;
  if (out == nullptr) out = &own_out.emplace(1);
  OutputCapture err(2);
  auto [body, indicator] = open();
  // Starts as an io error, so a run whose open() yields no body (open_body already reported the
  // failure) ends as a failed turn instead of passing a null body to read_stream.
  Turn turn{std::unexpected(AgentError::io("no body")), "", ""};
  if (body) turn.result = read_stream(std::move(body), std::move(indicator));
  // Both captures are finished only after read_stream has returned, so the strings hold everything
  // it printed, including a final line end or the interrupt line.
  turn.err = err.finish();
  turn.out = out->finish();
  return turn;
}

Turn run_in_memory(const std::vector<StreamStep>& steps) {
  return capture_turn([&] {
    // The indicator is default-constructed and never started, so none of the in-memory tests see
    // indicator lines on standard error.
    return std::pair{std::unique_ptr<api::LineReader>(std::make_unique<api::StringLineReader>(bytes_of(steps), 5)),
                     display::ThinkingIndicator{}};
  });
}

class ReadStream : public ::testing::Test {
 protected:
  // The interrupt flag is process-wide; a flag set by an earlier test would send the reader down
  // the interrupted path at the end of the body.
  void SetUp() override { clear_interrupt(); }
  void TearDown() override { clear_interrupt(); }
};

// Each case gets message_stop appended, so the turn ends normally and the result holds only the
// blocks that were closed.
TEST_F(ReadStream, PrintsTextWithLinePrefixes) {
  struct Case {
    std::string name;
    std::vector<StreamStep> steps;
    std::string out;
    api::Blocks blocks;
  };
  // Last case traced: "lost" prints "< lost" with no line end, the thinking start drops the open
  // text block, the text delta at index 1 is ignored because the open block is thinking, and only
  // the thinking block is kept.
  const Case cases[] = {
      {"Hello, then a line feed and world",
       {sse::text_start(0), sse::text_delta(0, "Hello"), sse::text_delta(0, "\nworld"), sse::block_stop(0)},
       "< Hello\n  world\n",
       {api::TextBlock{"Hello\nworld"}}},
      {"text ending with a line feed gets no extra one; an empty block prints nothing and is kept",
       {sse::text_start(0), sse::text_delta(0, "a\n"), sse::block_stop(0), sse::text_start(1), sse::block_stop(1)},
       "< a\n",
       {api::TextBlock{"a\n"}, api::TextBlock{""}}},
      {"two text blocks each begin with the first-line prefix",
       {sse::text_start(0), sse::text_delta(0, "one\ntwo"), sse::block_stop(0), sse::text_start(1),
        sse::text_delta(1, "three"), sse::block_stop(1)},
       "< one\n  two\n< three\n",
       {api::TextBlock{"one\ntwo"}, api::TextBlock{"three"}}},
      {"a start while a block is open drops it; deltas of another kind are dropped",
       {sse::text_start(0), sse::text_delta(0, "lost"), sse::thinking_start(1), sse::text_delta(1, "ignored"),
        sse::thinking_delta(1, "abc"), sse::block_stop(1)},
       "< lost",
       {api::ThinkingBlock{"abc", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<StreamStep> steps = c.steps;
    steps.push_back(sse::message_stop());
    Turn turn = run_in_memory(steps);
    ASSERT_TRUE(turn.result) << turn.result.error().display();
    EXPECT_EQ(turn.out, c.out);
    EXPECT_EQ(turn.result->blocks, c.blocks);
  }
}

// Thinking sizes are length / 4: "0123456789" is 10 bytes, giving ~2 tokens, and "abc" gives ~0.
// The read_file call gets no input and so an empty object, and the truncated bash input fails to
// parse and also becomes an empty object, which is why both print "?".
TEST_F(ReadStream, ThinkingAndToolCallLines) {
  Turn turn = run_in_memory({
      sse::message_start(100, 20, 30),
      sse::thinking_start(0),
      sse::thinking_delta(0, "0123456789"),
      sse::signature_delta(0, "sig"),
      sse::block_stop(0),
      sse::thinking_start(1),
      sse::thinking_delta(1, "abc"),
      sse::block_stop(1),
      sse::tool_use_start(2, "t1", "read_file"),
      sse::block_stop(2),
      sse::tool_use_start(3, "t2", "bash"),
      sse::input_json_delta(3, "{\"comm"),
      sse::input_json_delta(3, "and\": \"l"),
      sse::input_json_delta(3, "s\"}"),
      sse::block_stop(3),
      sse::tool_use_start(4, "t3", "bash"),
      sse::input_json_delta(4, "{\"command\":"),
      sse::block_stop(4),
      sse::tool_use_start(5, "t4", "edit_file"),
      sse::input_json_delta(5, R"({"path":"f.txt","old_string":"a\r\nb\n","new_string":"c"})"),
      sse::block_stop(5),
      sse::message_delta("tool_use", 42),
      sse::message_stop(),
  });
  ASSERT_TRUE(turn.result) << turn.result.error().display();
  // No text block arrives, so nothing at all goes to standard output.
  EXPECT_EQ(turn.out, "");
  EXPECT_EQ(turn.err,
            "* thinking (~2 tokens)\n* thinking (~0 tokens)\n* read: ?\n* bash: ls\n* bash: ?\n"
            "* edit: f.txt\n- a\n- b\n+ c\n");
  const api::Blocks expected = {
      api::ThinkingBlock{"0123456789", "sig"},
      api::ThinkingBlock{"abc", ""},
      api::ToolUseBlock{"t1", "read_file", json::Value::object()},
      api::ToolUseBlock{"t2", "bash", json::Value::parse(R"({"command":"ls"})")},
      api::ToolUseBlock{"t3", "bash", json::Value::object()},
      api::ToolUseBlock{"t4", "edit_file",
                        json::Value::parse(R"({"path":"f.txt","old_string":"a\r\nb\n","new_string":"c"})")},
  };
  EXPECT_EQ(turn.result->blocks, expected);
  // Fields are input, output, cache_write, cache_read: the first three come from
  // message_start(100, 20, 30) and output 42 from the message_delta.
  EXPECT_EQ(turn.result->usage, (TurnUsage{100, 42, 20, 30}));
  EXPECT_EQ(turn.result->stop_reason, StopReason::tool_use);
  EXPECT_FALSE(turn.result->interrupted);
}

// The second server_tool_use start and the second citations_delta add no warnings, and the
// input_json_delta at index 1 is ignored because the open block is skipped; the text continues
// across the citations, giving "It is so.".
TEST_F(ReadStream, RedactedThinkingIsKeptAndUnknownPartsAreSkippedOncePerKind) {
  const auto event = [](std::string_view name, std::string_view data) { return StreamStep::event(name, data); };
  Turn turn = run_in_memory({
      event("message_start", R"({"type":"message_start","message":{"id":"m","content":[]}})"),
      sse::redacted_thinking_start(0, "EmwKAhgB+/="),
      sse::block_stop(0),
      event("content_block_start",
            R"({"type":"content_block_start","index":1,"content_block":{"type":"server_tool_use","id":"s1","name":"web_search","input":{}}})"),
      sse::input_json_delta(1, R"({"query":"x"})"),
      sse::block_stop(1),
      event("content_block_start",
            R"({"type":"content_block_start","index":2,"content_block":{"type":"web_search_tool_result","tool_use_id":"s1","content":[]}})"),
      sse::block_stop(2),
      sse::text_start(3),
      sse::text_delta(3, "It is"),
      event("content_block_delta",
            R"({"type":"content_block_delta","index":3,"delta":{"type":"citations_delta","citation":{"cited_text":"a"}}})"),
      sse::text_delta(3, " so."),
      event("content_block_delta",
            R"({"type":"content_block_delta","index":3,"delta":{"type":"citations_delta","citation":{"cited_text":"b"}}})"),
      sse::block_stop(3),
      event("content_block_start",
            R"({"type":"content_block_start","index":4,"content_block":{"type":"server_tool_use","id":"s2","name":"web_search","input":{}}})"),
      sse::block_stop(4),
      event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"pause_turn"}})"),
      sse::message_stop(),
  });
  ASSERT_TRUE(turn.result) << turn.result.error().display();
  EXPECT_EQ(turn.out, "< It is so.\n");
  EXPECT_EQ(turn.err,
            "* thinking (redacted)\n* warning: skipped a reply part of kind server_tool_use\n"
            "* warning: skipped a reply part of kind web_search_tool_result\n"
            "* warning: skipped a reply part of kind citations_delta\n");
  EXPECT_EQ(turn.result->blocks,
            (api::Blocks{api::RedactedThinkingBlock{"EmwKAhgB+/="}, api::TextBlock{"It is so."}}));
  // Neither message_start nor message_delta here carries usage, so every count stays zero.
  EXPECT_EQ(turn.result->usage, TurnUsage{});
  EXPECT_EQ(turn.result->stop_reason, StopReason::other);
  // An unknown stop reason becomes StopReason::other and keeps its name in other_reason.
  EXPECT_EQ(turn.result->other_reason, "pause_turn");

  // A refusal after some text: the reader keeps it; dropping it is the loop's call.
  Turn refused = run_in_memory({sse::text_start(0), sse::text_delta(0, "I can"), sse::block_stop(0),
                                sse::message_delta("refusal", 4), sse::message_stop()});
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.result->stop_reason, StopReason::refusal);
  EXPECT_EQ(refused.out, "< I can\n");
}

// Each case checks one way a turn can end: at message_stop, at the end of the body, or with an
// error.
TEST_F(ReadStream, EndsOfTheTurn) {
  // Events after message_stop are never read, not even a broken one.
  Turn stopped = run_in_memory({sse::text_start(0), sse::text_delta(0, "x"), sse::block_stop(0), sse::message_stop(),
                                StreamStep::event("message_delta", "{broken")});
  ASSERT_TRUE(stopped.result);
  EXPECT_EQ(stopped.result->blocks, (api::Blocks{api::TextBlock{"x"}}));

  // A body that ends without message_stop keeps the closed blocks; the open one is dropped.
  Turn cut = run_in_memory(
      {sse::text_start(0), sse::text_delta(0, "kept"), sse::block_stop(0), sse::tool_use_start(1, "t", "ls")});
  // With no message_stop the turn still succeeds: the open tool call is dropped and the stop
  // reason keeps its default end_turn.
  ASSERT_TRUE(cut.result);
  EXPECT_EQ(cut.result->blocks, (api::Blocks{api::TextBlock{"kept"}}));
  EXPECT_EQ(cut.result->stop_reason, StopReason::end_turn);
  EXPECT_FALSE(cut.result->interrupted);

  // A payload that does not fit fails the turn; what was printed stays.
  Turn failed = run_in_memory({sse::text_start(0), sse::text_delta(0, "shown"), sse::block_stop(0),
                               StreamStep::event("message_delta", R"({"delta":{"stop_reason":null}})")});
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().kind, ErrorKind::json);
  // The line end here comes from the block stop, which ran before the failing event.
  EXPECT_EQ(failed.out, "< shown\n");

  // Text cut short by a failure gets its line ended: nothing is glued to it.
  Turn cut_text = run_in_memory({sse::text_start(0), sse::text_delta(0, "half"),
                                 StreamStep::event("content_block_stop", R"({"index":"x"})")});
  ASSERT_FALSE(cut_text.result);
  EXPECT_EQ(cut_text.out, "< half\n");
}

// --- Against the stand-in server, over a real socket ----------------------------

std::unique_ptr<api::LineReader> open_body(const StubServer& server, std::chrono::milliseconds idle_timeout) {
  // A minimal streaming request; on a send failure the test is marked failed and a null body is
  // returned, which capture_turn turns into its "no body" error.
  static const std::vector<api::Message> messages = {api::Message{api::Role::user, "hi"}};
  const api::ApiRequest request{"m", 100, std::nullopt, {}, messages, {}, true};
  api::TransportOptions options;
  options.idle_timeout = idle_timeout;
  auto body = api::send_request(request, "key", server.url(), options);
  if (!body) {
    ADD_FAILURE() << body.error().display();
    return nullptr;
  }
  return std::move(*body);
}

Turn run_against(const StubServer& server, std::chrono::milliseconds idle_timeout, bool with_indicator = false,
                 OutputCapture* out = nullptr) {
  // The lambda runs inside the captures, so whatever a started indicator prints lands in err.
  return capture_turn(
      [&] {
        display::ThinkingIndicator indicator;
        if (with_indicator) indicator = display::start_indicator();
        return std::pair{open_body(server, idle_timeout), std::move(indicator)};
      },
      out);
}

TEST_F(ReadStream, LongStreamWithKeepAlivesOutlivesTheIdleLimit) {
  // Twice the idle limit in all, never silent for longer than a sixth of it:
  // a loaded machine may be late with a ping, but not by a second.
  StubServer server({ScriptedReply::stream(
      {sse::message_start(7), sse::text_start(0), sse::text_delta(0, "slow"), StreamStep::pings(250ms, 12),
       sse::text_delta(0, " answer"), sse::block_stop(0), sse::message_delta("end_turn", 9), sse::message_stop()})});
  // The idle limit of 1500 ms is shorter than the whole stream but much longer than any single gap
  // between pings.
  Turn turn = run_against(server, 1500ms);
  ASSERT_TRUE(turn.result) << turn.result.error().display();
  EXPECT_EQ(turn.out, "< slow answer\n");
  EXPECT_EQ(turn.result->blocks, (api::Blocks{api::TextBlock{"slow answer"}}));
  // Input 7 comes from message_start(7) and output 9 from the message_delta; no cache counts are
  // sent.
  EXPECT_EQ(turn.result->usage, (TurnUsage{7, 9, 0, 0}));
}

TEST_F(ReadStream, SilentStreamFailsAfterTheIdleLimit) {
  StubServer server({ScriptedReply::stream({sse::text_start(0), sse::text_delta(0, "partial"), StreamStep::hang()})});
  const auto start = std::chrono::steady_clock::now();
  // The server sends the partial text and then hangs without closing, so only the idle timeout can
  // end the read.
  Turn turn = run_against(server, 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(turn.result);
  EXPECT_EQ(turn.result.error().kind, ErrorKind::io);
  EXPECT_EQ(turn.result.error().os_code, ETIMEDOUT);
  // The reader ends the cut-short text line before returning the timeout error.
  EXPECT_EQ(turn.out, "< partial\n");
  // The lower bound shows the read waited at least the idle limit; the upper bound leaves room for
  // a slow machine.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ReadStream, ResetAndErrorEventFailTheTurn) {
  StubServer server({ScriptedReply::stream(
                         {sse::text_start(0), sse::text_delta(0, "a"), StreamStep::pause(50ms), StreamStep::reset()}),
                     ScriptedReply::stream({sse::message_start(), sse::text_start(0), sse::text_delta(0, "cut"),
                                            sse::error("overloaded_error", "Overloaded"), sse::message_stop()})});
  // The two scripted replies serve the two turns below, in order: the connection reset here and
  // the error event in the next turn.
  Turn reset = run_against(server, 5s);
  ASSERT_FALSE(reset.result);
  EXPECT_EQ(reset.result.error().kind, ErrorKind::io);

  Turn overloaded = run_against(server, 5s, true);
  ASSERT_FALSE(overloaded.result);
  // The error event fails the turn, so the message_stop scripted after it is never reached.
  EXPECT_EQ(overloaded.result.error().display(), "API error (529): Overloaded");
  EXPECT_EQ(overloaded.out, "< cut\n");
  // Standard error holds only the started indicator's output and its stop; no interrupt line and
  // no tool line appear.
  EXPECT_EQ(overloaded.err, "\n* pretending to thinking...\r\x1b[K* Thinking... 0s\n\n");
}

TEST_F(ReadStream, CtrlCWhileStreamingKeepsTheText) {
  StubServer server({ScriptedReply::stream(
      {sse::message_start(), sse::text_start(0), sse::text_delta(0, "half an"), StreamStep::hang()})});
  std::optional<std::chrono::steady_clock::time_point> pressed;
  OutputCapture out(1);
  // Ctrl-C once the text is on the screen, while the reader waits for more.
  std::thread user([&] {
    // Waiting on the shared capture makes sure the interrupt comes after the text was printed,
    // while the reader is blocked on the hung body.
    if (!out.wait_for("< half an")) return;
    pressed = std::chrono::steady_clock::now();
    request_interrupt();
  });
  // The same capture is passed in so that the user thread can watch standard output during the
  // read.
  Turn turn = run_against(server, 60s, false, &out);
  const auto ended = std::chrono::steady_clock::now();
  user.join();
  ASSERT_TRUE(pressed) << "the text never arrived";
  ASSERT_TRUE(turn.result) << turn.result.error().display();
  EXPECT_TRUE(turn.result->interrupted);
  // The open text block is kept on interrupt, unlike an open thinking or tool_use block.
  EXPECT_EQ(turn.result->blocks, (api::Blocks{api::TextBlock{"half an"}}));
  // The line end was added when the interrupted turn finished, since the text stopped mid-line.
  EXPECT_EQ(turn.out, "< half an\n");
  EXPECT_EQ(turn.err, "\n* interrupted\n");
  // The limit is 200 ms; the margin is for a loaded machine, far below the idle limit.
  EXPECT_LT(ended - *pressed, 2s);
}

TEST_F(ReadStream, CtrlCWhileWaitingStopsTheIndicatorFirst) {
  // A real SIGINT through the program's handler, while the server says nothing.
  install_interrupt_handler();
  StubServer server(
      {ScriptedReply::stream({sse::message_start(), sse::tool_use_start(0, "t", "bash"), StreamStep::hang()}),
       ScriptedReply::stream({sse::message_start(), StreamStep::hang()})});
  // Presses Ctrl-C once the server has sent all it will send of answer `number`.
  const auto press_after = [&server](std::size_t number, std::size_t parts) {
    return std::thread([&server, number, parts] {
      if (server.wait_for_parts_sent(number, parts, 20s)) ::kill(::getpid(), SIGINT);
    });
  };
  // The first reply sends message_start and the tool_use start, two parts, before it hangs.
  std::thread user = press_after(0, 2);
  Turn tool_use = run_against(server, 60s);
  user.join();
  ASSERT_TRUE(tool_use.result) << tool_use.result.error().display();
  EXPECT_TRUE(tool_use.result->interrupted);
  // Only the interrupt line is printed; the tool call line would come only at the block stop.
  EXPECT_TRUE(tool_use.result->blocks.empty());  // the open tool call is dropped
  EXPECT_EQ(tool_use.err, "\n* interrupted\n");

  // The handler set the flag during the first turn; clearing it keeps the second turn from ending
  // at once.
  clear_interrupt();
  // The second reply sends only message_start before it hangs, so the reader is still waiting with
  // the indicator running when SIGINT arrives.
  std::thread again = press_after(1, 1);
  Turn waiting = run_against(server, 60s, true);
  again.join();
  ASSERT_TRUE(waiting.result) << waiting.result.error().display();
  EXPECT_TRUE(waiting.result->interrupted);
  EXPECT_EQ(waiting.out, "");
  // The indicator is stopped, and its output ended, before the interrupt line is written.
  EXPECT_EQ(waiting.err, "\n* pretending to thinking...\r\x1b[K* Thinking... 0s\n\n\n* interrupted\n");
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace morvu::stream
