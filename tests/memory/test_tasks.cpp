// The task registry and the digest log over a temporary data home with an injected clock.
#include <gtest/gtest.h>

#include <fstream>

#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "memory/tasks.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

constexpr double DAY = 86400;
constexpr double T0 = 1781600400;  // 2026-06-16 12:00 Moscow (09:00 UTC)

struct Clock {
  double t = T0;
  Clock() { timefmt::set_clock([this] { return t; }); }
  ~Clock() { timefmt::set_clock({}); }
};

json items(std::initializer_list<const char*> texts) {
  json a = json::array();
  for (const char* t : texts) a.push_back({{"text", t}});
  return a;
}

TEST(Tasks, DuplicatesIdsAndStoredForm) {
  testkit::TempHome home;
  Clock clock;
  json first = tasks::add_tasks(items({"  Ответить Ёлкину про счёт  ", "Ответить ёлкину   про счёт", "Send deck"}));
  ASSERT_EQ(first.size(), 2u);  // equal items of one call add one task
  EXPECT_EQ(first[0]["id"], "t1");
  EXPECT_EQ(first[0]["text"], "Ответить Ёлкину про счёт");
  EXPECT_EQ(first[1]["id"], "t2");
  // Case, ё and spacing duplicates of an open task add nothing; a done task's text is new again.
  EXPECT_TRUE(tasks::add_tasks(items({"ОТВЕТИТЬ ЕЛКИНУ ПРО СЧЕТ"})).empty());
  ASSERT_FALSE(tasks::close_task("t2", " sent ").is_null());
  json again = tasks::add_tasks(items({"send deck"}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["id"], "t3");

  std::string raw = home.read("tasks.json");
  json reg = json::parse(raw);
  std::vector<std::string> keys;
  for (auto& [k, v] : reg["tasks"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "source", "created", "due", "status", "closed_at",
                                            "closed_reason", "links"}));
  EXPECT_NE(raw.find("\n  \"tasks\""), std::string::npos);  // indent 2, non-ASCII kept
  EXPECT_NE(raw.find("Ёлкину"), std::string::npos);
  EXPECT_EQ(reg["tasks"][1]["closed_reason"], "sent");
  EXPECT_EQ(reg["tasks"][1]["closed_at"], "2026-06-16");
  EXPECT_FALSE(fs::exists(home.path() / "tasks.tmp"));
}

TEST(Tasks, SweepArchiveReopenAndIdsNeverReused) {
  testkit::TempHome home;
  Clock clock;
  tasks::add_tasks(items({"a", "b", "c", "d"}));
  tasks::close_task("t1");  // closed 2026-06-16
  tasks::close_task("t2");
  tasks::close_task("t2", "again");  // a second row for the same task
  json arc = json::parse(home.read("tasks_archive.json"));
  ASSERT_EQ(arc["closed"].size(), 3u);
  EXPECT_NE(home.read("tasks_archive.json").find("\n \"closed\""), std::string::npos);  // indent 1

  // Reopen removes only the newest matching row; reopening an open task leaves the archive alone.
  arc["closed"][1]["closed_reason"] = "first";  // tell the two t2 rows apart
  home.write("tasks_archive.json", arc.dump(1));
  ASSERT_FALSE(tasks::reopen_task("t2").is_null());
  arc = json::parse(home.read("tasks_archive.json"));
  ASSERT_EQ(arc["closed"].size(), 2u);
  EXPECT_EQ(arc["closed"][1]["closed_reason"], "first");
  tasks::reopen_task("t2");
  EXPECT_EQ(json::parse(home.read("tasks_archive.json"))["closed"].size(), 2u);
  EXPECT_TRUE(tasks::reopen_task("t99").is_null());

  // Seven days later t1 stays; a day after that the next close sweeps it into the archive.
  clock.t = T0 + 7 * DAY;
  tasks::close_task("t3");
  EXPECT_EQ(tasks::list_tasks("done").size(), 2u);
  clock.t = T0 + 8 * DAY;
  tasks::close_task("t3");
  json done = tasks::list_tasks("done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["id"], "t3");
  arc = json::parse(home.read("tasks_archive.json"));
  EXPECT_EQ(arc["closed"].size(), 4u);  // t1 was archived when it closed: not a second time

  // Close and sweep the newest task: its number is not given again.
  tasks::close_task("t4");
  clock.t = T0 + 20 * DAY;
  tasks::close_task("t2");
  EXPECT_EQ(tasks::add_tasks(items({"e"}))[0]["id"], "t5");
}

TEST(Tasks, ListingUpdateCommentAndRender) {
  testkit::TempHome home;
  Clock clock;
  json in = json::array();
  in.push_back({{"text", "late"}, {"due", "2026-06-10"}, {"source", {{"chat", "Ops"}, {"who", "Ann"}, {"when", ""}}}});
  in.push_back({{"text", "no due"}});
  in.push_back({{"text", "soon"}, {"due", "2026-06-20"}});
  tasks::add_tasks(in);
  json open = tasks::list_tasks();
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0]["text"], "late");
  EXPECT_EQ(open[1]["text"], "soon");
  EXPECT_EQ(open[2]["text"], "no due");

  EXPECT_EQ(tasks::update_task("t3", std::nullopt, std::nullopt)["due"], "2026-06-20");
  EXPECT_TRUE(tasks::update_task("t3", " sooner ", "")["due"].is_null());
  EXPECT_EQ(tasks::list_tasks()[2]["text"], "sooner");
  EXPECT_TRUE(tasks::update_task("t9", "x", std::nullopt).is_null());

  EXPECT_TRUE(tasks::comment_task("t1", "   ").is_null());
  json c = tasks::comment_task("t1", std::string(600, 'x'));
  ASSERT_EQ(c["notes"].size(), 1u);
  EXPECT_EQ(c["notes"][0]["text"].get<std::string>().size(), 500u);
  tasks::link_task("t1", {{"chat", "Ops"}}, "follow-up");

  clock.t = T0 + 2 * DAY;
  json one = json::array({tasks::list_tasks()[0]});
  std::string r = tasks::render(one, "en");
  EXPECT_EQ(r.substr(0, r.find('\n')),
            "- [t1] late (2d · due 2026-06-10 \u26A0\uFE0E overdue · +1 msg) — Ops · Ann");
  EXPECT_NE(r.find("\n    заметка пользователя (2026-06-16): xxx"), std::string::npos);
  for (auto [lang, text] : std::vector<std::pair<const char*, const char*>>{
           {"ru", "Открытых задач нет."}, {"de", "Keine offenen Aufgaben."}, {"xx", "No open tasks."}})
    EXPECT_EQ(tasks::render(json::array(), lang), text);
}

