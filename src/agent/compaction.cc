/*
 * Decides when and where to cut the conversation, turns the older part into a plain transcript,
 * and has the model summarise it in a streamed request. compaction_split picks the index,
 * compaction_transcript renders the messages before it, and compact_if_needed sends that
 * transcript and swaps the older messages for the summary. The vector is replaced only after a
 * full summary has been read, so a failed or interrupted request leaves it as it was.
 */
#include "agent/compaction.h"

#include <cmath>
#include <limits>

#include "api/request.h"
#include "stream/event.h"
#include "util/concat.h"
#include "util/interrupt.h"
#include "util/output.h"
#include "util/text.h"

namespace morvu::agent {

const std::string_view summary_instruction =
    "Summarize this coding session. Capture:\n"
    "1. The user's goal\n"
    "2. What was accomplished (files read, created, modified)\n"
    "3. Key decisions and reasoning\n"
    "4. Current state and next steps\n"
    "\n"
    "Be concise. Preserve critical context needed to continue the work.";

namespace {

// Input tokens the kept tail should take up; divided by the reported input, it gives the kept
// share of the message count.
constexpr double kept_token_budget = 40000;
constexpr std::size_t minimum_kept = 4;
constexpr std::size_t transcript_result_limit = 2000;
constexpr std::uint32_t summary_max_tokens = 2048;

// Only a typed prompt has plain string content; a message of tool results has blocks, so the kept
// tail never begins with results whose calls were summarised.
bool is_user_prompt(const api::Message& message) {
  return message.role == api::Role::user && std::holds_alternative<std::string>(message.content);
}

// Every role other than user is shown as Assistant.
std::string_view role_word(api::Role role) { return role == api::Role::user ? "User" : "Assistant"; }

}  // namespace

// Example: 40 messages after a reply of 180000 tokens gives keep = ceil(40000 / 180000 * 40) = 9,
// so the search starts at index 31 and, with prompts at even indexes, splits at 32.
std::optional<std::size_t> compaction_split(std::span<const api::Message> messages, std::uint32_t last_input_tokens) {
  if (last_input_tokens <= compaction_threshold) return std::nullopt;
  const std::size_t count = messages.size();
  if (count < 6) return std::nullopt;
  // In double precision, in this order: the share of the budget times the count.
  const double wanted = std::ceil(kept_token_budget / last_input_tokens * static_cast<double>(count));
  // A wanted count at or past this bound is clamped to the largest size_t rather than converted;
  // the next check then declines.
  std::size_t keep = wanted >= 18446744073709551615.0 ? std::numeric_limits<std::size_t>::max()
                                                        : static_cast<std::size_t>(wanted);
  if (keep >= count) return std::nullopt;
  // Raising a small keep to four still searches only the last four messages, so a short tail may
  // hold no prompt and nothing is compacted.
  if (keep < minimum_kept) keep = minimum_kept;
  for (std::size_t i = count - keep; i < count; ++i) {
    if (is_user_prompt(messages[i])) {
      // A split at zero would leave nothing to summarise.
      if (i == 0) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

// Thinking blocks and any other block kinds are left out; tool results are cut to 2000 bytes.
std::string compaction_transcript(std::span<const api::Message> messages) {
  std::string transcript;
  for (const api::Message& message : messages) {
    if (const auto* text = std::get_if<std::string>(&message.content)) {
      transcript += concat("[", role_word(message.role), "]: ", *text, "\n");
      continue;
    }
    for (const api::ContentBlock& block : std::get<api::Blocks>(message.content)) {
      if (const auto* text = std::get_if<api::TextBlock>(&block)) {
        transcript += concat("[", role_word(message.role), "]: ", text->text, "\n");
      } else if (const auto* call = std::get_if<api::ToolUseBlock>(&block)) {
        auto input = json::write(call->input);
        // If the input cannot be written, the JSON value's own dump is used.
        transcript += concat("[Tool call]: ", call->name, "(", input ? *input : call->input.dump(), ")\n");
      } else if (const auto* result = std::get_if<api::ToolResultBlock>(&block)) {
        const bool failed = result->is_error.value_or(false);
        transcript += concat("[", failed ? "Tool error" : "Tool result",
                             "]: ", truncate_bytes(result->content, transcript_result_limit), "\n");
      }
    }
  }
  return transcript;
}

std::expected<void, AgentError> compact_if_needed(std::vector<api::Message>& messages,
                                                  std::uint32_t last_input_tokens, const context::Config& config,
                                                  const api::TransportOptions& transport) {
  const auto split = compaction_split(messages, last_input_tokens);
  if (!split) return {};
  print_err(concat("* compacting (", *split, " messages \u2192 summary)...\n"));

  // The transcript goes as a single user message under the summary instruction.
  const std::vector<api::Message> request_messages{
      {api::Role::user, compaction_transcript(std::span(messages).first(*split))}};
  api::ApiRequest request;
  request.model = config.settings.model;
  request.max_tokens = summary_max_tokens;
  request.system = {api::SystemBlock{std::string(summary_instruction), std::nullopt}};
  request.messages = request_messages;
  request.stream = true;

  std::string summary;
  auto answered = api::send_and_read(
      request, config.settings.api_key, config.settings.api_url,
      [&summary](std::unique_ptr<api::LineReader> body) -> std::expected<void, AgentError> {
        summary.clear();  // of an answer that failed halfway, when this is a retry
        while (true) {
          auto event = stream::next_event(*body);
          if (!event) return std::unexpected(std::move(event.error()));
          // An empty event or MessageStop ends the read; only text deltas go into the summary.
          if (!event->has_value() || std::holds_alternative<stream::MessageStop>(**event)) return {};
          if (const auto* delta = std::get_if<stream::ContentBlockDelta>(&**event)) {
            if (delta->kind == stream::DeltaKind::text) summary += delta->text;
          }
        }
      },
      transport);
  if (!answered) return std::unexpected(std::move(answered.error()));
  // A summary cut short by Ctrl-C would stand for the whole older
  // conversation from now on; keep the conversation as it is instead (the
  // loop ends the turn, and the next request tries again).
  if (interrupt_requested()) return {};

  std::vector<api::Message> compacted;
  compacted.reserve(messages.size() - *split + 2);
  // The kept tail starts with a user prompt, so after this user and assistant pair the roles still
  // alternate.
  compacted.push_back({api::Role::user, concat("<context>\n", summary, "\n</context>")});
  compacted.push_back({api::Role::assistant, std::string("Understood, continuing from where we left off.")});
  for (std::size_t i = *split; i < messages.size(); ++i) compacted.push_back(std::move(messages[i]));
  messages = std::move(compacted);
  print_err(concat("* compacted: ", messages.size(), " messages remaining\n"));
  return {};
}

}  // namespace morvu::agent
