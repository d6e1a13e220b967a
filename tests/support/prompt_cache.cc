/*
 * Reproduces the prompt-cache billing of the Messages API for tests. account parses a request and
 * flattens tools, system and message content into blocks. It chains a hash over them, so each
 * block boundary has a prefix key and a running token estimate. It then looks near each cache mark
 * for a prefix that an earlier request stored, and splits the request's tokens into read, written
 * and plain input. entries_ is the only state kept between calls: it maps prefix keys to the time
 * they were last written or read. cache_mark_fault is independent of that state and checks only
 * the mark rules of a body.
 */
#include "prompt_cache.h"

#include <algorithm>
#include <vector>

#include "util/concat.h"
#include "util/json.h"

namespace morvu::testing {

namespace {

// One block of a request as the cache sees it.
struct Block {
  std::string text;  // its JSON without the mark, with the message's role
  // True when the block object had a cache_control member. That member is erased before the text
  // is made, so marking or unmarking a block never changes a key.
  bool marked = false;
};

// FNV-1a that starts from a given hash, so the key of a longer prefix continues from the key of
// the prefix before it.
std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;

// Rounds up: 10 bytes estimate as 3 tokens and 8 bytes as 2.
std::uint64_t estimated_tokens(std::string_view text) { return (text.size() + 3) / 4; }

// The value is taken by copy, so erasing the mark leaves the request untouched. Wrapping the block
// with its role makes equal blocks under different roles hash apart; tools pass an empty role and
// get no role member.
Block block_of(json::Value value, std::string_view role) {
  Block block;
  if (value.is_object()) {
    block.marked = value.contains("cache_control");
    value.erase("cache_control");
  }
  json::Value keyed = json::Value::object();
  if (!role.empty()) keyed["role"] = std::string(role);
  keyed["block"] = std::move(value);
  // If json::write yields nothing, the text falls back to dump.
  block.text = json::write(keyed).value_or(keyed.dump());
  return block;
}

// The blocks in the order the API renders them: tools, system, messages.
// `messages_start` is where the messages begin: the thinking setting is part
// of the key of every prefix that reaches into them.
std::vector<Block> blocks_of(const json::Value& body, std::size_t& messages_start) {
  // Tool blocks come first and carry no role.
  std::vector<Block> blocks;
  if (const json::Value* tools = json::member(body, "tools"); tools && tools->is_array()) {
    for (const json::Value& tool : *tools) blocks.push_back(block_of(tool, ""));
  }
  if (const json::Value* system = json::member(body, "system")) {
    if (system->is_string()) {
      // A string system prompt becomes one text block, so it keys the same as an array holding
      // that single text block.
      blocks.push_back(block_of(json::Value{{"type", "text"}, {"text", *system}}, "system"));
    } else if (system->is_array()) {
      for (const json::Value& block : *system) blocks.push_back(block_of(block, "system"));
    }
  }
  // The count of tool and system blocks. When there are no messages, this equals blocks.size() and
  // the thinking setting never enters a key.
  messages_start = blocks.size();
  if (const json::Value* messages = json::member(body, "messages"); messages && messages->is_array()) {
    for (const json::Value& message : *messages) {
      const json::Value* role = json::member(message, "role");
      // A message without a string role is keyed with an empty role.
      const std::string role_text = role && role->is_string() ? role->get<std::string>() : "";
      const json::Value* content = json::member(message, "content");
      // A message without content adds no block.
      if (content == nullptr) continue;
      if (content->is_string()) {
        // Plain text and one text block are the same prompt to the model.
        blocks.push_back(block_of(json::Value{{"type", "text"}, {"text", *content}}, role_text));
      } else if (content->is_array()) {
        for (const json::Value& block : *content) blocks.push_back(block_of(block, role_text));
      }
    }
  }
  return blocks;
}

// Saturates at UINT32_MAX instead of wrapping when narrowed.
std::uint32_t clamp32(std::uint64_t n) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX)); }

}  // namespace

// Matches on prefixes, so a longer model name that begins with an entry gets that entry's value.
// The first matching row wins, and a name matching no row gets 1024.
std::uint32_t minimum_cacheable_tokens(std::string_view model) {
  struct Minimum {
    std::string_view prefix;
    std::uint32_t tokens;
  };
  static constexpr Minimum table[] = {
      {"claude-opus-4-6", 4096},   {"claude-opus-4-5", 4096},  {"claude-haiku-4-5", 4096},
      {"claude-sonnet-4-6", 2048}, {"claude-3-5-haiku", 2048}, {"claude-3-haiku", 2048},
  };
  for (const Minimum& entry : table) {
    if (model.starts_with(entry.prefix)) return entry.tokens;
  }
  // Sonnet 4.5, Opus 4.1, Opus 4, Sonnet 4, Sonnet 3.7, and models unknown here.
  return 1024;
}

