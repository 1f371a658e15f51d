// The voice recorder's cloud client against the loopback fake: PKCE, the browser sign-in through
// the local listener (wrong state, refusal, busy port, a second start), tokens nested under
// `data`, the refresh, the MCP answers (event stream or JSON), paging, transcripts and notes,
// diagnostics; and the local mirror: incremental sync with a failing recording, catalogue,
// full-text search with its fallback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "connectors/plaud.h"
#include "connectors/plaud_store.h"
#include "connectors/registry.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/fake_plaud.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

// Binds a loopback socket with port 0 so the kernel picks an ephemeral port, reads the chosen
// number back with getsockname, closes the socket and returns the port in host byte order.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Sends one request with a 20 s timeout; redirects are not followed unless asked, so tests pass
// follow=true to act as the browser. A transport failure surfaces as HttpError, which port_open
// relies on.
http::Response get(const std::string& url, bool follow = false) {
  http::Request rq;
  rq.url = url;
  rq.follow_redirects = follow;
  rq.timeout = 20;
  return http::send(rq);
}

// Each test gets its own TempHome, a test server and a callback port chosen when the fixture is
// built. `opened` records every URL the client asks to open in a browser, and opened_mu guards it.
struct Plaud : ::testing::Test {
  testkit::TempHome home;
  testkit::FakePlaud fake;
  int port = free_port();
  std::vector<std::string> opened;
  std::mutex opened_mu;