TEST(Tasks, DeclinedAndArchiveStats) {
  testkit::TempHome home;
  Clock clock;
  tasks::decline_tasks(json::array({{{"text", "Call Bob"}, {"reason", " not mine "}}, {{"text", "call  bob"}}}));
  auto d = tasks::declined_norms();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d["call bob"], "not mine");
  tasks::undecline({"CALL BOB"});
  EXPECT_TRUE(tasks::declined_norms().empty());

  tasks::add_tasks(items({"Report", "Other"}));
  tasks::close_task("t1");  // 2026-06-16
  clock.t = T0 + 10 * DAY;
  tasks::reopen_task("t1");
  tasks::close_task("t1");  // reopening removed the first row; these are two rows of 2026-06-26
  tasks::close_task("t1");
  tasks::close_task("t2");
  for (auto days : {std::optional<int>{}, std::optional<int>{0}}) {
    json s = tasks::archive_stats(std::nullopt, days);
    EXPECT_EQ(s["closed_total"], 3);
    EXPECT_EQ(s["closed_last_7d"], 3);
    ASSERT_EQ(s["repeated"].size(), 1u);
    EXPECT_EQ(s["repeated"][0]["times"], 2);
  }
  EXPECT_EQ(tasks::archive_stats("report", 3)["closed_total"], 2);
}

TEST(Tasks, UnreadableFileKeptAside) {
  testkit::TempHome home;
  Clock clock;
  home.write("tasks.json", "{broken");
  EXPECT_TRUE(tasks::list_tasks().empty());
  tasks::add_tasks(items({"x"}));
  EXPECT_TRUE(fs::exists(home.path() / "tasks.json.bad-2026-06-16"));
  EXPECT_EQ(tasks::list_tasks().size(), 1u);
}

// ---- digest log

