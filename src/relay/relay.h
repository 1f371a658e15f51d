#pragma once
// The phone companion's cryptography, pairing and push payloads, and the reverse proxy that
// answers one decrypted phone request by calling the local server.
//
// Keeps no state of its own except the pairing secret (secrets file, key `phone_secret`) and the
// Mac identifier (configuration key `phone_mac_id`). Every function may be called from any
// thread; `ensure_pairing`/`unpair` run on the server's request path while the relay thread
// reads the secret (the secrets file is written atomically under its lock).
//
// Every constant here (labels, lengths, frame fields) is shared with the phone application and
// the relay server: change none of them on one side only.
#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/config.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::relay {

// HKDF info = LABEL_PREFIX + key name (ASCII).
inline constexpr const char* LABEL_PREFIX = "kelvory-relay-v1:";
inline constexpr std::array<const char*, 4> KEY_NAMES = {"c2s", "s2c", "push", "auth"};
inline constexpr size_t SECRET_LEN = 32;
inline constexpr size_t KEY_LEN = 32;
inline constexpr size_t NONCE_LEN = 12;
inline constexpr size_t TAG_LEN = 16;
inline constexpr size_t PUSH_PLAINTEXT_MAX = 2800;
inline constexpr size_t BIN_CHUNK = 49152;
inline constexpr int LOCAL_READ_TIMEOUT_S = 310;
inline constexpr int LOCAL_CONNECT_TIMEOUT_S = 5;
inline constexpr const char* SECRET_KEY = "phone_secret";
inline constexpr const char* MAC_ID_KEY = "phone_mac_id";
// QR code: error-correction level M, module scale and quiet zone (modules).
inline constexpr int QR_SCALE = 6;
inline constexpr int QR_MARGIN = 2;

// A blob that does not open, or bad Base64.
class CryptoError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* type() const noexcept override { return "CryptoError"; }
};

// --- primitives (OpenSSL 3 EVP)
// HKDF-SHA256 (RFC 5869); an empty salt means HashLen zero bytes.
std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);
std::string sha256_hex(std::string_view data);
// Key name -> 32-byte key, for every name of KEY_NAMES.
std::map<std::string, std::string> derive_keys(std::string_view secret);
// nonce(12) | ChaCha20-Poly1305 ciphertext | tag(16), no associated data, a fresh random nonce.
std::string seal(std::string_view key, std::string_view plaintext);
// The same with a given nonce (and associated data): only for known-answer tests; the protocol
// forbids nonce reuse and uses no associated data.
std::string seal_with_nonce(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view aad = {});
// Throws CryptoError on a wrong key, a changed or a short blob (under NONCE_LEN + TAG_LEN bytes).
std::string open_(std::string_view key, std::string_view blob, std::string_view aad = {});

// Base64: standard with padding, and URL-safe without padding. Decoders accept either padding
// state and throw CryptoError on anything malformed.
std::string b64encode(std::string_view bytes);
std::string b64decode(std::string_view text);
std::string b64url_encode(std::string_view bytes);
std::string b64url_decode(std::string_view text);

// --- pairing
// The stored 32-byte secret, or nullopt when absent, not valid Base64 or not exactly 32 bytes.
std::optional<std::string> get_secret();
// The Mac identifier from the configuration ("" when missing).
std::string mac_id(const config::Shared& cfg);
// Both when both exist; otherwise a new secret and identifier replace whatever was there.
std::pair<std::string, std::string> ensure_pairing(config::Shared& cfg);
// Removes the secret and the identifier and saves the configuration.
void unpair(config::Shared& cfg);
std::string pair_string(std::string_view secret, std::string_view mac, std::string_view relay_base);
// BREVANT_BASE_URL without a final "/" and then without a final "/v1"; "" when unset.
std::string relay_base(const config::Env& env);
// The Mac's relay address: https -> wss, http -> ws, plus "/relay/mac"; "" when unset.
std::string ws_url(const config::Env& env);
// QR (level M) as PNG bytes (scale QR_SCALE, quiet zone QR_MARGIN) and as a data URL.
std::string qr_png(std::string_view text);
std::string qr_data_url(std::string_view text);
// The application's version, "0.0.0" when unknown.
std::string app_version();

// --- pushes
// "reply", "task", "done", "info" for a finding kind.
std::string title_key(std::string_view kind);
std::string push_body(const json& items, std::string_view type);
// The push plaintext (compact JSON, at most PUSH_PLAINTEXT_MAX bytes when any cut gets there).
std::string build_push(const json& items, std::string_view type, const json& extra = json::object());
// Every `ph_` string in the interface language, in key order.
json phone_l10n();

// --- the reverse proxy
// True when the phone may call `method` `path` (the query string is ignored). Paths with a "."
// or ".." segment, "%", "\", a space or a control character are refused outright.
bool allowed(std::string_view method, std::string_view path);

// How the proxy reaches the local server.
struct LocalClient {
  std::string base;   // "http://127.0.0.1:<port>"
  std::string token;  // X-Token
  double connect_timeout = LOCAL_CONNECT_TIMEOUT_S;
  double read_timeout = LOCAL_READ_TIMEOUT_S;
};
using Send = std::function<void(const json& frame)>;
// Answers one phone request; `send` gets each response frame in order. `cancelled` aborts the
// local call (the phone went away).
void serve_request(const LocalClient& local, const json& request, const Send& send,
                   const std::function<bool()>& cancelled = {});

// Nonces of opened `c2s` blobs, the newest `capacity`: a blob seen again is a replay.
class NonceWindow {
 public:
  explicit NonceWindow(size_t capacity = 65536) : capacity_(capacity) {}
  // True when `nonce` is new (and remembers it); false for a replay.
  bool fresh(std::string_view nonce);

 private:
  std::mutex mu_;
  size_t capacity_;
  std::unordered_set<std::string> seen_;
  std::deque<std::string> order_;
};

}  // namespace kelvory::relay
