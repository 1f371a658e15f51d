// Broadcasts on the server: the phone's request for a fresh episode, the list of shows for the
// broadcast screen, and a follow-up conversation on one topic of a show (a dig).
#include "agent/loop.h"
#include "automation/shows.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "memory/digests.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/scheduled.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

// The topic is cut to 80 characters before it goes into the localized title, and the finished
// title is then cut to 120, so a long topic cannot push the title past that bound.
constexpr size_t DIG_TOPIC_CHARS = 80;
constexpr size_t DIG_TITLE_CHARS = 120;
// These two strings prime the fresh agent with one exchange. The user turn is DIG_CONTEXT, then
// the show's title, then "»:" and a newline, then the digest text. DIG_REPLY stands as the
// assistant's answer to it.
constexpr const char* DIG_CONTEXT = "Контекст разбора — выпуск «";
constexpr const char* DIG_REPLY = "Помню этот выпуск. Что разберём?";

// The event is attributed to the request's surface, or to "mac" when no request is passed. The
// State argument is not read.
void metric(State&, const std::string& name, const json& props, const httplib::Request* req = nullptr) {
  metrics::track_at(req ? surface(*req) : "mac", name, props);
}

// Reads a body field as text. Missing or null gives "", a string is returned as it is, and an
// object gives its chat, or its gist when the chat is empty. Any other value gives its JSON dump,
// so a numeric show_id 42 becomes "42".
std::string field(const json& b, const char* key) {
  auto it = b.find(key);
  if (it == b.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {  // a topic as the broadcast screen lists it: {chat, gist}
    std::string chat = it->value("chat", "");
    return chat.empty() ? it->value("gist", "") : chat;
  }
  return it->dump();
}

}  // namespace

void install_show_routes(State& s, httplib::Server& svr) {
  svr.Post("/api/digest/request", [&s](const httplib::Request& req, httplib::Response& res) {
    // Only a "busy" status from request_digest becomes an error (409, carrying the public busy
    // info). Every other status is passed back as the reply with 200, and the metric keeps at most
    // its first 12 characters.
    json r = request_digest(s);
    std::string status = r.value("status", "");
    metric(s, "digest_requested", {{"status", status.substr(0, 12)}, {"surface", surface(req)}}, &req);
    if (status == "busy") throw ApiError(409, json{{"reason", "busy"}, {"busy", r["busy"]}});
    reply_json(res, r);
  });

  svr.Get("/api/shows", [&s](const httplib::Request&, httplib::Response& res) {
    // tiles reaches the stored conversations through a visitor that State::each_conversation
    // drives, and is given the newest work digests, at most HISTORY_LIMIT of them.
    json items = shows::tiles([&s](const shows::Visit& v) { s.each_conversation(v); },
                              digests::history("work", shows::HISTORY_LIMIT));
    // on_calendar is true only when the stored value is exactly true, and morning_at is echoed
    // only when it is stored as a string; otherwise it is "".
    json cfg = s.cfg.snapshot();
    json times = json::array();
    for (const auto& t : shows::slots(cfg)) times.push_back(t);
    reply_json(res, {{"items", items},
                     {"times", times},
                     {"on_calendar", cfg.contains("show_on_calendar") && cfg["show_on_calendar"] == true},
                     {"morning_at", cfg.contains("morning_at") && cfg["morning_at"].is_string() ? cfg["morning_at"]
                                                                                                  : json("")}});
  });

  svr.Post("/api/conversations/dig", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    const std::string show_id = field(body, "show_id");
    // An empty show_id counts as unknown without a lookup, so it gets the same 404 as a missing
    // show.
    auto show = show_id.empty() ? std::nullopt : s.conversation(show_id);
    if (!show) throw ApiError(404, "no such show");
    // The busy slot is taken only after the show is found, so a bad id gets 404 rather than 409.
    // From here the guard frees the slot on any throw, such as a refusal in make_agent.
    if (!s.busy.try_acquire()) throw ApiError(409, json{{"reason", "busy"}, {"busy", s.busy_public()}});
    BusyGuard guard(&s.busy);
    const std::string topic = text::strip(field(body, "topic"));
    const std::string title =
        text::cut(i18n::t("dig_title", {{"topic", text::cut(topic, DIG_TOPIC_CHARS, "")}}), DIG_TITLE_CHARS, "");
    s.busy_set(std::nullopt, surface(req), title);
    // A fresh agent without the employees of the previous conversation; made first, so that a
    // refusal (no credentials) leaves no empty conversation behind.
    s.forget_employees();
    s.drop_agent(false);
    auto agent = s.make_agent();
    std::string digest_text;
    // The loop keeps overwriting, so the last assistant message with a non-null digest wins. A
    // show with no such message still gets a dig, but without the primed history.
    for (const json& m : (*show)["messages"])
      if (m.value("role", "") == "assistant" && m.contains("digest") && !m["digest"].is_null())
        digest_text = m.value("text", "");
    if (!digest_text.empty()) {
      agent->add_history({{"role", "user"},
                          {"content", std::string(DIG_CONTEXT) + show->value("title", "") + "»:\n" + digest_text}});
      agent->add_history({{"role", "assistant"}, {"content", DIG_REPLY}});
    }
    // The conversation is created only after make_agent succeeded. It is titled, marked as a dig
    // of the show, made current and saved before the slot is released, so the next turn finds it
    // ready.
    json c = s.new_conversation();
    const std::string id = c["id"].get<std::string>();
    s.update_conversation(id, [&](json& cv) {
      cv["title"] = title;
      cv["dig_of"] = show_id;
    });
    s.set_current(id);
    s.save(id);
    guard.release();
    reply_json(res, {{"id", id}, {"title", title}});
  });
}

}  // namespace kelvory::server
