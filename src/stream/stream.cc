#include "stream/stream.h"

#include <algorithm>

#include "display/call_line.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/output.h"
#include "util/overloaded.h"
#include "util/text.h"

namespace morvu::stream {

namespace {


// Prints a text delta: each line of the block starts with "< " (the first) or
// two spaces (the others), and the whole delta goes out in one write.
void print_text_delta(OpenText& open, std::string_view piece) {
  std::string out;
  out.reserve(piece.size() + 8);
  for (char c : piece) {
    if (open.at_line_start) {
      out.append(open.first_line ? "< " : "  ");
      open.at_line_start = false;
    }
    out.push_back(c);
    if (c == '\n') {
      open.at_line_start = true;
      open.first_line = false;
    }
  }
  print_out(out);
}

void print_tool_call(const std::string& name, const json::Value& input) {
  std::string out = concat("* ", display::tool_call_line(name, input), "\n");
  if (name == "edit_file" && input.is_object()) {
    const std::pair<std::string_view, std::string_view> sides[] = {{"old_string", "- "}, {"new_string", "+ "}};
    for (const auto& [key, mark] : sides) {
      const json::Value* text = json::member(input, key);
      if (!text || !text->is_string()) continue;
      for (std::string_view line : split_lines(text->get_ref<const std::string&>())) {
        out.append(mark).append(line).push_back('\n');
      }
    }
  }
  print_err(out);
}

// The turn reader's state for one call of read_stream.
class TurnReader {
 public:
  TurnReader(display::ThinkingIndicator indicator, TextDisplay text)
      : indicator_(std::move(indicator)), show_text_(text == TextDisplay::shown) {}

  void on(const MessageStart& start) {
    result_.usage.input = start.input_tokens;
    result_.usage.cache_write = start.cache_creation_input_tokens;
    result_.usage.cache_read = start.cache_read_input_tokens;
  }

  void on(const ContentBlockStart& start) {
    indicator_.stop();
    // A start while a block is open drops that block unkept.
    switch (start.kind) {
      case BlockKind::thinking:
        open_ = OpenThinking{};
        break;
      case BlockKind::text:
        open_ = OpenText{};
        break;
      case BlockKind::tool_use:
        open_ = OpenToolUse{start.id, start.name, ""};
        break;
      case BlockKind::redacted_thinking:
        open_ = OpenRedactedThinking{start.data};
        break;
      case BlockKind::other:
        warn_skipped(start.type);
        open_ = OpenSkipped{};
        break;
    }
  }

  void on(const ContentBlockDelta& delta) {
    indicator_.stop();
    // A delta applies only to an open block of its kind; the index is not consulted.
    switch (delta.kind) {
      case DeltaKind::other:
        // Citations and the like add to a block without being part of its text.
        warn_skipped(delta.text);
        break;
      case DeltaKind::thinking:
        if (auto* open = std::get_if<OpenThinking>(&open_)) open->thinking += delta.text;
        break;
      case DeltaKind::signature:
        if (auto* open = std::get_if<OpenThinking>(&open_)) open->signature += delta.text;
        break;
      case DeltaKind::input_json:
        if (auto* open = std::get_if<OpenToolUse>(&open_)) open->input_json += delta.text;
        break;
      case DeltaKind::text:
        if (auto* open = std::get_if<OpenText>(&open_)) {
          open->text += delta.text;
          if (show_text_) print_text_delta(*open, delta.text);
        }
        break;
    }
  }

  void on(const ContentBlockStop&) {
    OpenBlock closing = std::exchange(open_, std::monostate{});
    std::visit(
        Overloaded{
            [](std::monostate) {},
            [&](OpenThinking& thinking) {
              print_err(concat("* thinking (~", thinking.thinking.size() / 4, " tokens)\n"));
              result_.blocks.push_back(api::ThinkingBlock{std::move(thinking.thinking), std::move(thinking.signature)});
            },
            [&](OpenText& text) {
              if (show_text_ && !text.at_line_start) print_out("\n");
              result_.blocks.push_back(api::TextBlock{std::move(text.text)});
            },
            [&](OpenRedactedThinking& redacted) {
              print_err("* thinking (redacted)\n");
              result_.blocks.push_back(api::RedactedThinkingBlock{std::move(redacted.data)});
            },
            [](OpenSkipped) {},
            [&](OpenToolUse& tool_use) {
              // Input that never arrived or does not join into valid JSON is an empty object.
              json::Value input = json::Value::object();
              if (auto parsed = json::parse(tool_use.input_json)) input = std::move(*parsed);
              print_tool_call(tool_use.name, input);
              result_.blocks.push_back(
                  api::ToolUseBlock{std::move(tool_use.id), std::move(tool_use.name), std::move(input)});
            },
        },
        closing);
  }

  void on(const MessageDelta& delta) {
    result_.usage.output = delta.output_tokens;
    result_.stop_reason = delta.stop_reason;
    result_.other_reason = delta.other_reason;
  }

  void on(const MessageStop&) {}
  void on(const OtherEvent&) {}

  StreamResult finish_at_message_stop() {
    indicator_.stop();
    result_.interrupted = false;
    return std::move(result_);
  }

  StreamResult finish_at_end() {
    indicator_.stop();
    if (interrupt_requested()) {
      // Text seen so far is kept; a thinking or tool_use block still open is dropped.
      if (auto* open = std::get_if<OpenText>(&open_); open && !open->text.empty()) {
        if (show_text_ && !open->at_line_start) print_out("\n");
        result_.blocks.push_back(api::TextBlock{std::move(open->text)});
      }
      print_err("\n* interrupted\n");
      result_.interrupted = true;
    }
    return std::move(result_);
  }

  void fail() {
    indicator_.stop();
    if (auto* open = std::get_if<OpenText>(&open_); open && !open->at_line_start) print_out("\n");
  }

 private:
  // One warning per kind and reply, however often the kind comes.
  void warn_skipped(const std::string& kind) {
    if (std::find(skipped_kinds_.begin(), skipped_kinds_.end(), kind) != skipped_kinds_.end()) return;
    skipped_kinds_.push_back(kind);
    print_err(concat("* warning: skipped a reply part of kind ", kind, "\n"));
  }

  display::ThinkingIndicator indicator_;
  bool show_text_;
  OpenBlock open_;
  StreamResult result_;
  std::vector<std::string> skipped_kinds_;
};

}  // namespace

std::expected<StreamResult, AgentError> read_stream(std::unique_ptr<api::LineReader> body,
                                                    display::ThinkingIndicator indicator, TextDisplay text) {
  TurnReader turn(std::move(indicator), text);
  for (;;) {
    auto event = next_event(*body);
    if (!event) {
      body.reset();
      turn.fail();
      return std::unexpected(std::move(event.error()));
    }
    if (!*event) {
      body.reset();
      return turn.finish_at_end();
    }
    if (std::holds_alternative<MessageStop>(**event)) {
      // The rest of the body is never read.
      body.reset();
      return turn.finish_at_message_stop();
    }
    std::visit([&](const auto& e) { turn.on(e); }, **event);
  }
}

}  // namespace morvu::stream
