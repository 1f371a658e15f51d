// The team: the employee agents of delegate roles (built, carried across rebuilds of the main
// agent, forgotten with the conversation), the hiring offer after a chat turn, and the team
// screen's endpoints (hire, fire, decline a proposal, join a waiting list).
#include <algorithm>
#include <cmath>
#include <set>

#include "agent/loop.h"
#include "agent/tools.h"
#include "auth/msgraph.h"
#include "connectors/engine.h"
#include "connectors/registry.h"
#include "core/backend.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "employees/prompts.h"
#include "employees/roles.h"
#include "employees/triggers.h"
#include "employees/usage.h"
#include "memory/tasks.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

// Model for employees when neither the role's own setting nor the shared employee setting names
// one; on the user's own server it is not used, and the main model is the fallback instead.
constexpr const char* EMPLOYEE_MODEL_DEFAULT = "gpt-5.6-luna";
// team() scans at most this many recent conversations for questions to weigh a proposal.
constexpr size_t PROPOSAL_CONVS = 30;
// Cap on user messages gathered across all those conversations; both loops stop as soon as it is
// reached.
constexpr size_t PROPOSAL_QUESTIONS = 120;
// Minimum gap, in days, between two hire offers for the same role; a role never offered counts as
// offered at time zero, so its first offer always passes.
constexpr double OFFER_DAYS = 3;
// Longer gap for the waiting-list offer, checked the same way by `fresh` in maybe_offer.
constexpr double WAITLIST_OFFER_DAYS = 7;

// Profile pairs: interface key and the counters it sums.
struct Pair {
  const char* key;
  // Counters summed into one figure; a counter that is absent or not a number adds nothing.
  std::vector<const char*> counters;
};
// Built once on first call; a role absent from this table gets an empty profile line.
const std::map<std::string, std::vector<Pair>>& PROFILE() {
  static const std::map<std::string, std::vector<Pair>> p = {
      {"analyst", {{"pm_questions", {"ask_analyst", "velto_ask"}}, {"pm_charts", {"charts"}}, {"pm_tables", {"velto_query"}}}},
      {"expert", {{"pm_complaints", {"known_problems"}}, {"pm_pocs", {"poc_card"}}}},
      {"support", {{"pm_queue", {"support_tickets"}}}},
      {"assistant", {{"pm_digests", {"save_digest"}}}},
  };
  return p;
}

// Sums each pair's counters from the week's tool counts and keeps only nonzero totals, e.g.
// analyst with ask_analyst 3, velto_ask 2 and charts 0 yields only the translated questions label
// with 5.
std::string profile_line(const std::string& role, const json& tools_week) {
  auto it = PROFILE().find(role);
  if (it == PROFILE().end()) return "";
  std::vector<std::string> parts;
  for (const auto& p : it->second) {
    long long n = 0;
    for (const char* c : p.counters)
      if (tools_week.contains(c) && tools_week[c].is_number()) n += tools_week[c].get<long long>();
    if (n > 0) parts.push_back(i18n::t(p.key) + ": " + std::to_string(n));
  }
  return text::join(parts, " · ");
}

// A non-array gives an empty list, and non-string entries are dropped.
std::vector<std::string> str_list(const json& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& x : v)
      if (x.is_string()) out.push_back(x.get<std::string>());
  return out;
}

// Adds or removes `key` in the sorted list `field` of the configuration.
void set_in_list(json& cfg, const char* field, const std::string& key, bool on) {
  // Every copy of `key` is removed before it is pushed once, so the list holds it at most once,
  // e.g. ["b","a","b"] with "b" on becomes ["a","b"]; non-string entries vanish on the rewrite.
  std::vector<std::string> l = str_list(cfg.value(field, json::array()));
  l.erase(std::remove(l.begin(), l.end(), key), l.end());
  if (on) l.push_back(key);
  std::sort(l.begin(), l.end());
  cfg[field] = l;
}

// Linear scan of the upcoming roles by their "key" field.
bool is_soon(const std::string& key) {
  for (const auto& s : roles::SOON())
    if (s.value("key", "") == key) return true;
  return false;
}

// The same icon fallback as the team screen, used for the "joined" event.
json role_texts(const roles::Role& r, const std::string& lang) {
  return {{"name", roles::txt("title", r.key, lang)}, {"icon", r.icon.empty() ? "velto" : r.icon}, {"face", r.face}};
}

