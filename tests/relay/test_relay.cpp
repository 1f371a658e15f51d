/*
 * The tests cover the relay module. HKDF-SHA256 and ChaCha20-Poly1305 are checked against
 * known-answer vector files, and further tests cover key derivation and sealing, storage of the
 * pairing secret, relay addresses, the QR PNG, push payloads and their size cuts, the path
 * allow-list, the proxying of phone requests to a local HTTP server as JSON frames, and the nonce
 * replay window. The vector files are read from the test data folder, and their hex fields are
 * decoded with unhex. The proxy tests run a real httplib server on a loopback port that records
 * every request it receives.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/json_store.h"
#include "relay/relay.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;
using namespace kelvory::relay;

namespace {

// Two hex digits become one byte, so "0aff" gives the bytes 0x0a and 0xff. A trailing single digit
// is not read.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Lower-case hex with the high nibble first, the form the vector files use for comparison.
std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// A missing file fails the test, and "{}" is parsed instead, so the callers' size checks fail
// rather than crash.
json vectors(const std::string& name) {
  auto text = json_store::read_text(std::string(KELVORY_TEST_DIR) + "/relay/" + name);
  EXPECT_TRUE(text.has_value()) << name;
  return json_store::parse(text.value_or("{}"));
}

}  // namespace

TEST(RelayCrypto, HkdfKnownAnswers) {
  json v = vectors("hkdf_sha256_subset.json");
  // At least three vectors are required, so an empty or truncated file cannot pass silently.
  ASSERT_GE(v["tests"].size(), 3u);
  for (const json& t : v["tests"]) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    // The size field is the requested output length in bytes.
    std::string okm = hkdf_sha256(unhex(t["ikm"]), unhex(t["salt"]), unhex(t["info"]), t["size"].get<size_t>());
    EXPECT_EQ(hex(okm), t["okm"].get<std::string>());
  }
}

TEST(RelayCrypto, ChaChaPolyKnownAnswers) {
  // tcId 1 is the AEAD example of RFC 8439 section 2.8.2.
  json v = vectors("chacha20_poly1305_subset.json");
  ASSERT_GE(v["tests"].size(), 5u);
  for (const json& t : v["tests"]) {
    SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
    std::string key = unhex(t["key"]), iv = unhex(t["iv"]), aad = unhex(t["aad"]);
    // With the nonce fixed, sealing is deterministic. The expected blob is nonce, then ciphertext,
    // then tag, joined in that order.
    std::string blob = seal_with_nonce(key, iv, unhex(t["msg"]), aad);
    EXPECT_EQ(hex(blob), t["iv"].get<std::string>() + t["ct"].get<std::string>() + t["tag"].get<std::string>());
    EXPECT_EQ(hex(open_(key, blob, aad)), t["msg"].get<std::string>());
  }
}

TEST(RelayCrypto, KeysSealAndRejections) {
  std::string secret(32, '\x07');
  // Derivation is deterministic. It must give four named 32-byte keys, all different from one
  // another.
  auto k1 = derive_keys(secret), k2 = derive_keys(secret);
  ASSERT_EQ(k1.size(), 4u);
  std::set<std::string> distinct;
  for (auto& [name, key] : k1) {
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key, k2[name]) << name;
    distinct.insert(key);
  }
  EXPECT_EQ(distinct.size(), 4u);
  // Stable across runs and builds: the label is part of the protocol.
  EXPECT_EQ(k1["c2s"], hkdf_sha256(secret, {}, "kelvory-relay-v1:c2s", 32));

  // seal picks a new nonce on each call, so the same plaintext under the same key gives different
  // blobs.
  std::string a = seal(k1["c2s"], "hello"), b = seal(k1["c2s"], "hello");
  EXPECT_NE(a, b);
  EXPECT_EQ(open_(k1["c2s"], a), "hello");
  EXPECT_EQ(open_(k1["c2s"], b), "hello");
  // Flipping any single bit, whether in the nonce, the ciphertext or the tag, must make open_
  // throw.
  for (size_t i = 0; i < a.size(); ++i) {
    std::string bad = a;
    bad[i] ^= 0x01;
    EXPECT_THROW(open_(k1["c2s"], bad), CryptoError) << "byte " << i;
  }
  // A blob sealed with the client-to-server key must not open with the server-to-client key.
  EXPECT_THROW(open_(k1["s2c"], a), CryptoError);
  // Every one of these lengths is shorter than the 28 bytes of a sealed empty message, a 12-byte
  // nonce plus a 16-byte tag, so each must be rejected.
  for (size_t n : {0, 1, 12, 27}) EXPECT_THROW(open_(k1["c2s"], a.substr(0, n)), CryptoError) << n;
  EXPECT_EQ(open_(k1["c2s"], seal(k1["c2s"], "")), "");  // 28 bytes: empty plaintext
  // '*' belongs to neither Base64 alphabet.
  EXPECT_THROW(b64decode("a*bc"), CryptoError);
  EXPECT_EQ(b64decode(b64encode("\xff\xfe\x01")), "\xff\xfe\x01");
  // These bytes fall on the characters where the standard and URL-safe alphabets differ, so
  // b64decode must accept both forms.
  EXPECT_EQ(b64decode(b64url_encode("\xff\xfe\x01")), "\xff\xfe\x01");
}

TEST(RelayPairing, SecretStoredOnceAndUnpaired) {
  testkit::TempHome home;
  config::Shared cfg;
  EXPECT_FALSE(get_secret());
  // The first call creates a 32-byte secret and a 16-character mac id.
  auto [s1, m1] = ensure_pairing(cfg);
  EXPECT_EQ(s1.size(), 32u);
  EXPECT_EQ(m1.size(), 16u);
  // The secret is stored as unpadded Base64url: 32 bytes encode to ceil(32 × 4 / 3) = 43
  // characters.
  EXPECT_EQ(config::secret_get("phone_secret")->size(), 43u);
  // Once both are present, later calls return the stored pair unchanged.
  auto [s2, m2] = ensure_pairing(cfg);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(config::load()["phone_mac_id"], m1);
  // The secret is never kept in the configuration itself.
  EXPECT_EQ(home.read("config.yaml").find(b64url_encode(s1)), std::string::npos);
  EXPECT_EQ(pair_string(s1, m1, "https://x.test"),
            "kelvory://pair?v=1&relay=https://x.test&mac=" + m1 + "&secret=" + b64url_encode(s1));

  // A damaged or short secret counts as none; only one of the two present replaces both.
  config::secret_set("phone_secret", "not base64 !");
  EXPECT_FALSE(get_secret());
  config::secret_set("phone_secret", b64url_encode(std::string(31, 'x')));
  EXPECT_FALSE(get_secret());
  // The secret is unusable while the mac id is still set, so ensure_pairing replaces both and a
  // new mac id appears.
  auto [s3, m3] = ensure_pairing(cfg);
  EXPECT_NE(m3, m1);
  // unpair removes the secret and the mac id from the configuration.
  unpair(cfg);
  EXPECT_FALSE(get_secret());
  EXPECT_FALSE(config::load().contains("phone_mac_id"));
}

TEST(RelayPairing, BaseAndAddress) {
  struct Case {
    std::string base, relay, ws;
  } cases[] = {
      {"https://api.x.test/v1", "https://api.x.test", "wss://api.x.test/v1/relay/mac"},
      {"https://api.x.test/v1/", "https://api.x.test", "wss://api.x.test/v1/relay/mac"},
      {"https://api.x.test/api/", "https://api.x.test/api", "wss://api.x.test/api/relay/mac"},
      {"http://127.0.0.1:9/v2", "http://127.0.0.1:9/v2", "ws://127.0.0.1:9/v2/relay/mac"},
      {"", "", ""},
  };
  // relay_base drops a trailing "/v1" with or without a slash and keeps any other path without its
  // trailing slash. ws_url takes the base without its trailing slash, turns https into wss and
  // http into ws, and appends "/relay/mac". An unset base gives empty strings for both.
  for (auto& c : cases) {
    config::Env env;
    // An empty base leaves the variable unset rather than set to "".
    if (!c.base.empty()) env["BREVANT_BASE_URL"] = c.base;
    EXPECT_EQ(relay_base(env), c.relay) << c.base;
    EXPECT_EQ(ws_url(env), c.ws) << c.base;
  }
}

TEST(RelayPairing, QrIsAPng) {
  std::string png = qr_png("kelvory://pair?v=1&relay=https://x.test&mac=0011223344556677&secret=abc");
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width in the IHDR: (modules + 2 * 2) * 6.
  unsigned w = (unsigned char)png[16] << 24 | (unsigned char)png[17] << 16 | (unsigned char)png[18] << 8 |
               (unsigned char)png[19];
  // Each module is 6 pixels wide, with a two-module margin on each side. The smallest QR version
  // of 21 modules gives (21 + 4) × 6 = 150 pixels.
  EXPECT_EQ(w % 6, 0u);
  EXPECT_EQ((w / 6 - 4 - 21) % 4, 0u);  // QR versions grow by 4 modules from 21
  // qr_data_url wraps the PNG in a data URL.
  EXPECT_EQ(qr_data_url("x").rfind("data:image/png;base64,", 0), 0u);
}

TEST(RelayPush, BodiesTitlesAndCuts) {
  // English is set so that titles and bodies can be compared with English text.
  i18n::set_lang("en");
  json items = json::array({{{"kind", "needs_reply"}, {"key", "k1"}, {"id", "w1"}, {"text", std::string(200, 'a')}},
                            {{"kind", "new_task"}},
                            {{"kind", "heads_up"}}});
  // The body is the first item's text cut to 110 characters, followed by the number of other
  // items, "(+2)" here.
  EXPECT_EQ(push_body(items, "watch"), std::string(110, 'a') + " (+2)");
  // Without text, the reason is used with its surrounding spaces trimmed.
  EXPECT_EQ(push_body(json::array({{{"kind", "x"}, {"reason", "  why  "}}}), "watch"), "why");
  // Without text or reason, the body only counts the findings.
  EXPECT_EQ(push_body(json::array({{{"kind", "x"}}, {{"kind", "y"}}}), "watch"), "Findings: 2");
  // A digest with no items gets its own fixed body.
  EXPECT_EQ(push_body(json::array(), "digest"), "Open it to read");
  // Cyrillic is cut by characters, not bytes.
  std::string ru;
  for (int i = 0; i < 150; ++i) ru += "я";
  // 150 Cyrillic letters take 2 bytes each in UTF-8. The cut keeps 110 letters, so the body is 220
  // bytes and no letter is split.
  EXPECT_EQ(push_body(json::array({{{"text", ru}}}), "watch").size(), 220u);

  struct K {
    const char* kind;
    const char* key;
  } kinds[] = {{"needs_reply", "reply"}, {"new_task", "task"}, {"close_task", "done"}, {"heads_up", "info"}, {"odd", "info"}};
  // Any kind that is not listed falls back to "info".
  for (auto& k : kinds) EXPECT_EQ(title_key(k.kind), k.key);

  json p = json_store::parse(build_push(items, "watch"));
  std::vector<std::string> order;
  for (auto it = p.begin(); it != p.end(); ++it) order.push_back(it.key());
  // The order of the top-level fields is part of the checked payload.
  EXPECT_EQ(order, (std::vector<std::string>{"v", "type", "title_key", "title", "body", "lang", "items", "count"}));
  // The title comes from the first item's kind, translated.
  EXPECT_EQ(p["title"], "Your reply is needed");
  EXPECT_EQ(p["count"], 3);
  // The internal "key" field of an item is not sent to the phone.
  EXPECT_FALSE(p["items"][0].contains("key"));

  // The cut ladder: draft, then quote, then text, then only id and kind.
  json big = items;
  // A 3000-character field pushes the payload over PUSH_PLAINTEXT_MAX. Each later step enlarges
  // the next field, so the next rung is reached while the earlier fields are already gone.
  big[0]["draft"] = std::string(3000, 'd');
  big[0]["quote"] = std::string(100, 'q');
  json c1 = json_store::parse(build_push(big, "watch"));
  EXPECT_FALSE(c1["items"][0].contains("draft"));
  EXPECT_TRUE(c1["items"][0].contains("quote"));
  big[0]["quote"] = std::string(3000, 'q');
  json c2 = json_store::parse(build_push(big, "watch"));
  EXPECT_FALSE(c2["items"][0].contains("quote"));
  EXPECT_TRUE(c2["items"][0].contains("text"));
  big[0]["text"] = std::string(3000, 't');
  big[0]["chat"] = "c";
  json c3 = json_store::parse(build_push(big, "watch"));
  EXPECT_FALSE(c3["items"][0].contains("text"));
  EXPECT_TRUE(c3["items"][0].contains("chat"));
  big[0]["chat"] = std::string(3000, 'c');
  std::string last = build_push(big, "watch");
  json c4 = json_store::parse(last);
  // On the last rung only id and kind remain, the payload fits the limit, and title, language and
  // body are kept.
  EXPECT_EQ(c4["items"][0].size(), 2u);
  EXPECT_EQ(c4["items"][0]["id"], "w1");
  EXPECT_EQ(c4["items"][0]["kind"], "needs_reply");
  EXPECT_LE(last.size(), PUSH_PLAINTEXT_MAX);
  EXPECT_EQ(c4["title"], "Your reply is needed");
  EXPECT_EQ(c4["lang"], "en");
  EXPECT_FALSE(c4["body"].get<std::string>().empty());

  // The third argument adds top-level fields; a null value such as story_id is left out.
  json d = json_store::parse(
      build_push(json::array(), "digest", {{"conversation_id", "abc"}, {"story_id", nullptr}, {"seconds", 61}}));
  EXPECT_EQ(d["title_key"], "digest");
  EXPECT_EQ(d["title"], "Morning digest is ready");
  EXPECT_EQ(d["conversation_id"], "abc");
  EXPECT_FALSE(d.contains("story_id"));
  EXPECT_EQ(d["count"], 0);
  EXPECT_EQ(d["items"], json::array());

  // Every key of the phone's strings starts with "ph_".
  json l10n = phone_l10n();
  EXPECT_EQ(l10n["ph_push_generic"], "Something new");
  for (auto it = l10n.begin(); it != l10n.end(); ++it) EXPECT_EQ(it.key().rfind("ph_", 0), 0u);
  // Switches the language to ru before the test ends.
  i18n::set_lang("ru");
}

// Matching is exact and case-sensitive. The query string is not checked, which is why "x=/.."
// passes. Ids are limited to letters, digits, dots, dashes and underscores, but not "." or "..".
// Trailing whitespace, control characters, backslashes and percent escapes are refused.
TEST(RelayProxy, AllowList) {
  struct Case {
    const char* method;
    const char* path;
    bool ok;
  } cases[] = {
      {"GET", "/api/state", true},
      {"GET", "/api/state?l10n=1&x=/..", true},
      {"POST", "/api/state", false},
      {"GET", "/api/settings", false},
      {"GET", "/api/conversations/abc123", true},
      {"GET", "/api/conversations/a.b-c_d", true},
      {"GET", "/api/conversations/..", false},
      {"GET", "/api/conversations/.", false},
      {"GET", "/api/conversations/a/b", false},
      {"GET", "/api/conversations/a%2e", false},
      {"POST", "/api/tasks/t1/close", true},
      {"POST", "/api/tasks/../close", false},
      {"POST", "/api/tasks/t1/delete", false},
      {"POST", "/api/events/12/status", true},
      {"POST", "/api/events/x/status", false},
      {"POST", "/api/chat", true},
      {"GET", "/api/chat", false},
      {"GET", "/api/story/audio?id=1", true},
      {"GET", "/api/state\n", false},
      {"GET", "/api/state ", false},
      {"GET", "/api/media\\x", false},
      {"GET", "/API/STATE", false},
  };
  for (auto& c : cases) EXPECT_EQ(allowed(c.method, c.path), c.ok) << c.method << " " << c.path;
}

namespace {
// The pre-routing handler records method, path, X-Via and X-Token for every request, then returns
// Unhandled so the normal routes still answer.
struct LocalServer {
  httplib::Server svr;
  std::thread th;
  int port = 0;
  std::vector<std::string> seen;
  // Guards seen, because handlers run on the server's threads while the test reads it.
  std::mutex mu;
  LocalServer() {
    svr.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.path + " " + r.get_header_value("X-Via") + " " + r.get_header_value("X-Token"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.Get("/api/state", [](const httplib::Request& r, httplib::Response& res) {
      res.set_content(json({{"q", r.get_param_value("x")}}).dump(), "application/json");
    });
    svr.Get("/api/story/audio", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'z'), "audio/mpeg; codecs=mp3");
    });
    svr.Get("/api/media", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("gone", "application/octet-stream");
    });
    svr.Get("/api/tasks", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain", "text/plain"); });
    svr.Post("/api/chat", [](const httplib::Request&, httplib::Response& res) {
      res.status = 409;
      res.set_content("event: busy\ndata: {\"x\":1}\n\n", "text/event-stream");
    });
    // Binds a free loopback port first, then listens on a thread. The loop below waits until the
    // server runs, so the first request cannot arrive too early.
    port = svr.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind return, so the thread can be joined.
  ~LocalServer() {
    svr.stop();
    th.join();
  }
  // The client targets this server with the token "tok", which the recorded headers are checked
  // against.
  LocalClient client() const { return {"http://127.0.0.1:" + std::to_string(port), "tok"}; }
};

// Collects the frames that serve_request emits, in the order it emits them.
std::vector<json> serve(const LocalClient& lc, const json& req) {
  std::vector<json> frames;
  serve_request(lc, req, [&](const json& f) { frames.push_back(f); });
  return frames;
}
}  // namespace

TEST(RelayProxy, FramesOfEachReplyKind) {
  LocalServer local;
  auto lc = local.client();

  // The method defaults to GET, and a JSON reply is embedded in the frame as parsed JSON.
  auto f = serve(lc, {{"req_id", 7}, {"path", "/api/state?x=1"}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], json({{"req_id", 7}, {"status", 200}, {"body", {{"q", "1"}}}}));

  // A lower-case method is accepted. A binary reply becomes a head frame with the bare content
  // type and length, then Base64 pieces of at most 49152 bytes, then a done frame: 100000 = 2 ×
  // 49152 + 1696.
  f = serve(lc, {{"req_id", "a"}, {"method", "get"}, {"path", "/api/story/audio"}});
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], json({{"req_id", "a"}, {"status", 200}, {"ctype", "audio/mpeg"}, {"len", 100000}}));
  EXPECT_EQ(b64decode(f[1]["bin"].get<std::string>()).size(), 49152u);
  EXPECT_EQ(b64decode(f[2]["bin"].get<std::string>()).size(), 49152u);
  EXPECT_EQ(b64decode(f[3]["bin"].get<std::string>()).size(), 1696u);
  EXPECT_EQ(f[4], json({{"req_id", "a"}, {"done", true}}));

  // An octet-stream refusal keeps its status in the raw head.
  f = serve(lc, {{"req_id", 1}, {"path", "/api/media"}});
  // The head frame keeps the 404 and the 4-byte length, followed by one binary frame and the done
  // frame.
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["status"], 404);
  EXPECT_EQ(f[0]["len"], 4);

  f = serve(lc, {{"req_id", 2}, {"path", "/api/tasks"}});
  // A reply that is not JSON and not binary is sent as a head frame with a null body.
  EXPECT_EQ(f[0], json({{"req_id", 2}, {"status", 200}, {"body", nullptr}}));

  // An event stream keeps its status in a head frame and is then forwarded one line at a time as
  // chunk frames.
  f = serve(lc, {{"req_id", 3}, {"method", "POST"}, {"path", "/api/chat"}, {"body", {{"text", "hi"}}}});
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], json({{"req_id", 3}, {"status", 409}}));
  EXPECT_EQ(f[1]["chunk"], "event: busy");
  EXPECT_EQ(f[2]["chunk"], "data: {\"x\":1}");
  EXPECT_EQ(f[3]["chunk"], "");  // the event's closing empty line
  EXPECT_EQ(f[4], json({{"req_id", 3}, {"done", true}}));

  size_t calls;
  {
    std::lock_guard lock(local.mu);
    calls = local.seen.size();
    // The proxied request carries "phone" in X-Via and the client's token.
    EXPECT_EQ(local.seen[0], "GET /api/state phone tok");
  }
  // A method or path that is not allowed gets a 403 frame with a detail, and the local server is
  // never contacted.
  f = serve(lc, {{"req_id", 4}, {"method", "POST"}, {"path", "/api/state"}});
  EXPECT_EQ(f[0], json({{"req_id", 4}, {"status", 403}, {"body", {{"detail", "path not allowed"}}}}));
  f = serve(lc, {{"req_id", 5}, {"path", "/api/conversations/.."}});
  EXPECT_EQ(f[0]["status"], 403);
  {
    std::lock_guard lock(local.mu);
    EXPECT_EQ(local.seen.size(), calls);  // refused before any local call
  }

  // The local server gone: 502 with the error type.
  LocalClient dead{"http://127.0.0.1:1", "tok"};
  // Nothing listens on loopback port 1, so the connection fails.
  f = serve(dead, {{"req_id", 6}, {"path", "/api/state"}});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["status"], 502);
  EXPECT_TRUE(f[0]["body"]["detail"].is_string());
  // A streaming route to a dead server still ends with a done frame after the 502 head, so the
  // phone's stream closes.
  f = serve(dead, {{"req_id", 8}, {"method", "POST"}, {"path", "/api/chat"}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["status"], 502);
  EXPECT_EQ(f[1]["done"], true);
}

TEST(RelayProxy, NonceWindowRejectsReplaysAndForgetsOldest) {
  // The window remembers the last three nonces; a fourth new one pushes out the oldest, which then
  // counts as fresh again.
  NonceWindow w(3);
  EXPECT_TRUE(w.fresh("a"));
  EXPECT_FALSE(w.fresh("a"));
  EXPECT_TRUE(w.fresh("b"));
  EXPECT_TRUE(w.fresh("c"));
  EXPECT_TRUE(w.fresh("d"));  // "a" falls out
  EXPECT_TRUE(w.fresh("a"));
  EXPECT_FALSE(w.fresh("d"));
}
