/*
 * Implements the phone relay's side of a paired Mac: HKDF-SHA256 key derivation, ChaCha20-Poly1305
 * sealing, Base64, the pairing secret and id, the pairing QR image, push payloads and an
 * allowlisted reverse proxy to the local server. A pairing secret read by get_secret or made by
 * ensure_pairing is expanded by derive_keys into named keys, which seal and open_ use on blobs
 * laid out as nonce, ciphertext, then tag. build_push condenses findings into one JSON text kept
 * under PUSH_PLAINTEXT_MAX. serve_request answers one relayed request through `send`: either one
 * whole message, or a head, then chunk or bin messages, then a done message, each tagged with the
 * request's req_id. NonceWindow remembers a bounded set of recent nonces.
 */
#include "relay/relay.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/backend.h"
#include "core/i18n.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/regex.h"
#include "core/util/text.h"
#include "core/version.h"

namespace kelvory::relay {

namespace {

// Throws instead of returning fewer or weaker bytes when OpenSSL's generator fails.
std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) throw Error("no secure random source");
  return out;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Deleter so a unique_ptr releases the context with EVP_CIPHER_CTX_free.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// One cipher object for the process: fetching it per call costs a provider lookup.
const EVP_CIPHER* chacha() {
  // Fetched once; a failed fetch leaves the static null, so every later call throws the same
  // Error.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  if (!c) throw Error("ChaCha20-Poly1305 is not available");
  return c;
}

EVP_CIPHER_CTX* thread_ctx() {
  // One context per thread, reused by seal_with_nonce and open_, which re-initialise it with key
  // and nonce on every call; sharing one context between threads would mix their states.
  thread_local CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw Error("cipher context");
  return ctx.get();
}

// No indentation and no spaces; invalid UTF-8 is replaced instead of throwing.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

// --- primitives

std::string hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) throw Error("HKDF is not available");
  std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)> ctx(EVP_KDF_CTX_new(kdf), EVP_KDF_CTX_free);
  if (!ctx) throw Error("HKDF context");
  // An empty salt becomes 32 zero bytes, the SHA-256 output length; `zero` lives until the return,
  // so the params may point into it.
  std::string zero(32, '\0');
  if (salt.empty()) salt = zero;
  // A writable array because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  // `length` bytes are requested; a derive failure, such as too long an output, throws ValueError.
  std::string out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1)
    throw ValueError("HKDF failed");
  return out;
}

// Lower-case hex, two characters per digest byte, 64 in all; a byte 0xa7 gives "a7".
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) throw Error("SHA-256 failed");
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// One key per name in KEY_NAMES, each derived with the empty salt and info LABEL_PREFIX + name, so
// one secret always gives the same map and each name its own key.
std::map<std::string, std::string> derive_keys(std::string_view secret) {
  std::map<std::string, std::string> keys;
  for (const char* name : KEY_NAMES)
    keys[name] = hkdf_sha256(secret, {}, std::string(LABEL_PREFIX) + name, KEY_LEN);
  return keys;
}

std::string seal_with_nonce(std::string_view key, std::string_view nonce, std::string_view plaintext,
                            std::string_view aad) {
  // The wrong lengths throw ValueError here, while open_ throws CryptoError for the same fault.
  if (key.size() != KEY_LEN || nonce.size() != NONCE_LEN) throw ValueError("bad key or nonce length");
  EVP_CIPHER_CTX* ctx = thread_ctx();
  // The stream cipher turns n plaintext bytes into n ciphertext bytes, so the tag goes at offset
  // NONCE_LEN + plaintext size and the result is exactly NONCE_LEN + n + TAG_LEN bytes.
  std::string out(NONCE_LEN + plaintext.size() + TAG_LEN, '\0');
  std::memcpy(out.data(), nonce.data(), NONCE_LEN);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  // The AAD is fed with a null output before the plaintext; an empty AAD is skipped, so it seals
  // the same as no AAD.
  if (EVP_EncryptInit_ex2(ctx, chacha(), u8(key), u8(nonce), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, u8(aad), int(aad.size())) != 1) ||
      EVP_EncryptUpdate(ctx, dst + NONCE_LEN, &len, u8(plaintext), int(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, dst + NONCE_LEN + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, int(TAG_LEN), dst + NONCE_LEN + plaintext.size()) != 1)
    throw Error("seal failed");
  return out;
}