TEST(Digests, SaveFillsRecentPendingOfTheScope) {
  testkit::TempHome home;
  Clock clock;
  EXPECT_TRUE(digests::last().is_null());
  EXPECT_EQ(digests::render(nullptr), "Прошлого дайджеста нет — это первый.");
  auto s = digests::start();
  EXPECT_EQ(s.path.filename().string().substr(22), "Z.json");  // YYYYMMDD-HHMMSS-ffffffZ.json
  clock.t += 3600;
  json items = json::array({{{"chat", " Ops "}, {"gist", "  "}},
                            {{"chat", "Ops"}, {"gist", " Deal moved "}, {"last_msg", "  16.06 10:00"}}});
  json saved = digests::save(items);
  EXPECT_EQ(digests::files().size(), 1u);  // filled in place
  ASSERT_EQ(saved["items"].size(), 1u);
  EXPECT_EQ(saved["items"][0]["gist"], "Deal moved");
  EXPECT_EQ(saved["items"][0]["last_msg"], "  16.06 10:00");
  EXPECT_EQ(saved["counts"]["items"], 1);
  EXPECT_EQ(saved["at"], "2026-06-16T10:00:00+00:00");

  // Older than 3 hours, or another scope: a new file, the pending one left as it was.
  auto p = digests::start();
  clock.t += 3.5 * 3600;
  digests::save(json::array());
  EXPECT_EQ(digests::files().size(), 3u);
  EXPECT_TRUE(json::parse(home.read(fs::relative(p.path, home.path())))["pending"].get<bool>());
  digests::start("personal");
  json blank = digests::save(json::array({{{"gist", ""}}}));
  EXPECT_EQ(digests::files().size(), 5u);
  EXPECT_EQ(blank["counts"]["items"], 0);
  EXPECT_EQ(digests::last()["items"].size(), 0u);  // the blank save is the newest work record
  json h = digests::history("work", 0);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0]["items"][0]["chat"], "Ops");

  std::string r = digests::render(digests::last("personal"));
  EXPECT_EQ(r.substr(0, r.find('\n')), "Прошлый дайджест: 2026-06-16 13:30 UTC (0.0 ч назад), список пунктов не сохранён — сверяй только по времени");
  clock.t += 5 * 3600;
  std::string r2 = digests::render(digests::last());
  EXPECT_NE(r2.find("(5.0 ч назад), пунктов: 0\nsince для fetch_messages/summarize_chats: 2026-06-16T13:30:00+00:00"),
            std::string::npos);
}

TEST(Digests, DiscardOnlyPendingInsideTheFolder) {
  testkit::TempHome home;
  Clock clock;
  auto p = digests::start();
  home.write("elsewhere.json", R"({"pending": true})");
  EXPECT_FALSE(digests::discard(home.path() / "elsewhere.json"));
  EXPECT_FALSE(digests::discard(digests::dir() / ".." / "elsewhere.json"));
  EXPECT_TRUE(fs::exists(home.path() / "elsewhere.json"));
  digests::save(json::array({{{"gist", "g"}}}));
  EXPECT_FALSE(digests::discard(p.path));  // filled by save: it stays
  auto q = digests::start();
  EXPECT_TRUE(digests::discard(q.path));
  EXPECT_FALSE(fs::exists(q.path));
  EXPECT_FALSE(digests::discard(q.path));
}

TEST(Digests, OrderByInstantAcrossClockChangeAndPruning) {
  testkit::TempHome home("Europe/Berlin");
  Clock clock;
  // Autumn fall-back in Berlin: 2026-10-25 03:00 CEST becomes 02:00 CET.
  // An old local name written at 01:50 CEST (23:50 UTC the day before) and a new UTC name at
  // 01:10 UTC (02:10 CET): by raw name the old one would look newer.
  fs::create_directories(digests::dir());
  home.write("digest_log/20261025-015000-000000.json",
             R"({"at": "2026-10-24T23:50:00+00:00", "scope": "work", "items": [], "counts": {}, "pending": false})");
  home.write("digest_log/20261025-011000-000000Z.json",
             R"({"at": "2026-10-25T01:10:00+00:00", "scope": "work", "items": [{"gist": "new"}], "counts": {}, "pending": false})");
  EXPECT_EQ(digests::last()["at"], "2026-10-25T01:10:00+00:00");
  EXPECT_TRUE(digests::name_instant("20261025-011000-000000Z.json") > digests::name_instant("20261025-015000-000000.json"));

  // 61 files: the next save keeps the newest 60 and removes the oldest, pending or not.
  clock.t = 1798761600;  // 2027-01-01
  for (int i = 0; i < 59; ++i) {
    clock.t += 60;
    digests::start();
  }
  ASSERT_EQ(digests::files().size(), 61u);
  clock.t += 60;
  digests::save(json::array({{{"gist", "x"}}}));
  auto all = digests::files();
  EXPECT_EQ(all.size(), 60u);
  EXPECT_FALSE(fs::exists(digests::dir() / "20261025-015000-000000.json"));
  EXPECT_TRUE(fs::exists(digests::dir() / "20261025-011000-000000Z.json"));
  EXPECT_EQ(digests::history("work", 100).size(), 2u);
}

}  // namespace
}  // namespace kelvory
