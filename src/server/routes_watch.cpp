// The watch on the server: the tick guards and thread, the cheap model, the day's meetings,
// notifications, and the endpoints through which the user acts on a card.
#include <algorithm>
#include <future>
#include <set>

#include "agent/responses.h"
#include "auth/msgraph.h"
#include "automation/index_sync.h"
#include "automation/watch.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/calendar.h"
#include "memory/msg_index.h"
#include "memory/tasks.h"
#include "server/notify.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/watch_state.h"

namespace kelvory::server {

namespace {

// A product event on the request's surface (the watch tick's own events on the Mac's).
void metric(State&, const std::string& name, const json& props, const httplib::Request* req = nullptr) {
  // Events from a request are counted on that request's surface; calls without a request, such as
  // the tick's own, count as "mac".
  metrics::track_at(req ? surface(*req) : "mac", name, props);
}

// Gives "" whenever `j` is not an object, the key is missing or its value is not a string, so
// callers can treat "absent" and "wrong type" the same way.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Shortens to `n` with an empty suffix, so the cut text gets no ellipsis marker.
std::string cut(std::string_view s, size_t n) { return text::cut(s, n, ""); }


// The watch's own `notify` hook wins when set; otherwise the system notification path is used.
void show(State& s, const std::string& title, const std::string& body) {
  auto& w = s.watch();
  if (w.notify) w.notify(title, body);
  else notify::notify(title, body);
}

// Kind and priority of a card from the ordered queue; empty texts when it is missing.
std::pair<std::string, std::string> dims(State& s, const std::string& id) {
  // Rebuilds the whole ordered queue from a config snapshot and scans it linearly; an id not in
  // the queue yields two empty strings rather than an error.
  json cards = watch::q_ordered(std::nullopt, s.cfg.snapshot());
  for (const json& c : cards)
    if (str(c, "id") == id) return {str(c, "kind"), str(c, "priority")};
  return {"", ""};
}

// Numeric ids become their JSON text (42 gives "42"); any other type, or no "id", gives "", which
// then fails the later lookups.
std::string id_of(const json& body) {
  if (!body.contains("id")) return "";
  const json& v = body["id"];
  return v.is_string() ? v.get<std::string>() : v.is_number() ? v.dump() : "";
}

// Runs from the `Done` guard in watch_run on every exit, including early returns and exceptions,
// so both flags are cleared and the next watch_tick can start.
void finish(State& s) {
  s.watch().running = false;
  s.watch().sync_running = false;
  if (auto* up = s.index_upkeep()) up->end();
}

}  // namespace

// ---------------------------------------------------------------- state pieces

WatchState& State::watch() {
  // call_once creates the shared WatchState exactly once, even when several threads call watch()
  // first at the same time.
  std::call_once(watch_once_, [this] { watch_ = std::make_shared<WatchState>(); });
  return *watch_;
}

std::shared_ptr<responses::CheapModel> State::watch_llm() {
  auto& w = watch();
  config::Env now = env();
  // The lock covers both the compare and the replacement, so two callers with changed settings
  // build only one new model.
  std::lock_guard lock(w.mu);
  // Made anew when the settings changed (another back-end or key): the model keeps its client.
  if (!w.llm || w.llm_env != now) {
    w.llm_env = now;
    responses::CheapModel::Settings st;
    st.env = std::move(now);
    // The bearer is read through `this` at each request, so a token refreshed later is still used
    // by the same model.
    st.bearer = [this] { return bearer(); };
    st.on_cost = [this](costs::Cents c) { add_carry(c.value()); };
    w.llm = std::make_shared<responses::CheapModel>(std::move(st));
  }
  return w.llm;
}

// A failing queue read is logged and shown as an empty `pending`, so the status call itself never
// fails on it; `last_run` is null until a tick has started.
json watch_status(State& s) {
  json cfg = s.cfg.snapshot();
  double last = s.watch().last_start;
  json pending;
  try {
    pending = watch::q_ordered(std::nullopt, cfg);
  } catch (const std::exception& e) {
    log::failure("watch", e);
    pending = json::array();
  }
  return json{{"on", watch::enabled(cfg)},
              {"every_min", watch::interval_min(cfg)},
              {"last_run", last > 0 ? json(timefmt::iso_local(last)) : json(nullptr)},
              {"pending", pending}};
}

// Only the first card picks the title and body; the body uses "text", falling back to "reason",
// and three cards add " (+2)".
std::pair<std::string, std::string> watch_notice(const json& cards) {
  if (!cards.is_array() || cards.empty()) return {"", ""};
  const json& first = cards[0];
  std::string kind = str(first, "kind");
  const char* key = kind == "needs_reply" ? "watch_notif_reply"
                    : kind == "new_task"  ? "watch_notif_task"
                    : kind == "close_task" ? "watch_notif_done"
                                           : "watch_notif_info";
  std::string body = str(first, "text");
  if (body.empty()) body = str(first, "reason");
  body = cut(body, WATCH_BODY_CHARS);
  if (cards.size() > 1) body += " (+" + std::to_string(cards.size() - 1) + ")";
  return {i18n::t(key), body};
}

// ---------------------------------------------------------------- the tick

bool watch_tick(State& s) {
  // Guards are checked cheapest first, and true is returned only when a run was spawned.
  auto& w = s.watch();
  json cfg = s.cfg.snapshot();
  double now = timefmt::now();
  if (!watch::enabled(cfg)) return false;
  // With a 15-minute interval and the last start 600 s ago, 600 < 900 and the tick waits.
  if (now - w.last_start < watch::interval_min(cfg) * 60.0) return false;
  auto* up = s.index_upkeep();
  if (w.running || w.sync_running || (up && up->running())) return false;
  if (s.busy.held()) return false;
  // Ticks only while the UI was seen within WATCH_UI_SEEN_S seconds.
  if (now - s.ui_seen > WATCH_UI_SEEN_S) return false;
  if (s.sources().empty() || !config::eula_accepted(cfg)) return false;
  // Without a sign-in, the tick needs at least one API key in the environment to reach the model.
  if (!s.signed_in()) {
    config::Env env = s.env();
    if (config::get(env, "BREVANT_API_KEY").empty() && config::get(env, "OPENAI_API_KEY").empty()) return false;
  }
  if (s.stopping()) return false;
  // begin is the last guard, so the upkeep is claimed only when the run really starts; finish ends
  // it.
  if (up && !up->begin(now)) return false;
  // The flags are set before spawning, so a tick arriving before the thread starts already sees
  // the run.
  w.last_start = now;
  w.sync_running = true;
  w.running = true;
  s.spawn("watch-tick", [&s] { watch_run(s); });
  return true;
}

// A `meetings` hook on the watch replaces the whole lookup. Otherwise, timed events are gathered
// from the Mac calendar and, if the calendar connector is on and the user is signed in, from
// today's Graph calendar.
json watch_meetings(State& s) {
  if (s.watch().meetings) return s.watch().meetings();
  json out = json::array();
  auto add = [&](const json& r, double start) {
    json names = json::array();
    if (r.contains("attendees") && r["attendees"].is_array())
      for (const json& n : r["attendees"])
        if (n.is_string() && !n.get<std::string>().empty()) names.push_back(n);
    std::string org = str(r, "organizer");
    if (!org.empty()) names.push_back(org);
    // Events with no attendee or organizer name are left out.
    if (names.empty()) return;
    out.push_back({{"names", names}, {"start", start}, {"subject", str(r, "subject")}});
  };
  // `start_ts` is used when present; otherwise date plus "HH:MM", with no value when either is
  // missing or malformed.
  auto start_of = [](const json& r) -> std::optional<double> {
    if (r.contains("start_ts") && r["start_ts"].is_number()) return r["start_ts"].get<double>();
    std::string date = str(r, "date"), hm = str(r, "start");
    if (date.empty() || !timefmt::valid_hhmm(hm)) return std::nullopt;
    auto mid = timefmt::local_midnight(date);
    if (!mid) return std::nullopt;
    // Walk from local midnight to the wall-clock time with the zone's rules.
    double t = *mid + std::stoi(hm.substr(0, 2)) * 3600.0 + std::stoi(hm.substr(3, 2)) * 60.0;
    // This corrects across a DST change. If midnight is at +3600 and 09:00 falls at +7200, then t
    // moves by 3600 - 7200 = -3600, so the local clock reads 09:00 rather than 10:00.
    t += double(timefmt::utc_offset(*mid) - timefmt::utc_offset(t));
    return t;
  };
  try {
    for (const json& r : mac_events(s, 0, 1)) {
      if (r.value("all_day", false)) continue;
      if (auto st = start_of(r)) add(r, *st);
    }
    json cfg = s.cfg.snapshot();
    if (config::connector_enabled(cfg, "calendar") && s.signed_in() && s.graph) {
      json today = calendar::today(s.graph);
      if (today.contains("events") && today["events"].is_array())
        for (const json& r : today["events"]) {
          if (r.value("all_day", false)) continue;
          if (auto st = start_of(r)) add(r, *st);
        }
    }
  } catch (const std::exception& e) {
    log::failure("watch meetings", e);
  }
  return out;
}

// Syncs the message index first, then, if the watch is still on, asks the model for findings and
// notifies about them.
void watch_run(State& s) {
  auto& w = s.watch();
  w.running = true;
  struct Done {
    State& s;
    ~Done() { finish(s); }
  } done{s};
  log::info("watch: tick start");
  try {
    std::optional<std::string> display;
    if (s.graph && s.signed_in()) display = s.graph->display_name();
    auto stats = msg_index::sync(s.sources(), s.cfg.snapshot(), display, {}, [&s] { return s.stopping(); });
    std::string line = "watch: sync done +" + std::to_string(stats.added);
    if (!stats.errors.empty()) line += ", ошибки: " + text::join(stats.errors, ", ");
    log::info("{}", line);
    // Cleared as soon as sync ends, so index upkeep extras can run while the model step is still
    // going.
    w.sync_running = false;
    if (auto* up = s.index_upkeep()) {
      up->end();
      // Checked again after the sync, since the watch may have been switched off while it ran.
      if (!watch::enabled(s.cfg.snapshot())) return;
      up->start_extras(display);
    } else if (!watch::enabled(s.cfg.snapshot())) {
      return;
    }
    // The first WATCH_SYNC_SKIPS failing syncs in a row skip the model step. After that, every
    // failing sync goes on regardless, until a clean sync resets the count.
    if (!stats.errors.empty()) {
      int n = ++w.sync_failures;
      if (n <= WATCH_SYNC_SKIPS) {
        log::info("watch: синк с ошибками ({}) — тик пропущен", text::join(stats.errors, ", "));
        return;
      }
    } else {
      w.sync_failures = 0;
    }
    json meetings = watch_meetings(s);
    auto llm = s.watch_llm();
    json res = watch::run_tick(
        s.cfg, [llm](const std::string& i, const std::string& in) { return llm->ask(i, in); }, s.identity_line(),
        i18n::LANG(), std::nullopt, meetings);
    // Reached only after run_tick returned, so a successful tick clears the failure streak.
    w.tick_failures = 0;
    int dropped = res.value("dropped", 0);
    if (dropped > 0) {
      log::info("watch: очередь полна, отброшено находок: {}", dropped);
      // exchange notifies once per full-queue stretch; the flag is reset by the first tick that
      // drops nothing.
      if (!w.full_told.exchange(true)) show(s, i18n::t("watch_full_title"), i18n::t("watch_full_body"));
    } else {
      w.full_told = false;
    }
    const json& items = res.contains("items") ? res["items"] : json::array();
    if (str(res, "status") == "found" && items.is_array() && !items.empty()) {
      auto [title, body] = watch_notice(items);
      show(s, title, body);
      std::set<std::string> kinds;
      json ids = json::array();
      // The metric lists at most 8 ids, each cut to 16 characters; the set dedupes kinds.
      for (const json& c : items) {
        kinds.insert(str(c, "kind"));
        if (ids.size() < 8) ids.push_back(cut(str(c, "id"), 16));
      }
      metric(s, "cards_found", {{"n", metrics::n_bucket(static_cast<long long>(items.size()))}, {"kinds", kinds}, {"cards", ids}});
      if (s.relay_watch_push) {
        // A relay push failure is only logged, so the found cards stay queued and already
        // notified.
        try {
          s.relay_watch_push(items);
        } catch (const std::exception& e) {
          log::warn("relay push: {}", e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    // After WATCH_TICK_FAILS failing ticks in a row, the time is saved as `watch_last_at` and the
    // count starts over.
    if (++w.tick_failures >= WATCH_TICK_FAILS) {
      s.cfg.update_and_save([](json& c) { c["watch_last_at"] = timefmt::iso_utc(timefmt::now()); });
      w.tick_failures = 0;
    }
    log::warn("watch tick: {}: {}", error_type(e), e.what());
  }
}

// ---------------------------------------------------------------- endpoints

void install_watch_routes(State& s, httplib::Server& svr) {
  // An unknown id gives 404. Otherwise, the card is removed from the queue whatever the action,
  // including unknown actions or kind pairs that have no effect.
  svr.Post("/api/watch/resolve", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string id = id_of(body), action = str(body, "action");
    json card = watch::q_find(id);
    if (card.is_null()) throw ApiError(404, "no such finding");
    std::string kind = str(card, "kind");
    json out = {{"ok", true}};
    if (action == "accept" && kind == "new_task") {
      json item = {{"text", str(card, "text")}};
      // The task gets `due` and `source` only when the card carries them.
      if (!str(card, "due").empty()) item["due"] = str(card, "due");
      if (card.contains("source") && card["source"].is_object()) item["source"] = card["source"];
      out["added"] = tasks::add_tasks(json::array({item}));
    } else if (action == "accept" && kind == "close_task") {
      std::string reason = str(card, "reason");
      if (reason.empty()) reason = i18n::t("watch_closed_reason");
      out["closed"] = !tasks::close_task(str(card, "task_id"), reason).is_null();
    } else if (action == "decline" && kind == "new_task") {
      json item = {{"text", str(card, "text")}};
      std::string reason = text::strip(str(body, "reason"));
      // A decline reason is stripped and capped at 300 characters before it is recorded.
      if (!reason.empty()) item["reason"] = cut(reason, 300);
      tasks::decline_tasks(json::array({item}));
    } else if (action == "dismiss") {
      watch::note_dismiss(card);
    }
    watch::q_resolve(id);
    metric(s, "card_action", {{"action", cut(action, 16)}, {"kind", kind}, {"card", cut(id, 16)}}, &req);
    s.refresh_local_caps();
    reply_json(res, out);
  });

  svr.Post("/api/watch/snooze", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string id = id_of(body);
    // Kind and priority are read before snoozing, while the card is still in the ordered queue.
    auto [kind, prio] = dims(s, id);
    if (!watch::snooze(id)) throw ApiError(404, "no such finding");
    metric(s, "card_action", {{"action", "snooze"}, {"card", cut(id, 16)}, {"kind", kind}, {"priority", prio}}, &req);
    reply_json(res, {{"ok", true}, {"pending", watch::q_ordered(std::nullopt, s.cfg.snapshot())}});
  });

  svr.Post("/api/watch/mute", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string id = id_of(body);
    // A missing or non-string scope means "this"; a null rule from mute gives 404.
    std::string scope = body.contains("scope") && body["scope"].is_string() ? body["scope"].get<std::string>() : "this";
    auto [kind, prio] = dims(s, id);
    json rule = watch::mute(id, scope);
    if (rule.is_null()) throw ApiError(404, "no such finding or scope");
    metric(s, "card_action",
           {{"action", "mute"}, {"card", cut(id, 16)}, {"scope", cut(scope, 8)}, {"kind", kind}, {"priority", prio}},
           &req);
    reply_json(res, {{"ok", true}, {"rule", rule}, {"pending", watch::q_ordered(std::nullopt, s.cfg.snapshot())}});
  });

  svr.Get("/api/watch/rules", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"rules", watch::rules()}});
  });

  svr.Post("/api/watch/unmute", [](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    if (!watch::unmute(id_of(body))) throw ApiError(404, "no such rule");
    reply_json(res, {{"ok", true}, {"rules", watch::rules()}});
  });

  svr.Post("/api/watch/send", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string id = id_of(body);
    std::string txt = text::strip(str(body, "text"));
    // The stripped text must hold 1 to 4000 characters, as counted by text::length.
    if (txt.empty() || text::length(txt) > 4000) throw ApiError(400, "empty or too long");
    json card;
    // begin_send marks the card as sending; a second send for the same card gets 409 until the
    // first one ends.
    switch (watch::begin_send(id, card)) {
      case watch::SendMark::missing:
        throw ApiError(404, "no such finding");
      case watch::SendMark::busy:
        throw ApiError(409, "the card is being sent");
      case watch::SendMark::ok:
        break;
    }
    bool sent = false;
    // The guard calls end_send on every exit after the mark, including each throw below, and
    // passes whether the send succeeded.
    struct Clear {
      const std::string& id;
      bool& sent;
      ~Clear() { watch::end_send(id, sent); }
    } clear{id, sent};
    const json& t = card.contains("target") && card["target"].is_object() ? card["target"] : json::object();
    std::string chat_id = str(t, "chat_id"), src_name = str(t, "source"), msg_id = str(t, "msg_id");
    // A card without a target chat cannot be sent, and a source lacking the CanSend capability is
    // refused.
    if (chat_id.empty()) throw ApiError(409, i18n::t("send_no_target"));
    auto src = s.source(src_name);
    CanSend* sender = src ? capability<CanSend>(*src) : nullptr;
    if (!sender) throw ApiError(409, i18n::t("send_unsupported"));
    std::optional<std::string> reply_to;
    if (!msg_id.empty()) reply_to = msg_id;
    // The send runs on its own thread, but get() waits for it and rethrows its exception here.
    auto job = std::async(std::launch::async, [src, sender, chat_id, txt, reply_to] {
      sender->send(chat_id, txt, reply_to);
    });
    try {
      job.get();
    } catch (const std::exception& e) {
      std::string what = e.what();
      // A missing permission scope maps to 403. Other failures map to 502, with the message capped
      // at 200 characters and prefixed by the error type unless it is an `Error`.
      if (what.find("scope_not_granted") != std::string::npos) throw ApiError(403, i18n::t("send_relogin_ms"));
      std::string detail = dynamic_cast<const Error*>(&e) ? what : std::string(error_type(e)) + ": " + what;
      throw ApiError(502, cut(detail, 200));
    }
    // Set before metrics and logging, so a failing sent log still counts as sent.
    sent = true;
    metric(s, "draft_action",
           {{"action", "send"}, {"card", cut(id, 16)}, {"channel", cut(src_name, 12)}, {"len_bucket", metrics::len_bucket(text::length(txt))}},
           &req);
    metric(s, "card_action", {{"action", "send"}, {"card", cut(id, 16)}, {"kind", str(card, "kind")}}, &req);
    try {
      json line = {{"at", timefmt::iso_utc(timefmt::now())}, {"via", src_name}, {"chat", str(t, "chat")},
                   {"chat_id", chat_id}, {"finding_id", id}, {"text", txt}};
      // Each sent message is appended as one JSON line with mode 0600; a write failure only logs a
      // warning, because the message is already out.
      json_store::append_line(paths::HOME / "sent_log.jsonl", json_store::dump(line), 0600);
    } catch (const std::exception& e) {
      log::warn("sent log: {}", e.what());
    }
    reply_json(res, {{"ok", true}, {"chat", str(t, "chat")}});
  });
}

}  // namespace kelvory::server
