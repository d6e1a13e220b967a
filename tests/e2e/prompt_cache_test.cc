// The stand-in's prompt-cache accounting, which the cost figures of the
// end-to-end tests rest on.
#include "prompt_cache.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace morvu::testing {
namespace {

using namespace std::chrono_literals;

// The cache_control value every marked block carries; the tests put it on the tool, the system
// block and the last turn, and paste it onto extra blocks to pass the mark limit.
const json::Value mark = {{"type", "ephemeral"}};

// A request body: one marked tool, one marked system block of `system_bytes`
// bytes, and the user and assistant turns given, the last one marked when `mark_last`.
std::string body(std::string_view model, std::size_t system_bytes, const std::vector<std::string>& turns,
                 bool mark_last, std::optional<std::uint32_t> thinking = std::nullopt) {
  // The model name goes in unchanged, because both the per-model minimum length and a cached
  // entry's model are looked up from it.
  json::Value request = {{"model", std::string(model)}, {"max_tokens", 10}, {"stream", true}};
  // Thinking is added only when a budget is given, so the same body with and without one differs
  // only in this field, which the "thinking setting changed" case relies on.
  if (thinking) request["thinking"] = {{"type", "enabled"}, {"budget_tokens", *thinking}};
  // The tool and the system block are always marked, so a body carries two marks, or three when
  // `mark_last` also marks the last turn.
  request["tools"] = json::Value::array({{{"name", "ls"}, {"description", "d"}, {"input_schema", json::Value::object()},
                                          {"cache_control", mark}}});
  // The system text is `system_bytes` copies of 's'; the tests treat 8000 bytes as about 2000
  // tokens.
  request["system"] =
      json::Value::array({{{"type", "text"}, {"text", std::string(system_bytes, 's')}, {"cache_control", mark}}});
  json::Value messages = json::Value::array();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    json::Value block = {{"type", "text"}, {"text", turns[i]}};
    // Only the final turn is marked, so the cached conversation ends at the newest message.
    if (mark_last && i + 1 == turns.size()) block["cache_control"] = mark;
    // Turns alternate by index, even as user and odd as assistant, so the first turn is always the
    // user's.
    messages.push_back({{"role", i % 2 == 0 ? "user" : "assistant"}, {"content", json::Value::array({block})}});
  }
  request["messages"] = messages;
  return request.dump();
}

// Each turn is `bytes` copies of one letter, cycling from 'a' to 'z', so neighbouring turns
// differ; turns(3) gives 2000 'a', 2000 'b' and 2000 'c'.
std::vector<std::string> turns(std::size_t count, std::size_t bytes = 2000) {
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(std::string(bytes, static_cast<char>('a' + i % 26)));
  return list;
}

// Every token the request sent, however it was billed; the first term is widened so the sum is
// taken in 64 bits.
std::uint64_t total(const CacheUsage& usage) {
  return std::uint64_t{usage.input} + usage.cache_write + usage.cache_read;
}

TEST(PromptCache, MinimumLengthPerModel) {
  EXPECT_EQ(minimum_cacheable_tokens("claude-opus-4-6"), 4096u);
  EXPECT_EQ(minimum_cacheable_tokens("claude-haiku-4-5-20251001"), 4096u);
  EXPECT_EQ(minimum_cacheable_tokens("claude-3-5-haiku-20241022"), 2048u);
  EXPECT_EQ(minimum_cacheable_tokens("claude-sonnet-4-5-20250929"), 1024u);
  EXPECT_EQ(minimum_cacheable_tokens("claude-opus-4-20250514"), 1024u);

  // About 2000 tokens of system prompt: cached for Sonnet 4.5, too short for Opus 4.6.
  const auto t0 = PromptCache::Clock::time_point{};
  // Each model gets a fresh cache: the 8000-byte system prompt clears the first model's 1024
  // minimum but not the second's 4096, so only the first writes anything.
  for (const auto& [model, cached] : {std::pair{"claude-sonnet-4-5", true}, std::pair{"claude-opus-4-6", false}}) {
    SCOPED_TRACE(model);
    PromptCache cache;
    // account returns an optional; these bodies are valid JSON, so it is dereferenced directly.
    const CacheUsage first = *cache.account(body(model, 8000, {"hi"}, false), t0);
    const CacheUsage second = *cache.account(body(model, 8000, {"hi", "yes", "more"}, false), t0 + 1s);
    EXPECT_EQ(first.cache_read, 0u);
    EXPECT_EQ(first.cache_write > 2000, cached);
    // One second later the tools and system prefix is read exactly as written, and the unmarked
    // conversation writes nothing.
    EXPECT_EQ(second.cache_read, first.cache_write);
    EXPECT_EQ(second.cache_write, 0u);
    // Whatever is not read is billed as plain input.
    EXPECT_EQ(second.input, total(second) - second.cache_read);
  }
}

