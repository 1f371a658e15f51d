// The chat stream, stop and confirmations: one turn of the main agent at a time, streamed to
// the page as server-sent events.
#include <algorithm>
#include <chrono>
#include <set>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "agent/tools.h"
#include "core/i18n.h"
#include "core/backend.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "agent/tools.h"
#include "employees/roles.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

const char* DIGEST_WORDS[] = {"дайджест", "digest", "resumo", "resumen", "résumé", "zusammenfassung", "σύνοψη"};

bool is_digest_text(const std::string& text) {
  std::string low = text::lower(text);
  for (const char* w : DIGEST_WORDS)
    if (low.find(text::lower(w)) != std::string::npos) return true;
  return false;
}

std::size_t utf8_chars(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Function calls among history items added since `from`.
long long tool_calls_since(const Agent& a, std::size_t from) {
  long long n = 0;
  std::vector<json> h = a.history_copy();
  for (std::size_t i = from; i < h.size(); ++i)
    if (h[i].is_object() && h[i].value("type", "") == "function_call") ++n;
  return n;
}

std::string sse(const Event& e) {
  return "data: " + json_store::dump_spaced(json{{"type", e.type}, {"data", e.data}}) + "\n\n";
}

}  // namespace

std::shared_ptr<Agent> State::agent() const {
  std::lock_guard lock(agent_mu_);
  return agent_;
}

std::shared_ptr<Agent> State::running() const {
  std::lock_guard lock(agent_mu_);
  return running_;
}

std::optional<std::string> State::current() const {
  std::lock_guard lock(agent_mu_);
  return current_;
}

void State::set_current(const std::string& conv_id) {
  std::lock_guard lock(agent_mu_);
  current_ = conv_id;
}

void State::set_running(std::shared_ptr<Agent> a) {
  std::lock_guard lock(agent_mu_);
  running_ = std::move(a);
}

std::shared_ptr<Agent> State::make_agent() {
  if (!has_credentials()) throw ApiError(400, i18n::t("sign_in_required"));
  if (!toolbox_factory) throw ApiError(503, "the assistant's tools are not available in this build");
  std::shared_ptr<ToolHost> toolbox = toolbox_factory(*this);
  config::Env e = env();
  Agent::Options o;
  // The tool set and the back-end's role list follow the active roles (hired, with nothing
  // missing); the prompt names only tools the agent has.
  const std::set<std::string> active = roles::active(cfg.snapshot(), signed_in(), capabilities());
  o.tools = tools::select_main(toolbox->tool_schemas(), active);
  for (const auto& r : roles::ROLES())
    if (active.count(r.key) && r.mode == roles::MODE_CORE && !r.always) o.roles.push_back(r.key);
  std::sort(o.roles.begin(), o.roles.end());
  std::set<std::string> names;
  for (const json& t : *o.tools)
    if (t.is_object() && t.contains("name") && t["name"].is_string()) names.insert(t["name"].get<std::string>());
  // Straight to the provider the user context (who the user is, his projects, what he wrote
  // about himself) travels in the instructions; through the back-end it has a field of its own.
  std::string ctx = user_context();
  o.instructions = prompt::build(ctx, timefmt::zone_name(), names);
  o.api_key = "ms";
  std::string base = backend::base_url(e);
  if (!base.empty()) o.base_url = base;
  o.provider_url = config::get(e, "OPENAI_BASE_URL", "https://api.openai.com/v1");
  o.model = config::get(e, "BREVANT_MODEL", "gpt-5.6-terra");
  o.summary_model = config::get(e, "BREVANT_SUMMARY_MODEL", "gpt-5.6-luna");
  o.on_text = [this](const std::string& piece) { emit("delta", piece); };
  o.on_status = [this](const std::string& line) { emit_status(line); };
  std::string hint(i18n::MODEL_HINT.at(i18n::LANG()));
  o.user_context = text::strip(ctx.empty() ? hint : ctx + "\n\n" + hint);
  o.token_provider = [this] { return bearer(); };
  // The user's own model server wins over the back-end and the provider for the model itself.
  o.own_server = responses::own_server(e);
  if (o.own_server) {
    // Its models are the user's choice: no cloud model name is assumed there.
    o.model = config::get(e, "BREVANT_MODEL");
    if (o.model.empty()) throw ApiError(400, i18n::t("model_server_no_model"));
    o.summary_model = config::get(e, "BREVANT_SUMMARY_MODEL", o.model);
  }
  auto a = std::make_shared<Agent>(toolbox, o);
  std::lock_guard lock(agent_mu_);
  agent_ = a;
  return a;
}