  // The environment must point the client at the test server before any client call.
  // PLAUD_CLIENT_ID is cleared so the built-in client id is used, which the sign-in test checks.
  // The opener only records URLs, and logout starts each test with no stored tokens.
  void SetUp() override {
    log::set_quiet(true);
    ::setenv("PLAUD_BASE_URL", fake.origin().c_str(), 1);
    ::setenv("PLAUD_CALLBACK_PORT", std::to_string(port).c_str(), 1);
    ::unsetenv("PLAUD_CLIENT_ID");
    plaud::set_url_opener([this](const std::string& u) {
      std::lock_guard lock(opened_mu);
      opened.push_back(u);
    });
    plaud::logout();
  }
  // Undoes every override from SetUp and any clock or login-wait change a test made, so later
  // tests start from the defaults.
  void TearDown() override {
    plaud::logout();
    plaud::set_url_opener(nullptr);
    plaud::set_login_wait(0);
    ::unsetenv("PLAUD_BASE_URL");
    ::unsetenv("PLAUD_CALLBACK_PORT");
    timefmt::set_clock(nullptr);
    log::set_quiet(false);
  }
  // Returns an empty string when nothing was opened, and otherwise the most recent URL.
  std::string last_opened() {
    std::lock_guard lock(opened_mu);
    return opened.empty() ? "" : opened.back();
  }
  // parse_url leaves the query inside `path`, so the text after '?' is parsed; with no '?', npos +
  // 1 wraps to 0 and the whole path is parsed. A missing key and an empty value both give "".
  std::string query_value(const std::string& url, const std::string& key) {
    auto u = http::parse_url(url);
    httplib::Params p;
    httplib::detail::parse_query_text(u.path.substr(u.path.find('?') + 1), p);
    auto it = p.find(key);
    return it == p.end() ? "" : it->second;
  }
  std::string callback(const std::string& query) {
    return "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?" + query;
  }
  // Any HTTP answer, even a 404, counts as open; only a failed connection, thrown as HttpError,
  // counts as closed.
  bool port_open() {
    try {
      get("http://127.0.0.1:" + std::to_string(port) + "/");
      return true;
    } catch (const HttpError&) {
      return false;
    }
  }
  // Polls at most 200 times, 10 ms apart (about 2 s), and returns as soon as the port stops
  // answering; callers then assert that it is closed.
  void wait_closed() {
    for (int i = 0; i < 200 && port_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Tokens as a finished sign-in leaves them.
  void sign_in(json extra = json::object()) {
    // Writes the token JSON straight into the secret store, skipping the browser. With obtained_at
    // = now and expires_in 3600 the token is fresh. Keys in `extra` overwrite these, e.g.
    // obtained_at = now - 3550 leaves 50 s of life.
    json t = {{"access_token", fake.access_token}, {"refresh_token", fake.refresh_token}, {"expires_in", 3600},
              {"obtained_at", timefmt::now()}};
    for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
    config::secret_set(plaud::SECRET_KEY, t.dump());
  }
};

TEST(PlaudPkce, VerifierStateAndChallenge) {
  // The published PKCE example: this verifier has this S256 challenge.
  EXPECT_EQ(plaud::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The verifier must be 43 characters and the state 22, both from the URL-safe alphabet checked
  // below.
  std::string v = plaud::new_verifier(), s = plaud::new_state();
  EXPECT_EQ(v.size(), 43u);
  EXPECT_EQ(s.size(), 22u);
  // Two calls must give different verifiers, a basic check that each one is freshly generated.
  EXPECT_NE(v, plaud::new_verifier());
  for (char c : v + s) EXPECT_TRUE(std::isalnum((unsigned char)c) || c == '-' || c == '_') << c;
}

TEST_F(Plaud, BrowserSignInStoresTokensAndClosesTheListener) {
  // The first start answers a bare ok and puts the flow in "pending".
  EXPECT_EQ(plaud::login_start(), json({{"ok", true}}));
  EXPECT_EQ(plaud::login_status()["state"], "pending");
  // A second start while waiting opens no second tab.
  EXPECT_EQ(plaud::login_start(), json({{"ok", true}, {"already", true}}));
  // Exactly one recorded URL shows that the repeated start reused the pending flow.
  ASSERT_EQ(opened.size(), 1u);
  std::string url = opened[0];
  EXPECT_EQ(query_value(url, "redirect_uri"), "http://localhost:" + std::to_string(port) + "/auth/callback");
  EXPECT_EQ(query_value(url, "code_challenge_method"), "S256");
  EXPECT_EQ(query_value(url, "client_id"), plaud::BUILTIN_CLIENT_ID);

  // Paths other than the callback, and a callback without a code, are not found (flow untouched).
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/favicon.ico").status, 404);
  // A callback with a state but no code must answer 404 and leave the flow pending, because the
  // real redirect below still has to succeed.
  EXPECT_EQ(get(callback("state=x")).status, 404);

  // The browser: the authorisation page redirects to localhost (either address family).
  http::Response r = get(url, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, plaud::PAGE_OK);
  EXPECT_NE(r.header("content-type").find("text/html; charset=utf-8"), std::string::npos);
  EXPECT_EQ(plaud::login_status(), json({{"state", "done"}, {"detail", ""}}));
  EXPECT_TRUE(plaud::connected());
  json t = plaud::stored_tokens();
  EXPECT_EQ(t["access_token"], fake.access_token);
  // obtained_at is stamped at exchange time, so it must lie within 60 s of now.
  EXPECT_NEAR(t["obtained_at"].get<double>(), timefmt::now(), 60);
  // The verifier matched the challenge (the fake checks it) and went with the Basic client id.
  auto tok = fake.http.requests("POST", "/developer/api/oauth/third-party/access-token");
  ASSERT_EQ(tok.size(), 1u);
  // The code exchange must repeat the exact redirect_uri sent in the authorisation URL.
  EXPECT_EQ(tok[0].param("redirect_uri"), query_value(url, "redirect_uri"));
  // The listener shuts itself down after a successful callback.
  wait_closed();
  EXPECT_FALSE(port_open());
  // The stored tokens join the credential scrubber.
  EXPECT_EQ(connectors::sanitize("x " + fake.access_token + " y"), "x *** y");
}

// Each case starts a fresh flow. This works only because an error ends the previous flow, so
// login_start answers a bare ok rather than "already".
TEST_F(Plaud, FailedCallbacksEndTheFlow) {
  struct Case {
    std::string query;
    std::string page;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"code=abc&state=wrong", "<h3>Не вышло: state mismatch</h3>", "state не совпал"},
           {"error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E", "<h3>Не вышло: access_denied: &lt;b&gt;no&lt;/b&gt;</h3>",
            "access_denied: <b>no</b>"}}) {
    // In the second case the error_description decodes to "<b>no</b>"; the page shows it
    // HTML-escaped, while the status detail keeps it raw.
    SCOPED_TRACE(c.query);
    ASSERT_EQ(plaud::login_start(), json({{"ok", true}}));
    http::Response r = get(callback(c.query));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.page);
    EXPECT_EQ(plaud::login_status(), json({{"state", "error"}, {"detail", c.detail}}));
    wait_closed();
    // Both the mismatched state and the refusal must close the listener at once rather than wait
    // out the timeout.
    EXPECT_FALSE(port_open()) << "the listener is closed at once";
    EXPECT_FALSE(plaud::connected());
  }
  EXPECT_EQ(opened.size(), 2u) << "a new sign-in after an error opens the page again";
}