std::string seal(std::string_view key, std::string_view plaintext) {
  // A fresh random nonce each call and no AAD; open_ must then be called with an empty AAD.
  return seal_with_nonce(key, random_bytes(NONCE_LEN), plaintext);
}

std::string open_(std::string_view key, std::string_view blob, std::string_view aad) {
  if (key.size() != KEY_LEN) throw CryptoError("bad key length");
  // The shortest valid blob is a sealed empty plaintext: nonce and tag only.
  if (blob.size() < NONCE_LEN + TAG_LEN) throw CryptoError("blob too short");
  size_t n = blob.size() - NONCE_LEN - TAG_LEN;
  EVP_CIPHER_CTX* ctx = thread_ctx();
  std::string out(n, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* src = u8(blob);
  std::array<unsigned char, TAG_LEN> tag;
  // The tag is the blob's last TAG_LEN bytes; it must be set before DecryptFinal, which is where a
  // wrong key, altered bytes or different AAD make the call throw.
  std::memcpy(tag.data(), src + NONCE_LEN + n, TAG_LEN);
  int len = 0, fin = 0;
  // The nonce is read in place from the blob's first NONCE_LEN bytes.
  if (EVP_DecryptInit_ex2(ctx, chacha(), u8(key), src, nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, u8(aad), int(aad.size())) != 1) ||
      EVP_DecryptUpdate(ctx, dst, &len, src + NONCE_LEN, int(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, int(TAG_LEN), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx, dst + len, &fin) != 1)
    throw CryptoError("blob does not open");
  return out;
}

// --- Base64

std::string b64encode(std::string_view bytes) {
  // Room for padded output, 4 characters per started 3 bytes: 5 bytes give 8 characters, the last
  // one '='.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), u8(bytes), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

std::string b64decode(std::string_view text) {
  // Both alphabets decode: '+' and '-' to 62, '/' and '_' to 63, so standard and URL-safe text
  // share one decoder.
  static const auto table = [] {
    std::array<signed char, 256> t;
    t.fill(-1);
    const char* std_ = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(std_[i])] = static_cast<signed char>(i);
    t['-'] = 62;
    t['_'] = 63;
    return t;
  }();
  size_t end = text.size();
  size_t pad = 0;
  while (end > 0 && text[end - 1] == '=' && pad < 2) --end, ++pad;
  // After removing at most two '=', a length of 1 mod 4 cannot carry a whole byte, and padded text
  // must total a multiple of 4: "QQ==" and "QQ" pass, "QQ=" and "Q" throw.
  if (end % 4 == 1 || (pad && (end + pad) % 4 != 0)) throw CryptoError("bad Base64");
  std::string out;
  out.reserve(end * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  // Six bits enter per character and a byte leaves whenever eight are held; leftover bits are
  // dropped unchecked, so "QQ" yields one byte and discards four bits.
  for (size_t i = 0; i < end; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) throw CryptoError("bad Base64");
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// URL-safe alphabet without padding, fit for a query string.
std::string b64url_encode(std::string_view bytes) {
  std::string s = b64encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// b64decode already accepts the URL-safe alphabet and missing padding.
std::string b64url_decode(std::string_view text) { return b64decode(text); }

// --- pairing

std::optional<std::string> get_secret() {
  // A missing, empty, undecodable or wrong-length stored secret all count as not paired.
  auto stored = config::secret_get(SECRET_KEY);
  if (!stored || stored->empty()) return std::nullopt;
  try {
    std::string s = b64decode(*stored);
    if (s.size() != SECRET_LEN) return std::nullopt;
    return s;
  } catch (const CryptoError&) {
    return std::nullopt;
  }
}

std::string mac_id(const config::Shared& cfg) {
  // Empty when the id is absent or not a string.
  json v = cfg.get(MAC_ID_KEY, "");
  return v.is_string() ? v.get<std::string>() : "";
}

std::pair<std::string, std::string> ensure_pairing(config::Shared& cfg) {
  // Serialised: two Pair clicks at once must not leave two different secrets behind.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto secret = get_secret();
  std::string mac = mac_id(cfg);
  // The stored pair is kept only when both halves are valid; otherwise both secret and id are
  // replaced.
  if (secret && !mac.empty()) return {*secret, mac};
  std::string fresh = random_bytes(SECRET_LEN);
  std::string id;
  // The id is 16 lower-case hex characters from 8 random bytes.
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : random_bytes(8)) {
    id += hex[c >> 4];
    id += hex[c & 15];
  }
  // Stored as URL-safe unpadded Base64, which get_secret can decode.
  config::secret_set(SECRET_KEY, b64url_encode(fresh));
  cfg.update_and_save([&](json& c) { c[MAC_ID_KEY] = id; });
  return {fresh, id};
}

void unpair(config::Shared& cfg) {
  config::secret_set(SECRET_KEY, std::nullopt);
  cfg.update_and_save([](json& c) {
    // Guarded because the shared config is not necessarily an object.
    if (c.is_object()) c.erase(MAC_ID_KEY);
  });
}

std::string pair_string(std::string_view secret, std::string_view mac, std::string_view base) {
  // The secret is URL-safe Base64 and needs no escaping; `base` and `mac` are inserted as given.
  return "kelvory://pair?v=1&relay=" + std::string(base) + "&mac=" + std::string(mac) + "&secret=" +
         b64url_encode(secret);
}

namespace {
std::string base_no_slash(const config::Env& env) {
  // Whitespace is trimmed and one trailing slash dropped.
  std::string b = config::get(env, "BREVANT_BASE_URL");
  b = text::strip(b);
  if (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}
}  // namespace

std::string relay_base(const config::Env& env) {
  std::string b = base_no_slash(env);
  // A trailing "/v1" is cut after the slash: "X/v1/" becomes "X/v1", then "X".
  if (b.size() >= 3 && b.compare(b.size() - 3, 3, "/v1") == 0) b.resize(b.size() - 3);
  return b;
}

std::string ws_url(const config::Env& env) {
  std::string b = base_no_slash(env);
  if (b.empty()) return "";
  // http and https map to ws and wss; any other scheme is kept as is.
  if (b.rfind("https://", 0) == 0) b = "wss://" + b.substr(8);
  else if (b.rfind("http://", 0) == 0) b = "ws://" + b.substr(7);
  return b + "/relay/mac";
}

std::string qr_png(std::string_view text) {
  std::string s(text);
  // Version 0 lets libqrencode pick the smallest version holding the bytes at error level M; text
  // too long for any version gives null.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
  if (!qr) throw ValueError("text does not fit a QR code");
  // The image is square: QR_SCALE pixels per module and a white border of QR_MARGIN modules on
  // each side.
  const int modules = qr->width + 2 * QR_MARGIN;
  const int side = modules * QR_SCALE;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw Error("png");
  png_infop info = png_create_info_struct(png);
  // libpng reports write errors by jumping back here, where the structures are freed and Error
  // thrown.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw Error("png write failed");
  }
  // libpng's output is appended to `out` instead of a file.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // One bit per pixel, most significant first, 1 being white: pixel x = 10 sits in byte 1 under
  // mask 0x80 >> 2 = 0x20.
  std::vector<unsigned char> row((side + 7) / 8);
  for (int y = 0; y < side; ++y) {
    std::fill(row.begin(), row.end(), 0xff);  // white
    // Pixel rows in the border map outside 0..width-1 and stay white.
    int my = y / QR_SCALE - QR_MARGIN;
    if (my >= 0 && my < qr->width) {
      for (int x = 0; x < side; ++x) {
        int mx = x / QR_SCALE - QR_MARGIN;
        // Bit 0 of a libqrencode module byte marks it dark, which clears the pixel's bit.
        if (mx >= 0 && mx < qr->width && (qr->data[my * qr->width + mx] & 1)) row[x / 8] &= ~(0x80 >> (x % 8));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string qr_data_url(std::string_view text) { return "data:image/png;base64," + b64encode(qr_png(text)); }

std::string app_version() {
  std::string v(APP_VERSION);
  // An empty build version is reported as "0.0.0".
  return v.empty() ? "0.0.0" : v;
}

// --- pushes

std::string title_key(std::string_view kind) {
  // Unknown kinds fall back to "info"; "digest" is chosen by build_push, never here.
  if (kind == "needs_reply") return "reply";
  if (kind == "new_task") return "task";
  if (kind == "close_task") return "done";
  return "info";
}

namespace {
std::string title_text(const std::string& key) {
  if (key == "reply") return i18n::t("watch_notif_reply");
  if (key == "task") return i18n::t("watch_notif_task");
  if (key == "done") return i18n::t("watch_notif_done");
  if (key == "digest") return i18n::t("digest_ready");
  // Unknown keys get the "info" title.
  return i18n::t("watch_notif_info");
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = s[i];
    // Sequence length from the lead byte: 1 below 0x80, 2 for 110xxxxx, 3 for 1110xxxx, 4 for
    // 11110xxx, else 1; "é" (C3 A9) counts as one character of 2 bytes.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut short at the end is clamped to the string's size.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}
}  // namespace

std::string push_body(const json& items, std::string_view type) {
  // A digest has a fixed body whatever the items.
  if (type == "digest") return i18n::t("ph_digest_body");
  size_t n = items.is_array() ? items.size() : 0;
  std::string txt;
  if (n > 0 && items[0].is_object()) {
    const json& f = items[0];
    if (f.contains("text") && f["text"].is_string()) txt = text::strip(f["text"].get<std::string>());
    if (txt.empty() && f.contains("reason") && f["reason"].is_string())
      txt = text::strip(f["reason"].get<std::string>());
  }
  // With no text or reason on the first item, the body only states the number of items.
  if (txt.empty()) return i18n::t("ph_findings", {{"n", static_cast<long long>(n)}});
  std::string body = first_chars(txt, 110);
  // The count of other items follows the first item's text: 3 items give " (+2)".
  if (n > 1) body += " (+" + std::to_string(n - 1) + ")";
  return body;
}

std::string build_push(const json& items, std::string_view type, const json& extra) {
  json list = items.is_array() ? items : json::array();
  json primary = json::object();
  if (!list.empty() && list[0].is_object()) {
    primary = list[0];
    // Only the first item is sent, without its "key" field.
    primary.erase("key");
  }
  std::string tk = type == "digest" ? "digest" : title_key(primary.value("kind", ""));
  json head = {{"v", 1},
               {"type", std::string(type)},
               {"title_key", tk},
               {"title", title_text(tk)},
               {"body", push_body(list, type)},
               {"lang", i18n::LANG()}};
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it)
      if (!it.value().is_null()) head[it.key()] = it.value();
  std::string out;
  // Each pass drops more of the item, cumulatively: draft, then quote, then text, then all but id
  // and kind, until the compact text fits PUSH_PLAINTEXT_MAX; if even the last pass is too long,
  // that text is returned anyway.
  for (int cut = 0; cut < 5; ++cut) {
    if (cut == 1) primary.erase("draft");
    if (cut == 2) primary.erase("quote");
    if (cut == 3) primary.erase("text");
    if (cut == 4) {
      json keep = json::object();
      if (primary.contains("id")) keep["id"] = primary["id"];
      if (primary.contains("kind")) keep["kind"] = primary["kind"];
      primary = keep;
    }
    json doc = head;
    doc["items"] = list.empty() ? json::array() : json::array({primary});
    // The full item count is kept (0 for a digest) though only one item travels.
    doc["count"] = type == "digest" ? 0 : list.size();
    out = compact(doc);
    if (out.size() <= PUSH_PLAINTEXT_MAX) return out;
  }
  return out;
}

json phone_l10n() {
  json out = json::object();
  // Every translation key starting with "ph_", in the current language.
  for (const std::string& k : i18n::keys("ph_")) out[k] = i18n::t(k);
  return out;
}

// --- the reverse proxy

namespace {
struct Row {
  const char* method;
  text::Regex re;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows = [] {
    const std::pair<const char*, const char*> src[] = {
        {"GET", "/api/state"},
        {"GET", "/api/tasks"},
        {"GET", R"(/api/conversations/[\w.-]+)"},
        {"POST", "/api/watch/resolve"},
        {"POST", "/api/watch/send"},
        {"POST", "/api/watch/snooze"},
        {"POST", "/api/watch/mute"},
        {"GET", "/api/shows"},
        {"GET", "/api/events"},
        {"POST", R"(/api/events/\d+/status)"},
        {"POST", "/api/conversations/dig"},
        {"POST", "/api/digest/request"},
        {"POST", R"(/api/tasks/[\w.-]+/(?:close|reopen|comment))"},
        {"POST", "/api/chat"},
        {"POST", "/api/confirm"},
        {"POST", "/api/stop"},
        {"POST", "/api/story"},
        {"POST", "/api/story/stop"},
        {"GET", "/api/story/audio"},
        {"POST", "/api/voice/transcribe"},
        {"POST", "/api/feedback"},
        {"POST", "/api/metrics"},
        {"GET", "/api/msg"},
        {"GET", "/api/facts"},
        {"GET", "/api/cards"},
        {"GET", "/api/media"},
    };
    std::vector<Row> r;
    // Each pattern is anchored at both ends, so the whole path must match; [\w.-]+ keeps an id
    // within one segment.
    for (auto& [m, p] : src) r.push_back({m, text::Regex(std::string("^(?:") + p + ")\\z", false)});
    return r;
  }();
  return rows;
}

bool safe_path(std::string_view p) {
  for (unsigned char c : p)
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '%' || c == '\\') return false;
  size_t i = 0;
  // The loop runs to i == size so a trailing segment is tested too; "/api/../x" fails on "..",
  // while empty segments from "//" pass.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    i = j + 1;
  }
  return true;
}

std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string media_type(const std::string& ctype) {
  // Parameters are cut off: "image/png; q=1" gives "image/png".
  std::string t = ctype.substr(0, ctype.find(';'));
  return text::strip(t);
}

}  // namespace

bool allowed(std::string_view method, std::string_view path) {
  // The query string is removed before both tests, so it is never checked.
  std::string_view bare = path.substr(0, path.find('?'));
  if (!safe_path(bare)) return false;
  // The method is compared exactly, so callers pass it in upper case.
  for (const Row& r : table())
    if (method == r.method && r.re.search(bare)) return true;
  return false;
}

void serve_request(const LocalClient& local, const json& request, const Send& send,
                   const std::function<bool()>& cancelled) {
  // Echoed on every reply message so the peer can match them to the request; null when absent.
  json req_id = request.contains("req_id") ? request["req_id"] : json(nullptr);
  std::string method = "GET";
  if (request.contains("method") && request["method"].is_string()) method = upper(request["method"].get<std::string>());
  std::string path;
  // A non-string path becomes its JSON text, which never starts with '/', so it is refused with
  // 403.
  if (request.contains("path")) path = request["path"].is_string() ? request["path"].get<std::string>() : request["path"].dump();
  auto whole = [&](int status, json body) { send({{"req_id", req_id}, {"status", status}, {"body", std::move(body)}}); };
  auto fail = [&](const std::exception& e) {
    // The log and reply use the path without its query, the message cut to 120 characters; the
    // reply carries only the error type.
    std::string what = first_chars(e.what(), 120);
    log::warn("relay {} {}: {}: {}", method, path.substr(0, path.find('?')), error_type(e), what);
    whole(502, {{"detail", error_type(e)}});
  };
  if (path.empty() || path[0] != '/' || !allowed(method, path)) {
    whole(403, {{"detail", "path not allowed"}});
    return;
  }
  // A missing or null body is forwarded as {} on POST.
  json body = request.contains("body") && !request["body"].is_null() ? request["body"] : json::object();
  http::Request rq;
  rq.method = method;
  rq.url = local.base + path;
  // The local token is added here, so relayed requests never carry their own.
  rq.headers = {{"X-Token", local.token}, {"X-Via", "phone"}};
  rq.connect_timeout = local.connect_timeout;
  rq.timeout = 0;
  rq.idle_timeout = local.read_timeout;
  rq.cancelled = cancelled;
  if (method == "POST") {
    rq.body = compact(body);
    rq.headers.push_back({"Content-Type", "application/json"});
  }
  // Chat replies are streamed: a head once headers arrive, then each line as it completes.
  if (method == "POST" && path == "/api/chat") {
    try {
      std::string pending;
      bool head_sent = false;
      rq.on_headers = [&](int status) {
        send({{"req_id", req_id}, {"status", status}});
        head_sent = true;
      };
      rq.on_data = [&](std::string_view chunk) {
        pending.append(chunk);
        size_t start = 0, nl;
        // Lines split on '\n' with a trailing '\r' removed; an unfinished line waits in `pending`
        // for the next piece and is flushed after the request ends.
        while ((nl = pending.find('\n', start)) != std::string::npos) {
          std::string line = pending.substr(start, nl - start);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          send({{"req_id", req_id}, {"chunk", line}});
          start = nl + 1;
        }
        pending.erase(0, start);
        return true;
      };
      http::send(rq);
      if (!pending.empty()) send({{"req_id", req_id}, {"chunk", pending}});
      (void)head_sent;
    } catch (const std::exception& e) {
      fail(e);
    }
    // Sent even after a failure so the peer can close the request.
    send({{"req_id", req_id}, {"done", true}});
    return;
  }
  http::Response r;
  try {
    r = http::send(rq);
  } catch (const std::exception& e) {
    fail(e);
    return;
  }
  std::string ctype = r.header("content-type");
  std::string mt = media_type(ctype);
  // Raw means a 200 audio or image reply, or octet-stream with any status; its body goes out
  // Base64-encoded in BIN_CHUNK-byte pieces, so 2.5 BIN_CHUNK bytes make three bin messages.
  bool raw = (r.status == 200 && (mt.rfind("audio/", 0) == 0 || mt.rfind("image/", 0) == 0)) ||
             ctype.rfind("application/octet-stream", 0) == 0;
  if (raw) {
    // The head carries the local status, so an octet-stream refusal is not shown as success.
    send({{"req_id", req_id}, {"status", r.status}, {"ctype", mt}, {"len", r.body.size()}});
    for (size_t off = 0; off < r.body.size(); off += BIN_CHUNK)
      send({{"req_id", req_id}, {"bin", b64encode(std::string_view(r.body).substr(off, BIN_CHUNK))}});
    send({{"req_id", req_id}, {"done", true}});
    return;
  }
  // A body that is not JSON is forwarded as null with the local status.
  json parsed = nullptr;
  try {
    parsed = json_store::parse(r.body);
  } catch (const std::exception&) {
    parsed = nullptr;
  }
  whole(r.status, std::move(parsed));
}

// True only for a nonce not among the last capacity_ accepted ones; once evicted as oldest, the
// same nonce is accepted again.
bool NonceWindow::fresh(std::string_view nonce) {
  std::lock_guard lock(mu_);
  std::string n(nonce);
  if (seen_.count(n)) return false;
  seen_.insert(n);
  order_.push_back(std::move(n));
  while (order_.size() > capacity_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace kelvory::relay
