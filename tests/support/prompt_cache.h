#pragma once
// The stand-in's prompt cache: the accounting the Messages API documents for
// its five-minute cache, so that tests can see what a conversation is billed.
//
// A request is read as one sequence of blocks in the order the API renders
// it: each tool definition, each system block, then each content block of
// each message. A block carrying "cache_control" is a mark; the prefix up to
// a mark is what the cache keeps. For a request:
//   - read: the longest prefix that ends where an earlier request of the last
//     five minutes put a mark, looked for at a mark of this request and at the
//     20 block boundaries before it, with the same model and the same blocks;
//   - written: the rest up to this request's last mark;
//   - input: everything else.
// A prefix shorter than the model's minimum cacheable length is not cached.
// Tokens are estimated as a quarter of a block's bytes, rounded up.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace morvu::testing {

// What the API reports in a reply's "usage" for the input of a request.
struct CacheUsage {
  std::uint32_t input = 0;        // "input_tokens": neither written to nor read from the cache
  std::uint32_t cache_write = 0;  // "cache_creation_input_tokens"
  std::uint32_t cache_read = 0;   // "cache_read_input_tokens"
  bool operator==(const CacheUsage&) const = default;
};

class PromptCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Accounts one request body received at `now`, and keeps the prefixes it
  // marked. Nothing when the body is not a JSON object. Not thread-safe: the
  // server calls it under its lock.
  std::optional<CacheUsage> account(std::string_view body, Clock::time_point now);

 private:
  // Prefix key to the time it was last written or read.
  std::unordered_map<std::uint64_t, Clock::time_point> entries_;
};

// How long an entry lives after it was last written or read.
inline constexpr std::chrono::minutes cache_lifetime{5};
// How many block boundaries before a mark are checked for an earlier entry.
inline constexpr std::size_t cache_lookback_blocks = 20;

// The shortest prefix, in tokens, that the model caches.
std::uint32_t minimum_cacheable_tokens(std::string_view model);

// What the API refuses about the cache marks of a request body: more than four
// marks, or a mark on a thinking block. Nothing when they pass.
std::optional<std::string> cache_mark_fault(std::string_view body);

}  // namespace morvu::testing
