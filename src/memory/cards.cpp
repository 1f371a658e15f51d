// People cards.
//
// Card fields: name (the context card's, else the requested), kind (the context card's; else
// person with contact facts or a space in the name, else org), aliases (the names searched but
// the card's own), context (the context card's facts), last_contact, contacts (≤ 5),
// promises_theirs, promises_mine, money, deadlines (≤ 10 each), agreements (agreements then
// decisions, ≤ 12), facts_total. Facts are the registry's open team facts, newest first.
#include "memory/cards.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/context.h"
#include "memory/facts.h"
#include "memory/msg_index.h"

namespace kelvory::cards {

namespace {

constexpr double DAY = 86400;

// A missing key and a non-string value both read as an empty string.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A bare name: a single word once normalised.
bool bare(const std::string& name) {
  // Normalising collapses whitespace, so a single word with surrounding spaces is still bare,
  // while any name with two words is not.
  std::string n = context::norm(name);
  return !n.empty() && n.find(' ') == std::string::npos;
}

// ulower(text): ICU lower case, for name matches inside the index (SQLite's lower() is ASCII-only).
void ulower(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* t = sqlite3_value_text(argv[0]);
  if (!t) {
    sqlite3_result_null(ctx);
    return;
  }
  std::string_view s(reinterpret_cast<const char*>(t), size_t(sqlite3_value_bytes(argv[0])));
  // Pure ASCII takes a byte-wise path that lowers only A–Z. Any byte at or above 0x80 sends the
  // whole string through text::lower.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  } else {
    out = text::lower(s);
  }
  // SQLITE_TRANSIENT makes SQLite copy the result before out is destroyed.
  sqlite3_result_text(ctx, out.data(), int(out.size()), SQLITE_TRANSIENT);
}

// The function is registered per connection and must be in place before any statement that calls
// ulower is prepared, as last_contact does.
void register_ulower(sqlite::Db& db) {
  sqlite3_create_function_v2(db.raw(), "ulower", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ulower, nullptr,
                             nullptr, nullptr);
}

// One open fact of the window, as the entity list and stitching read it.
struct Seen {
  std::string who, org, who_key, chat, source, names_lower;
  double ts = 0;
};

// Reads open facts no older than the given number of days, newest first with id breaking ties, so
// callers can treat the first match as the newest. NULL columns come back as empty strings.
std::vector<Seen> seen_facts(double days) {
  facts::Reading reading;
  sqlite::Db& db = reading.db();
  auto st = db.prepare(
      "SELECT coalesce(who,''), coalesce(org,''), coalesce(who_key,''), coalesce(chat,''), coalesce(ref,''), "
      "coalesce(names_lower,''), ts FROM facts WHERE status = 'open' AND ts >= ? ORDER BY ts DESC, id DESC");
  st.bind_all(timefmt::now() - days * DAY);
  std::vector<Seen> out;
  while (st.step()) {
    Seen s;
    s.who = text::strip(st.col_view(0));
    s.org = text::strip(st.col_view(1));
    s.who_key = st.col_text(2);
    s.chat = st.col_text(3);
    auto ref = st.col_view(4);
    // The source is the part of ref before the first colon, or the whole ref when it has none.
    s.source = std::string(ref.substr(0, ref.find(':')));
    s.names_lower = st.col_text(5);
    s.ts = st.col_double(6);
    out.push_back(std::move(s));
  }
  return out;
}

// Names in facts, most frequent first (ties: first seen, i.e. newest).
std::vector<std::pair<std::string, int>> name_counts(const std::vector<Seen>& facts) {
  std::vector<std::pair<std::string, int>> out;
  std::unordered_map<std::string, size_t> at;
  auto add = [&](const std::string& n) {
    // Names shorter than two characters are ignored.
    if (text::length(n) < 2) return;
    // try_emplace records the name's position in out on first sight; later sightings only raise
    // its count.
    auto [it, fresh] = at.try_emplace(n, out.size());
    if (fresh) out.emplace_back(n, 0);
    ++out[it->second].second;
  };
  for (const auto& f : facts) {
    add(f.who);
    // A fact whose org equals its who counts once for that name.
    if (f.org != f.who) add(f.org);
  }
  // stable_sort keeps the first-seen, newest order among equal counts.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second > b.second; });
  return out;
}

// count is the number of facts of this identity, chat is the chat name of its first (newest) fact,
// and last_ts is its newest fact time.
struct Identity {
  int count = 0;
  std::string chat;
  double last_ts = 0;
};
// name -> identity key -> (facts, a chat name, newest fact time), keys in first-seen order.
using Identities = std::map<std::string, std::vector<std::pair<std::string, Identity>>>;

Identities identities(const std::vector<Seen>& facts) {
  Identities out;
  for (const auto& f : facts) {
    // Facts without a who are left out, so an org alone makes no identity.
    if (f.who.empty()) continue;
    auto& keys = out[f.who];
    auto it = std::find_if(keys.begin(), keys.end(), [&](auto& k) { return k.first == f.who_key; });
    if (it == keys.end()) {
      // The chat comes from the first fact seen for the key.
      keys.push_back({f.who_key, Identity{0, f.chat, f.ts}});
      it = keys.end() - 1;
    }
    ++it->second.count;
    // last_ts keeps the maximum whatever the input order.
    it->second.last_ts = std::max(it->second.last_ts, f.ts);
  }
  return out;
}

// Drops everything from the last bar on, so "a|b|c" gives "a|b". A key with no bar gives an empty
// string.
std::string chat_of_key(const std::string& key) {
  size_t bar = key.rfind('|');
  return bar == std::string::npos ? std::string() : key.substr(0, bar);
}

// "source|chat_id" of the identities of the first name equal to `name` once normalised.
std::set<std::string> chats_of(const Identities& ids, const std::string& name) {
  std::set<std::string> out;
  std::string n = context::norm(name);
  for (const auto& [who, keys] : ids) {
    if (context::norm(who) != n) continue;
    for (const auto& [key, _] : keys)
      if (!key.empty()) out.insert(chat_of_key(key));
    // Identities is an ordered map, so the first match is in name order and the search stops
    // there. Empty identity keys add no chat.
    break;
  }
  return out;
}

// Output follows the order of kinds, keeping input order within each kind, and stops at max. With
// agreement then decision and max 12, decisions fill only what agreements leave.
json fact_list(const std::vector<json>& facts, std::initializer_list<const char*> kinds, size_t max) {
  json out = json::array();
  for (const char* k : kinds)
    for (const auto& f : facts)
      if (out.size() < max && f["kind"] == k) out.push_back(f);
  return out;
}

// Removes an optional Markdown code fence, with or without a json tag, around the model's answer,
// trimming whitespace at each step.
std::string strip_fences(std::string s) {
  s = text::strip(s);
  if (text::starts_with(s, "```")) {
    s = s.substr(3);
    if (text::starts_with(s, "json")) s = s.substr(4);
  }
  s = text::strip(s);
  if (text::ends_with(s, "```")) s = s.substr(0, s.size() - 3);
  return text::strip(s);
}

// Sent as the model's instructions. The reply must be a JSON object with a groups array, which
// stitch_aliases checks before use.
const char* STITCH_INSTRUCTIONS =
    "В списке — имена людей и компаний из рабочих чатов одной команды; каждая строка — имя, его источник и чат, "
    "где оно встретилось. Сгруппируй имена, которые с высокой уверенностью означают одного и того же человека или "
    "одну и ту же компанию: транслитерация одного имени, полное имя и только имя (ТОЛЬКО если голое имя "
    "встречается в том же чате, что и полное), компания с правовой формой и без неё. Одно и то же имя в разных "
    "чатах — разные люди, никогда не объединяй их. Ответ — строгий JSON {\"groups\": [{\"kind\": \"person|org\", "
    "\"name\": \"каноническое имя\", \"aliases\": [\"...\"]}]}. Группы из одного имени не выводи.";

}  // namespace

