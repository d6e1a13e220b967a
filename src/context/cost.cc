#include "context/cost.h"

namespace morvu::context {

namespace {

constexpr double tokens_per_price_unit = 1000000.0;
constexpr double default_input_price = 3;
constexpr double default_output_price = 15;

}  // namespace

double cost_usd(const TokenTotals& tokens, const ModelInfo& prices) {
  const double write_price = prices.cache_write_cost_per_m.value_or(prices.input_cost_per_m * cache_write_price_factor);
  const double read_price = prices.cache_read_cost_per_m.value_or(prices.input_cost_per_m * cache_read_price_factor);
  // Input and output first, in this order: with no cache tokens the two cache
  // terms add exactly zero and the sum is the plain two-price figure.
  return static_cast<double>(tokens.input) / tokens_per_price_unit * prices.input_cost_per_m +
         static_cast<double>(tokens.output) / tokens_per_price_unit * prices.output_cost_per_m +
         static_cast<double>(tokens.cache_write) / tokens_per_price_unit * write_price +
         static_cast<double>(tokens.cache_read) / tokens_per_price_unit * read_price;
}

double cost_usd_or_default(const TokenTotals& tokens, const std::optional<ModelInfo>& model_info) {
  if (model_info) return cost_usd(tokens, *model_info);
  ModelInfo defaults;
  defaults.input_cost_per_m = default_input_price;
  defaults.output_cost_per_m = default_output_price;
  return cost_usd(tokens, defaults);
}

}  // namespace morvu::context