TEST(PromptCache, AMarkedConversationIsReadByTheNextRequest) {
  PromptCache cache;
  const auto t0 = PromptCache::Clock::time_point{};
  std::vector<std::string> conversation = turns(1);
  CacheUsage before = *cache.account(body("claude-sonnet-4-5", 8000, conversation, true), t0);
  EXPECT_EQ(before.cache_read, 0u);
  EXPECT_EQ(before.input, 0u);  // marked up to its last block: all of it is written
  // Each round adds a 300-byte assistant turn and a 900-byte user turn, so the conversation still
  // ends with a user turn.
  for (int request = 1; request < 6; ++request) {
    SCOPED_TRACE(request);
    conversation.push_back(std::string(300, 'r'));
    conversation.push_back(std::string(900, 'u'));
    const CacheUsage usage =
        *cache.account(body("claude-sonnet-4-5", 8000, conversation, true), t0 + std::chrono::seconds(request));
    EXPECT_EQ(usage.cache_read, total(before));  // everything the request before sent
    // Only the growth is written: if the previous request totalled N tokens and this one N+k, then
    // k tokens are written.
    EXPECT_EQ(usage.cache_write, total(usage) - total(before));
    EXPECT_EQ(usage.input, 0u);
    // Carrying the usage forward checks each request against the one directly before it.
    before = usage;
  }

  // Without the conversation mark only the tools and system prompt are read.
  const CacheUsage unmarked = *cache.account(body("claude-sonnet-4-5", 8000, conversation, false), t0 + 10s);
  EXPECT_EQ(unmarked.cache_write, 0u);
  EXPECT_GT(unmarked.cache_read, 2000u);
  // The conversation is unchanged since the last marked request, so total(before) is also this
  // request's total; everything past the read prefix is plain input.
  EXPECT_EQ(unmarked.input, total(before) - unmarked.cache_read);
}

TEST(PromptCache, WhatBreaksAHit) {
  const auto t0 = PromptCache::Clock::time_point{};
  const std::string model = "claude-sonnet-4-5";
  struct Case {
    std::string name;
    std::string second;  // the request after body(model, 8000, turns(3), true) at t0
    std::chrono::seconds after;
    bool conversation_read;  // the earlier conversation entry is read
    bool system_read;        // at least the tools and system prompt are read
  };
  // `longer` keeps the first three turns and adds two short ones, so the earlier entry is a prefix
  // of it.
  std::vector<std::string> longer = turns(3);
  longer.push_back("x");
  longer.push_back("y");
  // `changed` alters the first turn, so the conversation no longer matches, while the tools and
  // system prompt still do.
  std::vector<std::string> changed = longer;
  changed[0] = "changed";
  // `far` adds twenty 10-byte turns and one more, putting the new mark 21 blocks past the earlier
  // entry.
  std::vector<std::string> far = turns(3);
  for (const std::string& turn : turns(20, 10)) far.push_back(turn);
  far.push_back("z");
  // The cases at 299s and 300s place the expiry exactly at five minutes; another model matches
  // nothing, not even the system prompt.
  const Case cases[] = {
      {"within five minutes", body(model, 8000, longer, true), 299s, true, true},
      {"expired", body(model, 8000, longer, true), 300s, false, false},
      {"another model", body("claude-opus-4-1", 8000, longer, true), 1s, false, false},
      {"an earlier block changed", body(model, 8000, changed, true), 1s, false, true},
      {"the thinking setting changed", body(model, 8000, longer, true, 2048), 1s, false, true},
      {"more than 20 blocks since the entry", body(model, 8000, far, true), 1s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cache per case keeps entries from leaking between cases.
    PromptCache cache;
    const CacheUsage first = *cache.account(body(model, 8000, turns(3), true), t0);
    const CacheUsage second = *cache.account(c.second, t0 + c.after);
    if (c.conversation_read) {
      EXPECT_EQ(second.cache_read, total(first));
    } else {
      // Without a conversation hit less is read than was sent before, and anything read at all can
      // only be the tools and system entry.
      EXPECT_LT(second.cache_read, total(first));
      EXPECT_EQ(second.cache_read > 0, c.system_read);
    }
  }

  // A read keeps the entry alive: read at 4 minutes, still there at 8.
  PromptCache cache;
  (void)cache.account(body(model, 8000, {"q"}, false), t0);
  // The read at 240s renews the entry, so at 480s it is still within 300s of its last use, though
  // 480s after it was written.
  EXPECT_GT(cache.account(body(model, 8000, {"q"}, false), t0 + 240s)->cache_read, 0u);
  EXPECT_GT(cache.account(body(model, 8000, {"q"}, false), t0 + 480s)->cache_read, 0u);
  // A body that does not parse yields no usage at all.
  EXPECT_FALSE(cache.account("not json", t0).has_value());
}

TEST(PromptCache, MarksTheApiRefuses) {
  // Tool, system and last turn make three marks, within the limit, so no fault is returned.
  EXPECT_EQ(cache_mark_fault(body("m", 10, {"a", "b", "c"}, true)), std::nullopt);
  json::Value five = json::Value::parse(body("m", 10, {"a", "b", "c"}, true));
  // Marks on two more messages raise the count to five.
  five["messages"][0]["content"][0]["cache_control"] = mark;
  five["messages"][1]["content"][0]["cache_control"] = mark;
  EXPECT_EQ(cache_mark_fault(five.dump()), "A maximum of 4 blocks with cache_control may be provided. Found 5.");
  json::Value thinking = json::Value::parse(body("m", 10, {"a", "b", "c"}, false));
  // This body has only the tool and system marks, so with the marked thinking block there are
  // three; the fault comes from the block's kind, not the count.
  thinking["messages"][1]["content"] =
      json::Value::array({{{"type", "thinking"}, {"thinking", "t"}, {"signature", "s"}, {"cache_control", mark}}});
  EXPECT_NE(cache_mark_fault(thinking.dump()), std::nullopt);
}

}  // namespace
}  // namespace morvu::testing
