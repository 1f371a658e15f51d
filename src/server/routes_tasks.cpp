// The task panel: open tasks with their badges against the panel's last snapshot, the recently
// closed, and closing, reopening and commenting by a click (a click is the user's confirmation).
#include "core/i18n.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/tasks.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool open_status(const json& t) {
  auto it = t.find("status");
  return it == t.end() || it->is_null() || *it == "open";
}

// What the panel compares: number of notes, number of links, due date, text.
std::string signature(const json& t) {
  std::string due = str(t, "due");
  return std::to_string(json_store::array_at(t, "notes").size()) + ":" +
         std::to_string(json_store::array_at(t, "links").size()) + ":" + (due.empty() ? "none" : due) + ":" +
         str(t, "text");
}

}  // namespace

namespace {

// A value as JSON text appended in place, written as every answer is (invalid UTF-8 replaced).
void put(std::string& out, const json& v) {
  nlohmann::detail::serializer<json> ser(nlohmann::detail::output_adapter<char>(out), ' ',
                                         json::error_handler_t::replace);
  ser.dump(v, false, false, 0);
}

// The value under `key`, or null (also when `t` is not an object).
const json& field(const json& t, const char* key) {
  static const json none;
  auto it = t.find(key);
  return it == t.end() ? none : *it;
}

}  // namespace

// Written as text straight from the registry as read: a list of a thousand tasks built as a
// tree first would cost megabytes of allocations per request.
std::string tasks_panel_text(State& s, bool mark) {
  const std::string today = timefmt::today();
  static const json empty_text("");
  std::string open_rows, closed_rows;
  open_rows.reserve(64 << 10);
  s.cfg.read([&](const json& c) {
    const json* seen = nullptr;
    if (auto it = c.find("tasks_seen"); it != c.end() && it->is_object()) seen = &*it;
    tasks::each_listed("all", [&](const json& t) {
      std::string id = str(t, "id");
      const json* snap = nullptr;
      if (seen)
        if (auto it = seen->find(id); it != seen->end() && it->is_object()) snap = &*it;
      const json& text = t.contains("text") ? t["text"] : empty_text;
      if (open_status(t)) {
        std::string& o = open_rows;
        if (!o.empty()) o += ',';
        o += "{\"id\":";
        put(o, field(t, "id"));
        o += ",\"text\":";
        put(o, text);
        o += ",\"due\":";
        put(o, field(t, "due"));
        o += tasks::is_overdue(t, today) ? ",\"overdue\":true" : ",\"overdue\":false";
        o += ",\"age_days\":" + std::to_string(tasks::age_days(t, today));
        o += !snap ? ",\"badge\":\"new\"" : str(*snap, "sig") != signature(t) ? ",\"badge\":\"updated\"" : ",\"badge\":null";
        const json& src = field(t, "source");
        o += ",\"source\":{";
        bool first = true;
        for (const char* k : {"chat", "who", "when"}) {
          o += first ? "\"" : ",\"";
          first = false;
          o += k;
          o += "\":";
          put(o, field(src, k));
        }
        if (field(src, "ref").is_string()) {  // the page opens the message
          o += ",\"ref\":";
          put(o, src["ref"]);
        }
        o += "},\"notes\":";
        put(o, json_store::array_at(t, "notes"));
        o += ",\"links\":" + std::to_string(json_store::array_at(t, "links").size()) + "}";
      } else if (snap && str(*snap, "status") == "open") {
        std::string& o = closed_rows;
        if (!o.empty()) o += ',';
        o += "{\"id\":";
        put(o, field(t, "id"));
        o += ",\"text\":";
        put(o, text);
        o += ",\"closed_at\":";
        put(o, field(t, "closed_at"));
        o += ",\"reason\":";
        put(o, field(t, "closed_reason"));
        o += '}';
      }
    });
  });
  if (mark) {
    json snap = json::object();
    tasks::each_listed("all", [&](const json& t) {
      snap[str(t, "id")] = {{"sig", signature(t)}, {"status", open_status(t) ? "open" : str(t, "status")}};
    });
    // Through the locked update so that a settings save at the same moment cannot drop it.
    s.cfg.update_and_save([&](json& c) { c["tasks_seen"] = snap; });
  }
  std::string out;
  out.reserve(open_rows.size() + closed_rows.size() + 40);
  out += "{\"tasks\":[";
  out += open_rows;
  out += "],\"closed_recent\":[";
  out += closed_rows;
  out += "]}";
  return out;
}

void install_task_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/tasks", [&s](const httplib::Request& req, httplib::Response& res) {
    bool mark = req.has_param("mark") && req.get_param_value("mark") == "1";
    res.status = 200;
    // Sent from the answer as built: a list of a thousand tasks is a few hundred kilobytes, and
    // the library would copy it once more.
    auto body = std::make_shared<const std::string>(tasks_panel_text(s, mark));
    res.set_content_provider(body->size(), "application/json",
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  });

  svr.Post(R"(/api/tasks/([^/]+)/(close|reopen|comment))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    std::string action = req.matches[2];
    std::string via = req.get_header_value("X-Via") == "phone" ? "phone" : "mac";
    if (action == "comment") {
      json b = body_json(req);
      std::string body = b.contains("text") && b["text"].is_string() ? text::strip(b["text"].get<std::string>()) : "";
      if (body.empty()) throw ApiError(400, "empty comment");
      json t = tasks::comment_task(id, body);
      if (t.is_null()) throw ApiError(404, "no such task");
      reply_json(res, {{"ok", true}, {"notes", json_store::array_at(t, "notes")}});
      return;
    }
    json t = action == "close" ? tasks::close_task(id, i18n::t("task_closed_by_panel")) : tasks::reopen_task(id);
    if (t.is_null()) throw ApiError(404, "no such task");
    metrics::track_at(via, "task_action", {{"action", action}, {"source", "panel"}});
    s.refresh_local_caps();
    reply_json(res, {{"ok", true}});
  });
}

}  // namespace kelvory::server
