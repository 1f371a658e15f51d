#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/json_store.h"
#include "core/util/process.h"
#include "core/util/regex.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/fake_http.h"
#include "support/temp_home.h"

using namespace kelvory;

TEST(Text, CutFoldCollapse) {
  EXPECT_EQ(text::cut("Привет, мир", 6), "Привет…");
  EXPECT_EQ(text::cut("Привет", 6), "Привет");
  EXPECT_EQ(text::cut("ab😀cd", 3), "ab😀…");
  EXPECT_EQ(text::length("ёж😀"), 3u);
  EXPECT_EQ(text::fold("ЁЛКА Straße"), "елка strasse");
  EXPECT_EQ(text::lower("ΣΟΦΙΑ"), "σοφια");
  EXPECT_EQ(text::collapse_ws("  a \n\t b\u00a0 c  "), "a b c");
  EXPECT_EQ(text::strip("\u00a0 x y \n"), "x y");
  EXPECT_EQ(text::sanitize_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  long long v;
  EXPECT_TRUE(text::parse_int("-42", v));
  EXPECT_EQ(v, -42);
  EXPECT_FALSE(text::parse_int("42abc", v));
  EXPECT_FALSE(text::parse_int("", v));
}

TEST(Time, ParseIsoForms) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"2024-05-01T10:20:30Z", 1714558830},
      {"2024-05-01T10:20:30.1234567Z", 1714558830.1234567},
      {"2024-05-01T13:20:30+03:00", 1714558830},
      {"2024-05-01T13:20:30+0300", 1714558830},
      {"2024-05-01T10:20:30", 1714558830},
      {"2024-05-01 10:20", 1714558800},
      {"2024-05-01", 1714521600},
      {"2024-02-30", std::nullopt},
      {"2024-05-01T25:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-05-01T10:20:30Zjunk", std::nullopt},
  };
  for (auto& c : cases) {
    auto got = timefmt::parse_iso(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-6) << c.in;
    }
  }
  EXPECT_EQ(timefmt::iso_utc(1714558830.25), "2024-05-01T10:20:30Z");
  EXPECT_EQ(timefmt::iso_utc(1714558830.25, true), "2024-05-01T10:20:30.250Z");
}

TEST(Time, LocalFormsFollowTheZoneRules) {
  testkit::TempHome home("Europe/Berlin");
  // Winter (+01:00) and summer (+02:00) of the same zone.
  EXPECT_EQ(timefmt::stamp(*timefmt::parse_iso("2024-01-15T12:00:00Z")), "15.01.24 13:00");
  EXPECT_EQ(timefmt::stamp(*timefmt::parse_iso("2024-07-15T12:00:00Z")), "15.07.24 14:00");
  EXPECT_EQ(timefmt::local_date(*timefmt::parse_iso("2024-07-15T22:30:00Z")), "2024-07-16");
  EXPECT_EQ(*timefmt::local_midnight("2024-07-16"), *timefmt::parse_iso("2024-07-15T22:00:00Z"));
  timefmt::set_clock([] { return 1000.0; });
  EXPECT_EQ(timefmt::now(), 1000.0);
  timefmt::set_clock({});
  EXPECT_GT(timefmt::now(), 1.7e9);
  EXPECT_TRUE(timefmt::valid_hhmm("07:30"));
  EXPECT_FALSE(timefmt::valid_hhmm("7:30"));
  EXPECT_FALSE(timefmt::valid_hhmm("29:00"));
}

TEST(JsonStore, AtomicWriteAndTolerantRead) {
  testkit::TempDir dir;
  auto p = dir.path() / "sub" / "store.json";
  EXPECT_EQ(json_store::read_json(p), json::object());
  json j = {{"b", "ёлка"}, {"a", 1}};
  json_store::write_json(p, j, 0600);
  EXPECT_EQ(json_store::read_json(p), j);
  EXPECT_NE(json_store::read_text(p)->find("ёлка"), std::string::npos);
  std::ofstream(p) << "{broken";
  EXPECT_EQ(json_store::read_json(p, json::array()), json::array());
  for (auto& e : std::filesystem::directory_iterator(p.parent_path()))
    EXPECT_EQ(e.path().extension(), ".json") << "temporary file left behind: " << e.path();
}

TEST(Sqlite, BoundParametersAndTransactions) {
  testkit::TempDir dir;
  sqlite::Db db(dir.path() / "t.sqlite", {.wal = true});
  db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL)");
  auto ins = db.prepare("INSERT INTO t(name, v) VALUES(?, ?)");
  ins.bind_all("Robert'); DROP TABLE t;--", 1.5).run();
  {
    sqlite::Transaction tx(db);
    ins.reset();
    ins.bind_all("rolled back", 2.0).run();
  }  // no commit: rolled back
  EXPECT_EQ(db.scalar_int("SELECT count(*) FROM t"), 1);
  EXPECT_EQ(db.scalar_text("SELECT name FROM t WHERE v > ?", 1.0), "Robert'); DROP TABLE t;--");
  EXPECT_EQ(db.scalar_text("SELECT name FROM t WHERE v > ?", 9.0), std::nullopt);
  EXPECT_THROW(db.exec("SELEC nonsense"), sqlite::DbError);
  EXPECT_THROW(sqlite::Db(dir.path() / "missing.sqlite", {.read_only = true}), sqlite::DbError);
}