// The requested name comes first. Repeats are detected by normal form, but the first spelling is
// kept. Only the first context card found contributes names.
std::vector<std::string> aliases_of(const std::string& name) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& n) {
    std::string k = context::norm(n);
    if (k.empty() || !seen.insert(k).second) return;
    out.push_back(n);
  };
  add(name);
  auto found = context::find(name);
  if (!found.empty()) {
    add(str(found[0], "name"));
    if (found[0].contains("aliases") && found[0]["aliases"].is_array())
      for (const auto& a : found[0]["aliases"])
        if (a.is_string()) add(a.get<std::string>());
  }
  return out;
}

json last_contact(const std::vector<std::string>& names) {
  // Each call opens its own index connection.
  sqlite::Db db = msg_index::connect();
  register_ulower(db);
  auto st = db.prepare(
      "SELECT chat_name, ts, text FROM messages WHERE kind != 'attachment' AND "
      "(instr(ulower(sender), ?1) > 0 OR instr(ulower(chat_name), ?1) > 0) ORDER BY ts DESC LIMIT 1");
  json best = nullptr;
  for (const auto& n : names) {
    // Lowered to compare with ulower's output; blank names are skipped.
    std::string l = text::lower(text::strip(n));
    if (l.empty()) continue;
    // reset lets the same statement be rebound and run again for each name.
    st.reset();
    st.bind(1, l);
    if (!st.step()) continue;
    double ts = st.col_double(1);
    // The newest hit across all names wins, with its text cut to 160 characters.
    if (best.is_null() || ts > best["ts"].get<double>())
      best = {{"chat", st.col_text(0)}, {"ts", ts}, {"text", text::cut(st.col_text(2), 160, "")}};
  }
  return best;
}

