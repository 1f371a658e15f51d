/*
 * Exercises the HTTP server and its State end to end. It covers the access token and its checks,
 * the served page and static files, loading, searching and saving conversation history, the busy
 * lock, confirmation questions over the event stream, spend, the identity line, log rotation, one
 * server per data home, and refusal of malformed JSON bodies. The fixture builds a static
 * directory with a token-templated index, a font, and a symlink that points to a secret file
 * outside the directory. start() then creates a State and serves it on a fresh port. Tests that
 * seed history files write them before start(), because the files are read when the state is
 * created. Requests reach the server over loopback with the token either in the ?t= query or in
 * the X-Token header.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/process.h"
#include "server/server.h"
#include "server/shell.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;
using server::State;

namespace {

struct ServerFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir static_dir;
  std::unique_ptr<State> state;
  int port = 0;

  void SetUp() override {
    std::filesystem::create_directories(static_dir.path() / "fonts");
    std::filesystem::create_directories(static_dir.path() / "avatars");
    // The page holds two placeholders so the test can check that every occurrence is replaced, not
    // only the first.
    std::ofstream(static_dir.path() / "index.html") << "<html>__TOKEN__ and __TOKEN__</html>";
    std::ofstream(static_dir.path() / "fonts" / "a.woff2") << "font";
    std::ofstream(home.path() / "secret.txt") << "secret";
    // A symlink inside fonts points at a file outside the static directory. It must be refused
    // with 404 even though its name looks like a font.
    std::filesystem::create_symlink(home.path() / "secret.txt", static_dir.path() / "fonts" / "link.woff2");
  }
  void start() {
    state = std::make_unique<State>(server::Options{.single_instance = false, .static_dir = static_dir.path(),
                                                     .start_background = false});
    port = state->start_background_server();
  }
  http::Response get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + path;
    rq.headers = std::move(headers);
    return http::send(rq);
  }
  std::string tok() { return server::TOKEN(); }
};

}  // namespace

// The token is 32 characters with none of `+`, `/` or `=`, so it can sit in a query string
// unescaped. token_equal rejects different lengths and treats two empty strings as unequal.
// Conversation ids must match the twelve-character lowercase shape of the sample: uppercase,
// eleven characters, path-like and empty ids all fail.
TEST(Token, ShapeAndComparison) {
  std::string t = server::TOKEN();
  EXPECT_EQ(t.size(), 32u);
  EXPECT_EQ(t.find_first_of("+/="), std::string::npos);
  EXPECT_NE(server::new_token(), server::new_token());
  EXPECT_TRUE(server::token_equal(t, t));
  EXPECT_FALSE(server::token_equal(t, t.substr(1)));
  EXPECT_FALSE(server::token_equal("", ""));
  EXPECT_TRUE(server::valid_conversation_id("0123456789ab"));
  for (auto bad : {"../../etc/pw", "0123456789AB", "0123456789a", ""}) EXPECT_FALSE(server::valid_conversation_id(bad));
}

TEST_F(ServerFixture, TokenRulesPageAndStatic) {
  start();
  // The page: only with the right t in the query, every placeholder replaced.
  auto page = get("/?t=" + tok() + "&vibrant=1");
  // The page is served only with the right token in the query. The same token sent in X-Token
  // alone gets 401 with PAGE_REFUSED.
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>" + tok() + " and " + tok() + "</html>");
  // no-referrer stops the page URL, which carries the token, from being sent in Referer headers.
  EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
  auto refused = get("/", {{"X-Token", tok()}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json_body()["detail"], server::PAGE_REFUSED);

  // For the API, a correct ?t= is enough even beside a wrong header. No token, or two wrong ones,
  // gives 401. A Host naming another site gives 403 even with the right token. For static files,
  // the plain font is served, while plain or percent-encoded traversal, the symlink and unknown
  // paths all get 404.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/api/conversations/search?t=" + tok(), {}, 200},
      {"/api/conversations/search?t=" + tok(), {{"X-Token", "wrong"}}, 200},
      {"/api/conversations/search", {{"X-Token", tok()}}, 200},
      {"/api/conversations/search", {}, 401},
      {"/api/conversations/search?t=nope", {{"X-Token", "wrong"}}, 401},
      {"/api/conversations/search", {{"X-Token", tok()}, {"Host", "evil.example:" + std::to_string(port)}}, 403},
      {"/fonts/a.woff2", {}, 200},
      {"/fonts/../index.html", {}, 404},
      {"/fonts/%2e%2e/index.html", {}, 404},
      {"/fonts/link.woff2", {}, 404},
      {"/audio/x.mp3", {}, 404},
      {"/docs", {}, 404},
  };
  for (auto& c : cases) EXPECT_EQ(get(c.path, c.headers).status, c.status) << c.path;
  EXPECT_EQ(get("/api/conversations/search").json_body()["detail"], "bad token");
  EXPECT_EQ(get("/fonts/a.woff2").body, "font");
}

TEST_F(ServerFixture, ConversationsLoadSearchAndSave) {
  auto write = [&](const std::string& file, const std::string& body) { home.write("data/chat_history/" + file, body); };
  write("aaaaaaaaaaa1.json", R"({"id":"aaaaaaaaaaa1","title":"Первый","created":1,"messages":[]})");
  // Two files claim the id aaaaaaaaaaa1, and the one whose file name sorts later wins. The broken
  // JSON file is skipped rather than failing the load.
  write("aaaaaaaaaaa2.json", R"({"id":"aaaaaaaaaaa1","title":"Второй","created":2,"messages":[]})");
  write("bbbbbbbbbbbb.json", "{broken");
  std::string long_text = std::string(70, 'x') + "\nнужное слово" + std::string(200, 'y');
  write("cccccccccccc.json", json{{"id", "cccccccccccc"}, {"title", ""}, {"created", 3},
                                  {"messages", {{{"role", "user"}, {"text", long_text}, {"ts", 3}}}}}
                                 .dump());
  write("dddddddddddd.json", json{{"id", "dddddddddddd"}, {"title", "Слово в заголовке"}, {"created", 4},
                                  {"show", {{"label", "08:00"}}},
                                  {"messages", {{{"role", "user"}, {"text", "и слово тут"}, {"ts", 4}}}}}
                                 .dump());
  start();
  EXPECT_EQ(state->conversation("aaaaaaaaaaa1")->value("title", ""), "Второй");  // later file name wins
  EXPECT_FALSE(state->has_conversation("bbbbbbbbbbbb"));

  // Three conversations remain, newest created first, so dddddddddddd (created 4) leads. Its show
  // mark is reduced to true, and the empty title comes back as the default new-dialogue title.
  auto all = state->search_conversations("", 40)["items"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], "dddddddddddd");
  EXPECT_EQ(all[0]["show"], true);
  EXPECT_EQ(all[1]["title"], "Новый диалог");
  // A limit of 0 still returns one item, and 1000 returns all three.
  EXPECT_EQ(state->search_conversations("", 0)["items"].size(), 1u);
  EXPECT_EQ(state->search_conversations("", 1000)["items"].size(), 3u);

  // The query is trimmed and compared without case. The title match ranks first and uses the title
  // as its snippet.
  auto hits = state->search_conversations("  СЛОВО ", 40)["items"];
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["snippet"], "Слово в заголовке");
  // Worked example: "слово" starts at index 78 (70 x, the line break, then seven characters of
  // "нужное "). The 60 characters before it are 52 x, a space for the break, and "нужное ". Up to
  // 100 from the match are "слово" plus 95 y.
  std::string snip = hits[1]["snippet"];
  // 60 characters before the match and up to 100 from it, line breaks as spaces.
  EXPECT_EQ(snip, std::string(52, 'x') + " нужное слово" + std::string(95, 'y'));

  // Over HTTP, the same oversize limit also yields all three conversations.
  auto over = get("/api/conversations/search?limit=1000", {{"X-Token", tok()}});
  EXPECT_EQ(over.json_body()["items"].size(), 3u);
  // Our client offers gzip and Brotli; loopback answers go uncompressed.
  EXPECT_EQ(over.header("content-encoding"), "");
  EXPECT_EQ(get("/api/conversations/cccccccccccc", {{"X-Token", tok()}}).json_body()["id"], "cccccccccccc");
  EXPECT_EQ(get("/api/conversations/nope", {{"X-Token", tok()}}).status, 404);

  // A fresh conversation gets an id that passes the id check.
  json c = state->new_conversation();
  std::string id = c["id"];
  EXPECT_TRUE(server::valid_conversation_id(id));
  // Searches keep folded texts between calls: a changed conversation is searched afresh, and a
  // match never spans two messages.
  EXPECT_TRUE(state->search_conversations("ёж", 40)["items"].empty());
  // Updating a conversation invalidates its cached folded text, so the next search finds the new
  // message. The upper-case query matches as well.
  state->update_conversation(id, [](json& r) { r["messages"].push_back({{"role", "user"}, {"text", "ёж"}}); });
  EXPECT_EQ(state->search_conversations("ЁЖ", 40)["items"][0]["id"], id);
  state->update_conversation(id, [](json& r) { r["messages"].push_back({{"role", "assistant"}, {"text", "ик"}}); });
  // "ёж" and "ик" sit in separate messages, so "ёжик" does not match across them.
  EXPECT_TRUE(state->search_conversations("ёжик", 40)["items"].empty());
  state->save(id);
  auto saved = json_store::read_json(paths::HISTORY / (id + ".json"));
  EXPECT_EQ(saved["messages"][0]["text"], "ёж");
  // save checks the id and throws ValueError for a path-like one.
  EXPECT_THROW(state->save("../../evil00"), ValueError);
}

// try_acquire succeeds once and then fails while the lock is held. BusyGuard releases the lock
// when its scope ends, which clears busy_public. busy_info is still not null afterwards.
TEST_F(ServerFixture, BusyConfirmAndSpend) {
  start();
  EXPECT_TRUE(state->busy_public().is_null());
  ASSERT_TRUE(state->busy.try_acquire());
  EXPECT_FALSE(state->busy.try_acquire());
  state->busy_set(std::nullopt, "mac", "job");
  EXPECT_EQ(state->busy_public()["title"], "job");
  {
    server::BusyGuard g(&state->busy);
  }  // released by whoever holds the guard
  EXPECT_TRUE(state->busy_public().is_null());
  EXPECT_FALSE(state->busy_info().is_null());

  // No stream: a confirmation is not asked at all.
  EXPECT_EQ(state->ask_confirm("send?"), std::nullopt);
  // Without an open event stream, ask_confirm returns nullopt at once. After open_events, the
  // question goes to the stream instead.
  auto q = state->open_events();
  state->confirm_wait = std::chrono::milliseconds(2000);
  std::optional<bool> answer;
  // ask_confirm blocks until it is answered or confirm_wait passes, so it runs on its own thread.
  // Meanwhile the test reads the confirm event, whose id is 32 characters, and answers it.
  std::thread asker([&] { answer = state->ask_confirm("Отправить?"); });
  auto ev = q->get(std::chrono::seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->type, "confirm");
  std::string id = ev->data["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(state->confirm_pending()["question"], "Отправить?");
  EXPECT_EQ(state->answer_confirm({{"id", id}, {"ok", true}}), json({{"ok", true}}));
  // A second answer to the same id is reported as expired, and nothing stays pending after the
  // asker returns true.
  EXPECT_EQ(state->answer_confirm({{"id", id}, {"ok", true}}), json({{"ok", false}, {"expired", true}}));
  asker.join();
  EXPECT_EQ(answer, true);
  EXPECT_TRUE(state->confirm_pending().is_null());

  // With a 50 ms wait and no answer, ask_confirm returns nullopt, but the event has already been
  // queued. close_events then delivers an end marker to the queue.
  state->confirm_wait = std::chrono::milliseconds(50);
  EXPECT_EQ(state->ask_confirm("unanswered"), std::nullopt);
  EXPECT_EQ(q->get(std::chrono::seconds(1))->data["question"], "unanswered");
  state->close_events();
  auto end = q->get(std::chrono::seconds(1));
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->end);

  // spent_cents adds the carried amount and the voice cents: 10 + 2.5 = 12.5.
  state->add_carry(10);
  state->voice_cents = 2.5;
  EXPECT_DOUBLE_EQ(state->spent_cents(), 12.5);
}

// The identity line stays empty until the signed-in hook reports true. It then combines the
// account name and mail with the entries of the "me" list.
TEST_F(ServerFixture, IdentityLineAndPendingOpen) {
  start();
  EXPECT_EQ(state->identity_line(), "");
  state->signed_in_hook = [] { return true; };
  state->account_hook = [] { return std::pair<std::string, std::string>{"Иван Петров", "ivan@corp.example"}; };
  // Of the three "me" entries, only the name appears in the line. The numeric entry and the blank
  // entry are left out.
  state->cfg.set("me", json::array({"79001234567", "Ваня", "  "}));
  EXPECT_EQ(state->identity_line(),
            "Пользователь этого приложения — Иван Петров (почта ivan@corp.example). В мессенджерах он же: Ваня. "
            "Реплики «Я» в выгрузках — его собственные сообщения.");
  // take_pending_open(true) withholds the pending open. Called with false, it hands the open out
  // once and then forgets it.
  state->set_pending_open({{"conversation_id", "abc"}, {"play", true}});
  EXPECT_TRUE(state->take_pending_open(true).is_null());
  EXPECT_EQ(state->take_pending_open(false)["play"], true);
  EXPECT_TRUE(state->take_pending_open(false).is_null());
}

// app.log at exactly 5242880 bytes (5 × 1024 × 1024) is left in place, and app.1.log keeps its 3
// bytes.
TEST(Shell, LogRotationThreshold) {
  testkit::TempDir dir;
  auto make = [&](size_t n) {
    std::ofstream(dir.path() / "app.log", std::ios::binary) << std::string(n, 'a');
    std::ofstream(dir.path() / "app.1.log") << "old";
  };
  make(5242880);
  server::rotate_log(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "app.log"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "app.1.log"), 3u);
  // One byte more moves app.log to app.1.log, replacing the old contents, and no new app.log is
  // left.
  make(5242881);
  server::rotate_log(dir.path());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app.log"));
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "app.1.log"), 5242881u);
}

// Runs the real binary against a temporary home. A second serve on the same home exits with code 1
// and an "already running" message on stderr.
TEST(Shell, SecondInstanceOnTheSameHomeExits) {
  testkit::TempHome home;
  int port = server::free_port();
  int pid = process::spawn_detached({KELVORY_BINARY, "serve", "--no-browser", "--port", std::to_string(port)});
  ASSERT_TRUE(server::wait_for_server(port, 10));
  auto second = process::run({KELVORY_BINARY, "serve", "--no-browser"}, {.timeout = 10});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("уже запущен"), std::string::npos) << second.err;
  {
    // A second TempHome gives a different data home. A server started there comes up alongside the
    // first.
    testkit::TempHome other;  // another data home runs side by side
    int port2 = server::free_port();
    int pid2 = process::spawn_detached({KELVORY_BINARY, "serve", "--no-browser", "--port", std::to_string(port2)});
    EXPECT_TRUE(server::wait_for_server(port2, 10));
    ::kill(pid2, SIGTERM);
  }
  ::kill(pid, SIGTERM);
}

// Every JSON route answers a body it cannot use with 400 and a detail, never with 500.
TEST_F(ServerFixture, MalformedBodiesGet400WithDetail) {
  start();
  // nest wraps 1 in the given number of arrays or single-key objects. For example, nest(2, false)
  // gives "[[1]]".
  auto nest = [](int levels, bool objects) {
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
      open += objects ? "{\"a\":" : "[";
      close += objects ? "}" : "]";
    }
    return open + "1" + close;
  };
  // The bodies are: JSON values that are not objects, invalid UTF-8 inside a string, truncated
  // JSON, 65 nested arrays, and an object holding 64 nested objects, which is also 65 levels.
  const std::string bodies[] = {"[]", "null", "42", "\"text\"", "{\"text\": \"\xff\xfe\"}", "{\"text\": 1",
                                nest(65, false), "{\"x\": " + nest(64, true) + "}"};
  const char* routes[] = {"/api/chat", "/api/confirm", "/api/feedback", "/api/chats", "/api/setup",
                          "/api/settings", "/api/connectors/whatsapp"};
  auto post = [&](const std::string& path, const std::string& body) {
    http::Request rq;
    rq.method = "POST";
    rq.url = "http://127.0.0.1:" + std::to_string(port) + path;
    rq.headers = {{"X-Token", tok()}, {"Content-Type", "application/json"}};
    rq.body = body;
    return http::send(rq);
  };
  // Every route must answer every body with 400 and a non-empty detail in a JSON object.
  for (const char* route : routes) {
    for (const auto& body : bodies) {
      auto r = post(route, body);
      EXPECT_EQ(r.status, 400) << route << " " << body.substr(0, 40);
      json j = json::parse(r.body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("detail") && !j["detail"].empty()) << route << " " << r.body;
    }
  }
  // 64 levels is still a body (the answer is the route's own), and a field of the wrong type
  // is the client's fault too.
  auto deep = post("/api/confirm", "{\"id\": \"nope\", \"x\": " + nest(63, false) + "}");
  // An outer object plus 63 arrays is 64 levels and is accepted. The route then gives its own
  // answer, 200 here, for an unknown confirmation id.
  EXPECT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(post("/api/chats", R"({"source": 5})").status, 400);
  // None of the refused requests left the busy lock held.
  EXPECT_FALSE(state->busy.held());
}