TEST(Process, RunsDrainsTimesOutAndCancels) {
  auto r = process::run({"sh", "-c", "cat; echo err >&2; exit 3"}, {.input = "hello"});
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);

  // Far more output than a pipe holds: must not deadlock.
  auto big = process::run({"head", "-c", "5000000", "/dev/zero"});
  EXPECT_EQ(big.out.size(), 5000000u);

  // A program that ignores SIGTERM, with a child of its own: the whole group dies at the limit.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = process::run({"sh", "-c", "trap '' TERM; sleep 30 & sleep 30"}, {.timeout = 0.3, .kill_grace = 0.2});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(slow.timed_out);
  EXPECT_FALSE(slow.ok());
  EXPECT_LT(took, 3.5);

  std::atomic<bool> stop{false};
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  }).detach();
  auto c = process::run({"sleep", "10"}, {.cancelled = [&] { return stop.load(); }});
  EXPECT_TRUE(c.cancelled);

  EXPECT_THROW(process::run({"definitely-not-a-program-kv"}), NotFound);
  // Arguments are never interpreted by a shell.
  auto lit = process::run({"echo", "$(id); rm -rf /"});
  EXPECT_EQ(lit.out, "$(id); rm -rf /\n");
}

TEST(Http, JsonCallsBearerRulesStreamingCancel) {
  testkit::FakeHttpServer fake;
  fake.reply_json("GET", "/me", {{"name", "Иван"}});
  fake.reply_json("POST", "/echo", {{"ok", true}});
  fake.reply("GET", "/fail", {.status = 503, .body = R"({"error":"down"})"});
  fake.reply("GET", "/empty", {.status = 202, .body = ""});
  fake.on("GET", "/redirect", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://localhost:" + std::to_string(fake.port()) + "/me");
  });
  fake.on("GET", "/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 3; ++i) {
        std::string s = "chunk" + std::to_string(i) + ";";
        sink.write(s.data(), s.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sink.done();
      return true;
    });
  });
  fake.reply("GET", "/slow", {.body = "{}", .delay = 2.0});

  EXPECT_EQ(http::get_json(fake.url("/me"), "secret-token")["name"], "Иван");
  EXPECT_EQ(fake.requests("GET", "/me").back().header("authorization"), "Bearer secret-token");
  EXPECT_EQ(http::post_json(fake.url("/echo"), {{"q", "ё"}})["ok"], true);
  EXPECT_EQ(fake.requests("POST", "/echo").back().json()["q"], "ё");
  EXPECT_EQ(http::get_json(fake.url("/empty")), json::object());
  try {
    http::get_json(fake.url("/fail"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_NE(e.body().find("down"), std::string::npos);
  }

  // A bearer over plain http leaves only for loopback.
  EXPECT_THROW(http::get_json("http://example.invalid/x", "tok"), ValueError);

  // Redirects to another host (localhost vs 127.0.0.1) are followed without the bearer.
  fake.clear();
  http::Request rq;
  rq.url = fake.url("/redirect");
  rq.bearer = "secret-token";
  rq.follow_redirects = true;
  auto rr = http::send(rq);
  EXPECT_EQ(rr.status, 200);
  auto me = fake.requests("GET", "/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), "");

  std::string got;
  http::Request sr;
  sr.url = fake.url("/stream");
  int status_seen = 0;
  sr.on_headers = [&](int s) { status_seen = s; };
  sr.on_data = [&](std::string_view d) {
    got += d;
    return true;
  };
  http::send(sr);
  EXPECT_EQ(got, "chunk0;chunk1;chunk2;");
  EXPECT_EQ(status_seen, 200);

  std::atomic<bool> stop{false};
  std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
  }).detach();
  http::Request cr;
  cr.url = fake.url("/slow");
  cr.cancelled = [&] { return stop.load(); };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(http::send(cr), Cancelled);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 0.5);

  http::Request tr;
  tr.url = fake.url("/slow");
  tr.timeout = 0.2;
  EXPECT_THROW(http::send(tr), Timeout);

  EXPECT_EQ(http::escape("a b/ё"), "a%20b%2F%D1%91");
}

namespace kelvory {
namespace {

TEST(Regex, UnicodeCaselessSearchAndGroups) {
  text::Regex renew("продлен|renew|лиценз|licen|подписк|subscri");
  struct Case {
    const char* text;
    bool hit;
  } cases[] = {{"ПРОДЛЕНИЕ лицензии до марта", true}, {"Renewal of the plan", true}, {"Подписка на сервис", true},
               {"оплата счёта", false}, {"", false}, {"\xff\xfe bad bytes then SUBSCRIPTION", true}};
  for (const auto& c : cases) EXPECT_EQ(renew.search(c.text), c.hit) << c.text;

  text::Regex time(R"((\d{1,2})[:.](\d{2})(?:\s*(утра|вечера))?)");
  auto m = time.find("обед в 13.30, потом встреча");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{"13.30", "13", "30", ""}));
  EXPECT_FALSE(time.find("без времени"));
  EXPECT_THROW(text::Regex("(unclosed"), ValueError);
}

}  // namespace
}  // namespace kelvory
