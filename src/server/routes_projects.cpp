// Projects: the user's pillars of attention, listed, suggested from busy group chats, and saved
// from the Projects screen (a save reaches the next turn's instructions); and the money review's
// structure for the Money screen.
#include "memory/money.h"
#include "memory/projects.h"
#include "server/routes.h"
#include "server/server.h"
#include "core/util/text.h"

namespace kelvory::server {

void install_project_routes(State& s, httplib::Server& svr) {
  auto answer = [&s] {
    json cfg = s.cfg.snapshot();
    json tiers = json::array(), stages = json::array();
    for (const char* t : projects::TIERS) tiers.push_back(t);
    for (const char* st : projects::STAGES) stages.push_back(st);
    return json{{"profile", projects::profile(cfg)}, {"items", projects::list_projects(cfg)}, {"tiers", tiers}, {"stages", stages}};
  };

  svr.Get("/api/projects", [answer](const httplib::Request&, httplib::Response& res) { reply_json(res, answer()); });

  svr.Get("/api/projects/suggest", [&s](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"items", projects::suggest(s.cfg.snapshot())}});
  });

  svr.Post("/api/projects", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    // Everything is checked before anything is written.
    if (!body.is_object()) throw ApiError(400, "expected a JSON object");
    if (body.contains("items") && (!body["items"].is_array() || body["items"].size() > projects::MAX_ITEMS))
      throw ApiError(400, "items: list up to 50");
    std::string profile;
    if (auto it = body.find("profile"); it != body.end() && it->is_string() &&
                                        (*it == "builder" || *it == "employee"))
      profile = it->get<std::string>();
    json out;
    s.cfg.update_and_save([&](json& c) {
      if (!profile.empty()) c["attention_profile"] = profile;
      if (body.contains("items")) projects::save_projects(c, body["items"]);
      out = {{"ok", true}, {"profile", projects::profile(c)}, {"items", projects::list_projects(c)}};
    });
    s.drop_agent();
    reply_json(res, out);
  });

  // The review as structure; every fact keeps its `ref` so the page can open the message.
  svr.Get("/api/money", [](const httplib::Request& req, httplib::Response& res) {
    int days = money::DEFAULT_DAYS;
    if (req.has_param("days")) {
      long long d = 0;
      if (!text::parse_int(req.get_param_value("days"), d) || d < 1 || d > 365) throw ApiError(400, "days: 1 to 365");
      days = int(d);
    }
    reply_json(res, money::report(days));
  });
}

}  // namespace kelvory::server