std::optional<CacheUsage> PromptCache::account(std::string_view body, Clock::time_point now) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* model_value = json::member(*parsed, "model");
  const std::string model = model_value && model_value->is_string() ? model_value->get<std::string>() : "";
  const json::Value* thinking = json::member(*parsed, "thinking");
  // An absent thinking member keys as the literal "none"; any other value keys by its JSON dump,
  // so changing the setting changes every key that reaches into the messages.
  const std::string thinking_text = thinking ? thinking->dump() : "none";

  std::size_t messages_start = 0;
  const std::vector<Block> blocks = blocks_of(*parsed, messages_start);
  // The key and the size of the prefix that ends with each block. Caches are
  // kept apart per model.
  std::vector<std::uint64_t> keys(blocks.size());
  std::vector<std::uint64_t> sizes(blocks.size());
  // The model name seeds the hash, so prefixes of different models never share keys.
  std::uint64_t hash = fnv1a(fnv_offset, model);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // Thinking is mixed in just before the first message block, so prefixes made only of tools and
    // system keep their keys whatever the thinking setting.
    if (i == messages_start) hash = fnv1a(hash, concat("\x1e", thinking_text));
    // A separator byte before each block makes block boundaries part of the key, so two blocks
    // "ab" and "c" do not key like "a" and "bc".
    hash = fnv1a(fnv1a(hash, "\x1f"), blocks[i].text);
    total += estimated_tokens(blocks[i].text);
    keys[i] = hash;
    sizes[i] = total;
  }

  // Expired entries stay in the map but count as absent.
  const auto alive = [&](std::uint64_t key) {
    const auto found = entries_.find(key);
    return found != entries_.end() && now - found->second < cache_lifetime;
  };
  const std::uint64_t minimum = minimum_cacheable_tokens(model);
  std::optional<std::size_t> last_mark;
  std::optional<std::size_t> hit;  // the block ending the longest prefix read
  for (std::size_t mark = 0; mark < blocks.size(); ++mark) {
    if (!blocks[mark].marked) continue;
    last_mark = mark;
    // The window covers the mark itself and up to 20 boundaries before it: a mark at 25 checks
    // ends 25 down to 5, and a mark at 3 checks 3 down to 0.
    const std::size_t first = mark >= cache_lookback_blocks ? mark - cache_lookback_blocks : 0;
    // Walks backward from the mark and stops at the first live key, which is the longest prefix in
    // this window. hit keeps the largest such end over all marks.
    for (std::size_t end = mark + 1; end-- > first;) {
      if (alive(keys[end])) {
        if (!hit || end > *hit) hit = end;
        break;
      }
    }
  }

  CacheUsage usage;
  // Every block counts as read up to and including the hit.
  const std::uint64_t read = hit ? sizes[*hit] : 0;
  std::uint64_t written = 0;
  // Only the hit's key is refreshed; shorter live prefixes it covers keep their old times.
  if (hit) entries_[keys[*hit]] = now;  // a read keeps the entry alive for another lifetime
  // Example with a minimum of 1024: a read of 1500 and a last mark at 2000 give 500 written. A
  // last mark at 900 writes nothing, and so does one at or below the read.
  if (last_mark && sizes[*last_mark] >= minimum && sizes[*last_mark] > read) written = sizes[*last_mark] - read;
  for (std::size_t mark = 0; mark < blocks.size(); ++mark) {
    // Every marked prefix that reaches the minimum is stored or refreshed, not only the last one.
    if (blocks[mark].marked && sizes[mark] >= minimum) entries_[keys[mark]] = now;
  }
  usage.cache_read = clamp32(read);
  usage.cache_write = clamp32(written);
  // This cannot go negative: read is at most total, and written is at most total minus read.
  usage.input = clamp32(total - read - written);
  return usage;
}

// Counts marks only on objects in the tools and system arrays and in array contents of messages; a
// string content cannot carry a mark.
std::optional<std::string> cache_mark_fault(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::size_t marks = 0;
  const auto count = [&](const json::Value* list) {
    if (list == nullptr || !list->is_array()) return;
    for (const json::Value& element : *list) marks += element.is_object() && element.contains("cache_control") ? 1 : 0;
  };
  count(json::member(*parsed, "tools"));
  count(json::member(*parsed, "system"));
  if (const json::Value* messages = json::member(*parsed, "messages"); messages && messages->is_array()) {
    for (std::size_t i = 0; i < messages->size(); ++i) {
      const json::Value* content = json::member((*messages)[i], "content");
      if (content == nullptr || !content->is_array()) continue;
      for (std::size_t j = 0; j < content->size(); ++j) {
        const json::Value& block = (*content)[j];
        if (!block.is_object() || !block.contains("cache_control")) continue;
        ++marks;
        const json::Value* type = json::member(block, "type");
        // A marked thinking block is reported as soon as it is found, ahead of any count error.
        // For example, message 2, block 0 gives "messages.2.content.0.thinking.cache_control:
        // ...".
        if (type && (*type == "thinking" || *type == "redacted_thinking")) {
          return concat("messages.", i, ".content.", j, ".", type->get<std::string>(),
                        ".cache_control: Extra inputs are not permitted");
        }
      }
    }
  }
  // Five marks give "... Found 5."; four or fewer pass.
  if (marks > 4) return concat("A maximum of 4 blocks with cache_control may be provided. Found ", marks, ".");
  return std::nullopt;
}

}  // namespace morvu::testing