json team(State& s) {
  const std::string lang = i18n::LANG();
  json cfg = s.cfg.snapshot();
  json caps = s.capabilities();
  bool signed_in = s.signed_in();
  std::set<std::string> hired = roles::hired(cfg);
  json journal = usage::load();
  double now = timefmt::now();
  json employees = json::array();
  // Roles not yet hired with nothing missing; only these can be proposed below.
  std::vector<std::string> candidates;
  for (const auto& r : roles::ROLES()) {
    bool h = hired.count(r.key) > 0;
    auto missing = roles::missing(r.key, signed_in, caps);
    if (!h && missing.empty()) candidates.push_back(r.key);
    json st = usage::stats_of(journal, r.key);
    json idle = nullptr;
    // Idle days are reported only for hired roles and only when the journal has a value.
    if (h)
      if (auto d = usage::idle_days_of(journal, r.key)) idle = *d;
    json hired_days = nullptr;
    if (h)
      if (auto at = roles::hired_at(cfg, r.key)) hired_days = static_cast<long>(std::floor(std::max(0.0, now - *at) / 86400.0));
    json quick = json::array();
    for (const auto& q : r.quick) {
      auto pick = [&](const json& m) {
        // The requested language first, then "ru"; an empty string when neither holds a string.
        for (const std::string& code : {lang, std::string("ru")})
          if (m.is_object() && m.contains(code) && m[code].is_string()) return m[code].get<std::string>();
        return std::string();
      };
      quick.push_back({{"key", q.key}, {"label", pick(q.label)}, {"prompt", pick(q.prompt)}});
    }
    json e = {{"key", r.key},
              {"icon", r.icon.empty() ? "velto" : r.icon},
              {"face", r.face},
              {"always", r.always},
              {"mode", r.mode},
              {"name", roles::txt("title", r.key, lang)},
              {"one_liner", roles::txt("one_liner", r.key, lang)},
              {"kpi", roles::txt("kpi", r.key, lang)},
              {"hired", h},
              {"missing", missing},
              {"idle_days", idle},
              {"stats", st},
              {"profile", profile_line(r.key, st["tools_week"])},
              {"hired_days", hired_days},
              {"quick", quick}};
    employees.push_back(std::move(e));
  }
  json soon = json::array();
  // Read once so each upcoming role can be flagged as already waitlisted.
  std::vector<std::string> waitlist = str_list(cfg.value("waitlist", json::array()));
  for (const auto& x : roles::SOON()) {
    std::string key = x.value("key", "");
    soon.push_back({{"key", key},
                    {"icon", x.value("icon", "").empty() ? "tasks" : x.value("icon", "")},
                    {"name", roles::txt("title", key, lang)},
                    {"one_liner", roles::txt("one_liner", key, lang)},
                    {"blocked", roles::txt("blocked", key, lang)},
                    {"waitlisted", std::find(waitlist.begin(), waitlist.end(), key) != waitlist.end()}});
  }
  json proposal = nullptr;
  // Any exception while gathering questions or proposing is logged below and leaves the proposal
  // null, so the screen still loads.
  try {
    if (!candidates.empty()) {
      json open = tasks::list_tasks("open");
      std::vector<std::string> questions;
      for (const auto& head : s.conversation_heads(PROPOSAL_CONVS, "")) {
        if (questions.size() >= PROPOSAL_QUESTIONS) break;
        auto c = s.conversation(head.value("id", ""));
        if (!c) continue;
        for (const auto& m : json_store::array_at(*c, "messages")) {
          if (questions.size() >= PROPOSAL_QUESTIONS) break;
          // Only user messages count as questions; assistant replies are skipped.
          if (m.is_object() && m.value("role", "") == "user") questions.push_back(json_store::str_at(m, {"text"}));
        }
      }
      proposal = triggers::propose(candidates, cfg, open, questions);
      if (!proposal.is_null()) {
        // A proposal whose role is not a string throws here and ends as no proposal through the
        // catch.
        const std::string key = proposal["role"];
        const roles::Role* r = roles::find(key);
        proposal["name"] = roles::txt("title", key, lang);
        proposal["fits"] = roles::txt("fits", key, lang);
        proposal["one_liner"] = roles::txt("one_liner", key, lang);
        // Falls back to "velto" both for an unknown role and for a role without an icon.
        proposal["icon"] = r && !r->icon.empty() ? r->icon : "velto";
      }
    }
  } catch (const std::exception& e) {
    log::failure("team proposal", e);
    proposal = nullptr;
  }
  return {{"employees", employees}, {"soon", soon}, {"proposal", proposal}};
}

