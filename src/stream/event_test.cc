/*
 * Tests the event reader and the event decoder. decode_all drives next_event over a string body
 * until the end or the first failure, and each case compares the events it gives, or its failure's
 * kind, text and status. Gathering cases are repeated with several chunk sizes. Newer reply parts
 * must decode to skippable records. A line longer than the reader's buffer must arrive whole.
 * Deltas in the API's own layout must decode exactly as the general decoder decodes other layouts.
 * A set interrupt flag must end the stream without consuming input.
 */
#include "stream/event.h"

#include <gtest/gtest.h>

#include "util/interrupt.h"

namespace morvu::stream {
namespace {

// Every event of `bytes` until the end, or the first failure's display text.
struct Decoded {
  // Every event decoded before the first failure, in order.
  std::vector<StreamEvent> events;
  // The failure that stopped decoding, if there was one; empty when the body simply ended.
  std::optional<AgentError> failure;
};

// Loops until next_event fails or gives none. Events decoded before a failure are kept, so a test
// can check that none came first. chunk is passed to StringLineReader and defaults to the reader's
// buffer size.
Decoded decode_all(std::string bytes, std::size_t chunk = api::LineReader::buffer_size) {
  api::StringLineReader body(std::move(bytes), chunk);
  Decoded decoded;
  for (;;) {
    auto event = next_event(body);
    if (!event) {
      decoded.failure = std::move(event.error());
      return decoded;
    }
    // A none result is the end of the stream, and the events gathered so far are returned.
    if (!*event) return decoded;
    decoded.events.push_back(std::move(**event));
  }
}

TEST(NextEvent, GatheringLines) {
  struct Case {
    std::string name, bytes;
    std::vector<StreamEvent> events;
  };
  // In the last case, the first data line carries two spaces after "data:" and a trailing space.
  // Once the one-space prefix is cut, the JSON reader must still accept the white space around the
  // payload. The split case expects 7 because output_tokens comes from the second data line.
  const Case cases[] = {
      {"a payload split across two data lines is joined with a line feed",
       "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"tool_use\"},\ndata: "
       "\"usage\":{\"output_tokens\":7}}\n\n",
       {MessageDelta{7, StopReason::tool_use, ""}}},
      {"data: without a space is ignored, and an empty line does not end an event without data",
       "event: content_block_stop\ndata:{\"index\":1}\n\ndata: {\"index\":2}\n\n",
       {ContentBlockStop{2}}},
      {"carriage returns before line feeds are stripped",
       "event: content_block_stop\r\ndata: {\"index\":3}\r\n\r\n",
       {ContentBlockStop{3}}},
      {"a body that ends after a data line loses that event",
       "event: content_block_stop\ndata: {\"index\":1}\n\nevent: message_stop\ndata: {}\n",
       {ContentBlockStop{1}}},
      {"unknown names, no name and other case yield Other without parsing",
       "event: ping\ndata: not json\n\ndata: {\n\nevent: Message_Stop\ndata: x\n\n",
       {OtherEvent{}, OtherEvent{}, OtherEvent{}}},
      {"comments, ids and retry hints are skipped; a later name replaces an earlier one",
       ": comment\nid: 4\nretry: 10\nevent: ping\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {MessageStop{}}},
      {"message_start keeps its counts, absent ones are 0",
       "event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":12,\"cache_read_input_tokens\":3,"
       "\"output_tokens\":1}}}\n\n",
       {MessageStart{12, 0, 3}}},
      {"block starts and deltas of every kind, with white space around the payload",
       "event: content_block_start\ndata:  {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
       "\"name\":\"ls\",\"input\":{}}} \n\n"
       "event: content_block_start\ndata: {\"index\":1,\"content_block\":{\"type\":\"thinking\"}}\n\n"
       "event: content_block_delta\ndata: "
       "{\"index\":1,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"s\"}}\n\n"
       "event: content_block_delta\ndata: "
       "{\"index\":0,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"\"}}\n\n",
       {ContentBlockStart{0, BlockKind::tool_use, "t1", "ls", "", ""},
        ContentBlockStart{1, BlockKind::thinking, "", "", "", ""},
        ContentBlockDelta{1, DeltaKind::signature, "s"}, ContentBlockDelta{0, DeltaKind::input_json, "{\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes are decoded with each chunk size passed to the string reader, so the events
    // must not depend on where the reads split the input.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, api::LineReader::buffer_size}) {
      Decoded decoded = decode_all(c.bytes, chunk);
      // ASSERT stops this case on a failure and prints its display text first.
      ASSERT_FALSE(decoded.failure) << decoded.failure->display();
      EXPECT_EQ(decoded.events, c.events) << "chunk " << chunk;
    }
  }
}

// What the service sends today beyond the kinds this program acts on: each is
// an event the turn reader can skip or keep, never a failure.
TEST(NextEvent, NewerReplyParts) {
  struct Case {
    std::string name, event, data;
    StreamEvent expected;
  };
  // Every case here must decode successfully. Unknown stop reasons, block types and delta types
  // become `other` records carrying their names, and a missing or null usage gives zero counts.
  const Case cases[] = {
      {"a refusal", "message_delta", R"({"delta":{"stop_reason":"refusal"},"usage":{"output_tokens":3}})",
       MessageDelta{3, StopReason::refusal, ""}},
      {"a stop reason still to come keeps its name", "message_delta",
       R"({"delta":{"stop_reason":"model_context_window_exceeded","stop_sequence":null},"usage":{}})",
       MessageDelta{0, StopReason::other, "model_context_window_exceeded"}},
      {"message_delta without usage", "message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
       MessageDelta{0, StopReason::end_turn, ""}},
      {"message_start without usage", "message_start",
       R"({"type":"message_start","message":{"id":"msg_1","role":"assistant","content":[]}})", MessageStart{0, 0, 0}},
      {"message_start with a null usage", "message_start", R"({"message":{"usage":null}})", MessageStart{}},
      {"redacted thinking carries its data", "content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"EmwKAhgBEgy3va"}})",
       ContentBlockStart{0, BlockKind::redacted_thinking, "", "", "EmwKAhgBEgy3va", ""}},
      {"a server tool call", "content_block_start",
       R"({"index":1,"content_block":{"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}}})",
       ContentBlockStart{1, BlockKind::other, "", "", "", "server_tool_use"}},
      {"a citation", "content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{"type":"char_location","cited_text":"x"}}})",
       ContentBlockDelta{0, DeltaKind::other, "citations_delta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // decode_event is called directly with a name and data, so no line reading is involved.
    auto event = decode_event(c.event, c.data);
    ASSERT_TRUE(event) << event.error().display();
    EXPECT_EQ(*event, c.expected);
  }
}

TEST(NextEvent, LinesLongerThanTheBuffer) {
  // The text is 3 * buffer_size + 5 bytes long, so its data line needs more than three fills of
  // the reader's buffer. The payload is in the API's own layout, so it goes through the direct
  // delta reader.
  const std::string text(3 * api::LineReader::buffer_size + 5, 'x');
  Decoded decoded =
      decode_all("event: content_block_delta\ndata: {\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"" +
                 text + "\"}}\n\n");
  ASSERT_FALSE(decoded.failure);
  ASSERT_EQ(decoded.events.size(), 1u);
  EXPECT_EQ(std::get<ContentBlockDelta>(decoded.events[0]).text, text);
}

TEST(NextEvent, Failures) {
  struct Case {
    std::string name, event, data;
    ErrorKind kind;
    std::string text;
    std::uint16_t status = 0;
  };
  // Json cases leave status at its default of 0, and the failure's status must then be 0 as well.
  // Api cases expect the status mapped from the error type, or 500 for an unknown type or a body
  // that is not JSON.
  const Case cases[] = {
      {"message_delta without its delta", "message_delta", R"({"usage":{}})", ErrorKind::json,
       "missing field `delta` at line 1 column 1"},
      {"usage of the wrong type", "message_delta", R"({"delta":{"stop_reason":"end_turn"},"usage":5})",
       ErrorKind::json, "expected a map"},
      {"a null stop reason", "message_delta", R"({"delta":{"stop_reason":null},"usage":{}})", ErrorKind::json,
       "invalid type"},
      {"a text block without its text", "content_block_start", R"({"index":0,"content_block":{"type":"text"}})",
       ErrorKind::json, "missing field `text`"},
      {"redacted thinking without its data", "content_block_start",
       R"({"index":0,"content_block":{"type":"redacted_thinking"}})", ErrorKind::json, "missing field `data`"},
      {"a block without a type", "content_block_start", R"({"index":0,"content_block":{"text":""}})",
       ErrorKind::json, "missing field `type`"},
      {"a known delta without its string", "content_block_delta", R"({"index":0,"delta":{"type":"text_delta"}})",
       ErrorKind::json, "missing field `text`"},
      {"an index out of range", "content_block_stop", R"({"index":4294967296})", ErrorKind::json, ""},
      {"a repeated key", "content_block_stop", R"({"index":1,"index":2})", ErrorKind::json, ""},
      {"trailing text", "content_block_stop", R"({"index":1} x)", ErrorKind::json, ""},
      {"an overloaded error event", "error",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", ErrorKind::api, "Overloaded",
       529},
      {"a rate limit error event", "error", R"({"type":"error","error":{"type":"rate_limit_error","message":"slow"}})",
       ErrorKind::api, "slow", 429},
      {"an api error event", "error", R"({"type":"error","error":{"type":"api_error","message":"oops"}})",
       ErrorKind::api, "oops", 500},
      {"an invalid request error event", "error",
       R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})", ErrorKind::api, "bad", 400},
      {"an error event of a type still to come", "error",
       R"({"type":"error","error":{"type":"brand_new_error","message":"new"}})", ErrorKind::api, "new", 500},
      {"an error event that is not an error body", "error", "gone", ErrorKind::api, "gone", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad event is followed by a valid message_stop. No events may come out, which shows that
    // decoding stops at the failure without ever reaching the later stop.
    Decoded decoded = decode_all("event: " + c.event + "\ndata: " + c.data + "\n\nevent: message_stop\ndata: {}\n\n");
    ASSERT_TRUE(decoded.failure);
    EXPECT_TRUE(decoded.events.empty());
    EXPECT_EQ(decoded.failure->kind, c.kind);
    EXPECT_EQ(decoded.failure->status, c.status);
    // An empty expected text is found in any failure text, so cases with "" check only the kind
    // and the status.
    EXPECT_NE(decoded.failure->text.find(c.text), std::string::npos) << decoded.failure->text;
  }
}

// Deltas in the API's own layout are read without a JSON tree; each case must
// give what the same delta gives in a layout that only the general decoder takes.
TEST(DecodeEvent, DeltasInTheApiLayoutAndOthersAgree) {
  struct Case {
    std::string name, data;
    // The extra key case gives none on the direct path, since the quote after a ends the scan, and
    // the general decoder then yields "a". Cases with no expected record, such as a leading zero
    // or a repeated key, miss the direct path and are rejected by the general decoder.
    std::optional<ContentBlockDelta> expected;  // none: a Json failure
  };
  const std::string head = R"({"type":"content_block_delta","index":)";
  const Case cases[] = {
      {"text", head + R"(3,"delta":{"type":"text_delta","text":"Hi \"you\"\n\t\\ \/ \b\f\r é"}})",
       ContentBlockDelta{3, DeltaKind::text, "Hi \"you\"\n\t\\ / \b\f\r é"}},
      {"thinking", head + R"(0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       ContentBlockDelta{0, DeltaKind::thinking, "hm"}},
      {"signature", head + R"(12,"delta":{"type":"signature_delta","signature":"c2ln"}})",
       ContentBlockDelta{12, DeltaKind::signature, "c2ln"}},
      {"tool input", head + R"(1,"delta":{"type":"input_json_delta","partial_json":"{\"a\": 1"}})",
       ContentBlockDelta{1, DeltaKind::input_json, "{\"a\": 1"}},
      {"empty text", head + R"(0,"delta":{"type":"text_delta","text":""}})", ContentBlockDelta{0, DeltaKind::text, ""}},
      {"a unicode escape with a surrogate pair", head + R"(0,"delta":{"type":"text_delta","text":"\u00e9\ud83d\ude00"}})",
       ContentBlockDelta{0, DeltaKind::text, "é\xF0\x9F\x98\x80"}},
      {"spaces", R"({ "type": "content_block_delta", "index": 2, "delta": { "type": "text_delta", "text": "a" } })",
       ContentBlockDelta{2, DeltaKind::text, "a"}},
      {"other key order", R"({"delta":{"text":"a","type":"text_delta"},"index":2,"type":"content_block_delta"})",
       ContentBlockDelta{2, DeltaKind::text, "a"}},
      {"an extra key after the text", head + R"(0,"delta":{"type":"text_delta","text":"a","x":"}"}})",
       ContentBlockDelta{0, DeltaKind::text, "a"}},
      {"a quote that ends the text early", head + R"(0,"delta":{"type":"text_delta","text":"a"b"}})", std::nullopt},
      {"a text cut after a backslash", head + R"(0,"delta":{"type":"text_delta","text":"a\"}})", std::nullopt},
      {"a raw control character", head + "0,\"delta\":{\"type\":\"text_delta\",\"text\":\"a\tb\"}}", std::nullopt},
      {"an unknown escape", head + R"(0,"delta":{"type":"text_delta","text":"\q"}})", std::nullopt},
      {"invalid UTF-8", head + "0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3(\"}}", std::nullopt},
      {"a leading zero", head + R"(01,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
      {"an index out of range", head + R"(4294967296,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
      {"a repeated key", head + R"(0,"index":1,"delta":{"type":"text_delta","text":"a"}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = decode_event("content_block_delta", c.data);
    // An expected none means the delta must fail, and the failure must be of Json kind.
    if (!c.expected) {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().kind, ErrorKind::json);
      continue;
    }
    ASSERT_TRUE(event) << event.error().display();
    EXPECT_EQ(*event, StreamEvent(*c.expected));
  }
}

TEST(NextEvent, InterruptEndsTheStreamBeforeReading) {
  request_interrupt();
  api::StringLineReader body("event: message_stop\ndata: {}\n\n");
  auto event = next_event(body);
  // The flag is cleared before any assertion, since a failed ASSERT returns from the test and
  // would otherwise leave the flag set.
  clear_interrupt();
  ASSERT_TRUE(event);
  EXPECT_FALSE(*event);
  // Nothing was consumed.
  auto next = next_event(body);
  // The second call reads the whole event from the start, which shows that the interrupted call
  // consumed no bytes.
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE(std::holds_alternative<MessageStop>(**next));
}

}  // namespace
}  // namespace morvu::stream
