#pragma once
// What tokens cost at a model's prices, the way the API bills them: input that
// the prompt cache neither wrote nor read, output, cache writes and cache reads
// each at a price of their own.

#include <cstdint>
#include <optional>

#include "context/config.h"

namespace morvu::context {

// Token sums of a session or of one run.
struct TokenTotals {
  std::uint64_t input = 0;        // input billed at the plain input price
  std::uint64_t output = 0;
  std::uint64_t cache_write = 0;  // input written to the prompt cache
  std::uint64_t cache_read = 0;   // input read from it
  bool operator==(const TokenTotals&) const = default;
};

// The API's multipliers of the input price for its five-minute cache.
constexpr double cache_write_price_factor = 1.25;
constexpr double cache_read_price_factor = 0.1;

// Dollars for `tokens` at the model's prices per million tokens. Cache writes
// cost "cache_write_cost_per_m" when the entry gives it, else 1.25 × the input
// price; cache reads "cache_read_cost_per_m", else 0.1 × the input price.
// Without cache tokens the result is exactly input and output at their prices.
double cost_usd(const TokenTotals& tokens, const ModelInfo& prices);

// As above; a model without an entry in the configuration is priced at 3 and
// 15 dollars per million input and output tokens (what "/session" shows). A
// caller that must not guess prices checks for the entry itself.
double cost_usd_or_default(const TokenTotals& tokens, const std::optional<ModelInfo>& model_info);

}  // namespace morvu::context
