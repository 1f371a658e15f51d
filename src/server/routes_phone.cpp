// The phone companion's endpoints: pairing (the string and its QR code), the link's status, and
// unpairing every phone at once.
#include "core/backend.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "relay/relay.h"
#include "relay/relay_link.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

// Starts from paired, then copies the relay's status over it, or a disconnected default when no
// relay link exists; a status key of the same name would overwrite paired.
json phone_state(State& s, bool with_l10n) {
  json st = s.relay ? s.relay->status()
                    : json{{"connected", false}, {"phones", 0}, {"last_seen", 0}, {"last_error", ""}, {"last_error_at", 0}};
  json out = {{"paired", relay::get_secret().has_value()}};
  for (auto it = st.begin(); it != st.end(); ++it) out[it.key()] = it.value();
  out["lang"] = i18n::LANG();
  if (with_l10n) out["l10n"] = relay::phone_l10n();
  return out;
}

void install_phone_routes(State& s, httplib::Server& svr) {
  // Needs a relay base URL and the back-end feature relay set to true; without either the answer
  // is 503.
  svr.Post("/api/phone/pair", [&s](const httplib::Request&, httplib::Response& res) {
    std::string base = relay::relay_base(s.env());
    if (base.empty()) throw ApiError(503, i18n::t("phone_no_server"));
    json features = s.features();
    if (!(features.is_object() && features.contains("relay") && features["relay"] == true))
      throw ApiError(503, i18n::t("phone_no_relay"));
    auto [secret, mac] = relay::ensure_pairing(s.cfg);
    std::string pair = relay::pair_string(secret, mac, base);
    // The link is only woken if one exists.
    if (s.relay) s.relay->wake();  // an idle link connects now rather than at its next check
    reply_json(res, {{"pair_string", pair}, {"qr", relay::qr_data_url(pair)}});
  });

  svr.Get("/api/phone/status", [&s](const httplib::Request&, httplib::Response& res) {
    json st = phone_state(s, false);
    // The status reply leaves out lang, which phone_state always adds.
    st.erase("lang");
    reply_json(res, st);
  });

  // Unpairs all phones through the config, then kicks the live link if there is one.
  svr.Post("/api/phone/unpair", [&s](const httplib::Request&, httplib::Response& res) {
    relay::unpair(s.cfg);
    if (s.relay) s.relay->kick(true);
    log::info("phone: unpaired");
    reply_json(res, {{"ok", true}});
  });
}

}  // namespace kelvory::server
