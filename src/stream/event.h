#pragma once
// Decoding the server-sent events of a streamed answer, one event per call.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/line_reader.h"
#include "util/error.h"

namespace morvu::stream {

// Why the model ended its answer. `refusal`: the model declined to answer;
// `other`: a reason this program does not know (the service adds new ones),
// whose name the event carries along.
enum class StopReason { end_turn, max_tokens, stop_sequence, tool_use, refusal, other };

// The wire name of a known reason; "" for `other`.
std::string_view stop_reason_name(StopReason reason);

// `other`: a block or delta of a kind this program does not know (citations,
// the service's own tools); the turn reader skips it.
enum class BlockKind { thinking, text, tool_use, redacted_thinking, other };
enum class DeltaKind { thinking, signature, text, input_json, other };

// "message_start": the token counts of the request.
struct MessageStart {
  std::uint32_t input_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  bool operator==(const MessageStart&) const = default;
};

// "content_block_start": a block opens; id and name are set for tool_use only,
// data for redacted_thinking only, type (the block's "type") for other only.
struct ContentBlockStart {
  std::uint32_t index = 0;
  BlockKind kind = BlockKind::text;
  std::string id;
  std::string name;
  std::string data;
  std::string type;
  bool operator==(const ContentBlockStart&) const = default;
};

// "content_block_delta": a piece of the open block.
struct ContentBlockDelta {
  std::uint32_t index = 0;
  DeltaKind kind = DeltaKind::text;
  // The thinking, signature, text or partial_json string; for other, the delta's "type".
  std::string text;
  bool operator==(const ContentBlockDelta&) const = default;
};

struct ContentBlockStop {
  std::uint32_t index = 0;
  bool operator==(const ContentBlockStop&) const = default;
};

// "message_delta": the output token count and the stop reason.
struct MessageDelta {
  std::uint32_t output_tokens = 0;
  StopReason stop_reason = StopReason::end_turn;
  std::string other_reason;  // the reason's name when it is `other`
  bool operator==(const MessageDelta&) const = default;
};

struct MessageStop {
  bool operator==(const MessageStop&) const = default;
};

// Any other event name, or none (keep-alive pings, for example); its data is not looked at.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

using StreamEvent = std::variant<MessageStart, ContentBlockStart, ContentBlockDelta, ContentBlockStop, MessageDelta,
                                 MessageStop, OtherEvent>;

// Reads as many lines as the next event needs and decodes it. Gives nullopt at
// the end of the stream, when the interrupt flag is set, or when a read was cut
// short by Ctrl-C; a partly gathered event is then dropped. Fails with Io when
// reading fails (a timeout included), with Json when a payload does not fit its
// record, and with Api when the server reports an "error" event mid-answer:
// the status that error type stands for (overloaded 529, api_error 500,
// rate limit 429, ...), so that it is retried like that status.
// Prints nothing.
std::expected<std::optional<StreamEvent>, AgentError> next_event(api::LineReader& body);

// Decodes the data of one named event; exposed for tests of the records.
std::expected<StreamEvent, AgentError> decode_event(std::string_view name, std::string_view data);

}  // namespace morvu::stream
