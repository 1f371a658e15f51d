#include "core/util/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/util/errors.h"

namespace kelvory::text {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, bool caseless) : impl_(std::make_unique<Impl>()) {
  int err = 0;
  PCRE2_SIZE off = 0;
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (caseless ? PCRE2_CASELESS : 0);
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &off, nullptr);
  if (!impl_->code) throw ValueError("regular expression does not compile at " + std::to_string(off));
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
struct MatchData {
  pcre2_match_data* md;
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

bool Regex::search(std::string_view s) const {
  MatchData m(impl_->code);
  return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, m.md, nullptr) >= 0;
}

std::optional<std::vector<std::string>> Regex::find(std::string_view s) const {
  MatchData m(impl_->code);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, m.md, nullptr);
  if (rc < 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(impl_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
  std::vector<std::string> out;
  for (uint32_t i = 0; i <= groups; ++i) {
    if (int(i) >= rc || ov[2 * i] == PCRE2_UNSET) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(s.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
  }
  return out;
}

}  // namespace kelvory::text