json build(const std::string& name, double days, const std::string& who_key) {
  // With a who_key, only that identity is searched, up to KEY_LIMIT facts, under the given name
  // alone. Otherwise every alias is searched, up to NAME_LIMIT facts each.
  std::vector<std::string> names = who_key.empty() ? aliases_of(name) : std::vector<std::string>{name};
  std::vector<json> found;
  std::set<std::int64_t> ids;
  auto take = [&](const json& list) {
    for (const auto& f : list)
      if (ids.insert(f["id"].get<std::int64_t>()).second) found.push_back(f);
  };
  if (!who_key.empty()) {
    facts::Query q;
    q.who_key = who_key;
    q.days = days;
    q.limit = KEY_LIMIT;
    take(facts::search(q));
  } else {
    for (const auto& n : names) {
      facts::Query q;
      q.who = n;
      q.days = days;
      q.limit = NAME_LIMIT;
      take(facts::search(q));
    }
  }
  // Merged results are reordered newest first; stable_sort keeps search order among equal times.
  std::stable_sort(found.begin(), found.end(),
                   [](const json& a, const json& b) { return a["ts"].get<double>() > b["ts"].get<double>(); });
  auto ctx = context::find(name);
  std::optional<json> card;
  if (!ctx.empty()) card = ctx[0];
  json out = json::object();
  out["name"] = card ? str(*card, "name") : name;
  json contacts = fact_list(found, {"contact"}, 5);
  if (card) out["kind"] = str(*card, "kind");
  else out["kind"] = (!contacts.empty() || name.find(' ') != std::string::npos) ? "person" : "org";
  json aliases = json::array();
  // Aliases are every searched name except the card's own name, compared by normal form.
  std::string own = context::norm(out["name"].get<std::string>());
  for (const auto& n : names)
    if (context::norm(n) != own) aliases.push_back(n);
  out["aliases"] = aliases;
  out["context"] = card && (*card).contains("facts") && (*card)["facts"].is_array() ? (*card)["facts"] : json::array();
  out["last_contact"] = last_contact(names);
  out["contacts"] = contacts;
  out["promises_theirs"] = fact_list(found, {"promise_theirs"}, 10);
  out["promises_mine"] = fact_list(found, {"promise_mine"}, 10);
  out["money"] = fact_list(found, {"price"}, 10);
  out["deadlines"] = fact_list(found, {"deadline"}, 10);
  out["agreements"] = fact_list(found, {"agreement", "decision"}, 12);
  // facts_total counts every distinct fact found, not only those in the capped lists.
  out["facts_total"] = found.size();
  return out;
}

