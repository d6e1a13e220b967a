#pragma once
// Context compaction: once a reply has reported more than 160000 input tokens,
// the older part of the conversation is summarised by the model and replaced,
// in memory only, by the summary. The session file keeps every message.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/message.h"
#include "api/transport.h"
#include "context/config.h"
#include "util/error.h"

namespace morvu::agent {

constexpr std::uint32_t compaction_threshold = 160000;

// The system text of the summary request.
extern const std::string_view summary_instruction;

// Where to split a conversation of `messages` after a reply of
// `last_input_tokens`: messages before the index are summarised. Nothing when
// no compaction is due.
std::optional<std::size_t> compaction_split(std::span<const api::Message> messages, std::uint32_t last_input_tokens);

// The plain transcript of the messages that are summarised.
std::string compaction_transcript(std::span<const api::Message> messages);

// Compacts `messages` in place when it is due; prints "* compacting" and
// "* compacted" around the summary request. Fails with the summary request's
// error, leaving the messages unchanged; a Ctrl-C while the summary is read
// leaves them unchanged too.
std::expected<void, AgentError> compact_if_needed(std::vector<api::Message>& messages,
                                                  std::uint32_t last_input_tokens, const context::Config& config,
                                                  const api::TransportOptions& transport = {});

}  // namespace morvu::agent