TEST_F(Plaud, BusyPortFailsAtOnce) {
  httplib::Server other;
  // Another server holds the callback port first, so the client's listener cannot bind it.
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", port));
  try {
    plaud::login_start();
    FAIL() << "expected a busy port";
  } catch (const Error& e) {
    // The thrown error text is short English, while the status detail carries a longer localised
    // message.
    EXPECT_EQ(std::string(e.what()), "port " + std::to_string(port) + " busy");
  }
  json st = plaud::login_status();
  EXPECT_EQ(st["state"], "error");
  // rfind(prefix, 0) == 0 is a prefix test: the detail starts with the localised busy-port text
  // plus " (" and may go on after it.
  EXPECT_EQ(st["detail"].get<std::string>().rfind("порт " + std::to_string(port) + " занят (", 0), 0u);
  // No URL is opened when the listener cannot start.
  EXPECT_TRUE(opened.empty());
}

TEST_F(Plaud, ListenerGivesUpAfterTheWait) {
  // A 0.3 s login wait lets the listener time out quickly. The loop below then allows up to about
  // 2 s for the status to settle.
  plaud::set_login_wait(0.3);
  plaud::login_start();
  wait_closed();
  // Past the wait, the status already reads as expired; the listener then records the end itself.
  const json ended = {{"state", "error"}, {"detail", "вход не завершён"}};
  for (int i = 0; i < 200 && plaud::login_status() != ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plaud::login_status(), ended);
}

TEST_F(Plaud, TokensNestedUnderData) {
  // The test server wraps the token fields inside a `data` object, so bearer and refresh_token_of
  // must look one level down.
  fake.nest_tokens = true;
  plaud::login_start();
  ASSERT_EQ(get(last_opened(), true).status, 200);
  EXPECT_TRUE(plaud::connected());
  EXPECT_EQ(plaud::bearer(), fake.access_token);
  EXPECT_EQ(plaud::refresh_token_of(plaud::stored_tokens()), fake.refresh_token);
}

TEST_F(Plaud, TokenAnswerWithoutAccessTokenFails) {
  // The token endpoint answers with only status and msg. The error detail lists the answer's keys,
  // not their values, and the browser gets a 400 page.
  fake.http.reply_json("POST", "/developer/api/oauth/third-party/access-token", {{"status", 1}, {"msg", "x"}});
  plaud::login_start();
  http::Response r = get(last_opened(), true);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(plaud::login_status()["detail"], "ValueError: нет access_token в ответе: [\"msg\", \"status\"]");
  EXPECT_FALSE(plaud::connected());
}

