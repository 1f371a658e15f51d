#pragma once
// Requests to the local server under test, with the access token.
#include <string>

#include "core/util/http.h"
#include "core/util/json_store.h"
#include "server/server.h"

namespace kelvory::testkit {

// `method` `path` on 127.0.0.1:`port` with X-Token; a non-null `body` goes as JSON.
inline http::Response api_call(int port, const std::string& method, const std::string& path,
                               const json& body = nullptr) {
  http::Request rq;
  rq.method = method;
  rq.url = "http://127.0.0.1:" + std::to_string(port) + path;
  rq.headers = {{"X-Token", server::TOKEN()}};
  if (!body.is_null()) {
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = body.dump();
  }
  return http::send(rq);
}

}  // namespace kelvory::testkit
