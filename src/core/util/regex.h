#pragma once
// Unicode regular expressions over UTF-8 text (PCRE2 with UTF and UCP: \w, \b and case-folding
// know every script). Invalid UTF-8 in the subject never matches across the bad bytes and never
// throws. A compiled pattern is immutable: one object may be shared by threads.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::text {

class Regex {
 public:
  // Throws ValueError when the pattern does not compile.
  explicit Regex(std::string_view pattern, bool caseless = true);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // True when the pattern matches anywhere in `s`.
  bool search(std::string_view s) const;
  // The whole match and its groups (empty for a group that took no part), or nullopt.
  std::optional<std::vector<std::string>> find(std::string_view s) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvory::text
