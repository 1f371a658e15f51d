#pragma once
// Model prices and the cost of one call in cents, in exact decimal arithmetic: cents carry six
// decimals (one turn costs fractions of a cent, and rounding each call would bias totals down).
#include <cstdint>
#include <string>
#include <string_view>

#include "core/util/json_store.h"

namespace kelvory::costs {

// One price row, US dollars per million tokens, written as decimal text so that it stays exact.
struct Price {
  std::string_view model;
  std::string_view input;
  std::string_view output;
};

inline constexpr Price PRICES[] = {
    {"gpt-5.6-sol", "5", "30"},
    {"gpt-5.6-terra", "2", "12"},
    {"gpt-5.6-luna", "0.2", "1.2"},
    {"claude-sonnet-5", "3", "15"},
    {"claude-haiku-4-5", "1", "5"},
    {"claude-opus-5", "5", "25"},
};

// Cached input tokens cost a tenth of the input price; cache-creation tokens 1.25 times it.
inline constexpr std::string_view CACHE_READ_MULT = "0.1";
inline constexpr std::string_view CACHE_WRITE_MULT = "1.25";

// An amount of cents held as whole micro-cents (six decimals, exact).
struct Cents {
  int64_t micro = 0;

  Cents& operator+=(Cents o) {
    micro += o.micro;
    return *this;
  }
  friend Cents operator+(Cents a, Cents b) { return a += b; }
  friend bool operator==(Cents a, Cents b) = default;
  friend auto operator<=>(Cents a, Cents b) = default;

  // "0.927200": always six decimals.
  std::string str() const;
  // For display and JSON only; never add doubles back into a total.
  double value() const { return double(micro) / 1e6; }
  // Exact parse of a decimal text with at most six decimals ("11", "0.9272"); throws ValueError.
  static Cents parse(std::string_view s);
};

// Token counts of one call, as the price table understands them.
struct Usage {
  int64_t input_tokens = 0;                 // fresh (uncached) input
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
};

// True when the model has a price row.
bool has_price(std::string_view model);

// cents = 100 × (input × in + output × out + cache_read × in × 0.1 + cache_creation × in × 1.25)
// / 1,000,000, rounded to six decimals with ties to even. A model without a price row throws
// NotFound("no price on file for model '<model>' — add it to costs.PRICES").
Cents cost_cents(std::string_view model, const Usage& usage);

// The same arithmetic for one price row (prices with up to six decimals).
Cents cost_at(const Price& price, const Usage& usage);

// The usage object of a Responses API answer in price-table terms: the cached tokens
// (input_tokens_details.cached_tokens) count as cache reads, the rest of the input as fresh
// input. nullopt-like: returns false when the answer reported no usage.
bool usage_from_response(const json& usage, Usage& out);

}  // namespace kelvory::costs
