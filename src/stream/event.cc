/*
 * Turns the server-sent event stream of a streamed answer into typed records, one event per call.
 * next_event reads lines from a LineReader and gathers an event's name and data lines until a
 * blank line. It then hands them to decode_event, which picks a decoder by the event name. For
 * content_block_delta, decode_plain_delta first scans the API's exact byte layout without building
 * a JSON tree, and any other data falls back to the tree decoders, which are built from
 * required_record, tag_of and optional_usage. An "error" event becomes an Api failure whose status
 * follows its error type, and an unknown name becomes OtherEvent without its data being parsed.
 */
#include "stream/event.h"

#include <cerrno>

#include "util/concat.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/utf8.h"

namespace morvu::stream {

namespace {

using json::Decoded;
using json::Fault;
using json::Value;

// Token counts of one usage record; any count the record leaves out stays 0.
struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
};

// One loop fills all four counts through the table of key and field-pointer pairs. A fault from
// optional_u32 on any key ends the decode with that fault, and an absent key gives 0. Keys outside
// the table, such as other usage members, are not read.
Decoded<Usage> decode_usage(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  Usage usage;
  const std::pair<std::string_view, std::uint32_t*> fields[] = {
      {"input_tokens", &usage.input_tokens},
      {"output_tokens", &usage.output_tokens},
      {"cache_creation_input_tokens", &usage.cache_creation_input_tokens},
      {"cache_read_input_tokens", &usage.cache_read_input_tokens},
  };
  for (const auto& [key, target] : fields) {
    auto number = json::optional_u32(value, key);
    if (!number) return std::unexpected(number.error());
    *target = number->value_or(0);
  }
  return usage;
}

// A required member that is itself a record.
template <typename T, typename Decode>
Decoded<T> required_record(const Value& object, std::string_view key, Decode decode) {
  const Value* member = json::member(object, key);
  // A missing member is reported here with the key in its text. A fault raised inside the member
  // instead goes through json::within along with the key.
  if (!member) return std::unexpected(Fault{concat("missing field `", key, "`"), {}});
  Decoded<T> decoded = decode(*member);
  if (!decoded) return std::unexpected(json::within(std::move(decoded.error()), std::string(key)));
  return decoded;
}

// The string under "type" of a tagged record.
Decoded<std::string> tag_of(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  return json::required_string(value, "type");
}

// A usage record that may be missing (the API's own examples leave it out at
// times): every count is then 0.
Decoded<Usage> optional_usage(const Value& object) {
  const Value* member = json::member(object, "usage");
  // An absent or null usage gives all-zero counts rather than a fault. Any other value that is not
  // an object still fails inside decode_usage.
  if (!member || member->is_null()) return Usage{};
  Decoded<Usage> decoded = decode_usage(*member);
  if (!decoded) return std::unexpected(json::within(std::move(decoded.error()), std::string("usage")));
  return decoded;
}

Decoded<StreamEvent> decode_message_start(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  // Only the usage inside "message" is read: the message must be an object, but its id, role and
  // content are never looked at. MessageStart has no output count, so output_tokens from this
  // usage is dropped.
  auto usage = required_record<Usage>(value, "message", [](const Value& message) -> Decoded<Usage> {
    if (auto object = json::expect_object(message); !object) return std::unexpected(object.error());
    return optional_usage(message);
  });
  if (!usage) return std::unexpected(usage.error());
  return MessageStart{usage->input_tokens, usage->cache_creation_input_tokens, usage->cache_read_input_tokens};
}

// Maps the block's "type" tag to a BlockKind and collects only the strings that kind needs. index
// is left 0 here; decode_block_start fills it in.
Decoded<ContentBlockStart> decode_raw_block(const Value& value) {
  auto tag = tag_of(value);
  if (!tag) return std::unexpected(tag.error());
  ContentBlockStart start;
  if (*tag == "thinking") {
    start.kind = BlockKind::thinking;
  } else if (*tag == "text") {
    // The start record's text is required but not used: text arrives in deltas.
    auto text = json::required_string(value, "text");
    if (!text) return std::unexpected(text.error());
    start.kind = BlockKind::text;
  } else if (*tag == "tool_use") {
    auto id = json::required_string(value, "id");
    if (!id) return std::unexpected(id.error());
    auto name = json::required_string(value, "name");
    if (!name) return std::unexpected(name.error());
    start.kind = BlockKind::tool_use;
    start.id = std::move(*id);
    start.name = std::move(*name);
  } else if (*tag == "redacted_thinking") {
    auto data = json::required_string(value, "data");
    if (!data) return std::unexpected(data.error());
    start.kind = BlockKind::redacted_thinking;
    start.data = std::move(*data);
  } else {
    // The service adds block kinds over time; one of them must not cost the reply.
    start.kind = BlockKind::other;
    start.type = std::move(*tag);
  }
  return start;
}

Decoded<StreamEvent> decode_block_start(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  auto index = json::required_u32(value, "index");
  if (!index) return std::unexpected(index.error());
  auto start = required_record<ContentBlockStart>(value, "content_block", decode_raw_block);
  if (!start) return std::unexpected(start.error());
  // The index sits beside content_block, not inside it, so it can only be set after the nested
  // record has decoded.
  start->index = *index;
  return std::move(*start);
}

Decoded<ContentBlockDelta> decode_raw_delta(const Value& value) {
  auto tag = tag_of(value);
  if (!tag) return std::unexpected(tag.error());
  struct Variant {
    std::string_view type, key;
    DeltaKind kind;
  };
  static constexpr Variant variants[] = {
      {"thinking_delta", "thinking", DeltaKind::thinking},
      {"signature_delta", "signature", DeltaKind::signature},
      {"text_delta", "text", DeltaKind::text},
      {"input_json_delta", "partial_json", DeltaKind::input_json},
  };
  // The loop matches the tag against each known type and requires the string under that type's own
  // key. For example, "text_delta" needs "text" and "input_json_delta" needs "partial_json".
  for (const Variant& variant : variants) {
    if (*tag != variant.type) continue;
    auto text = json::required_string(value, variant.key);
    if (!text) return std::unexpected(text.error());
    // index is 0 here; decode_block_delta overwrites it with the outer "index".
    return ContentBlockDelta{0, variant.kind, std::move(*text)};
  }
  // An unknown tag such as citations_delta is not a fault. The tag itself goes into text, and the
  // rest of its payload is not read.
  return ContentBlockDelta{0, DeltaKind::other, std::move(*tag)};
}

Decoded<StreamEvent> decode_block_delta(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  auto index = json::required_u32(value, "index");
  if (!index) return std::unexpected(index.error());
  auto delta = required_record<ContentBlockDelta>(value, "delta", decode_raw_delta);
  if (!delta) return std::unexpected(delta.error());
  delta->index = *index;
  return std::move(*delta);
}

Decoded<StreamEvent> decode_block_stop(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  auto index = json::required_u32(value, "index");
  if (!index) return std::unexpected(index.error());
  return ContentBlockStop{*index};
}

Decoded<MessageDelta> decode_stop_reason(const Value& value) {
  // as_string fails on anything that is not a string, so a null stop_reason is a Json failure
  // rather than `other`.
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  for (StopReason reason : {StopReason::end_turn, StopReason::max_tokens, StopReason::stop_sequence,
                            StopReason::tool_use, StopReason::refusal}) {
    // Comparing against stop_reason_name keeps the wire names in one place. An unmatched name such
    // as model_context_window_exceeded keeps its spelling in other_reason.
    if (*text == stop_reason_name(reason)) return MessageDelta{0, reason, ""};
  }
  return MessageDelta{0, StopReason::other, std::move(*text)};
}

Decoded<StreamEvent> decode_message_delta(const Value& value) {
  if (auto object = json::expect_object(value); !object) return std::unexpected(object.error());
  auto delta = required_record<MessageDelta>(value, "delta", [](const Value& inner) -> Decoded<MessageDelta> {
    if (auto object = json::expect_object(inner); !object) return std::unexpected(object.error());
    // stop_reason is required inside delta. decode_stop_reason leaves output_tokens at 0, and the
    // top-level usage count replaces it below.
    return required_record<MessageDelta>(inner, "stop_reason", decode_stop_reason);
  });
  if (!delta) return std::unexpected(delta.error());
  auto usage = optional_usage(value);
  if (!usage) return std::unexpected(usage.error());
  delta->output_tokens = usage->output_tokens;
  return std::move(*delta);
}

// The status the API gives a failure of each error type, documented with its
// error bodies; a type it adds later counts as its general internal error.
std::uint16_t status_of_error_type(std::string_view type) {
  struct Known {
    std::string_view type;
    std::uint16_t status;
  };
  static constexpr Known known[] = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"api_error", 500},            {"timeout_error", 504},
      {"overloaded_error", 529},
  };
  for (const Known& entry : known) {
    if (entry.type == type) return entry.status;
  }
  return 500;
}

