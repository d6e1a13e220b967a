#pragma once
// Reading one model turn from its event stream: the answer is shown while it
// arrives and assembled into the assistant's content blocks.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "api/line_reader.h"
#include "api/message.h"
#include "display/indicator.h"
#include "stream/event.h"
#include "util/error.h"

namespace morvu::stream {

// Token counts of one request.
struct TurnUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_write = 0;
  std::uint32_t cache_read = 0;
  bool operator==(const TurnUsage&) const = default;
};

// What one streamed answer yields to the agent loop.
struct StreamResult {
  api::Blocks blocks;  // in the order in which they closed
  TurnUsage usage;
  StopReason stop_reason = StopReason::end_turn;
  std::string other_reason;  // the name of a stop reason that is `other`
  bool interrupted = false;
};

// The block being assembled.
struct OpenThinking {
  std::string thinking;
  std::string signature;
};
struct OpenText {
  std::string text;
  bool at_line_start = true;
  bool first_line = true;  // the next line starts with "< ", later ones with two spaces
};
struct OpenToolUse {
  std::string id;
  std::string name;
  std::string input_json;
};
struct OpenRedactedThinking {
  std::string data;
};
// A block of a kind this program does not know: its deltas and its end are dropped.
struct OpenSkipped {};
using OpenBlock = std::variant<std::monostate, OpenThinking, OpenText, OpenToolUse, OpenRedactedThinking, OpenSkipped>;

// Whether the answer text is shown on standard output while it arrives.
enum class TextDisplay { shown, hidden };

// Runs one turn's stream: prints the answer text on standard output (unless
// `text` is hidden), and on standard error the thinking lines, the tool-call
// lines (with the edit preview of edit_file), one "* warning: skipped a reply
// part of kind X" per unknown kind of block or delta, and "* interrupted" after
// Ctrl-C. Stops `indicator` at the first content, or when the turn ends however
// it ends. Owns `body` and drops it, closing the connection, before returning.
// On a failure the blocks are dropped, what was printed stays on the screen and
// a line of answer text cut short is ended, so that what follows starts on a
// line of its own.
std::expected<StreamResult, AgentError> read_stream(std::unique_ptr<api::LineReader> body,
                                                    display::ThinkingIndicator indicator,
                                                    TextDisplay text = TextDisplay::shown);

}  // namespace morvu::stream
