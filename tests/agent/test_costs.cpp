#include <gtest/gtest.h>

#include "agent/costs.h"
#include "core/util/errors.h"

namespace kelvory::costs {

TEST(Costs, ExactCentsWithSixDecimalsTiesToEven) {
  struct Case {
    const char* model;
    Usage usage;
    const char* cents;
  };
  const Case cases[] = {
      // 500,000 fresh at 0.2 $/M = 10 cents, 500,000 cached at a tenth of it = 1 cent.
      {"gpt-5.6-luna", {500000, 0, 500000, 0}, "11.000000"},
      {"gpt-5.6-terra", {1234, 567, 0, 0}, "0.927200"},
      // Cache creation at 1.25 × 3 $/M: 1000 tokens = 0.375 cents.
      {"claude-sonnet-5", {0, 0, 0, 1000}, "0.375000"},
      {"gpt-5.6-luna", {0, 0, 0, 0}, "0.000000"},
      // A large call stays exact: 10^9 output tokens at 30 $/M = 3,000,000 cents.
      {"gpt-5.6-sol", {0, 1000000000, 0, 0}, "3000000.000000"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(cost_cents(c.model, c.usage).str(), c.cents) << c.model;
  }
  // Halves of a micro-cent go to the even side (a price of 0.000001 $/M makes them reachable).
  const Price tiny{"tiny", "0.000001", "0.000001"};
  const std::pair<int64_t, const char*> halves[] = {
      {5000, "0.000000"}, {15000, "0.000002"}, {25000, "0.000002"}, {35000, "0.000004"}, {16250, "0.000002"}};
  for (auto& [tokens, cents] : halves) EXPECT_EQ(cost_at(tiny, {tokens, 0, 0, 0}).str(), cents) << tokens;
  // Sums of many small calls do not drift: 1000 × 0.927200 = 927.2 exactly.
  Cents total;
  for (int i = 0; i < 1000; ++i) total += cost_cents("gpt-5.6-terra", {1234, 567, 0, 0});
  EXPECT_EQ(total, Cents::parse("927.2"));
}

TEST(Costs, UnknownModelNamesTheTable) {
  try {
    cost_cents("gpt-unknown", {1, 1, 0, 0});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no price on file for model 'gpt-unknown' — add it to costs.PRICES");
  }
  EXPECT_FALSE(has_price("gpt-unknown"));
  EXPECT_TRUE(has_price("gpt-5.6-terra"));
}

TEST(Costs, ResponseUsageCountsCachedTokensAsCacheReads) {
  Usage u;
  EXPECT_FALSE(usage_from_response(nullptr, u));
  json usage = {{"input_tokens", 1000000},
                {"input_tokens_details", {{"cached_tokens", 500000}}},
                {"output_tokens", 0}};
  ASSERT_TRUE(usage_from_response(usage, u));
  EXPECT_EQ(u.input_tokens, 500000);
  EXPECT_EQ(u.cache_read_input_tokens, 500000);
  EXPECT_EQ(cost_cents("gpt-5.6-luna", u).str(), "11.000000");
  ASSERT_TRUE(usage_from_response(json{{"input_tokens", 10}, {"output_tokens", 3}}, u));
  EXPECT_EQ(u.input_tokens, 10);
  EXPECT_EQ(u.cache_read_input_tokens, 0);
}

}  // namespace kelvory::costs
