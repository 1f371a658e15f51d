/*
 * Reads and writes the `projects` list of a configuration object, passing each entry through
 * `clean` so that readers see records with the same fields and bounded sizes. `list_projects` is
 * the read path that `project_of`, `suggest` and `render` share. `save_projects` is the writer and
 * gives missing ids random hex values that do not clash with any id in the same save. `suggest`
 * also queries the message index for busy chats that no project links yet. `render` turns the
 * cleaned list into instruction text grouped by tier.
 */
#include "memory/projects.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "core/util/log.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"

namespace kelvory::projects {

namespace {

// Reads a field as text. Strings come back as they are and integers in decimal, so an id of 42
// becomes "42". A missing key, any other type or a non-object gives the empty string.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return "";
}

// Strips before cutting, so the limit counts only the text that is kept.
std::string trimmed(const json& j, const char* key, size_t max) { return text::cut(text::strip(str(j, key)), max, ""); }

// Exact, linear match against the first n entries of a fixed array; the caller passes the array's
// length.
bool one_of(const std::string& v, const char* const* names, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (v == names[i]) return true;
  return false;
}

// Three random bytes become "p" and six hex digits; bytes 0x0a 0xff 0x01 give "p0aff01". The
// 8-byte buffer holds those 7 characters and the terminator. Throws when OpenSSL cannot supply
// random bytes.
std::string fresh_hex_id() {
  unsigned char b[3];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a project id");
  char out[8];
  std::snprintf(out, sizeof out, "p%02x%02x%02x", b[0], b[1], b[2]);
  return out;
}

// Display label of a tier for `render`; "tail" and any unknown tier share the last label.
const char* tier_label(const std::string& t) {
  if (t == "feeds") return "кормит";
  if (t == "drives") return "драйвит";
  if (t == "personal") return "личное";
  return "длинный хвост";
}

// Display label of a stage; "active" and any unknown stage share the last label.
const char* stage_label(const std::string& s) {
  if (s == "idea") return "идея";
  if (s == "paused") return "на паузе";
  if (s == "done") return "закрыт";
  return "в работе";
}

}  // namespace

std::string norm(std::string_view s) { return text::collapse_ws(text::lower(text::nfkd(s))); }

std::string profile(const json& cfg) {
  return str(cfg, "attention_profile") == "employee" ? "employee" : "builder";
}

// Builds a new object with exactly the fields id, name, goal, stage, tier, chats and people, so
// extra keys of the input never reach storage.
std::optional<json> clean(const json& item, bool fresh_id) {
  if (!item.is_object()) return std::nullopt;
  std::string name = trimmed(item, "name", MAX_NAME);
  if (name.empty()) return std::nullopt;
  // With `fresh_id` false an empty id stays empty; `save_projects` then assigns one itself.
  std::string id = text::cut(text::strip(str(item, "id")), MAX_ID, "");
  if (id.empty() && fresh_id) id = fresh_hex_id();
  std::string stage = str(item, "stage"), tier = str(item, "tier");
  // The literal 4 is the length of STAGES and of TIERS; a missing or unknown value falls back to
  // the default.
  if (!one_of(stage, STAGES, 4)) stage = "active";
  if (!one_of(tier, TIERS, 4)) tier = "tail";
  json chats = json::array();
  if (auto it = item.find("chats"); it != item.end() && it->is_array())
    for (const auto& c : *it) {
      // The cap is checked before each entry and only valid chats are counted. Entries without a
      // source or chat id are skipped and do not use up the limit of MAX_CHATS.
      if (chats.size() >= MAX_CHATS) break;
      std::string source = trimmed(c, "source", MAX_CHAT_SOURCE);
      std::string chat_id = text::cut(str(c, "chat_id"), MAX_CHAT_ID, "");
      if (source.empty() || chat_id.empty()) continue;
      chats.push_back({{"source", source}, {"chat_id", chat_id}, {"name", text::cut(str(c, "name"), MAX_CHAT_NAME, "")}});
    }
  json people = json::array();
  if (auto it = item.find("people"); it != item.end() && it->is_array())
    for (const auto& p : *it) {
      if (people.size() >= MAX_PEOPLE) break;
      // Non-string entries and names that are blank after stripping are dropped.
      std::string n = p.is_string() ? text::cut(text::strip(p.get<std::string>()), MAX_PERSON, "") : "";
      if (!n.empty()) people.push_back(n);
    }
  json out = json::object();
  out["id"] = id;
  out["name"] = name;
  out["goal"] = trimmed(item, "goal", MAX_GOAL);
  out["stage"] = stage;
  out["tier"] = tier;
  out["chats"] = std::move(chats);
  out["people"] = std::move(people);
  return out;
}