// The API reports a failure in the middle of an answer with an "error" event
// carrying the same body as a failed status. It becomes the Api failure that
// status would have given, so a cut-off answer never passes for a complete one
// and the request is retried exactly when that status would be.
AgentError stream_failure(std::string_view data) {
  // The raw data is the fallback message and 500 the fallback status. So data that is not JSON,
  // such as "gone", still gives Api 500 with "gone" as its text.
  std::string message(data);
  std::uint16_t status = 500;
  auto parsed = json::parse(data);
  if (parsed && parsed->is_object()) {
    const Value* error = json::member(*parsed, "error");
    if (error && error->is_object()) {
      auto type = json::required_string(*error, "type");
      auto text = json::required_string(*error, "message");
      // Type and message are used only together: if either is missing or not a string, the whole
      // raw data stays the message and the status stays 500.
      if (type && text) {
        message = std::move(*text);
        status = status_of_error_type(*type);
      }
    }
  }
  return AgentError::api(status, std::move(message));
}

// The API writes every delta in one layout:
//   {"type":"content_block_delta","index":N,"delta":{"type":"text_delta","text":"..."}}
// Deltas are nearly all of a stream, so that layout is read directly instead of
// through a JSON tree. Anything else, including any deviation from the layout
// (spaces, other key orders, extra keys, "\u" escapes), gives none and goes
// through the general decoder, which yields the same record for this layout.
std::optional<ContentBlockDelta> decode_plain_delta(std::string_view data) {
  constexpr std::string_view head = R"({"type":"content_block_delta","index":)";
  if (!data.starts_with(head)) return std::nullopt;
  data.remove_prefix(head.size());

  // JSON allows no leading zeros; nine digits always fit in 32 bits.
  std::size_t digits = 0;
  std::uint32_t index = 0;
  // For "12,..." the loop reads 1 and then 2, ending with index 12 and digits 2. A longer run may
  // wrap index, but the check below then discards the result anyway.
  while (digits < data.size() && data[digits] >= '0' && data[digits] <= '9') {
    index = index * 10 + static_cast<std::uint32_t>(data[digits] - '0');
    ++digits;
  }
  // A lone 0 is accepted. "01" and runs of ten or more digits, such as 4294967296, give none here
  // and are left to the general decoder, which rejects them.
  if (digits == 0 || digits > 9 || (digits > 1 && data[0] == '0')) return std::nullopt;
  data.remove_prefix(digits);

  constexpr std::string_view delta_head = R"(,"delta":{"type":")";
  if (!data.starts_with(delta_head)) return std::nullopt;
  data.remove_prefix(delta_head.size());
  struct Variant {
    std::string_view opening;  // the type and the key of the text
    DeltaKind kind;
  };
  static constexpr Variant variants[] = {
      {R"(text_delta","text":")", DeltaKind::text},
      {R"(thinking_delta","thinking":")", DeltaKind::thinking},
      {R"(signature_delta","signature":")", DeltaKind::signature},
      {R"(input_json_delta","partial_json":")", DeltaKind::input_json},
  };
  const Variant* variant = nullptr;
  for (const Variant& candidate : variants) {
    // There is no break, but no opening is a prefix of another, so at most one candidate can
    // match.
    if (data.starts_with(candidate.opening)) variant = &candidate;
  }
  if (variant == nullptr) return std::nullopt;
  data.remove_prefix(variant->opening.size());

  constexpr std::string_view tail = R"("}})";
  // The tail must end the data exactly. Once it is cut off, the text's closing quote is gone too,
  // so any quote met while scanning means the text ended early. For `"text":"a","x":"}"}}`, the
  // scan stops at the quote after a.
  if (!data.ends_with(tail)) return std::nullopt;
  data.remove_suffix(tail.size());
  std::string text;
  text.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // the string ended early, or is invalid
    if (c != '\\') {
      text.push_back(c);
      continue;
    }
    // A backslash as the last byte would have escaped the quote removed with the tail, as in the
    // text `a\`. That case goes to the general decoder.
    if (++i == data.size()) return std::nullopt;
    switch (data[i]) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case '/': text.push_back('/'); break;
      case 'b': text.push_back('\b'); break;
      case 'f': text.push_back('\f'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      default: return std::nullopt;  // "\u" escapes and invalid ones
    }
  }
  // Bytes are copied as they arrive, so UTF-8 validity is checked only here. Invalid bytes, such
  // as \xC3 followed by '(', give none, and the general decoder then fails them.
  if (!is_valid_utf8(text)) return std::nullopt;
  return ContentBlockDelta{index, variant->kind, std::move(text)};
}

}  // namespace

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::end_turn:
      return "end_turn";
    case StopReason::max_tokens:
      return "max_tokens";
    case StopReason::stop_sequence:
      return "stop_sequence";
    case StopReason::tool_use:
      return "tool_use";
    case StopReason::refusal:
      return "refusal";
    case StopReason::other:
      return "";
  }
  // This return covers a value outside the enumerators, which no case of the switch handles.
  return "";
}