void State::drop_agent(bool keep_employees) {
  std::shared_ptr<Agent> a;
  {
    std::lock_guard lock(agent_mu_);
    a = std::move(agent_);
    agent_.reset();
  }
  if (!a) return;
  add_carry(a->spent_cents().value() + employees_spent(*a));
  auto* tb = dynamic_cast<Toolbox*>(&a->toolbox());
  if (!tb) return;
  auto emps = tb->take_employees();
  if (!keep_employees) return;
  for (auto& [role, e] : emps)
    if (e) e->reset_spent();
  std::lock_guard lock(agent_mu_);
  for (auto& [role, e] : emps) employee_carry_[role] = std::move(e);
}

void State::stop_turn() {
  std::shared_ptr<Agent> r, a;
  {
    std::lock_guard lock(agent_mu_);
    r = running_;
    a = agent_;
  }
  for (auto& x : {r, a}) {
    if (!x) continue;
    try {
      x->stop();
      stop_employees(*x);
    } catch (const std::exception&) {
    }
  }
}

void State::run_turn(BusyGuard busy_guard, std::shared_ptr<Agent> agent, const std::string& conv_id,
                     const std::string& text, const std::string& via, bool narrate, const std::string& direct) {
  threads::activity("chat turn");
  bool digest = narrate || is_digest_text(text);
  // The digest tools keep their own turn state: what was saved, which pending records were opened.
  auto* tb = dynamic_cast<Toolbox*>(&agent->toolbox());
  if (tb) tb->clear_digest_saved();
  if (tb) {
    tb->used_roles.clear();
    tb->used_delegated.clear();
  }
  const double spend_before = agent->spent_cents().value();
  const std::size_t history_before = agent->history_size();
  const double started = timefmt::now();
  bool finished = false;
  json kept;             // the assistant message as saved (narration reads it)
  std::string failure;   // the error type of a failed turn
  // The assistant message of the turn, with its blocks and citation map, added and saved.
  auto keep_answer = [&](const std::string& answer, const std::string& incomplete) {
    json msg = {{"role", "assistant"}, {"text", answer}, {"ts", timefmt::now()}};
    if (!incomplete.empty()) msg["incomplete"] = incomplete;
    json blocks = turn_blocks();
    if (!blocks.empty()) msg["viz"] = blocks;
    if (cites_of) {
      json cites = cites_of(agent->toolbox());
      if (cites.is_object() && !cites.empty()) msg["cites"] = cites;
    }
    if (tb && !agent->cancelled()) {
      json saved = tb->digest_saved();
      if (!saved.is_null()) msg["digest"] = saved;
    }
    finished = !agent->cancelled();
    update_conversation(conv_id, [&](json& c) { c["messages"].push_back(msg); });
    save(conv_id);
    kept = msg;
  };
  try {
    std::string answer;
    // Addressed to an employee: its ask_ tool answers and the page shows the employee's card.
    if (!direct.empty() && tb) tb->call("ask_" + direct, json{{"question", text}});
    else
      answer = agent->ask(text, digest ? loop::DIGEST_TOOL_TURNS : loop::MAX_TOOL_TURNS,
                          std::string(digest ? "medium" : "high"));
    const std::string cut = direct.empty() ? agent->incomplete() : std::string();
    const bool stopped = agent->cancelled();
    if (direct.empty() && text::strip(answer).empty())
      answer = i18n::t(agent->cancelled() ? "interrupted" : "empty_answer");
    team_after_turn(*this, tb, *agent, direct, spend_before, text);
    keep_answer(answer, cut);
    metrics::track_at(via, "turn_done",
                      {{"secs_bucket", metrics::secs_bucket(timefmt::now() - started)},
                       {"tools_n", metrics::n_bucket(tool_calls_since(*agent, history_before))},
                       {"cited", kept.contains("cites")},
                       {"digest", kept.contains("digest")},
                       {"stopped", stopped}});
    json done = {{"conversation_id", conv_id}, {"spent_cents", agent->spent_cents().value()}};
    if (!cut.empty()) done["incomplete"] = cut;
    emit("done", done);
  } catch (const std::exception& e) {
    log::failure("chat", e);
    // The stream broke off after the user had read part of the answer: that part is kept.
    if (agent->incomplete() == loop::INCOMPLETE_STREAM && !text::strip(agent->answer()).empty()) {
      try {
        keep_answer(agent->answer(), agent->incomplete());
      } catch (const std::exception& e2) {
        log::failure("chat save", e2);
      }
    }
    metrics::track_at(via, "error_shown", {{"where", "chat"}, {"code", text::cut(error_type(e), 40, "")}});
    emit("error", std::string(error_type(e)) + ": " + e.what());
    finished = false;
    failure = error_type(e);
  }
  try {
    narrate_after_turn(conv_id, kept, narrate, agent->cancelled(), failure, via);
  } catch (const std::exception& e) {
    log::failure("narration", e);
  }
  bool saved_digest = tb && !tb->digest_saved().is_null();
  if (tb) {
    // A failed or stopped turn gives its digest window back.
    if (finished) tb->end_turn(digest);
    else tb->discard_pending_digests();
  }
  // Dialogue memory: the user's decisions and promises of an ordinary finished turn (a scheduled
  // job's request is the application's own text, not the user's words).
  if (finished && !digest && !saved_digest && via != "schedule") {
    try {
      remember_dialog(conv_id, text);
    } catch (const std::exception& e) {
      log::failure("dialog memory", e);
    }
  }
  {
    std::lock_guard lock(agent_mu_);
    running_.reset();
  }
  close_events();
  busy_guard.release();
}

