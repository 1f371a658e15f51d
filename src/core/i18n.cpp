#include "core/i18n.h"

#include <algorithm>
#include <atomic>

#include "core/resources.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::i18n {

constinit const LangTexts MODEL_HINT{{{
    {"ru",
     "Язык интерфейса пользователя — русский. Отвечай по-русски, если только пользователь явно не "
     "пишет на другом языке."},
    {"en",
     "Язык интерфейса пользователя — английский. Отвечай по-английски, в том числе заголовки "
     "дайджеста: «Needs action today/tomorrow», «This week», «FYI», если только пользователь явно не "
     "пишет на другом языке. Черновики ответов пиши на языке чата."},
    {"pt",
     "Язык интерфейса пользователя — португальский (Бразилия). Отвечай по-португальски в бразильском "
     "варианте, заголовки дайджеста: «Requer ação hoje/amanhã», «Nesta semana», «Para conhecimento», "
     "если только пользователь явно не пишет на другом языке. Черновики ответов пиши на языке чата."},
    {"es",
     "Язык интерфейса пользователя — испанский. Отвечай по-испански, заголовки дайджеста: «Requiere "
     "acción hoy/mañana», «Esta semana», «Para información», если только пользователь явно не пишет "
     "на другом языке. Черновики ответов пиши на языке чата."},
    {"fr",
     "Язык интерфейса пользователя — французский. Отвечай по-французски, заголовки дайджеста тоже "
     "пиши по-французски, если только пользователь явно не пишет на другом языке. Черновики ответов "
     "пиши на языке собеседника."},
    {"de",
     "Язык интерфейса пользователя — немецкий. Отвечай по-немецки, заголовки дайджеста тоже пиши "
     "по-немецки, если только пользователь явно не пишет на другом языке. Черновики ответов пиши на "
     "языке собеседника."},
    {"el",
     "Язык интерфейса пользователя — греческий. Отвечай по-гречески, заголовки дайджеста тоже пиши "
     "по-гречески, если только пользователь явно не пишет на другом языке. Черновики ответов пиши на "
     "языке собеседника."},
}}};

namespace {

constexpr std::string_view RESOURCE = "i18n/strings.json";
constexpr size_t N_LANGS = LANGS.size();

// Index into LANGS of the current language; 0 is "ru".
std::atomic<size_t> g_lang{0};

using Row = std::array<std::string, N_LANGS>;
using Table = std::map<std::string, Row, std::less<>>;

// Index of `code` in LANGS, or N_LANGS when it is not one of them.
size_t _lang_index(std::string_view code) {
  auto it = std::find(LANGS.begin(), LANGS.end(), code);
  return static_cast<size_t>(it - LANGS.begin());
}

Table _load() {
  auto raw = resources::get(RESOURCE);
  if (!raw) throw IoError("i18n: resource " + std::string(RESOURCE) + " is not embedded");
  json doc = json_store::parse(*raw);
  if (!doc.is_object()) throw ValueError("i18n: the string table is not an object");
  Table table;
  for (auto entry = doc.begin(); entry != doc.end(); ++entry) {
    const std::string& key = entry.key();
    const json& texts = entry.value();
    if (!texts.is_object()) throw ValueError("i18n: row " + key + " is not an object");
    Row row;
    for (size_t i = 0; i < N_LANGS; ++i) {
      auto it = texts.find(std::string(LANGS[i]));
      if (it == texts.end() || it->is_null()) continue;  // falls back to "ru" on lookup
      if (!it->is_string()) throw ValueError("i18n: " + key + "." + std::string(LANGS[i]) + " is not a text");
      row[i] = it->get<std::string>();
    }
    table.emplace(key, std::move(row));
  }
  return table;
}

// Parsed once, on first use; a failed load is retried by the next caller.
const Table& _table() {
  static const Table table = _load();
  return table;
}

const Row& _row(std::string_view key) {
  auto& table = _table();
  auto it = table.find(key);
  if (it == table.end()) throw NotFound("i18n: no text for key " + std::string(key));
  return it->second;
}

const std::string& _text(const Row& row, size_t lang) {
  if (lang < N_LANGS && !row[lang].empty()) return row[lang];
  return row[0];
}

bool _name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the placeholder name starting at text[pos] when "{name}" begins at pos - 1, else 0.
size_t _name_at(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && _name_char(text[end])) ++end;
  if (end == pos || end >= text.size() || text[end] != '}') return 0;
  return end - pos;
}

// One left-to-right pass: substituted values are copied as they are and never scanned again.
std::string _format(std::string_view key, std::string_view text, const Vars& vars) {
  std::string out;
  out.reserve(text.size() + 32);
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('{', i);
    if (open == std::string_view::npos) break;
    size_t len = _name_at(text, open + 1);
    if (len == 0) {
      out.append(text.substr(i, open + 1 - i));
      i = open + 1;
      continue;
    }
    std::string_view name = text.substr(open + 1, len);
    auto it = vars.find(name);
    if (it == vars.end())
      throw ValueError("i18n: no value for {" + std::string(name) + "} in " + std::string(key));
    out.append(text.substr(i, open - i));
    out.append(it->second.text);
    i = open + len + 2;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string_view LangTexts::at(std::string_view code) const {
  for (auto& [c, text] : rows)
    if (c == code) return text;
  throw NotFound("i18n: unknown language " + std::string(code));
}

std::string LANG() { return std::string(LANGS[g_lang.load(std::memory_order_relaxed)]); }

void set_lang(std::string_view code) {
  size_t i = _lang_index(code);
  g_lang.store(i < N_LANGS ? i : 0, std::memory_order_relaxed);
}

std::string t_in(std::string_view lang, std::string_view key, const Vars& vars) {
  const std::string& text = _text(_row(key), _lang_index(lang));
  if (vars.empty()) return text;
  return _format(key, text, vars);
}

std::string t(std::string_view key, const Vars& vars) {
  const std::string& text = _text(_row(key), g_lang.load(std::memory_order_relaxed));
  if (vars.empty()) return text;
  return _format(key, text, vars);
}

std::vector<std::string> keys(std::string_view prefix) {
  auto& table = _table();
  std::vector<std::string> out;
  // std::string orders by unsigned bytes, which for UTF-8 is code-point order.
  for (auto it = table.lower_bound(prefix); it != table.end() && it->first.starts_with(prefix); ++it)
    out.push_back(it->first);
  return out;
}

std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    if (size_t len = _name_at(text, open + 1)) names.emplace(text.substr(open + 1, len));
  }
  return names;
}

std::string dump_key(std::string_view key, std::string_view lang) {
  const Row& row = _row(key);
  if (!lang.empty()) {
    size_t i = _lang_index(lang);
    if (i >= N_LANGS) throw ValueError("i18n: unknown language " + std::string(lang));
    return _text(row, i);
  }
  std::string out;
  for (size_t i = 0; i < N_LANGS; ++i) {
    out.append(LANGS[i]).append(": ").append(_text(row, i));
    if (i + 1 < N_LANGS) out.push_back('\n');
  }
  return out;
}

}  // namespace kelvory::i18n
