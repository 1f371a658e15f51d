// The chat stream, stop and confirmations.
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

void install_chat_routes(State& s, httplib::Server& svr) {
  svr.Post("/api/confirm", [&s](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, s.answer_confirm(body_json(req)));
  });
}

}  // namespace kelvory::server