void install_chat_routes(State& s, httplib::Server& svr) {
  svr.Post("/api/chat", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string text = body.contains("text") && body["text"].is_string() ? text::strip(body["text"].get<std::string>()) : "";
    if (text.empty()) throw ApiError(400, "empty");
    if (!s.busy.try_acquire()) throw ApiError(409, json{{"reason", "busy"}, {"busy", s.busy_public()}});
    BusyGuard guard(&s.busy);
    std::string via = surface(req);
    s.busy_set(std::nullopt, via);

    // The conversation and its agent (the guard releases the lock if anything here fails).
    std::string want = body.contains("conversation_id") && body["conversation_id"].is_string()
                           ? body["conversation_id"].get<std::string>()
                           : "";
    std::optional<json> conv;
    if (!want.empty()) conv = s.conversation(want);
    std::shared_ptr<Agent> agent = s.agent();
    auto current = s.current();
    if (!conv || !current || *current != (*conv)["id"].get<std::string>() || !agent) {
      // Employees' histories belong to one conversation.
      if (!conv || !current || *current != (*conv)["id"].get<std::string>()) s.forget_employees();
      // The agent first: a refusal (no credentials) must not leave an empty conversation behind.
      s.drop_agent();
      agent = s.make_agent();
      json c = conv ? *conv : s.new_conversation();
      for (const json& m : c["messages"])
        agent->add_history({{"role", m.value("role", "user")}, {"content", m.value("text", "")}});
      conv = c;
      s.set_current(c["id"].get<std::string>());
    }
    std::string id = (*conv)["id"].get<std::string>();
    double now = timefmt::now();
    s.update_conversation(id, [&](json& c) {
      if (c.value("title", "").empty()) c["title"] = text::cut(text, 60, "");
      c["messages"].push_back({{"role", "user"}, {"text", text}, {"ts", now}});
    });
    s.busy_set(id, via);
    auto queue = s.open_events();
    s.emit("start", {{"conversation_id", id}});
    s.set_running(agent);
    bool narrate = body.contains("narrate") && body["narrate"] == true;
    std::string direct = direct_employee(s, body);
    std::string input = body.contains("input") && body["input"].is_string() ? body["input"].get<std::string>() : "text";
    metrics::track_at(via, "message_sent",
                      {{"input", text::cut(input, 16, "")},
                       {"len_bucket", metrics::len_bucket(utf8_chars(text))},
                       {"narrate", narrate},
                       {"employee", !direct.empty()}});
    s.spawn("chat-turn", [&s, g = std::make_shared<BusyGuard>(std::move(guard)), agent, id, text, via, narrate,
                          direct]() mutable { s.run_turn(std::move(*g), agent, id, text, via, narrate, direct); });

    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream", [queue, beat = s.heartbeat](size_t, httplib::DataSink& sink) {
          auto ev = queue->get(beat);
          if (!ev) {
            static const std::string ping = ": ping\n\n";
            return sink.write(ping.data(), ping.size());
          }
          if (ev->end) {
            sink.done();
            return true;
          }
          std::string line = sse(*ev);
          return sink.write(line.data(), line.size());
        });
  });

  svr.Post("/api/stop", [&s](const httplib::Request&, httplib::Response& res) {
    s.stop_turn();
    reply_json(res, {{"ok", true}});
  });

  svr.Post("/api/confirm", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    json answer = s.answer_confirm(body);
    if (answer.value("ok", false) && (body.contains("selected") || body.contains("declined"))) {
      auto count = [&](const char* k) { return body.contains(k) && body[k].is_array() ? (long long)body[k].size() : 0LL; };
      bool commented = body.contains("comments") && !body["comments"].is_null() && !body["comments"].empty() &&
                       body["comments"] != "";
      metrics::track_at(surface(req), "tasks_confirm",
                        {{"selected", metrics::n_bucket(count("selected"))},
                         {"declined", metrics::n_bucket(count("declined"))},
                         {"commented", commented}});
    }
    reply_json(res, answer);
  });
}

}  // namespace kelvory::server
