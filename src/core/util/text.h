#pragma once
// UTF-8 text helpers. User text is never handled with std::regex or ASCII-only folding.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::text {

// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);

// The first `n` code points, plus "…" when anything was cut.
std::string cut(std::string_view s, size_t n, std::string_view ellipsis = "…");

// Runs of white space (Unicode) become one space; leading and trailing space removed.
std::string collapse_ws(std::string_view s);

// Leading and trailing white space removed.
std::string strip(std::string_view s);

// Unicode case folding (full), then "ё" folded to "е": the form search keys are compared in.
std::string fold(std::string_view s);

// Unicode lower case.
std::string lower(std::string_view s);

// Unicode normal forms.
std::string nfkc(std::string_view s);
std::string nfkd(std::string_view s);

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// Invalid byte sequences replaced with U+FFFD.
std::string sanitize_utf8(std::string_view s);

std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Replace every occurrence of `from` with `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

// Strict integer parse of the whole text (optional sign, digits only).
bool parse_int(std::string_view s, long long& out);

// Appends one code point as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
void append_utf8(std::string& out, char32_t cp);

// Code points of UTF-8 text (an invalid byte stays one unit) and back.
std::u32string to_u32(std::string_view s);
std::string from_u32(const std::u32string& s);

// Lower-case hex of bytes.
std::string hex(std::string_view bytes);

}  // namespace kelvory::text
