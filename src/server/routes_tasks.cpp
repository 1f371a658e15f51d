// The task panel: open tasks with their badges against the panel's last snapshot, the recently
// closed, and closing, reopening and commenting by a click (a click is the user's confirmation).
#include "core/i18n.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/tasks.h"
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

void metric(State&, const std::string&, const json&) {
  // Product metrics land here (task_action); nothing is recorded until they exist.
}

}  // namespace

json tasks_panel(State& s, bool mark) {
  json seen = s.cfg.get("tasks_seen", json::object());
  if (!seen.is_object()) seen = json::object();
  json all = tasks::list_tasks("all");
  const std::string today = timefmt::today();
  json out_tasks = json::array();
  json closed = json::array();
  for (const auto& t : all) {
    std::string id = str(t, "id");
    const json* snap = seen.contains(id) && seen[id].is_object() ? &seen[id] : nullptr;
    if (open_status(t)) {
      json src = t.contains("source") && t["source"].is_object() ? t["source"] : json::object();
      json row = json::object();
      row["id"] = id;
      row["text"] = t.contains("text") ? t["text"] : json("");
      row["due"] = t.contains("due") ? t["due"] : json(nullptr);
      row["overdue"] = tasks::is_overdue(t, today);
      row["age_days"] = tasks::age_days(t, today);
      row["badge"] = !snap ? json("new") : str(*snap, "sig") != signature(t) ? json("updated") : json(nullptr);
      json so = json::object();
      for (const char* k : {"chat", "who", "when"}) so[k] = src.contains(k) && !src[k].is_null() ? src[k] : json(nullptr);
      if (src.contains("ref") && src["ref"].is_string()) so["ref"] = src["ref"];  // the page opens the message
      row["source"] = so;
      row["notes"] = json_store::array_at(t, "notes");
      row["links"] = json_store::array_at(t, "links").size();
      out_tasks.push_back(std::move(row));
    } else if (snap && str(*snap, "status") == "open") {
      closed.push_back({{"id", id},
                        {"text", t.contains("text") ? t["text"] : json("")},
                        {"closed_at", t.contains("closed_at") ? t["closed_at"] : json(nullptr)},
                        {"reason", t.contains("closed_reason") ? t["closed_reason"] : json(nullptr)}});
    }
  }
  json answer = {{"tasks", out_tasks}, {"closed_recent", closed}};
  if (mark) {
    json snap = json::object();
    for (const auto& t : all)
      snap[str(t, "id")] = {{"sig", signature(t)}, {"status", open_status(t) ? "open" : str(t, "status")}};
    // Through the locked update so that a settings save at the same moment cannot drop it.
    s.cfg.update_and_save([&](json& c) { c["tasks_seen"] = snap; });
  }
  return answer;
}

void install_task_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/tasks", [&s](const httplib::Request& req, httplib::Response& res) {
    bool mark = req.has_param("mark") && req.get_param_value("mark") == "1";
    reply_json(res, tasks_panel(s, mark));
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
    metric(s, "task_action", {{"action", action}, {"source", "panel"}, {"surface", via}});
    s.refresh_local_caps();
    reply_json(res, {{"ok", true}});
  });
}

}  // namespace kelvory::server