// A missing or non-array `projects` gives an empty array. Entries that `clean` rejects are left
// out. No ids are generated here, so a stored entry may come back with an empty id.
json list_projects(const json& cfg) {
  json out = json::array();
  auto it = cfg.is_object() ? cfg.find("projects") : cfg.end();
  if (it == cfg.end() || !it->is_array()) return out;
  for (const auto& p : *it)
    if (auto c = clean(p, false)) out.push_back(std::move(*c));
  return out;
}

// Gathers every given id first, stripped and cut the same way as in `clean`, so that a generated
// id can never equal an id that a later entry brings. A non-array `items` stores an empty list.
json save_projects(json& cfg, const json& items) {
  std::set<std::string> given;
  if (items.is_array())
    for (const auto& p : items) given.insert(text::cut(text::strip(str(p, "id")), MAX_ID, ""));
  std::set<std::string> seen;
  json out = json::array();
  if (items.is_array())
    for (const auto& p : items) {
      auto c = clean(p, false);
      if (!c) continue;
      std::string id = (*c)["id"].get<std::string>();
      if (id.empty()) {
        // Retries until the id is new against both the given and the kept ids; three bytes allow
        // 16,777,216 values.
        do id = fresh_hex_id();
        while (given.count(id) || seen.count(id));
        (*c)["id"] = id;
      }
      // The first entry wins a repeated id; later ones with the same id are dropped whole.
      if (!seen.insert(id).second) continue;  // a later entry with an id already taken
      out.push_back(std::move(*c));
    }
  // Replaces the whole list in `cfg`; writing the file is up to the caller.
  cfg["projects"] = out;
  return out;
}

json project_of(const json& cfg, std::string_view source, std::string_view chat_id, std::string_view chat_name,
                std::string_view person) {
  // Each pass below scans every project before the next pass starts. A chat-id match in a later
  // project therefore beats a name match in an earlier one.
  json list = list_projects(cfg);
  if (!source.empty() && !chat_id.empty())
    for (const auto& p : list)
      for (const auto& c : p["chats"])
        if (c["source"] == source && c["chat_id"] == chat_id) return p;
  // Names and people compare through `norm`, while source and chat id must match exactly.
  if (std::string n = norm(chat_name); !n.empty())
    for (const auto& p : list)
      for (const auto& c : p["chats"])
        if (norm(c["name"].get<std::string>()) == n) return p;
  if (std::string n = norm(person); !n.empty())
    for (const auto& p : list)
      for (const auto& who : p["people"])
        if (norm(who.get<std::string>()) == n) return p;
  // json null, not an empty object, when no project matches.
  return nullptr;
}

int tier_bonus(const json& cfg, std::string_view tier) {
  if (tier == "feeds") return 15;
  if (tier == "drives") return 8;
  if (tier == "personal") return profile(cfg) == "employee" ? 10 : -10;
  return 0;
}

