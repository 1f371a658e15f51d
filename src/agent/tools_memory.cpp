// The memory tools: the digest log (last_digest, save_digest, digest_history), the task
// registry (list_tasks, add_tasks, task_archive, close_task, link_task, update_task), the context
// and people cards (recall, remember, forget) and the facts registry (facts).
#include <algorithm>

#include "agent/tools.h"
#include "core/i18n.h"
#include "core/util/text.h"
#include "memory/cards.h"
#include "memory/context.h"
#include "memory/digests.h"
#include "memory/facts.h"
#include "memory/money.h"
#include "memory/tasks.h"

namespace kelvory {

using namespace tools;

namespace {

// Heading placed above the open-task list that t_last_digest appends for the work scope.
const char* OPEN_TASKS_HEAD =
    "ОТКРЫТЫЕ ЗАДАЧИ (сверь КАЖДУЮ с новыми сообщениями; выполненные — предложение закрыть с источником, "
    "закрытие только с подтверждения):";

// Yields an empty string both when the key is absent and when it holds a non-string, so callers
// cannot tell those cases apart.
std::string str(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike str, keeps "absent or not a string" (nullopt) apart from an empty string, so callees can
// receive "not given" rather than "".
std::optional<std::string> opt_str(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Removes every "[[cN]]" citation mark with the white space before it.
std::string strip_marks(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Trace: "Pay rent  [[c12]]." finds "[[c" and advances j over "12". It then sees "]]", pops
    // the two spaces already in out and resumes after the mark, giving "Pay rent.". A mark with no
    // digits, such as "[[c]]", fails the j > i + 3 test and is copied as is.
    if (s.compare(i, 3, "[[c") == 0) {
      size_t j = i + 3;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i + 3 && s.compare(j, 2, "]]") == 0) {
        while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
        i = j + 2;
        continue;
      }
    }
    out += s[i++];
  }
  return text::strip(out);
}

std::string quoted_reasons(const std::vector<std::pair<std::string, std::string>>& list) {
  std::vector<std::string> parts;
  // A blank reason is replaced by a fixed placeholder phrase so every entry still has a
  // parenthesised reason.
  for (const auto& [t, r] : list) parts.push_back("«" + t + "» (" + (r.empty() ? "без причины" : r) + ")");
  return text::join(parts, "; ");
}

}  // namespace

// ---- digests

std::string Toolbox::t_last_digest(const json& a) {
  std::string scope = str(a, "scope");
  if (scope.empty()) scope = "work";
  // The previous digest is read before digests::start runs. The started path is queued in
  // pending_digests_ so end_turn or discard_pending_digests can remove it if the turn saves
  // nothing.
  json prev = digests::last(scope);
  auto started = digests::start(scope);
  {
    std::lock_guard lock(digest_mu_);
    pending_digests_.push_back(started.path);
  }
  std::string out = digests::render(prev);
  // Only the work scope gets the open-task list; other scopes return the rendered previous digest
  // alone.
  if (scope == "work") {
    json open = tasks::list_tasks("open");
    out += "\n\n";
    if (open.empty()) out += "Открытых задач нет.";
    else out += std::string(OPEN_TASKS_HEAD) + "\n" + tasks::render(open, i18n::LANG());
  }
  return out;
}

std::string Toolbox::t_save_digest(const json& a) {
  std::string scope = str(a, "scope");
  if (scope.empty()) scope = "work";
  // A missing "items" key is saved as an empty array. The summary stored in digest_saved_ stays
  // until clear_digest_saved resets it to null, and end_turn reads it.
  json rec = digests::save(a.contains("items") ? a["items"] : json::array(), scope);
  size_t n = rec["items"].size();
  {
    std::lock_guard lock(digest_mu_);
    digest_saved_ = {{"at", rec["at"]}, {"scope", scope}, {"items", n}};
  }
  return json_store::dump_spaced({{"saved", n}, {"at", rec["at"]}});
}

std::string Toolbox::t_digest_history(const json& a) {
  // A missing or non-numeric limit falls back to 10. History is always read from the work scope,
  // whatever scope the caller passes.
  int limit = a.contains("limit") && a["limit"].is_number() ? a["limit"].get<int>() : 10;
  return dump({{"digests", digests::history("work", limit)}});
}

void Toolbox::discard_pending_digests() {
  std::vector<std::filesystem::path> paths;
  {
    std::lock_guard lock(digest_mu_);
    // Swapping the list out under the lock lets digests::discard run without holding digest_mu_
    // and leaves pending_digests_ empty.
    paths.swap(pending_digests_);
  }
  for (const auto& p : paths) digests::discard(p);
}

void Toolbox::end_turn(bool digest_turn) {
  bool saved;
  {
    std::lock_guard lock(digest_mu_);
    saved = !digest_saved_.is_null();
  }
  // Pending digests are discarded only when this was not a digest turn and no save is recorded.
  // Either way the pending list is cleared afterwards, so the files are no longer tracked.
  if (!digest_turn && !saved) discard_pending_digests();
  std::lock_guard lock(digest_mu_);
  pending_digests_.clear();
}

json Toolbox::digest_saved() const {
  std::lock_guard lock(digest_mu_);
  return digest_saved_;
}

void Toolbox::clear_digest_saved() {
  std::lock_guard lock(digest_mu_);
  digest_saved_ = nullptr;
}

// ---- tasks

std::string Toolbox::t_list_tasks(const json& a) {
  std::string status = str(a, "status");
  if (status.empty()) status = "open";
  json list = tasks::list_tasks(status);
  // An unrecognised status is still passed to tasks::list_tasks; only the heading falls back to a
  // generic one.
  std::string head = status == "open"   ? "Открытые задачи"
                     : status == "done" ? "Закрытые задачи"
                     : status == "all"  ? "Все задачи"
                                        : "Задачи";
  return head + " (" + std::to_string(list.size()) + "):\n" + tasks::render(list, i18n::LANG());
}

std::string Toolbox::t_add_tasks(const json& a) {
  // Each item keeps all its fields, but its text is replaced by the mark-stripped version. Items
  // that are not objects, or whose text is empty after stripping, are dropped.
  json items = json::array();
  if (a.contains("items") && a["items"].is_array())
    for (const auto& it : a["items"]) {
      if (!it.is_object()) continue;
      std::string t = strip_marks(str(it, "text"));
      if (t.empty()) continue;
      json c = it;
      c["text"] = t;
      items.push_back(std::move(c));
    }
  if (items.empty()) return json_store::dump_spaced({{"added", 0}});
  // With force, the new texts are taken off the declined list and declined stays empty, so nothing
  // is skipped. Without force, items whose normalised text was declined before are skipped and
  // reported with their stored reason.
  bool force = a.value("force", false);
  std::set<std::string> open;
  // Normalised texts of open tasks; any new item matching one is left out of fresh without being
  // reported.
  for (const auto& t : tasks::list_tasks("open")) open.insert(tasks::_norm(str(t, "text")));
  std::map<std::string, std::string> declined;
  if (force) {
    std::vector<std::string> texts;
    for (const auto& it : items) texts.push_back(str(it, "text"));
    tasks::undecline(texts);
  } else {
    declined = tasks::declined_norms();
  }
  std::vector<std::pair<std::string, std::string>> skipped;
  json fresh = json::array();
  for (const auto& it : items) {
    std::string n = tasks::_norm(str(it, "text"));
    if (auto d = declined.find(n); d != declined.end()) skipped.emplace_back(str(it, "text"), d->second);
    else if (!open.count(n)) fresh.push_back(it);
  }
  std::string skip_note =
      skipped.empty() ? "" : "; ранее отклонено пользователем, НЕ предлагай снова: " + quoted_reasons(skipped);
  // Reached when every item was a duplicate of an open task or previously declined.
  if (fresh.empty()) return json_store::dump_spaced({{"added", 0}, {"note", "all already in the list" + skip_note}});

  auto metric = [&](const json& props) {
    if (opt_.on_metric) opt_.on_metric("tasks_confirm", props);
  };
  // With a confirm_tasks callback the user answers a checklist; otherwise a single yes/no question
  // covers all of fresh.
  if (opt_.confirm_tasks) {
    json ans = opt_.confirm_tasks(fresh);
    if (ans.is_null() || !ans.is_object()) {
      metric({{"proposed", fresh.size()}, {"answered", false}});
      return json_store::dump_spaced(
          {{"error", "confirm_timeout"},
           {"note", "Пользователь НЕ ответил на подтверждение — задачи НЕ добавлены. Скажи это явно и предложи добавить снова."}});
    }
    // The checklist answers with selected/declined; a bare refusal carries ok false.
    bool ok = ans.contains("ok") ? ans["ok"] == true : ans.contains("selected");
    if (!ok) {
      metric({{"proposed", fresh.size()}, {"added", 0}});
      return i18n::t("declined") + skip_note;
    }
    // Accepts an integer or a numeric string and returns it only within [0, fresh.size()). With
    // three fresh items, "2" gives 2, while 3 and -1 give nullopt and are skipped.
    auto index = [&](const json& v) -> std::optional<size_t> {
      long long i;
      if (v.is_number_integer()) i = v.get<long long>();
      else if (!(v.is_string() && text::parse_int(v.get<std::string>(), i))) return std::nullopt;
      if (i < 0 || i >= static_cast<long long>(fresh.size())) return std::nullopt;
      return static_cast<size_t>(i);
    };
    std::vector<std::pair<std::string, std::string>> refused;
    json to_decline = json::array();
    for (const auto& d : json_store::array_at(ans, "declined")) {
      // A declined entry is either a bare index or an object {"i", "reason"}. For a bare index the
      // reason is empty.
      auto i = index(d.is_object() && d.contains("i") ? d["i"] : d);
      if (!i) continue;
      std::string reason = d.is_object() ? text::strip(str(d, "reason")) : "";
      refused.emplace_back(str(fresh[*i], "text"), reason);
      to_decline.push_back({{"text", str(fresh[*i], "text")}, {"reason", reason}});
    }
    // Declined texts and reasons are stored before adding, which is what later makes non-forced
    // calls skip them.
    if (!to_decline.empty()) tasks::decline_tasks(to_decline);
    // The std::set drops repeated indices and orders them, so pick follows the order of fresh.
    std::set<size_t> chosen;
    for (const auto& s : json_store::array_at(ans, "selected"))
      if (auto i = index(s)) chosen.insert(*i);
    json pick = json::array();
    for (size_t i : chosen) pick.push_back(fresh[i]);
    json added = tasks::add_tasks(pick);
    // Comments are keyed by index string and apply only to chosen items with non-blank text. They
    // are matched to added tasks by exact text equality, and a non-null comment_task result
    // replaces the rendered entry.
    if (ans.contains("comments") && ans["comments"].is_object())
      for (const auto& [k, v] : ans["comments"].items()) {
        auto i = index(json(k));
        if (!i || !chosen.count(*i) || !v.is_string() || text::strip(v.get<std::string>()).empty()) continue;
        for (auto& t : added)
          if (str(t, "text") == text::strip(str(fresh[*i], "text"))) {
            json c = tasks::comment_task(str(t, "id"), v.get<std::string>());
            if (!c.is_null()) t = c;
          }
      }
    metric({{"proposed", fresh.size()}, {"added", added.size()}, {"declined", refused.size()}});
    std::string out = added.empty() ? "Ничего не добавлено." : "Добавлено:\n" + tasks::render(added, i18n::LANG());
    if (!refused.empty()) out += "\nОтклонено пользователем (не предлагай снова): " + quoted_reasons(refused);
    return out + skip_note;
  }

  // Each line shows the text and, when present, the due value that will be stored.
  std::vector<std::string> lines;
  for (const auto& it : fresh) {
    std::string l = "• " + str(it, "text");
    if (!str(it, "due").empty()) l += " (due " + str(it, "due") + ")";
    lines.push_back(l);
  }
  auto yes = ask(i18n::t("add_tasks_q", {{"n", static_cast<int>(fresh.size())}, {"items", text::join(lines, "\n")}}));
  // ask yields nullopt when there was no answer and false for a refusal; the two are reported
  // differently.
  if (!yes)
    return json_store::dump_spaced(
        {{"error", "confirm_timeout"},
         {"note", "Пользователь НЕ ответил на подтверждение — задачи НЕ добавлены. Скажи это явно и предложи добавить их ещё раз."}});
  // On this path a refusal records nothing as declined, and the skip note is not appended.
  if (!*yes) return i18n::t("declined");
  json added = tasks::add_tasks(fresh);
  return "Добавлено:\n" + tasks::render(added, i18n::LANG()) + skip_note;
}

std::string Toolbox::t_task_archive(const json& a) {
  // A query that is blank after stripping is treated as no query at all.
  std::optional<std::string> q;
  if (auto s = opt_str(a, "query")) {
    std::string t = text::strip(*s);
    if (!t.empty()) q = t;
  }
  std::optional<int> days;
  if (a.contains("days") && a["days"].is_number()) days = a["days"].get<int>();
  return dump(tasks::archive_stats(q, days));
}

std::string Toolbox::t_close_task(const json& a) {
  std::string id = str(a, "task_id");
  json task;
  // Scans open and closed tasks alike; with duplicate ids the last match wins.
  for (const auto& t : tasks::list_tasks("all"))
    if (str(t, "id") == id) task = t;
  if (task.is_null()) return err("no task " + id);
  std::string reason = str(a, "reason");
  // The reason appears in the question on its own line, in parentheses, only when non-blank. The
  // unstripped reason goes to close_task.
  std::string shown = text::strip(reason).empty() ? "" : "\n(" + text::strip(reason) + ")";
  auto yes = ask(i18n::t("close_task_q", {{"id", id}, {"text", str(task, "text")}, {"reason", shown}}));
  if (!yes)
    return json_store::dump_spaced(
        {{"error", "confirm_timeout"}, {"note", "Пользователь не ответил — задача НЕ закрыта. Скажи это явно."}});
  if (!*yes) return i18n::t("declined");
  json closed = tasks::close_task(id, reason);
  // Checked again after confirmation because close_task can still return null for this id.
  if (closed.is_null()) return err("no task " + id);
  // The metric is sent only after a successful close.
  if (opt_.on_metric) opt_.on_metric("task_action", {{"action", "close"}, {"source", "agent"}});
  return "Закрыто: [" + id + "] " + str(closed, "text");
}

std::string Toolbox::t_link_task(const json& a) {
  std::string id = str(a, "task_id");
  // A missing or non-object source is sent as an empty object.
  json src = a.contains("source") && a["source"].is_object() ? a["source"] : json::object();
  json rec = tasks::link_task(id, src, opt_str(a, "note"));
  // "linked" is false when link_task returns null; no error text is produced.
  return json_store::dump_spaced({{"linked", !rec.is_null()}, {"task_id", id}});
}

std::string Toolbox::t_update_task(const json& a) {
  std::string id = str(a, "task_id");
  // text and due go through as nullopt when absent or not strings. A null record means no task
  // with this id.
  json rec = tasks::update_task(id, opt_str(a, "text"), opt_str(a, "due"));
  if (rec.is_null()) return err("no task " + id);
  return tasks::render(json::array({rec}), i18n::LANG());
}

// ---- context, people and facts

namespace {

// Maximum names per recall call; further names are ignored without notice.
constexpr size_t RECALL_MAX = 12;

// A fact may be a plain string or an object with "text". Anything else yields an empty string,
// which t_remember drops.
std::string fact_of(const json& f) {
  if (f.is_string()) return text::strip(f.get<std::string>());
  if (f.is_object()) return text::strip(str(f, "text"));
  return {};
}

}  // namespace

std::string Toolbox::t_recall(const json& a) {
  std::vector<std::string> names;
  if (a.contains("names") && a["names"].is_array())
    for (const auto& n : a["names"])
      if (n.is_string() && !text::strip(n.get<std::string>()).empty() && names.size() < RECALL_MAX)
        names.push_back(text::strip(n.get<std::string>()));
  if (names.empty()) return "Карточек нет.";
  std::vector<std::string> parts;
  // Each name gets its own card, built and rendered separately, with blank lines between cards.
  for (const auto& n : names) parts.push_back(cards::render(cards::build(n), &book()));
  return text::join(parts, "\n\n");
}

std::string Toolbox::t_facts(const json& a) {
  facts::Query q;
  q.query = text::strip(str(a, "query"));
  q.who = text::strip(str(a, "who"));
  if (a.contains("kinds") && a["kinds"].is_array())
    for (const auto& k : a["kinds"])
      if (k.is_string()) q.kinds.push_back(k.get<std::string>());
  // days is set only when positive; otherwise the Query default stands.
  if (a.contains("days") && a["days"].is_number() && a["days"].get<double>() > 0) q.days = a["days"].get<double>();
  return facts::render(facts::search(q), &book());
}

std::string Toolbox::t_money_report(const json& a) {
  int days = money::DEFAULT_DAYS;
  // Values below 1 keep DEFAULT_DAYS, values above 3650 are capped, and fractions are truncated,
  // so 7.9 gives 7.
  if (a.contains("days") && a["days"].is_number() && a["days"].get<double>() >= 1)
    days = int(std::min(a["days"].get<double>(), 3650.0));
  return money::render(money::report(days), &book());
}

std::string Toolbox::t_remember(const json& a) {
  json items = json::array();
  std::vector<std::string> lines;
  for (const auto& it : json_store::array_at(a, "items")) {
    // Items without a name, or with no non-empty facts, are skipped. A kept item goes to
    // context::remember unchanged, while the question shows each fact cut to FACT_CHARS.
    if (!it.is_object() || text::strip(str(it, "name")).empty()) continue;
    std::vector<std::string> texts;
    for (const auto& f : json_store::array_at(it, "facts")) {
      std::string t = fact_of(f);
      if (!t.empty()) texts.push_back(text::cut(t, context::FACT_CHARS, ""));
    }
    if (texts.empty()) continue;
    items.push_back(it);
    // The question shows everything that will be stored: each fact as it will be kept, and the aliases.
    std::vector<std::string> aliases;
    for (const auto& al : json_store::array_at(it, "aliases"))
      if (al.is_string() && !text::strip(al.get<std::string>()).empty()) aliases.push_back(text::strip(al.get<std::string>()));
    std::string line = "• " + text::strip(str(it, "name"));
    if (!aliases.empty()) line += " (он же: " + text::join(aliases, ", ") + ")";
    lines.push_back(line + ": " + text::join(texts, "; "));
  }
  if (items.empty()) return json_store::dump_spaced(json{{"remembered", 0}});
  auto yes = ask(i18n::t("remember_q", {{"n", static_cast<int>(items.size())}, {"items", text::join(lines, "\n")}}));
  if (!yes)
    return json_store::dump_spaced(json{{"error", "confirm_timeout"}, {"note", "пользователь не ответил — НЕ записано; скажи это явно"}});
  if (!*yes) return i18n::t("declined");
  json changed = context::remember(items);
  // The returned JSON is copied into a vector because context::render takes one.
  std::vector<json> list(changed.begin(), changed.end());
  return "Запомнено:\n" + context::render(list);
}

std::string Toolbox::t_forget(const json& a) {
  std::string name = text::strip(str(a, "name"));
  std::string fact = text::strip(str(a, "fact"));
  std::vector<json> several;
  // resolve returns the card on a unique match. Otherwise it fills several when the name is
  // ambiguous; both empty means no card matches.
  auto card = context::resolve(name, &several);
  if (!card) {
    if (several.empty()) return json_store::dump_spaced(json{{"forgotten", false}, {"name", name}});
    json names = json::array();
    for (const auto& c : several) names.push_back(str(c, "name"));
    return json_store::dump_spaced(json{{"error", "ambiguous_name"}, {"cards", names},
                            {"note", "под это имя подходят несколько карточек — уточни, какую"}});
  }
  std::string card_name = str(*card, "name");
  auto dropped = context::matching_facts(*card, fact);
  // A given fact with no matching entries stops here. With an empty fact no such check is made.
  if (!fact.empty() && dropped.empty())
    return json_store::dump_spaced(json{{"forgotten", false}, {"name", card_name}, {"note", "в карточке нет такого факта"}});
  std::string question = i18n::t("forget_q", {{"name", card_name}, {"fact", fact.empty() ? std::string() : " — «" + fact + "»"}});
  // Each matching fact is listed in the question so the user sees what will be dropped.
  for (const auto& d : dropped) question += "\n• " + d;
  auto yes = ask(question);
  if (!yes) return json_store::dump_spaced(json{{"error", "confirm_timeout"}, {"note", "пользователь не ответил — НЕ забыто"}});
  if (!*yes) return i18n::t("declined");
  // The card id is passed with its name and the fact. "forgotten" is true when forget returns a
  // non-null record.
  json before = context::forget(card_name, fact, str(*card, "id"));
  return json_store::dump_spaced(json{{"forgotten", !before.is_null()}, {"name", card_name}});
}

}  // namespace kelvory