json change_team(State& s, const std::string& key, const json& body) {
  const roles::Role* r = roles::find(key);
  // The waiting list is only for upcoming keys that are not real roles, so it is checked before
  // the unknown-role error.
  if (body.value("waitlist", false) == true && is_soon(key) && !r) {
    s.cfg.update_and_save([&](json& c) { set_in_list(c, "waitlist", key, true); });
    return {{"ok", true}, {"waitlisted", true}};
  }
  if (!r) throw ApiError(404, "unknown role");
  // Declining comes before the permanent check, so even an always-on role can be declined as a
  // proposal.
  if (body.value("decline", false) == true) {
    s.cfg.update_and_save([&](json& c) { set_in_list(c, "proposals_declined", key, true); });
    return {{"ok", true}, {"declined", true}};
  }
  if (r->always) throw ApiError(400, "role is permanent");
  // Only an explicit `hired` hires or fires: an empty body must not fire anybody.
  if (!body.contains("hired") || !body["hired"].is_boolean()) throw ApiError(400, "unknown action");
  bool hire = body["hired"].get<bool>();
  double now = timefmt::now();
  s.cfg.update_and_save([&](json& c) {
    // Creates or replaces a missing or non-object "employees" so the assignment below cannot fail.
    if (!c.contains("employees") || !c["employees"].is_object()) c["employees"] = json::object();
    // Firing stores false rather than erasing the entry; hiring records the time read by hired_at.
    c["employees"][key] = hire ? json{{"on", true}, {"at", now}} : json(false);
    // Hiring clears an earlier decline; firing records one, which keeps the role out of later
    // proposals.
    set_in_list(c, "proposals_declined", key, !hire);
  });
  // Runs only after the save has finished.
  s.drop_agent();
  return {{"ok", true}, {"hired", hire}};
}

}  // namespace

// ---------------------------------------------------------------- the State's team operations

std::shared_ptr<Agent> State::make_employee(const std::string& role) {
  const roles::Role* r = roles::find(role);
  // Only delegate roles have employee agents; anything else throws ValueError.
  if (!r || r->mode != roles::MODE_DELEGATE) throw ValueError("not a delegate role: " + role);
  config::Env e = env();
  // Shared by the toolbox and the agent status, each line prefixed with the role, e.g. "analyst:
  // …".
  auto progress = [this, role](const std::string& line) { emit_status(role + ": " + line); };
  Toolbox::Options to;
  to.progress = progress;
  to.confirm = [this](const std::string& q) { return ask_confirm(q); };
  to.on_blocks = [](json) {};  // the employee's card reaches the page through the main toolbox
  to.display_name = [this]() -> std::optional<std::string> {
    // No name without a Graph client or a sign-in.
    if (!graph || !signed_in()) return std::nullopt;
    return graph->display_name();
  };
  to.graph = [this] { return graph; };
  // The analytics client is attached only when the engine connector is configured.
  if (connectors::configured("engine"))
    to.analytics = connectors::engine::client(connectors::engine::creds(), integration_token(*this));
  std::string base = backend::base_url(e);
  if (!base.empty()) to.proxy_base = base;
  to.token_provider = [this] { return bearer(); };
  to.role_owner = role;
  auto tb = std::make_shared<Toolbox>(Toolbox::SourcesFn([this] { return sources(); }), cfg, to);

  Agent::Options o;
  std::string ctx = user_context();
  // The prompt gets the stripped "user_context" setting, or an empty string when that setting is
  // not a string.
  o.instructions = prompts::build(role, text::strip(cfg.get("user_context", "").is_string()
                                                         ? cfg.get("user_context", "").get<std::string>()
                                                         : std::string()),
                                  timefmt::zone_name());
  o.api_key = "ms";
  if (!base.empty()) o.base_url = base;
  o.provider_url = config::get(e, "OPENAI_BASE_URL", "https://api.openai.com/v1");
  // Order: the role's own variable if it names one, then the shared employee setting with the
  // default; the default again if that setting is present but empty.
  std::string model = r->model_env.empty() ? "" : config::get(e, r->model_env, "");
  if (model.empty()) model = config::get(e, "BREVANT_EMPLOYEE_MODEL", EMPLOYEE_MODEL_DEFAULT);
  if (model.empty()) model = EMPLOYEE_MODEL_DEFAULT;
  o.model = model;
  o.summary_model = model;
  o.on_text = [](const std::string&) {};  // the user gets the answer whole, as the employee's card
  o.on_status = progress;
  std::string hint(i18n::MODEL_HINT.at(i18n::LANG()));
  // Context, a blank line, then the language hint; the hint alone when there is no context.
  o.user_context = text::strip(ctx.empty() ? hint : ctx + "\n\n" + hint);
  o.token_provider = [this] { return bearer(); };
  // The employee sees only its role's tools.
  o.tools = tb->tools_for_role(role);
  o.role = role;
  o.own_server = responses::own_server(e);
  // On an own server the chain ends with the main model instead of the default, and no model at
  // all is a 400 error.
  if (o.own_server) {
    // On the user's own server: the employee model chosen for it, else the main model.
    o.model = r->model_env.empty() ? "" : config::get(e, r->model_env, "");
    if (o.model.empty()) o.model = config::get(e, "BREVANT_EMPLOYEE_MODEL", config::get(e, "BREVANT_MODEL"));
    if (o.model.empty()) throw ApiError(400, i18n::t("model_server_no_model"));
    o.summary_model = o.model;
  }
  return std::make_shared<Agent>(tb, o);
}