TEST_F(Plaud, RefreshBeforeExpiryKeepsTheRefreshTokenAndRunsOnce) {
  // With no stored tokens, bearer throws instead of returning an empty string.
  EXPECT_THROW(plaud::bearer(), Error);
  sign_in({{"obtained_at", timefmt::now() - 3550}});  // 10 s before expiry: due
  std::string old_access = fake.access_token;
  std::vector<std::thread> ts;
  std::vector<std::string> got(4);
  // Four threads ask for a bearer while the token is due. Only one refresh request may reach the
  // server, and every thread must get the refreshed token, which the test server marks with a "-r"
  // suffix.
  for (int i = 0; i < 4; ++i) ts.emplace_back([&, i] { got[i] = plaud::bearer(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(fake.http.count("POST", ".*/refresh"), 1u);
  for (const auto& g : got) EXPECT_EQ(g, old_access + "-r");
  json t = plaud::stored_tokens();
  EXPECT_EQ(t["refresh_token"], fake.refresh_token) << "an answer without a refresh token keeps the old one";
  // A refused refresh keeps the old token; the service decides.
  sign_in({{"obtained_at", 0}, {"refresh_token", "stale"}});
  EXPECT_EQ(plaud::bearer(), fake.access_token);
}

TEST_F(Plaud, McpAnswersAsStreamOrJson) {
  sign_in();
  // The same calls must work whether the server answers as an event stream or as plain JSON.
  for (bool stream : {true, false}) {
    fake.event_stream = stream;
    plaud::Session s = plaud::open_mcp();
    EXPECT_EQ(s.session_id, fake.session_id);
    json p = plaud::tool(s, "get_current_user", json::object());
    EXPECT_EQ(p["id"], "user-1") << stream;
  }
  auto reqs = fake.http.requests("POST", "/mcp");
  // At least three requests are expected, since the second loop pass opens another session.
  ASSERT_GE(reqs.size(), 3u);
  // The first request is initialize with id 1 and the client's name.
  json init = reqs[0].json();
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init["params"]["clientInfo"]["name"], "kelvory-assistant");
  EXPECT_EQ(init["id"], 1);
  // The initialized notification carries no id.
  EXPECT_FALSE(reqs[1].json().contains("id"));
  EXPECT_EQ(reqs[1].json()["method"], "notifications/initialized");
  // The first tool call carries the session id header, accepts both answer formats, and has id 3.
  EXPECT_EQ(reqs[2].header("mcp-session-id"), fake.session_id);
  EXPECT_EQ(reqs[2].header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(reqs[2].json()["id"], 3);
}

TEST(PlaudPayload, ToolAnswerShapes) {
  auto text = [](const std::string& t) { return json{{"result", {{"content", {{{"type", "text"}, {"text", t}}}}}}}; };
  std::string long_text(201, 'x');
  struct Case {
    json answer, payload;
  };
  // structuredContent wins over text content; text that parses as JSON becomes the payload; other
  // text lands under "_text"; the 201-character text is replaced by its length marker; an answer
  // without content comes back unchanged.
  for (const Case& c : std::vector<Case>{
           {{{"result", {{"structuredContent", {{"a", 1}}}, {"content", {{{"text", "ignored"}}}}}}}, {{"a", 1}}},
           {text("{\"data\": [1]}"), {{"data", {1}}}},
           {text("Error: bad page"), {{"_text", "Error: bad page"}}},
           {text(long_text), {{"_text", "str(201)"}}},
           {{{"result", json::object()}, {"x", 1}}, {{"result", json::object()}, {"x", 1}}},
       })
    EXPECT_EQ(plaud::payload_of(c.answer), c.payload) << c.answer.dump();
}

TEST(PlaudTimeCode, MillisecondsOrSeconds) {
  // A start of at most a day's seconds (86400) reads as seconds, anything larger as milliseconds.
  // 754000 ms and 754 s both give 754 s, which is 12:34. 86400 gives 1440:00, 86401 ms gives 86 s,
  // which is 01:26, and negatives clamp to 00:00.
  for (auto [start, code] : std::vector<std::pair<double, std::string>>{
           {754000, "[12:34]"}, {754, "[12:34]"}, {0, "[00:00]"}, {86400, "[1440:00]"}, {86401, "[01:26]"}, {-5, "[00:00]"}})
    EXPECT_EQ(plaud::time_code(start), code) << start;
}

TEST_F(Plaud, ListingPagesAndPageSizeFallback) {
  sign_in();
  for (int i = 0; i < 120; ++i) fake.add_file("rec" + std::to_string(1000 + i), "r", "2024-05-01T10:00:00", 60, {"a: b"});
  plaud::Session s = plaud::open_mcp();
  EXPECT_EQ(plaud::list_files_all(s).size(), 120u);
  // 120 recordings come back in three list_files calls.
  EXPECT_EQ(fake.tool_calls("list_files"), 3u);

  // When the server refuses page_size and returns 70 rows per page, the listing must still collect
  // all 120 in order, the last being rec1119.
  fake.page_size_refused = true;
  fake.page_rows = 70;
  json all = plaud::list_files_all(s);
  EXPECT_EQ(all.size(), 120u);
  EXPECT_EQ(all[119]["id"], "rec1119");

  // Every MCP call now answers with the text "Unauthorized device". The listing raises it as a
  // ValueError prefixed with the tool name.
  fake.http.on("POST", "/mcp", [](const httplib::Request& req, httplib::Response& res) {
    json m = json::parse(req.body);
    res.set_content(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"content", {{{"text", "Unauthorized device"}}}}}}}).dump(),
                    "application/json");
  });
  try {
    plaud::list_files_all(s);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "list_files: Unauthorized device");
  }
}

