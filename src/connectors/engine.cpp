/*
 * Turns the stored engine credentials into an analytics client and reports whether one can be
 * built, with the catalog size as detail.
 */
#include "connectors/engine.h"

#include "core/util/text.h"

namespace kelvory::connectors::engine {

Creds creds() {
  Creds c0 = {};
  auto c = connectors::creds("engine");
  c0.url = c["url"];
  while (!c0.url.empty() && c0.url.back() == '/') c0.url.pop_back();
  c0.token = c["token"];
  return c0;
}

std::shared_ptr<daa::Analytics> client(const Creds& c, const TokenProvider& token) {
  if (c.url.empty()) return nullptr;
  // A stored token takes precedence over the provider; the lambda captures a copy, so the client
  // keeps it.
  if (!c.token.empty()) return std::make_shared<daa::Analytics>(c.url, [t = c.token] { return t; });
  if (!token) return nullptr;
  return std::make_shared<daa::Analytics>(c.url, token);
}

json status(const Creds& c, const TokenProvider& token) {
  auto cl = client(c, token);
  // Missing url and missing token both report needs_token.
  if (!cl) return {{"ok", false}, {"detail", "needs_token"}};
  return {{"ok", true}, {"detail", std::to_string(cl->catalog().size())}};
}

}  // namespace kelvory::connectors::engine
