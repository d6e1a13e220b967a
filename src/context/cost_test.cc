/*
 * Tests for cost_usd and cost_usd_or_default. With no cache tokens the cost must equal input and
 * output priced per million, bit for bit. Cache-write and cache-read tokens use the model's own
 * prices when it gives them, else 1.25 and 0.1 times its input price. With no model at all, the
 * expected sums work out to 3 input, 15 output, 3.75 write and 0.3 read per million.
 */
#include "context/cost.h"

#include <gtest/gtest.h>

namespace morvu::context {
namespace {

// Builds a model entry where only the four prices vary. The cache prices default to absent, so the
// cost falls back to the multiples of the input price.
ModelInfo priced(double input, double output, std::optional<double> write = std::nullopt,
                 std::optional<double> read = std::nullopt) {
  return ModelInfo{200000, 32000, input, output, true, "", write, read};
}

TEST(Cost, WithoutCacheTokensTheTwoPriceFigureExactly) {
  // Bit for bit what input and output alone give, for awkward counts and prices too.
  const TokenTotals cases[] = {{1000000, 100000}, {123457, 98765}, {1, 3}, {0, 0}, {4294967296ull * 3, 17}};
  // Counts include zero and 3·2^32, past 32 bits; the prices include fractions that are not exact
  // in binary.
  for (const TokenTotals& tokens : cases) {
    for (const ModelInfo& info : {priced(3, 15), priced(0.8, 4, 1, 0.08), priced(15.0 / 7, 75.3)}) {
      const double plain = static_cast<double>(tokens.input) / 1000000.0 * info.input_cost_per_m +
                           static_cast<double>(tokens.output) / 1000000.0 * info.output_cost_per_m;
      // EXPECT_EQ rather than NEAR: any change to the order of the arithmetic in cost_usd could
      // move the last bit and fail here.
      EXPECT_EQ(cost_usd(tokens, info), plain);
    }
  }
  // With no model, 1M input and 100k output give 3 + 1.5 = 4.5, so the default prices are 3 and 15
  // per million.
  EXPECT_EQ(cost_usd_or_default({1000000, 100000}, std::nullopt), 4.5);
}

TEST(Cost, CacheTokensAtTheirPrices) {
  struct Case {
    std::string name;
    TokenTotals tokens;
    std::optional<ModelInfo> info;
    double expected;
  };
  const Case cases[] = {
      {"write at 1.25 x input", {0, 0, 1000000, 0}, priced(5, 25), 6.25},
      {"read at 0.1 x input", {0, 0, 0, 1000000}, priced(5, 25), 0.5},
      {"default prices", {0, 0, 2000000, 1000000}, std::nullopt, 7.5 + 0.3},
      {"prices of the entry", {0, 0, 1000000, 1000000}, priced(5, 25, 10, 1), 11},
      {"only one given", {0, 0, 1000000, 1000000}, priced(5, 25, std::nullopt, 0.25), 6.5},
      {"all four", {1000000, 100000, 2000000, 10000000}, priced(3, 15), 3 + 1.5 + 7.5 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A tolerance here because cache prices such as 1.25 × 5 and 0.1 × 3 are products whose
    // rounding need not match the literal sums.
    EXPECT_NEAR(cost_usd_or_default(c.tokens, c.info), c.expected, 1e-9);
  }
}

}  // namespace
}  // namespace morvu::context