TEST_F(Plaud, TranscriptFollowsTheCursorAndNoteJoins) {
  sign_in();
  // With two segments per page, f1's three segments take two get_transcript calls that follow the
  // cursor.
  fake.segments_per_page = 2;
  // Milliseconds (the first start below a day's seconds is still milliseconds) and seconds.
  fake.add_file("f1", "n", "2024-05-01", 60, {"Анна: Привет ", "Борис: Да", "без спикера"}, "Итог");
  fake.add_file("f2", "n", "2024-05-01", 60, {"Анна: раз", "Борис: два"});
  fake.segments["f2"][0]["start_time"] = 5;
  fake.segments["f2"][1]["start_time"] = 754;
  plaud::Session s = plaud::open_mcp();
  // The trailing space after a speaker's text is trimmed, and a segment with no speaker is
  // labelled "?".
  EXPECT_EQ(plaud::fetch_transcript(s, "f1"), "[00:05] Анна: Привет\n[01:05] Борис: Да\n[02:05] ?: без спикера");
  EXPECT_EQ(fake.tool_calls("get_transcript"), 2u) << "two pages by the cursor";
  EXPECT_EQ(plaud::fetch_transcript(s, "f2"), "[00:05] Анна: раз\n[12:34] Борис: два");
  // The third argument caps the number of segments returned, here at 2.
  EXPECT_EQ(text::split(plaud::fetch_transcript(s, "f1", 2), '\n').size(), 2u);
  // An unknown file id yields an empty transcript, not an error.
  EXPECT_EQ(plaud::fetch_transcript(s, "missing"), "");
  // A short recording in milliseconds: its starts lie past its length.
  fake.add_file("f3", "n", "2024-05-01", 10, {"Анна: коротко"});
  // The recording lasts 10 s, so a start of 5000 can only be milliseconds and reads as 00:05.
  EXPECT_EQ(plaud::fetch_transcript(s, "f3", plaud::MAX_SEGMENTS, 10), "[00:05] Анна: коротко");
  fake.http.on("POST", "/mcp", [](const httplib::Request& req, httplib::Response& res) {
    json m = json::parse(req.body);
    // Only items with `note` or `content` count. Their text is trimmed, joined with a blank line,
    // and the item without either key is dropped.
    json items = {{{"note", " Первое "}}, {{"content", "Второе"}}, {{"other", 1}}};
    res.set_content(json({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", {{"content", {{{"text", items.dump()}}}}}}}).dump(),
                    "application/json");
  });
  EXPECT_EQ(plaud::fetch_note(s, "f1"), "Первое\n\nВторое");
}

TEST_F(Plaud, DiagnosticsShowStructuresNeverContent) {
  // Without tokens the report asks the user to sign in.
  EXPECT_NE(plaud::diagnostics().find("токены: НЕТ — нажмите «Войти в Plaud»"), std::string::npos);
  sign_in();
  fake.add_file("file_abc123", "Секретная встреча", "2024-05-01", 60, {"Анна: бюджет сорок тысяч"}, "итог встречи");
  std::string r = plaud::diagnostics();
  // The report shows the token field names, server info and tool signatures, where * marks a
  // required argument. Sample answers appear only as their structure, e.g. a string becomes
  // str(11).
  for (const char* want :
       {"## Plaud diagnostics", "endpoint: ", "токены: есть, поля [\"access_token\", \"expires_in\", \"obtained_at\", \"refresh_token\"]",
        "initialize: ok · сервер fake-recorder 1.2 · session есть", "tool list_files(page, page_size)",
        "tool get_transcript(file_id*, cursor)", "tool get_current_user(без аргументов)",
        "list_files({\"page_size\":3}): {\"data\":[\"×1\",{\"id\":\"str(11)\"", "id первой записи: найден",
        "get_transcript({\"file_id\":\"file_abc123\"}): {\"segments\":[\"×1\""})
    EXPECT_NE(r.find(want), std::string::npos) << want << "\n" << r;
  // Titles, transcript text, notes and the access token must never appear in the report.
  for (const char* secret : {"Секретная", "бюджет", "итог встречи", fake.access_token.c_str()})
    EXPECT_EQ(r.find(secret), std::string::npos) << secret;

  // When initialize answers 401, the report says the token was refused and lists no tools.
  fake.initialize_status = 401;
  r = plaud::diagnostics();
  EXPECT_NE(r.find("initialize: 401 — токен отклонён, войдите в Plaud заново"), std::string::npos) << r;
  EXPECT_EQ(r.find("tool "), std::string::npos) << "the report stops";
}

TEST(PlaudStructure, TypesAndDepth) {
  // Strings become str(length), arrays become ["×count", shape of the first element], an empty
  // array becomes ["×0"], and the value under the sixth level of keys becomes "…".
  json v = {{"s", "abc"}, {"b", true}, {"i", 3}, {"f", 1.5}, {"n", nullptr}, {"l", {1, 2}}, {"e", json::array()},
            {"d", {{"a", {{"b", {{"c", {{"d", {{"e", 1}}}}}}}}}}}};
  EXPECT_EQ(plaud::structure(v).dump(),
            R"j({"s":"str(3)","b":"bool","i":"int","f":"float","n":"null","l":["×2","int"],"e":["×0"],"d":{"a":{"b":{"c":{"d":{"e":"…"}}}}}})j");
}

// ---------------------------------------------------------------- the mirror

struct PlaudMirror : Plaud {
  // Every mirror test starts signed in.
  void SetUp() override {
    Plaud::SetUp();
    sign_in();
  }
};

TEST_F(PlaudMirror, SyncIsIncrementalAndRetriesFailures) {
  fake.add_file("a1", "Планёрка", "2024-05-02T09:00:00", 1800, {"Анна: обсудили бюджет"}, "Итоги планёрки");
  fake.add_file("a2", "Звонок с клиентом", "2024-05-03T12:00:00", 600, {"Клиент: нужен договор"});
  fake.add_file("a3", "Ретро", "2024-05-04T15:00:00", 900, {"Борис: релиз в пятницу"});
  // a2's transcript download fails, so the first sync stores two of the three recordings.
  fake.failing.insert("a2");
  std::vector<std::string> progress;
  // The progress callback receives a 1-based index, the total and the recording's name, in listing
  // order.
  json r = plaud_store::sync([&](int i, int n, const std::string& name) {
    progress.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + name);
  });
  EXPECT_EQ(r, json({{"cloud", 3}, {"new", 2}, {"errors", 1}}));
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3 Планёрка", "2/3 Звонок с клиентом", "3/3 Ретро"}));
  EXPECT_EQ(plaud_store::count(), 2);
  ASSERT_TRUE(plaud_store::last_sync());
  EXPECT_NEAR(*plaud_store::last_sync(), timefmt::now(), 60);
  // A failed recording leaves no row behind, so the next sync treats it as new.
  EXPECT_FALSE(plaud_store::transcript("a2"));

  // Next time: only the failed one is downloaded; a note changed in the cloud stays as mirrored.
  fake.failing.clear();
  // The cloud note of a1 changes, but a1 is already mirrored and is not fetched again; only a2 is
  // downloaded.
  fake.notes["a1"] = "другой итог";
  fake.http.clear();
  r = plaud_store::sync();
  EXPECT_EQ(r, json({{"cloud", 3}, {"new", 1}, {"errors", 0}}));
  EXPECT_EQ(fake.tool_calls("get_transcript"), 1u);
  EXPECT_EQ(plaud_store::transcript("a1")->at("note"), "Итоги планёрки");
  json rec = *plaud_store::transcript("a2");
  EXPECT_EQ(rec["transcript"], "[00:05] Клиент: нужен договор");
  // 600 s is stored as 10 minutes, and start_at is cut to minute precision.
  EXPECT_EQ(rec["duration_min"], 10);
  EXPECT_EQ(rec["start_at"], "2024-05-03T12:00");

  // Private files.
  EXPECT_EQ(fs::status(plaud_store::path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(plaud_store::path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(PlaudMirror, SyncTakesAtMostMaxNewInListedOrder) {
  for (int i = 0; i < 5; ++i) fake.add_file("m" + std::to_string(i), "r", "2024-05-01", 60, {"a: b"});
  // A cap of 2 takes the first two recordings in listed order (m0 and m1); the next sync picks up
  // the remaining three.
  EXPECT_EQ(plaud_store::sync({}, 2)["new"], 2);
  EXPECT_TRUE(plaud_store::transcript("m1"));
  EXPECT_FALSE(plaud_store::transcript("m2"));
  EXPECT_EQ(plaud_store::sync({}, 200)["new"], 3);
}

TEST_F(PlaudMirror, CatalogWindowFilterOrderAndRounding) {
  std::string today = timefmt::today();
  std::string old = timefmt::local_date(timefmt::now() - 40 * 86400);
  // The 900-character note checks truncation in the catalogue.
  plaud_store::put({{"id", "t1"}, {"name", "Утро 100%"}, {"start_at", today + "T09:00:00"}, {"duration", 90}},
                   std::string(900, 'n'), "[00:00] a: b", 1);
  // An empty start_at makes t2 fall back to created_at, 20:00 today.
  plaud_store::put({{"id", "t2"}, {"name", "Вечер_x"}, {"start_at", ""}, {"created_at", today + "T20:00:00"}, {"duration", 150}},
                   "", "abc", 1);
  plaud_store::put({{"id", "t3"}, {"name", "Старое 1000"}, {"start_at", old + "T10:00:00"}, {"duration", 3600}}, "", "", 1);
  auto ids = [](const json& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) v.push_back(r["id"]);
    return v;
  };
  json rows = plaud_store::catalog(14);
  // 14 days excludes t3 from 40 days ago; the rest sort newest first, t2 at 20:00 before t1 at
  // 09:00.
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"t2", "t1"}));
  // 90 s is 1.5 min and 150 s is 2.5 min; both round half to even, giving 2.
  EXPECT_EQ(rows[1]["duration_min"], 2) << "1.5 rounds to even";
  EXPECT_EQ(rows[0]["duration_min"], 2) << "2.5 rounds to even";
  EXPECT_EQ(rows[1]["note"].get<std::string>().size(), 800u);
  // transcript_chars counts the transcript's characters: "[00:00] a: b" is 12.
  EXPECT_EQ(rows[1]["transcript_chars"], 12);
  EXPECT_EQ(rows[1]["start_at"], today + "T09:00");
  EXPECT_EQ(ids(plaud_store::catalog(std::nullopt)), (std::vector<std::string>{"t2", "t1", "t3"}));
  // The third argument limits the row count, keeping only the newest.
  EXPECT_EQ(ids(plaud_store::catalog(std::nullopt, std::nullopt, 1)), (std::vector<std::string>{"t2"}));
  // The title filter takes % and _ literally.
  EXPECT_EQ(ids(plaud_store::catalog(std::nullopt, "100%")), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(ids(plaud_store::catalog(std::nullopt, "_")), (std::vector<std::string>{"t2"}));
  // Only "Утро 100%" contains a literal percent sign, so "%" is not a wildcard.
  EXPECT_EQ(ids(plaud_store::catalog(std::nullopt, "%")), (std::vector<std::string>{"t1"}));
}

TEST_F(PlaudMirror, SearchSnippetsAndFallback) {
  plaud_store::put({{"id", "s1"}, {"name", "Созвон"}, {"start_at", "2024-05-01T10:00:00"}},
                   "", "[00:01] Анна: обсудили бюджет проекта на следующий квартал", 1);
  plaud_store::put({{"id", "s2"}, {"name", "Café meeting"}, {"start_at", "2024-05-02T10:00:00"}},
                   "résumé of the budget", "[00:01] Bob: nothing", 1);
  // Only s1 matches, and its fragment marks the matched word with «».
  json hits = plaud_store::search("бюджет");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "s1");
  EXPECT_EQ(hits[0]["start_at"], "2024-05-01T10:00");
  EXPECT_NE(hits[0]["fragment"].get<std::string>().find("«бюджет»"), std::string::npos) << hits[0];
  // Diacritics are removed on both sides.
  EXPECT_EQ(plaud_store::search("resume").size(), 1u);
  EXPECT_EQ(plaud_store::search("cafe").size(), 1u);
  // Not valid query syntax: quoted words instead of a failure.
  for (const char* q : {"бюджет \"проекта", "бюджет)"}) {
    json h = plaud_store::search(q);
    ASSERT_EQ(h.size(), 1u) << q;
    EXPECT_EQ(h[0]["id"], "s1");
  }
  // Blank input and a pair of empty quotes both give no hits rather than an error.
  EXPECT_TRUE(plaud_store::search("   ").empty());
  EXPECT_TRUE(plaud_store::search("\"\"").empty());
}

}  // namespace
}  // namespace kelvory