std::string render(const json& card, CiteBook* book) {
  std::vector<std::string> lines;
  std::string head = "### " + str(card, "name") + " — " + str(card, "kind");
  std::vector<std::string> aliases;
  for (const auto& a : card.value("aliases", json::array()))
    if (a.is_string()) aliases.push_back(a.get<std::string>());
  if (!aliases.empty()) head += " (он же: " + text::join(aliases, ", ") + ")";
  lines.push_back(head);
  const json ctx = card.value("context", json::array());
  for (const auto& f : ctx)
    lines.push_back("- " + str(f, "text") + " [" + str(f, "date") + ", " + str(f, "source") + "]");
  // last_contact may be null or missing; only an object adds a line.
  const json& lc = card.contains("last_contact") ? card["last_contact"] : json(nullptr);
  if (lc.is_object())
    lines.push_back("- последний контакт: " + timefmt::local(lc.value("ts", 0.0), "%d.%m.%y") + " · " + str(lc, "chat") +
                    ": «" + text::cut(str(lc, "text"), 100, "") + "»");
  bool any = false;
  // Sections appear in this fixed order, and empty ones are left out.
  for (auto [key, title] : {std::pair{"contacts", "Контакты"}, {"promises_theirs", "Обещали нам"},
                            {"promises_mine", "Обещали мы"}, {"money", "Деньги"}, {"deadlines", "Сроки"},
                            {"agreements", "Договорённости и решения"}}) {
    json list = card.value(key, json::array());
    if (list.empty()) continue;
    any = true;
    lines.push_back(std::string("**") + title + "**");
    lines.push_back(facts::render(list, book));
  }
  // The placeholder appears only when neither a section nor a context fact was written.
  if (!any && ctx.empty()) lines.push_back("- фактов пока нет");
  return text::join(lines, "\n");
}

json entities(int limit, int min_facts) {
  auto facts = seen_facts(DEFAULT_DAYS);
  auto counts = name_counts(facts);
  auto ids = identities(facts);
  json out = json::array();
  int taken = 0;
  for (const auto& [name, n] : counts) {
    // Counts are sorted, so the first name below min_facts ends the list. limit counts names, not
    // output rows, because one name can expand to several rows.
    if (n < min_facts) break;
    if (taken >= limit) break;
    ++taken;
    std::string low = text::lower(name);
    double last = 0;
    for (const auto& f : facts)  // newest first: the first hit is the newest
      if (f.names_lower.find(low) != std::string::npos) {
        last = f.ts;
        break;
      }
    auto it = ids.find(name);
    std::set<std::string> chats;
    if (it != ids.end())
      for (const auto& [key, _] : it->second)
        if (!key.empty()) chats.insert(chat_of_key(key));
    // A one-word name seen in more than one chat is split into one row per identity, most facts
    // first, each with that identity's key, count and newest time. Empty keys produce no row.
    if (bare(name) && chats.size() > 1 && it != ids.end()) {
      auto keys = it->second;
      std::stable_sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.second.count > b.second.count; });
      for (const auto& [key, id] : keys) {
        if (key.empty()) continue;
        std::string label = id.chat.empty() ? name : name + " (" + id.chat + ")";
        out.push_back({{"name", name}, {"label", label}, {"key", key}, {"facts", id.count}, {"last_ts", id.last_ts}});
      }
    } else {
      // Otherwise there is one row with an empty key, carrying the name's overall count.
      out.push_back({{"name", name}, {"label", name}, {"key", ""}, {"facts", n}, {"last_ts", last}});
    }
  }
  return out;
}