// Each name is compared in turn, and at most one of them matches. message_stop ignores its data,
// and "error" always fails. A name with no decoder gives OtherEvent without its data being read;
// this includes an empty name and other letter case.
std::expected<StreamEvent, AgentError> decode_event(std::string_view name, std::string_view data) {
  Decoded<StreamEvent> (*decode)(const Value&) = nullptr;
  if (name == "message_start") decode = decode_message_start;
  if (name == "content_block_start") decode = decode_block_start;
  if (name == "content_block_delta") {
    // When the fast path gives none, the same data is decoded again through the JSON tree.
    if (auto delta = decode_plain_delta(data)) return std::move(*delta);
    decode = decode_block_delta;
  }
  if (name == "content_block_stop") decode = decode_block_stop;
  if (name == "message_delta") decode = decode_message_delta;
  if (name == "message_stop") return MessageStop{};
  if (name == "error") return std::unexpected(stream_failure(data));
  if (!decode) return OtherEvent{};
  auto event = json::read<StreamEvent>(data, decode);
  // Every fault from parsing or decoding becomes an AgentError of Json kind.
  if (!event) return std::unexpected(AgentError::json(std::move(event.error())));
  return std::move(*event);
}

std::expected<std::optional<StreamEvent>, AgentError> next_event(api::LineReader& body) {
  std::string name;
  std::string data;
  std::string line;
  for (;;) {
    // The interrupt flag is checked before every line, so a flag already set returns none before
    // anything is read from the body.
    if (interrupt_requested()) return std::nullopt;
    line.clear();
    std::expected<std::size_t, AgentError> got;
    for (;;) {
      got = body.read_line(line);
      // A read cut short by a signal (EINTR) is retried, unless the interrupt flag is set by then.
      // Any other read failure goes to the caller.
      if (got || got.error().os_code != EINTR) break;
      if (interrupt_requested()) return std::nullopt;
    }
    if (!got) return std::unexpected(std::move(got.error()));
    // Zero bytes and no line is the end of the body. Any name or data gathered so far is dropped,
    // even a complete data line that has no blank line after it.
    if (*got == 0 && line.empty()) return std::nullopt;

    // Line feeds are stripped before carriage returns, so both "\n" and "\r\n" endings leave the
    // bare text.
    std::string_view text = line;
    while (text.ends_with('\n')) text.remove_suffix(1);
    while (text.ends_with('\r')) text.remove_suffix(1);

    // A blank line ends an event only once data has been gathered. Without data it is skipped, and
    // a name seen so far carries over to the next data.
    if (text.empty()) {
      if (!data.empty()) break;
      continue;
    }
    // Only the "event: " and "data: " prefixes with exactly one space count. Comments, id:, retry:
    // and "data:" without a space are ignored, and a later name replaces an earlier one.
    if (text.starts_with("event: ")) {
      name = text.substr(7);
    } else if (text.starts_with("data: ")) {
      // Several data lines of one event are joined with a line feed between them.
      if (!data.empty()) data.push_back('\n');
      data.append(text.substr(6));
    }
  }
  auto event = decode_event(name, data);
  if (!event) return std::unexpected(std::move(event.error()));
  return std::move(*event);
}

}  // namespace morvu::stream
