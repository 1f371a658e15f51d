// The team's tools: internet search and the known-problem base (both served by the back-end),
// the register of project submissions kept in a Teams chat, and the analyst employee, who answers
// with its own card of tables and charts.
#include <algorithm>
#include <cmath>
#include <set>

#include "agent/loop.h"
#include "agent/tools.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "employees/usage.h"

namespace kelvory {

using namespace tools;

namespace {

// Queries for web search and for the known-problem base are stripped and then cut to this many
// characters before they are sent to the back-end.
constexpr size_t WEB_QUERY_MAX = 300;
constexpr double WEB_TIMEOUT_S = 120;
constexpr double KB_TIMEOUT_S = 60;
// Each known-problem hit's text is cut to this length; POC_TEXT_MAX does the same for each
// submission shown in full.
constexpr size_t KB_TEXT_MAX = 700;
constexpr size_t POC_TEXT_MAX = 4000;
// The first matching pass looks only at the first 160 characters of each submission. The whole
// text is searched only when that pass finds nothing.
constexpr size_t POC_HEAD = 160;          // a query found here is a strong hit
// At most this many of the newest hits are printed in full; the header still reports the total
// count.
constexpr size_t POC_SHOWN = 2;
// When nothing matches, the hint lists at most this many titles, taken from the end of the
// alphabetically ordered title set.
constexpr size_t POC_TITLES = 40;
// With no usable cache, the fetch starts 400 × 86400 seconds before now.
constexpr double POC_FIRST_DAYS = 400;    // depth of the first load without a cache
// A load with a cache starts one day before the cached last_ts. Messages seen again are merged by
// id, so the overlap never duplicates them.
constexpr double POC_OVERLAP_S = 86400;   // each load repeats the last day
// Used when the "poc_chat" config object has no id or no name.
constexpr const char* POC_DEFAULT_ID = "19:new-poc-submissions@thread.v2";
constexpr const char* POC_DEFAULT_NAME = "New project submissions";
// Stored under paths::HOME as {chat_id, last_ts, msgs}. It is only read back when chat_id equals
// the chat id now configured.
constexpr const char* POC_CACHE = "poc_cache.json";

// Put in front of every non-empty answer that ask_employee returns. It tells the calling model
// that the answer is already on screen as a card and must not be repeated, only added to.
constexpr const char* ANALYST_NOTE =
    "[Ответ аналитика ниже УЖЕ показан пользователю карточкой с графиками и таблицами. Не повторяй его "
    "текст, цифры и таблицы; используй их только чтобы добавить свой взгляд: ссылки на переписки, задачи и "
    "договорённости. Если добавить нечего, скажи об этом одной строкой.]";

// Gives an empty string when the key is missing or not a string; numbers are not converted.
std::string s_arg(const json& a, const char* key) {
  return a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

// A JSON number is truncated through double and then clamped to 1..8. For example, k=20 gives 8
// and k=0 gives 1. A missing or non-number k, such as "3", gives def, which is then clamped too.
int k_arg(const json& a, int def) {
  long long k = def;
  if (a.contains("k") && a["k"].is_number()) k = static_cast<long long>(a["k"].get<double>());
  return static_cast<int>(std::clamp<long long>(k, 1, 8));
}

// An unset base gives an empty string, which the callers treat as not configured. Trailing slashes
// are dropped so that base + "/web/search" has exactly one slash.
std::string base_of(const std::optional<std::string>& b) {
  std::string s = b.value_or("");
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Rounds cents to four decimals, for example 0.123456 → 0.1235.
double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

// The first line of a text (without its line break).
std::string first_line(const std::string& t) {
  auto nl = t.find('\n');
  return text::strip(nl == std::string::npos ? t : t.substr(0, nl));
}

// Compares the stripped text, cut to the prefix length, with the prefix without regard to case. A
// text shorter than the prefix cannot match.
bool is_submission(const std::string& t) {
  std::string s = text::strip(t);
  return text::starts_with(text::lower(text::cut(s, POC_PREFIX.size(), "")), text::lower(POC_PREFIX));
}

// The title of a submission: its first line after the prefix, spaces, "-" and ":" trimmed.
std::string poc_title(const std::string& t) {
  // Works in UTF-32, so the prefix skip and the trimming count code points rather than bytes. The
  // prefix length is measured the same way.
  std::u32string u = text::to_u32(first_line(text::strip(t)));
  u = u.substr(std::min(u.size(), text::to_u32(std::string(POC_PREFIX)).size()));
  auto junk = [](char32_t c) { return c == U' ' || c == U'-' || c == U':' || c == U'\t'; };
  // Trims junk from both ends. For example, a first line whose remainder after the prefix is " -
  // Alpha: " gives "Alpha".
  size_t a = 0, b = u.size();
  while (a < b && junk(u[a])) ++a;
  while (b > a && junk(u[b - 1])) --b;
  return text::from_u32(u.substr(a, b - a));
}

// A message without a parsable ts counts as 0. It sorts first in the cache and last among hits.
double ts_of(const json& m) {
  if (m.contains("ts") && m["ts"].is_string()) return timefmt::parse_iso(m["ts"].get<std::string>()).value_or(0);
  return 0;
}

}  // namespace

// Installs b as the block callback and returns the previous one so the caller can put it back.
// ask_employee uses this to capture an employee's blocks for the length of one question.
Toolbox::Blocks Toolbox::swap_on_blocks(Blocks b) {
  std::swap(opt_.on_blocks, b);
  return b;
}

std::string Toolbox::t_web_search(const json& a) {
  std::string base = base_of(opt_.proxy_base);
  // Both the proxy base and a token provider are required.
  if (base.empty() || !opt_.token_provider) return err("web_not_configured");
  // The per-turn counter is raised after the limit check but before the request, so failed calls
  // use up the limit as well.
  if (web_calls >= web_limit)
    return json_store::dump_spaced(
        json{{"error", "web_limit_turn"}, {"detail", "лимит веб-поиска на этот ход исчерпан — дальше без интернета"}});
  ++web_calls;
  progress(i18n::t("st_web"));
  json r;
  try {
    json body = {{"query", text::cut(text::strip(s_arg(a, "query")), WEB_QUERY_MAX, "")}, {"k", k_arg(a, 5)}};
    r = http::post_json(base + "/web/search", body, opt_.token_provider(), {}, WEB_TIMEOUT_S);
  } catch (const HttpError& e) {
    // A 503 or 404 from the back-end is reported as web_disabled. Any other failure is reported as
    // its error type and text, cut to 200 characters and scrubbed.
    if (e.status() == 503 || e.status() == 404) return err("web_disabled");
    return err(scrub("web: " + std::string(error_type(e)) + ": " + text::cut(e.what(), 200, "")));
  } catch (const std::exception& e) {
    return err(scrub("web: " + std::string(error_type(e)) + ": " + text::cut(e.what(), 200, "")));
  }
  // The answer is read only from an object, and sources keep only non-empty strings. The result is
  // the answer, a blank line, and "Источники: " with the sources joined by commas. Without an
  // answer it is just the sources line.
  std::string answer = r.is_object() ? text::strip(json_store::str_at(r, {"answer"})) : "";
  std::vector<std::string> sources;
  for (const auto& s : json_store::array_at(r, "sources"))
    if (s.is_string() && !s.get<std::string>().empty()) sources.push_back(s.get<std::string>());
  if (answer.empty() && sources.empty()) return err("web_empty");
  std::string out = answer;
  if (!sources.empty()) out += (out.empty() ? "" : "\n\n") + std::string("Источники: ") + text::join(sources, ", ");
  return out;
}

std::string Toolbox::t_known_problems(const json& a) {
  std::string base = base_of(opt_.proxy_base);
  if (base.empty() || !opt_.token_provider) return err("kb_not_configured");
  progress(i18n::t("st_kb"));
  json r;
  try {
    // The model's "symptom" argument is sent as the query.
    json body = {{"query", text::cut(text::strip(s_arg(a, "symptom")), WEB_QUERY_MAX, "")}, {"k", k_arg(a, 5)}};
    r = http::post_json(base + "/kb/search", body, opt_.token_provider(), {}, KB_TIMEOUT_S);
  } catch (const std::exception& e) {
    return err(scrub("kb: " + std::string(error_type(e)) + ": " + text::cut(e.what(), 200, "")));
  }
  const json& hits = json_store::array_at(r, "hits");
  // No hits is not an error. The reply states how large the base is, using "chunks", or 0 when
  // that field is missing.
  if (hits.empty()) {
    long long chunks = r.is_object() && r.contains("chunks") && r["chunks"].is_number() ? r["chunks"].get<long long>() : 0;
    return "В базе (" + std::to_string(chunks) + " записей) ничего близкого не нашлось.";
  }
  // "built" and each "score" are shown as they are when they are strings, as a JSON dump
  // otherwise, and as empty text when absent.
  std::string built = r.contains("built") ? (r["built"].is_string() ? r["built"].get<std::string>() : r["built"].dump()) : "";
  std::string out = "База известных проблем (обновлена " + built + "), ближайшие записи:";
  for (const auto& h : hits) {
    if (!h.is_object()) continue;
    std::string score = h.contains("score") ? (h["score"].is_string() ? h["score"].get<std::string>() : h["score"].dump()) : "";
    // One entry per hit: "- (score) doc › title", then the cut text on an indented second line.
    // Hits that are not objects are skipped.
    out += "\n- (" + score + ") " + json_store::str_at(h, {"doc"}) + " › " + json_store::str_at(h, {"title"}) + "\n  " +
           text::cut(json_store::str_at(h, {"text"}), KB_TEXT_MAX);
  }
  return out;
}

std::string Toolbox::t_poc_card(const json& a) {
  auto teams = source("teams");
  if (!teams) return err("teams_not_connected");
  // The config's "poc_chat" object may supply the id and the name; each falls back to its default
  // on its own.
  json chat = cfg_.get("poc_chat", json::object());
  std::string id = chat.is_object() ? json_store::str_at(chat, {"id"}) : "";
  std::string name = chat.is_object() ? json_store::str_at(chat, {"name"}) : "";
  if (id.empty()) id = POC_DEFAULT_ID;
  if (name.empty()) name = POC_DEFAULT_NAME;
  try {
    // Once per conversation; a failure without a cache leaves the flag unset so a later call retries.
    std::call_once(poc_once_, [&] {
      auto path = paths::HOME / POC_CACHE;
      json cache = json_store::read_json(path);
      std::vector<json> msgs;
      // A cache written for another chat id is ignored entirely. Changing the configured chat
      // therefore triggers a full POC_FIRST_DAYS load.
      bool cached = cache.is_object() && json_store::str_at(cache, {"chat_id"}) == id;
      if (cached)
        for (const auto& m : json_store::array_at(cache, "msgs"))
          if (m.is_object()) msgs.push_back(m);
      std::optional<double> last;
      if (cached && cache.contains("last_ts") && cache["last_ts"].is_string())
        last = timefmt::parse_iso(cache["last_ts"].get<std::string>());
      progress(i18n::t(last ? "st_poc_upd" : "st_poc"));
      // For example, a cached last_ts T fetches from T − 86400. With no cache, the fetch goes back
      // 400 days from now.
      double since = last ? *last - POC_OVERLAP_S : timefmt::now() - POC_FIRST_DAYS * 86400.0;
      std::vector<Message> fresh;
      try {
        FetchOptions fo;
        fo.cancelled = [this] { return stopped(); };
        fresh = teams->fetch({ChatSel{id, name, 1}}, since, fo);
      } catch (const std::exception& e) {
        // With nothing cached, the ValueError leaves call_once, so the flag stays unset and the
        // error is returned to the model. With cached messages, that snapshot is served as it is
        // and the file is not rewritten.
        if (msgs.empty()) throw ValueError("poc chat unavailable: " + scrub(error_text(e)));
        fresh.clear();
        poc_msgs_ = std::make_shared<const std::vector<json>>(std::move(msgs));
        return;
      }
      // Indexing by id lets a re-fetched message replace its cached copy instead of being appended
      // twice.
      std::map<std::string, size_t> at;
      for (size_t i = 0; i < msgs.size(); ++i) at[json_store::str_at(msgs[i], {"id"})] = i;
      for (const auto& m : fresh) {
        // Messages tagged with another chat are skipped; an empty chat_id is accepted.
        if (m.chat_id != id && !m.chat_id.empty()) continue;
        json rec = {{"id", m.id}, {"ts", timefmt::iso_utc(m.ts)}, {"sender", m.sender}, {"text", m.text}};
        auto it = at.find(m.id);
        if (it != at.end()) msgs[it->second] = rec;
        else {
          at[m.id] = msgs.size();
          msgs.push_back(rec);
        }
      }
      // The stable sort keeps arrival order among equal timestamps. last_ts becomes the newest
      // message's ts, or null when the list is empty.
      std::stable_sort(msgs.begin(), msgs.end(), [](const json& x, const json& y) { return ts_of(x) < ts_of(y); });
      json out = {{"chat_id", id},
                  {"last_ts", msgs.empty() ? json(nullptr) : msgs.back()["ts"]},
                  {"msgs", msgs}};
      // A failed cache write is only logged; the merged list is still used for this conversation.
      try {
        json_store::write_json(path, out);
      } catch (const std::exception& e) {
        log::failure("poc cache", e);
      }
      poc_msgs_ = std::make_shared<const std::vector<json>>(std::move(msgs));
    });
  } catch (const ValueError& e) {
    return err(e.what());
  }
  // Falls back to an empty list if no snapshot was set.
  auto msgs = poc_msgs_ ? poc_msgs_ : std::make_shared<const std::vector<json>>();
  std::vector<const json*> subs;
  for (const auto& m : *msgs)
    if (is_submission(json_store::str_at(m, {"text"}))) subs.push_back(&m);
  // Matching is a substring search on the lowercased query and text.
  std::string q = text::lower(text::strip(s_arg(a, "query")));
  std::vector<const json*> hits;
  if (!q.empty()) {
    for (const json* m : subs)
      if (text::lower(text::cut(json_store::str_at(*m, {"text"}), POC_HEAD, "")).find(q) != std::string::npos)
        hits.push_back(m);
    if (hits.empty())
      for (const json* m : subs)
        if (text::lower(json_store::str_at(*m, {"text"})).find(q) != std::string::npos) hits.push_back(m);
  }
  // This branch also covers an empty query. The reply is {found: 0} with a hint listing the known
  // submission titles.
  if (hits.empty()) {
    std::set<std::string> titles;
    for (const json* m : subs) {
      std::string t = poc_title(json_store::str_at(*m, {"text"}));
      if (!t.empty()) titles.insert(t);
    }
    std::vector<std::string> list(titles.begin(), titles.end());
    if (list.size() > POC_TITLES) list.erase(list.begin(), list.end() - POC_TITLES);
    return json_store::dump_spaced(
        json{{"found", 0}, {"hint", "нет анкеты с таким названием; последние анкеты: " + text::join(list, "; ")}});
  }
  // Newest first, and at most POC_SHOWN are printed.
  std::stable_sort(hits.begin(), hits.end(), [](const json* x, const json* y) { return ts_of(*x) > ts_of(*y); });
  size_t shown = std::min(hits.size(), POC_SHOWN);
  std::vector<std::string> blocks;
  for (size_t i = 0; i < shown; ++i) {
    const json& m = *hits[i];
    std::string t = json_store::str_at(m, {"text"});
    // Each block is headed by the submission's first line, its local date and its sender. The body
    // is cut to POC_TEXT_MAX.
    blocks.push_back("### " + first_line(text::strip(t)) + " — " + timefmt::local_date(ts_of(m)) + " (" +
                     json_store::str_at(m, {"sender"}) + ")\n" + text::cut(t, POC_TEXT_MAX));
  }
  return "Анкет найдено: " + std::to_string(hits.size()) + " (показаны последние " + std::to_string(shown) + ")\n\n" +
         text::join(blocks, "\n\n");
}

// Returns a copy of the map taken under the lock.
Toolbox::Employees Toolbox::employees() const {
  std::lock_guard lock(employees_mu_);
  return employees_;
}

Toolbox::Employees Toolbox::take_employees() {
  std::lock_guard lock(employees_mu_);
  // Moves the map out and clears it explicitly, so employees_ is empty afterwards whatever state
  // the move left it in.
  Employees out = std::move(employees_);
  employees_.clear();
  return out;
}

void Toolbox::set_employees(Employees e) {
  std::lock_guard lock(employees_mu_);
  employees_ = std::move(e);
}

std::string Toolbox::t_ask_analyst(const json& a) { return ask_employee("analyst", s_arg(a, "question")); }

// Reuses the agent cached for the role or creates one through the factory. Its block output is
// diverted into a single card for the duration of ask. The card carries text, blocks and cost and
// goes to this toolbox's own on_blocks.
std::string Toolbox::ask_employee(const std::string& role, const std::string& question) {
  std::shared_ptr<loop::Agent> emp;
  {
    std::lock_guard lock(employees_mu_);
    if (auto it = employees_.find(role); it != employees_.end()) emp = it->second;
  }
  // The factory runs outside the lock; the new agent is stored under the role for later questions.
  if (!emp) {
    if (!opt_.employee_factory) return err(role + "_unavailable");
    emp = opt_.employee_factory(role);
    if (!emp) return err(role + "_unavailable");
    std::lock_guard lock(employees_mu_);
    employees_[role] = emp;
  }
  if (opt_.on_join) opt_.on_join(role);
  progress(i18n::t("st_" + role));
  // Blocks can only be collected when the employee's toolbox is a Toolbox. Otherwise the card's
  // blocks stay empty.
  auto* etb = dynamic_cast<Toolbox*>(&emp->toolbox());
  auto collected = std::make_shared<json>(json::array());
  Blocks old;
  if (etb)
    old = etb->swap_on_blocks([collected](json payload) {
      if (payload.is_object() && payload.contains("blocks") && payload["blocks"].is_array())
        for (const auto& b : payload["blocks"]) collected->push_back(b);
    });
  // The cost is the increase in spent_cents, never below 0, rounded to four decimals. For example,
  // 12.3 before and 12.45678 after gives 0.1568.
  double before = emp->spent_cents().value();
  std::string answer;
  std::optional<std::string> failure;
  try {
    answer = emp->ask(question);
  } catch (const std::exception& e) {
    failure = std::string(error_type(e)) + ": " + e.what();
  }
  // Restores the employee's callback whether or not ask threw.
  if (etb) etb->swap_on_blocks(std::move(old));
  double cents = round4(std::max(0.0, emp->spent_cents().value() - before));
  usage::spend(role, cents, question);
  json card = {{"employee", role}, {"question", question}};
  // A failure still emits a card with the error, the blocks collected so far and the cost. The
  // model gets an error cut to 300 characters.
  if (failure) {
    card["error"] = *failure;
    card["blocks"] = *collected;
    card["cents"] = cents;
    if (opt_.on_blocks) opt_.on_blocks(card);
    return err(scrub(role + "_failed: " + text::cut(*failure, 300, "")));
  }
  if (!collected->empty()) usage::tool_event(role, "charts");
  card["text"] = answer;
  card["blocks"] = *collected;
  card["cents"] = cents;
  if (opt_.on_blocks) opt_.on_blocks(card);
  // The card is sent even when the answer is blank; only the tool result becomes an error.
  if (text::strip(answer).empty()) return err(role + "_empty_answer");
  return std::string(ANALYST_NOTE) + "\n\n" + answer;
}

}  // namespace kelvory