json suggest(const json& cfg, int days, size_t limit) {
  json out = json::array();
  // Chats already linked to a project are collected first so they are never suggested again.
  std::set<std::pair<std::string, std::string>> linked;
  for (const auto& p : list_projects(cfg))
    for (const auto& c : p["chats"]) linked.emplace(c["source"].get<std::string>(), c["chat_id"].get<std::string>());
  // Start of the window in epoch seconds; the default of 90 days reaches 7,776,000 seconds back.
  double since = timefmt::now() - double(days) * 86400.0;
  // Any failure to connect, prepare or step is logged at the catch below, and the candidates
  // gathered so far are still returned.
  try {
    auto db = msg_index::connect();
    // Grouping a quarter of rows sorts a few hundred thousand keys: SQLite's temporary files (in
    // the page cache) do that about twice as fast here as its in-memory store, and this one-off
    // read gains nothing from the mapping of the file.
    db.exec("PRAGMA temp_store=FILE; PRAGMA mmap_size=0");
    // The window's rows in time order: they lie close together in the table, where the chat
    // index would visit every chat's rows across the whole archive.
    auto grouped = db.prepare(
        "SELECT source, chat_id, COUNT(*) AS n, COUNT(DISTINCT sender) AS people "
        "FROM messages INDEXED BY idx_msg_ts WHERE ts >= ?1 AND source <> 'mail' "
        "AND COALESCE(kind, '') NOT IN ('event', 'attachment') "
        "GROUP BY source, chat_id HAVING people >= 3 AND n >= 20");
    grouped.bind(1, since);
    struct Group {
      std::string source, chat_id;
      std::int64_t n = 0;
    };
    std::vector<Group> groups;
    while (grouped.step()) groups.push_back({grouped.col_text(0), grouped.col_text(1), grouped.col_int(2)});
    // Most messages first, at most 60 groups.
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.n > b.n; });
    if (groups.size() > 60) groups.resize(60);
    auto top = db.prepare(
        "SELECT sender, COUNT(*) AS n FROM messages WHERE source = ?1 AND chat_id = ?2 AND ts >= ?3 "
        "AND source <> 'mail' AND COALESCE(kind, '') NOT IN ('event', 'attachment') "
        "AND COALESCE(is_me, 0) = 0 AND COALESCE(sender, '') <> '' GROUP BY sender ORDER BY n DESC, sender LIMIT 3");
    // A chat's current name is the one of its newest row.
    auto name_of = db.prepare("SELECT chat_name FROM messages WHERE source = ?1 AND chat_id = ?2 ORDER BY ts DESC LIMIT 1");
    for (const Group& g : groups) {
      if (out.size() >= limit) break;
      if (linked.count({g.source, g.chat_id})) continue;
      // Resets the prepared statement so it can be bound again and rerun for each group.
      name_of.reset();
      name_of.bind(1, g.source).bind(2, g.chat_id);
      // A chat with no row or a blank newest name is skipped, because a suggestion needs a name.
      std::string chat_name = name_of.step() ? text::strip(name_of.col_text(0)) : "";
      if (chat_name.empty()) continue;
      json people = json::array();
      top.reset();
      // Top senders leave out the user's own rows and blank senders. Ties are broken by sender
      // name, so at most three names come back.
      top.bind(1, g.source).bind(2, g.chat_id).bind(3, since);
      while (top.step()) people.push_back(top.col_text(0));
      // Has the shape of a cleaned project with the default stage and tier, plus `messages`. The
      // project name is cut to MAX_NAME while the chat's own name stays whole.
      out.push_back({{"name", text::cut(chat_name, MAX_NAME, "")},
                     {"goal", ""},
                     {"stage", "active"},
                     {"tier", "tail"},
                     {"chats", json::array({{{"source", g.source}, {"chat_id", g.chat_id}, {"name", chat_name}}})},
                     {"people", people},
                     {"messages", g.n}});
    }
  } catch (const std::exception& e) {
    log::warn("projects: suggestions cut short: {}", e.what());
  }
  return out;
}

// Produces one header line whose attention split depends on the profile, then one line per
// project. Projects are grouped by tier in TIERS order and keep list order within a tier.
std::string render(const json& cfg) {
  json list = list_projects(cfg);
  if (list.empty()) return "";
  bool employee = profile(cfg) == "employee";
  std::vector<std::string> lines;
  lines.push_back(std::string("Столбы внимания пользователя (профиль: ") + (employee ? "сотрудник" : "билдер") + "; " +
                  (employee ? "70 % внимания — личное и текущая работа, 30 % — проекты"
                            : "70 % внимания — проекты, 30 % — личное") +
                  "). Проекты — отдельные сущности: людей, факты и задачи одного проекта не приписывать другому; "
                  "в дайджесте и находках группируй по проектам, начиная с яруса «кормит».");
  for (const char* tier : TIERS)
    for (const auto& p : list) {
      // Compares the json string field directly with the C string.
      if (p["tier"] != tier) continue;
      std::string l = "- " + p["name"].get<std::string>() + " [" + tier_label(tier) + ", " +
                      stage_label(p["stage"].get<std::string>()) + "]";
      if (std::string goal = p["goal"].get<std::string>(); !goal.empty()) l += ": цель — " + goal;
      std::vector<std::string> chats, people;
      for (const auto& c : p["chats"]) {
        // A line shows at most 8 chats and 10 people; a chat without a name shows its chat id.
        if (chats.size() >= 8) break;
        std::string n = c["name"].get<std::string>();
        chats.push_back(n.empty() ? c["chat_id"].get<std::string>() : n);
      }
      for (const auto& who : p["people"]) {
        if (people.size() >= 10) break;
        people.push_back(who.get<std::string>());
      }
      if (!chats.empty()) l += "; чаты: " + text::join(chats, ", ");
      if (!people.empty()) l += "; люди: " + text::join(people, ", ");
      lines.push_back(std::move(l));
    }
  return text::join(lines, "\n");
}

}  // namespace kelvory::projects
