#include "agent/costs.h"

#include "core/util/errors.h"

namespace kelvory::costs {
namespace {

using i128 = __int128;

// Decimal text -> integer millionths ("0.2" -> 200000). Exact; more than six decimals throw.
int64_t _micro(std::string_view s) {
  if (s.empty()) throw ValueError("empty decimal");
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  int64_t whole = 0, frac = 0;
  int frac_digits = 0;
  bool dot = false, any = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') throw ValueError("not a decimal: " + std::string(s));
    any = true;
    if (dot) {
      if (++frac_digits > 6) throw ValueError("more than six decimals: " + std::string(s));
      frac = frac * 10 + (c - '0');
    } else {
      if (whole > (INT64_MAX / 10 - 9) / 1000000) throw ValueError("decimal too large: " + std::string(s));
      whole = whole * 10 + (c - '0');
    }
  }
  if (!any) throw ValueError("not a decimal: " + std::string(s));
  for (int k = frac_digits; k < 6; ++k) frac *= 10;
  int64_t v = whole * 1000000 + frac;
  return neg ? -v : v;
}

// n / d rounded to the nearest integer, ties to even (d > 0).
i128 _div_half_even(i128 n, i128 d) {
  i128 q = n / d, r = n % d;
  if (r < 0) {  // floor division
    q -= 1;
    r += d;
  }
  i128 twice = 2 * r;
  if (twice > d || (twice == d && (q % 2 != 0))) q += 1;
  return q;
}

const Price* _find(std::string_view model) {
  for (auto& p : PRICES)
    if (p.model == model) return &p;
  return nullptr;
}

}  // namespace

std::string Cents::str() const {
  int64_t m = micro < 0 ? -micro : micro;
  std::string frac = std::to_string(m % 1000000);
  frac.insert(0, 6 - frac.size(), '0');
  return (micro < 0 ? "-" : "") + std::to_string(m / 1000000) + "." + frac;
}

Cents Cents::parse(std::string_view s) { return Cents{_micro(s)}; }

bool has_price(std::string_view model) { return _find(model) != nullptr; }

Cents cost_cents(std::string_view model, const Usage& u) {
  const Price* p = _find(model);
  if (!p) throw NotFound("no price on file for model '" + std::string(model) + "' — add it to costs.PRICES");
  return cost_at(*p, u);
}

Cents cost_at(const Price& price, const Usage& u) {
  const Price* p = &price;
  // Prices in micro-dollars per million tokens, multipliers in millionths:
  // micro-cents = tokens × price_µ$ / 10^4, and with a multiplier tokens × price_µ$ × mult_µ / 10^10.
  static const i128 read_mult = _micro(CACHE_READ_MULT), write_mult = _micro(CACHE_WRITE_MULT);
  const i128 in = _micro(p->input), out = _micro(p->output), one = 1000000;
  i128 n = i128(u.input_tokens) * in * one + i128(u.output_tokens) * out * one +
           i128(u.cache_read_input_tokens) * in * read_mult +
           i128(u.cache_creation_input_tokens) * in * write_mult;
  return Cents{int64_t(_div_half_even(n, i128(10000000000LL)))};
}

bool usage_from_response(const json& usage, Usage& out) {
  if (!usage.is_object()) return false;
  auto num = [](const json& v) -> int64_t { return v.is_number_integer() ? v.get<int64_t>() : 0; };
  int64_t input = num(usage.value("input_tokens", json()));
  int64_t cached = 0;
  if (auto d = usage.find("input_tokens_details"); d != usage.end() && d->is_object())
    cached = num(d->value("cached_tokens", json()));
  out = Usage{};
  out.input_tokens = input - cached;
  out.output_tokens = num(usage.value("output_tokens", json()));
  out.cache_read_input_tokens = cached;
  return true;
}

}  // namespace kelvory::costs
