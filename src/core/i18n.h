#pragma once
// Interface texts in seven languages. One string table (resources/i18n/strings.json, embedded in
// the binary) maps a key to its text in every language; `t` looks a key up in the current
// language and fills named placeholders ("{n}", "{name}").
#include <array>
#include <concepts>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvory::i18n {

// Interface languages, in display order. The first one is the default and the fallback.
inline constexpr std::array<std::string_view, 7> LANGS = {"ru", "en", "pt", "es", "fr", "de", "el"};

// A fixed text per language, in LANGS order.
struct LangTexts {
  std::array<std::pair<std::string_view, std::string_view>, LANGS.size()> rows;

  // Text of language `code`; NotFound for a code outside LANGS.
  std::string_view at(std::string_view code) const;
  auto begin() const { return rows.begin(); }
  auto end() const { return rows.end(); }
};

// Display names of the languages; model prompts that must name the user's language use them.
inline constexpr LangTexts NAMES{{{
    {"ru", "Русский"},
    {"en", "English"},
    {"pt", "Português (Brasil)"},
    {"es", "Español"},
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"el", "Ελληνικά"},
}}};

// Per-language instruction to the model (written in Russian), appended to the user context of
// every agent and employee.
extern const LangTexts MODEL_HINT;

// Current interface language. Shared by every thread: kept as an atomic index into LANGS, so this
// returns a copy of the code and never races with `set_lang`.
std::string LANG();

// Sets the current language to `code` when it is one of LANGS, otherwise (unknown or empty) to "ru".
// Takes effect on the next lookup; texts already produced keep their language.
void set_lang(std::string_view code = {});

// One named value for a placeholder: a text or an integer.
struct Value {
  std::string text;
  Value(std::string s) : text(std::move(s)) {}
  Value(std::string_view s) : text(s) {}
  Value(const char* s) : text(s) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : text(std::to_string(n)) {}
};
using Vars = std::map<std::string, Value, std::less<>>;

// Text of `key` in the current language (the "ru" text when that one is empty).
// Without values the text comes back unchanged, braces included; with values every placeholder
// is replaced in one pass (a value that itself holds "{x}" is not expanded again).
// Throws NotFound for a key missing from the table, ValueError when values are given but one
// placeholder of the text has none.
std::string t(std::string_view key, const Vars& vars = {});

// The same lookup in language `lang` instead of the current one (an unknown code selects "ru").
// For callers that must produce several texts in one language, e.g. the phone string map.
std::string t_in(std::string_view lang, std::string_view key, const Vars& vars = {});

// Every key that begins with `prefix`, sorted in code-point order.
std::vector<std::string> keys(std::string_view prefix = {});

// Placeholder names of a text: every "{name}" where name is made of ASCII letters, digits and "_".
std::set<std::string> placeholders(std::string_view text);

// Debug view of one key, unformatted: with `lang` its text in that language (ValueError for a code
// outside LANGS); without, one line "code: text" per language. NotFound for an unknown key.
std::string dump_key(std::string_view key, std::string_view lang = {});

}  // namespace kelvory::i18n