// The carry is cleared and the agent copied under the lock; take_employees runs after unlocking,
// with the copy keeping the agent alive.
void State::forget_employees() {
  std::shared_ptr<Agent> a;
  {
    std::lock_guard lock(agent_mu_);
    employee_carry_.clear();
    a = agent_;
  }
  if (a)
    if (auto* tb = dynamic_cast<Toolbox*>(&a->toolbox())) tb->take_employees();
}

// Moved out, then cleared, because a moved-from map is valid but unspecified.
std::map<std::string, std::shared_ptr<Agent>> State::take_employee_carry() {
  std::lock_guard lock(agent_mu_);
  auto out = std::move(employee_carry_);
  employee_carry_.clear();
  return out;
}

// An unknown role emits nothing.
void State::emit_joined(const std::string& role) {
  const roles::Role* r = roles::find(role);
  if (!r) return;
  json d = role_texts(*r, i18n::LANG());
  emit("joined", {{"employee", role}, {"name", d["name"]}, {"face", d["face"]}, {"icon", d["icon"]}});
}

std::set<std::string> State::active_roles() const { return roles::active(cfg.snapshot(), signed_in(), capabilities()); }

// At most one offer per turn, in priority order: analyst when delegated tools were used, support
// when its capability is ready, then the projects waiting list when the text cites a ticket.
json State::maybe_offer(const std::set<std::string>& used_delegated, const std::string& text) {
  json c = cfg.snapshot();
  std::vector<std::string> declined = str_list(c.value("proposals_declined", json::array()));
  json offer_at = c.value("offer_at", json::object());
  double now = timefmt::now();
  // A declined role is never fresh; e.g. an offer two days ago gives 172800 seconds, under the
  // 259200 of three days, so no repeat.
  auto fresh = [&](const std::string& role, double days) {
    if (std::find(declined.begin(), declined.end(), role) != declined.end()) return false;
    double at = offer_at.is_object() && offer_at.contains(role) && offer_at[role].is_number() ? offer_at[role].get<double>() : 0;
    return now - at > days * 86400.0;
  };
  std::set<std::string> hired = roles::hired(c);
  const std::string lang = i18n::LANG();
  auto hire = [&](const std::string& role) {
    const roles::Role* r = roles::find(role);
    return json{{"kind", "hire"}, {"role", role}, {"face", r ? r->face : ""}, {"name", roles::txt("title", role, lang)}};
  };
  if (!used_delegated.empty() && !hired.count("analyst") && fresh("analyst", OFFER_DAYS)) return hire("analyst");
  json caps = capabilities();
  // Support counts as ready either as an object whose "ok" is true or as a plain true.
  bool support_ok = caps.is_object() && caps.contains("support") &&
                    ((caps["support"].is_object() && caps["support"].value("ok", json(false)) == true) ||
                     caps["support"] == true);
  if (support_ok && !hired.count("support") && fresh("support", OFFER_DAYS)) return hire("support");
  // Compiled once; matches a word-bounded "ADD-" with 3 to 6 digits, so "ADD-1234" matches and
  // "ADD-12" does not.
  static const text::Regex ticket(R"(\bADD-\d{3,6}\b)", false);
  std::vector<std::string> waitlist = str_list(c.value("waitlist", json::array()));
  // Not offered again once "projects" is on the waiting list.
  if (ticket.search(text) && std::find(waitlist.begin(), waitlist.end(), "projects") == waitlist.end() &&
      fresh("projects", WAITLIST_OFFER_DAYS))
    return {{"kind", "waitlist"}, {"role", "projects"}, {"name", roles::txt("title", "projects", lang)}};
  return nullptr;
}

