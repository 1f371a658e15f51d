// Context cards. A card matches a query when one of its names (name, then aliases), normalised,
// has words and either all its words are among the query's words (the query contains the name),
// or all the query's words are among its words and the query has three or more characters (the
// name contains the query), or it equals the query. Word sets take letters of every script, so a
// Greek or Armenian name is found like a Russian one.
#include "memory/context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "core/util/words.h"

namespace kelvory::context {

namespace fs = std::filesystem;

namespace {

// Serialises remember and forget against each other; all, find and resolve take no lock of their
// own.
std::mutex g_mu;  // remember and forget

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The main name comes first, then the string aliases in stored order. The name is empty when the
// card has none.
std::vector<std::string> names_of(const json& card) {
  std::vector<std::string> out;
  out.push_back(str(card, "name"));
  if (card.contains("aliases") && card["aliases"].is_array())
    for (const auto& a : card["aliases"])
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

// True when every word of a is in b; an empty a is a subset of anything.
bool subset(const std::vector<std::string>& a, const std::set<std::string>& b) {
  for (const auto& w : a)
    if (!b.count(w)) return false;
  return true;
}

fs::path file_of(const std::string& id) { return dir() / (id + ".json"); }

// The card is written atomically through a .tmp file named after its id in the same directory.
void write_card(const json& card) {
  std::string id = str(card, "id");
  fs::path tmp = dir() / (id + ".tmp");
  json_store::write_atomic(file_of(id), json_store::dump(card, 1), 0644, false, tmp);
}

// A new card id: "<kind>-<slug>", or with "-2", "-3"… when that file exists; the file is
// reserved by an exclusive create, so no card ever takes another entity's file.
std::string reserve_id(const std::string& kind, const std::string& name) {
  std::error_code ec;
  fs::create_directories(dir(), ec);
  std::string base = kind + "-" + slug(name);
  // Tries the plain slug, then the suffixes -2 up to -9999. Any error other than an existing file
  // stops with IoError.
  for (int n = 1; n < 10000; ++n) {
    std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    int fd = ::open(file_of(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return id;
    }
    if (errno != EEXIST) throw IoError("cannot create card " + id + ": " + std::strerror(errno));
  }
  throw IoError("no free card name for " + base);
}

// A fact may be a plain string or an object with a text field; anything else has no text.
std::string fact_text(const json& f) {
  if (f.is_string()) return f.get<std::string>();
  if (f.is_object()) return str(f, "text");
  return {};
}

}  // namespace

// Compatibility decomposition, then lower case, then collapsed whitespace. Every name, alias and
// fact comparison in this file uses this form.
std::string norm(std::string_view s) { return text::collapse_ws(text::lower(text::nfkd(s))); }

// Returns distinct words in first-seen order, as words::each_word splits them.
std::vector<std::string> word_set(std::string_view s) {
  std::string n = text::lower(text::nfkd(s));
  std::vector<std::string> out;
  words::each_word(n, [&](size_t b, size_t e, size_t) {
    std::string w = n.substr(b, e - b);
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(std::move(w));
  });
  return out;
}

std::string slug(std::string_view name) {
  std::u32string in = text::to_u32(text::lower(text::nfkd(name)));
  std::u32string out;
  bool dash = false;
  for (char32_t c : in) {
    // Only ASCII letters and digits, the lowercase Cyrillic range and ё are kept. Each run of
    // other characters becomes one dash, with none at the start.
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || (c >= U'а' && c <= U'я') || c == U'ё';
    if (keep) {
      if (dash && !out.empty()) out += U'-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  // The slug is cut to SLUG_CHARS code points and trailing dashes are removed. An empty result
  // becomes "x".
  if (out.size() > SLUG_CHARS) out.resize(SLUG_CHARS);
  while (!out.empty() && out.back() == U'-') out.pop_back();
  return out.empty() ? std::string("x") : text::from_u32(out);
}

fs::path dir() { return paths::HOME / "context"; }

// Files are read in sorted path order, so results are stable. Non-object files and cards without a
// name are skipped, and a missing directory gives an empty list.
std::vector<json> all() {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  std::vector<json> out;
  for (const auto& f : files) {
    json c = json_store::read_json(f, nullptr);
    if (c.is_object() && !str(c, "name").empty()) out.push_back(std::move(c));
  }
  return out;
}

std::vector<json> find(std::string_view query) {
  std::string q = norm(query);
  // A query under two characters after normalising matches nothing.
  if (text::length(q) < 2) return {};
  auto qw = word_set(q);
  std::set<std::string> qset(qw.begin(), qw.end());
  std::vector<json> out;
  for (auto& card : all()) {
    for (const auto& name : names_of(card)) {
      std::string n = norm(name);
      auto nw = word_set(n);
      if (n.empty() || nw.empty()) continue;
      std::set<std::string> nset(nw.begin(), nw.end());
      // The tests are: name words within query words, query words within name words with a query
      // of three or more characters, or equal normal forms. The query "ab" does not match a card
      // named "ab cd", but "abc" matches "abc de". Each card is added at most once.
      if (subset(nw, qset) || (subset(qw, nset) && !qw.empty() && text::length(q) >= 3) || n == q) {
        out.push_back(card);
        break;
      }
    }
  }
  return out;
}

// An exact normal-form match on any name wins first, in file order. Only then does find run, and
// its result is used when exactly one card matches; otherwise ambiguous, if given, receives the
// candidates.
std::optional<json> resolve(std::string_view name, std::vector<json>* ambiguous) {
  std::string q = norm(name);
  if (q.empty()) return std::nullopt;
  for (auto& card : all())
    for (const auto& n : names_of(card))
      if (norm(n) == q) return card;
  auto found = find(name);
  if (found.size() == 1) return found[0];
  if (found.size() > 1 && ambiguous) *ambiguous = found;
  return std::nullopt;
}

json remember(const json& items) {
  std::lock_guard lock(g_mu);
  json changed = json::array();
  if (!items.is_array()) return changed;
  std::string today = timefmt::today();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    std::string name = text::strip(str(item, "name"));
    if (name.empty()) continue;
    std::string kind = str(item, "kind");
    // An unknown kind falls back to project.
    if (kind != "person" && kind != "project" && kind != "org") kind = "project";
    json card;
    // An existing card is extended. Otherwise a new id is reserved, which creates the card's file
    // at once.
    if (auto found = resolve(name)) {
      card = *found;
    } else {
      card = {{"id", reserve_id(kind, name)}, {"kind", kind}, {"name", name}, {"aliases", json::array()},
              {"facts", json::array()}, {"updated", today}};
    }
    if (!card.contains("aliases") || !card["aliases"].is_array()) card["aliases"] = json::array();
    if (!card.contains("facts") || !card["facts"].is_array()) card["facts"] = json::array();
    if (item.contains("aliases") && item["aliases"].is_array()) {
      for (const auto& a : item["aliases"]) {
        if (!a.is_string()) continue;
        std::string alias = text::strip(a.get<std::string>());
        if (alias.empty()) continue;
        std::string na = norm(alias);
        bool known = na == norm(str(card, "name"));
        // An alias equal by normal form to the card's name or any stored alias is not added again.
        for (const auto& have : card["aliases"]) known = known || (have.is_string() && norm(have.get<std::string>()) == na);
        if (!known) card["aliases"].push_back(alias);
      }
    }
    if (item.contains("facts") && item["facts"].is_array()) {
      for (const auto& f : item["facts"]) {
        std::string t = text::strip(fact_text(f));
        if (t.empty()) continue;
        std::string nt = norm(t);
        bool known = false;
        for (const auto& have : card["facts"]) known = known || norm(str(have, "text")) == nt;
        // A fact already on the card by normal form is skipped. New facts are cut to FACT_CHARS,
        // dated today and given the source "chat" when none is supplied.
        if (known) continue;
        std::string source = f.is_object() ? text::strip(str(f, "source")) : std::string();
        card["facts"].push_back({{"text", text::cut(t, FACT_CHARS, "")}, {"date", today},
                                 {"source", source.empty() ? "chat" : source}});
      }
    }
    json& facts = card["facts"];
    // The oldest facts are dropped from the front, so MAX_FACTS + 3 facts lose their first 3.
    if (facts.size() > MAX_FACTS) facts.erase(facts.begin(), facts.begin() + long(facts.size() - MAX_FACTS));
    card["updated"] = today;
    // Every card touched is written and dated today, even when nothing was added.
    write_card(card);
    // One item naming a card twice in a batch changes it once in the answer.
    bool listed = false;
    // A later item resolving to the same card replaces the earlier entry with the card's latest
    // state.
    for (auto& c : changed)
      if (str(c, "id") == str(card, "id")) c = card, listed = true;
    if (!listed) changed.push_back(card);
  }
  return changed;
}

// An empty fact matches every fact. Otherwise it is a substring test on normal forms.
std::vector<std::string> matching_facts(const json& card, std::string_view fact) {
  std::vector<std::string> out;
  std::string nf = norm(fact);
  if (!card.contains("facts") || !card["facts"].is_array()) return out;
  for (const auto& f : card["facts"]) {
    std::string t = str(f, "text");
    if (nf.empty() || norm(t).find(nf) != std::string::npos) out.push_back(t);
  }
  return out;
}

json forget(std::string_view name, std::string_view fact, std::string_view card_id) {
  std::lock_guard lock(g_mu);
  std::optional<json> card;
  // A card id is read directly and accepted only when the file's id field agrees; without an id,
  // the name is resolved.
  if (!card_id.empty()) {
    json c = json_store::read_json(file_of(std::string(card_id)), nullptr);
    if (c.is_object() && str(c, "id") == card_id) card = c;
  } else {
    card = resolve(name);
  }
  if (!card) return nullptr;
  std::string nf = norm(fact);
  // An empty fact deletes the whole card file.
  if (nf.empty()) {
    std::error_code ec;
    fs::remove(file_of(str(*card, "id")), ec);
    return *card;
  }
  json kept = json::array();
  // Facts whose normal form contains the given fact are removed. In both branches the card is
  // returned as it was before the change.
  for (const auto& f : (*card)["facts"])
    if (norm(str(f, "text")).find(nf) == std::string::npos) kept.push_back(f);
  json changed = *card;
  changed["facts"] = kept;
  changed["updated"] = timefmt::today();
  write_card(changed);
  return *card;
}

// Aliases come before the kind in this heading, unlike cards::render.
std::string render_card(const json& card) {
  std::vector<std::string> lines;
  std::vector<std::string> aliases;
  if (card.contains("aliases") && card["aliases"].is_array())
    for (const auto& a : card["aliases"])
      if (a.is_string()) aliases.push_back(a.get<std::string>());
  std::string head = "### " + str(card, "name");
  if (!aliases.empty()) head += " (он же: " + text::join(aliases, ", ") + ")";
  head += " — " + str(card, "kind");
  lines.push_back(head);
  if (card.contains("facts") && card["facts"].is_array())
    for (const auto& f : card["facts"])
      lines.push_back("- " + str(f, "text") + " [" + str(f, "date") + ", " + str(f, "source") + "]");
  return text::join(lines, "\n");
}

std::string render(const std::vector<json>& cards) {
  if (cards.empty()) return "Карточек нет.";
  std::vector<std::string> parts;
  for (const auto& c : cards) parts.push_back(render_card(c));
  return text::join(parts, "\n");
}

// Counts .json files without reading them, so files that all() would skip are still counted.
size_t count() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".json") ++n;
  return n;
}

}  // namespace kelvory::context