int stitch_aliases(const ModelCall& model) {
  {
    auto facts = seen_facts(DEFAULT_DAYS);
    auto counts = name_counts(facts);
    // Only the MAX_NAMES most frequent names are sent; fewer than two leave nothing to group.
    if (counts.size() > MAX_NAMES) counts.resize(MAX_NAMES);
    if (counts.size() < 2) return 0;
    auto ids = identities(facts);
    // (source, chat name) pairs of each name.
    std::map<std::string, std::set<std::pair<std::string, std::string>>> places;
    for (const auto& f : facts) {
      if (!f.who.empty()) places[f.who].insert({f.source, f.chat});
      if (!f.org.empty()) places[f.org].insert({f.source, f.chat});
    }
    std::set<std::string> sent;
    std::vector<std::string> lines;
    for (const auto& [name, _] : counts) {
      sent.insert(name);
      std::vector<std::string> where;
      for (const auto& [src, chat] : places[name]) {
        // At most three places per name go into the prompt line.
        if (where.size() >= 3) break;
        where.push_back(src + " · " + chat);
      }
      // Each input line is the name followed by its source · chat places, or a dash when there are
      // none.
      lines.push_back(name + " · " + (where.empty() ? std::string("—") : text::join(where, "; ")));
    }
    json parsed;
    try {
      parsed = json::parse(strip_fences(model(STITCH_INSTRUCTIONS, text::join(lines, "\n"))));
    } catch (const std::exception&) {
      return 0;  // retried at the next pass
    }
    // A reply without a groups array is treated like a failed call.
    if (!parsed.is_object() || !parsed.contains("groups") || !parsed["groups"].is_array()) return 0;
    json items = json::array();
    for (const auto& g : parsed["groups"]) {
      if (!g.is_object()) continue;
      std::string name = text::strip(str(g, "name"));
      // Only names that were sent are accepted, both as group names and as aliases. The group name
      // itself is dropped from its aliases.
      if (name.empty() || !sent.count(name)) continue;
      std::vector<std::string> aliases;
      if (g.contains("aliases") && g["aliases"].is_array())
        for (const auto& a : g["aliases"]) {
          if (!a.is_string()) continue;
          std::string t = text::strip(a.get<std::string>());
          if (!t.empty() && sent.count(t) && t != name) aliases.push_back(t);
        }
      // full_chats gathers the chats of every multi-word name in the group.
      std::set<std::string> full_chats;
      for (const auto& n : aliases)
        if (!bare(n))
          for (auto& c : chats_of(ids, n)) full_chats.insert(c);
      if (!bare(name))
        for (auto& c : chats_of(ids, name)) full_chats.insert(c);
      json keep = json::array();
      // Multi-word aliases are kept as given. A one-word alias is kept only if it was seen in one
      // of those chats, so a bare name in an unrelated chat is not merged.
      for (const auto& a : aliases) {
        if (!bare(a)) {
          keep.push_back(a);
          continue;
        }
        for (const auto& c : chats_of(ids, a))
          if (full_chats.count(c)) {
            keep.push_back(a);
            break;
          }
      }
      // Groups left with no alias are skipped.
      if (keep.empty()) continue;
      // Any kind other than person becomes org. facts is empty, so remember only adds aliases.
      items.push_back({{"name", name}, {"kind", str(g, "kind") == "person" ? "person" : "org"}, {"aliases", keep},
                       {"facts", json::array()}});
    }
    if (items.empty()) return 0;
    // Returns the number of cards remember reports as changed, which is smaller than the number of
    // items when two groups resolve to the same card.
    return static_cast<int>(context::remember(items).size());
  }
}

}  // namespace kelvory::cards