// Starts the role's freshness window at the moment of the offer.
void State::mark_offer(const std::string& role) {
  double now = timefmt::now();
  cfg.update_and_save([&](json& c) {
    if (!c.contains("offer_at") || !c["offer_at"].is_object()) c["offer_at"] = json::object();
    c["offer_at"][role] = now;
  });
}

// A toolbox of another type yields 0; null employee entries are skipped.
double State::employees_spent(Agent& a) {
  double sum = 0;
  if (auto* tb = dynamic_cast<Toolbox*>(&a.toolbox()))
    for (const auto& [role, e] : tb->employees())
      if (e) sum += e->spent_cents().value();
  return sum;
}

// Each stop's exception is swallowed so one failure does not keep the rest running.
void State::stop_employees(Agent& a) {
  if (auto* tb = dynamic_cast<Toolbox*>(&a.toolbox()))
    for (const auto& [role, e] : tb->employees()) {
      if (!e) continue;
      try {
        e->stop();
      } catch (const std::exception&) {
      }
    }
}

// ---------------------------------------------------------------- chat turn pieces

std::string direct_employee(State& s, const json& body) {
  // An empty result means an ordinary turn for the main assistant.
  if (!body.contains("employee") || !body["employee"].is_string()) return "";
  std::string key = text::strip(body["employee"].get<std::string>());
  const roles::Role* r = roles::find(key);
  // Only an active delegate role can be addressed directly.
  if (!r || r->mode != roles::MODE_DELEGATE || !s.active_roles().count(key)) return "";
  return key;
}

void team_after_turn(State& s, Toolbox* tb, Agent& agent, const std::string& direct, double spend_before,
                     const std::string& text) {
  std::set<std::string> used = tb ? tb->used_roles : std::set<std::string>{};
  // The assistant is credited only on turns not sent straight to an employee.
  if (direct.empty()) used.insert("assistant");
  try {
    usage::turn(used);
    // Spend is the turn's difference, clamped at zero, e.g. 12.5 before and 20 after gives 7.5.
    if (direct.empty()) usage::spend("assistant", std::max(0.0, agent.spent_cents().value() - spend_before), text);
  } catch (const std::exception& e) {
    log::failure("employees usage", e);
  }
  // No offer after a direct turn, a cancelled turn, or without a toolbox; usage errors above were
  // only logged.
  if (!direct.empty() || agent.cancelled() || !tb) return;
  try {
    json offer = s.maybe_offer(tb->used_delegated, text);
    if (offer.is_null()) return;
    // Marked before emitting, so a failed emit still starts the waiting period.
    s.mark_offer(offer["role"].get<std::string>());
    s.emit("hire_offer", offer);
  } catch (const std::exception& e) {
    log::failure("hire offer", e);
  }
}

// ---------------------------------------------------------------- routes

void install_team_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/team", [&s](const httplib::Request&, httplib::Response& res) { reply_json(res, team(s)); });
  // The key is 1 to 40 letters, digits, underscores or hyphens; other paths do not reach
  // change_team.
  svr.Post(R"(/api/team/([A-Za-z0-9_\-]{1,40}))", [&s](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, change_team(s, req.matches[1], body_json(req)));
  });
}

}  // namespace kelvory::server
