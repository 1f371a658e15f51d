/*
 * Decides whether to propose a hiring role by matching each signal row's word pattern against the
 * user's open tasks and questions. evidence counts the hits and keeps up to two shortened
 * examples. propose returns the first undeclined role whose hits reach the row's minimum. Compiled
 * patterns are cached per role behind a mutex and shared by all callers.
 */
#include "employees/triggers.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "core/util/regex.h"
#include "core/util/text.h"

namespace kelvory::triggers {

namespace {

// Each role's pattern is compiled once and kept for the life of the process. The lock makes lookup
// and insertion atomic, and the returned reference stays valid because map nodes never move.
const text::Regex& words_of(const Signal& s) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<text::Regex>> compiled;
  std::lock_guard lock(mu);
  auto& r = compiled[s.role];
  if (!r) r = std::make_unique<text::Regex>(s.words, true);
  return *r;
}

}  // namespace

const std::vector<Signal>& SIGNALS() {
  static const std::vector<Signal> s = {
      {"analyst",
       "(устройств|платформ|подписк|трафик|визитор|онлайн|аналитик|метрик|отчёт по данным|device|platform|"
       "subscription|traffic|visitor|online|analytic|dispositivo|plataforma|assinatura|suscripci|tráfego|tráfico|"
       "visitante|anális|análise|métric|painel|panel)",
       2},
  };
  return s;
}

std::string example(const std::string& t) {
  std::string s = text::collapse_ws(t);
  if (text::length(s) <= EXAMPLE_LIMIT) return s;
  std::u32string u = text::to_u32(s).substr(0, EXAMPLE_LIMIT);
  auto sp = u.find_last_of(U' ');
  // Cutting back to the last space avoids splitting a word, and sp > 0 keeps a leading space from
  // leaving nothing. Example: a 120-code-point text whose last space within the first 90 sits at
  // index 84 gives those 84 code points plus the ellipsis.
  if (sp != std::u32string::npos && sp > 0) u = u.substr(0, sp);
  return text::from_u32(u) + "…";
}

json evidence(const std::string& role, const json& tasks, const std::vector<std::string>& questions) {
  const Signal* sig = nullptr;
  for (const auto& s : SIGNALS())
    if (s.role == role) sig = &s;
  if (!sig) return nullptr;
  const text::Regex& rx = words_of(*sig);
  std::vector<std::string> hits_t, hits_q;
  if (tasks.is_array())
    for (const auto& t : tasks) {
      // Records give their text field, strings count as they are, and anything else becomes empty
      // and is skipped.
      std::string s = t.is_object() ? json_store::str_at(t, {"text"}) : t.is_string() ? t.get<std::string>() : "";
      if (!s.empty() && rx.search(s)) hits_t.push_back(s);
    }
  for (const auto& q : questions)
    if (!q.empty() && rx.search(q)) hits_q.push_back(q);
  size_t total = hits_t.size() + hits_q.size();
  // Example: min_hits 2 with one matching task and one matching question makes total 2, which is
  // enough for evidence.
  if (total < sig->min_hits) return nullptr;
  json examples = json::array();
  for (const auto* list : {&hits_t, &hits_q})
    for (const auto& s : *list)
      if (examples.size() < 2) examples.push_back(example(s));
  return {{"tasks", hits_t.size()}, {"questions", hits_q.size()}, {"total", total}, {"examples", examples}};
}

json propose(const std::vector<std::string>& roles, const json& cfg, const json& tasks,
             const std::vector<std::string>& questions) {
  std::vector<std::string> declined;
  if (cfg.is_object() && cfg.contains("proposals_declined") && cfg["proposals_declined"].is_array())
    for (const auto& d : cfg["proposals_declined"])
      if (d.is_string()) declined.push_back(d.get<std::string>());
  for (const auto& r : roles) {
    if (std::find(declined.begin(), declined.end(), r) != declined.end()) continue;
    json ev = evidence(r, tasks, questions);
    if (ev.is_null()) continue;
    json out = {{"role", r}};
    for (const auto& [k, v] : ev.items()) out[k] = v;
    return out;
  }
  return nullptr;
}

}  // namespace kelvory::triggers
