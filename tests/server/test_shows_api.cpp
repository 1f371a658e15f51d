// Scheduled digests and shows on the server: the pass and its order, the morning digest, the
// shows before calendar breaks, failures, the phone's episode, the broadcast list and digs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "automation/scheduler.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/digests.h"
#include "memory/events.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "server/notify.h"
#include "server/scheduled.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

// Instants in Moscow (UTC+3 all year): 2026-06-15 is a Monday.
double msk(int day, int h, int m) { return 1781481600.0 + (day - 15) * 86400.0 + (h - 3) * 3600.0 + m * 60.0; }

// A notification backend that records each title and body with its open info. It always reports
// itself available with the app inactive. The mutex guards the lists because passes on other
// threads send while the test reads them.
struct Notes : notify::Backend {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> sent;  // title, body
  std::vector<json> opens;
  bool available() override { return true; }
  bool app_active() override { return false; }
  bool send(const std::string& t, const std::string& b, const json& info) override {
    std::lock_guard lock(mu);
    sent.emplace_back(t, b);
    opens.push_back(info);
    return true;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return sent.size();
  }
};

// The shared clock reads an atomic that each test moves, starting on the Monday at 08:40 Moscow
// time. Notifications go to Notes, and the model is the fake.
struct ShowsApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::atomic<double> now{msk(15, 8, 40)};
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::unique_ptr<server::State> state;
  std::unique_ptr<scheduler::Scheduler> sched;
  int port = 0;

  void SetUp() override {
    timefmt::set_clock([this] { return now.load(); });
    notify::set_backend(notes);
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    // Config sets the morning digest to 08:30 and turns off automatic audio for digests.
    home.write("config.yaml", "eula_accepted: 2026-06-01\nmorning_at: \"08:30\"\ndigest_audio_auto: false\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    // register_scheduled installs the server's steps on this scheduler. The tests drive passes
    // themselves with run_pass or shows_tick.
    sched = std::make_unique<scheduler::Scheduler>(scheduler::Scheduler::Options{.period_s = 3600});
    server::register_scheduled(*state, *sched);
  }
  void TearDown() override {
    model.release();
    // The scheduler is destroyed before the state its steps were registered against.
    sched.reset();
    state.reset();
    notify::set_backend(nullptr);
    timefmt::set_clock({});
  }
  // Every model request, whatever its content, gets the same single text answer.
  void answer(const std::string& text) {
    model.on_request([text](const testkit::Recorded&, const testkit::ojson&) { return turn().text(text).done(); });
  }
  // Inserts one open, incoming-money fact, so the weekly money review has something to count.
  void add_fact() {
    sqlite::Db db = facts::open();
    db.exec("INSERT INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, "
            "status, names_lower, who_key, money_dir, project) VALUES ('price', 'Счёт 10 000', 'счёт 10 000', '', "
            "'Acme', '10 000', '', 'telegram:1:1', '', 'Acme', 1781000000, 1781000000, 'team', 'open', '', '', 'in', '')");
  }
  // Conversations with a show mark, by label.
  std::vector<json> shows_by(const std::string& label) {
    std::vector<json> out;
    for (const json& c : state->conversations_snapshot())
      if (c.contains("show") && c["show"].value("label", "") == label) out.push_back(c);
    return out;
  }
  // Gathers the content of every user-role input across all recorded model requests. Structured
  // content is kept as its JSON dump.
  std::vector<std::string> user_requests() {
    std::vector<std::string> out;
    for (const auto& b : model.bodies()) {
      const auto& in = b["input"];
      for (const auto& item : in)
        if (item.value("role", "") == "user") {
          const auto& c = item["content"];
          out.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        }
    }
    return out;
  }
  int start_server() { return port = state->start_background_server(); }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr,
                      bool phone = false) {
    if (!phone) return testkit::api_call(port, method, path, body);
    http::Request rq;
    rq.method = method;
    rq.url = "http://127.0.0.1:" + std::to_string(port) + path;
    rq.headers = {{"X-Token", server::TOKEN()}, {"X-Via", "phone"}, {"Content-Type", "application/json"}};
    rq.body = body.is_null() ? "{}" : body.dump();
    return http::send(rq);
  }
  // Polls every 10 ms for up to `seconds`, then checks one last time.
  bool wait_for(const std::function<bool()>& f, double seconds = 20) {
    for (int i = 0; i < seconds * 100; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }
};

// The order of steps in one pass, as registered.
TEST_F(ShowsApi, OnePlaceRegistersThePassInOrder) {
  EXPECT_EQ(sched->steps(), (std::vector<std::string>{"caps tick", "plaud autosync", "msg index", "morning digest",
                                                      "money weekly", "shows", "watch"}));
}

TEST_F(ShowsApi, MorningDigestRunsOnceInItsOwnConversation) {
  answer("## Главное\nAcme оплатила счёт.");
  // 08:29 is a minute before the configured 08:30, so nothing runs.
  now = msk(15, 8, 29);
  sched->run_pass();
  EXPECT_EQ(model.count(), 0u);

  // A user's turn holds the lock: skipped, the day not recorded, retried on the next pass.
  now = msk(15, 14, 0);  // no upper bound: the app opened in the afternoon
  ASSERT_TRUE(state->busy.try_acquire());
  sched->run_pass();
  EXPECT_EQ(model.count(), 0u);
  EXPECT_TRUE(state->cfg.get("last_auto_digest").is_null());
  state->busy.release();

  // With the lock free, this pass makes the digest. It uses medium reasoning, the request mentions
  // last_digest, the day is stamped, the lock is released, and a "morning" conversation with the
  // question and the answer becomes current.
  sched->run_pass();
  ASSERT_EQ(model.count(), 1u);
  auto body = model.bodies()[0];
  EXPECT_EQ(body["reasoning"]["effort"], "medium");
  EXPECT_NE(user_requests()[0].find("last_digest"), std::string::npos);
  EXPECT_EQ(state->cfg.get("last_auto_digest"), "2026-06-15");
  EXPECT_FALSE(state->busy.held());
  auto list = shows_by("morning");
  ASSERT_EQ(list.size(), 1u);
  const json& c = list[0];
  EXPECT_EQ(c["title"], "Утренний дайджест");
  // show.at is the time of the pass that made the digest (14:00), not the configured 08:30.
  EXPECT_EQ(c["show"]["at"], msk(15, 14, 0));
  ASSERT_EQ(c["messages"].size(), 2u);
  EXPECT_EQ(c["messages"][1]["text"], "## Главное\nAcme оплатила счёт.");
  EXPECT_EQ(state->current(), c["id"].get<std::string>());
  ASSERT_EQ(notes->count(), 1u);
  EXPECT_EQ(notes->sent[0].first, "Утренний дайджест готов");
  EXPECT_EQ(notes->sent[0].second, "Главное");
  // The notification's title is fixed and its body is the first heading without its "##". Its open
  // info names the new conversation with play false.
  EXPECT_EQ(notes->opens[0], json({{"conversation_id", c["id"]}, {"play", false}}));

  // The day is already stamped, so a later pass on the same day does not run the digest again.
  now = msk(15, 18, 0);
  sched->run_pass();
  EXPECT_EQ(model.count(), 1u);
}

TEST_F(ShowsApi, EmptyMorningStillRunsReviewShowsAndWatch) {
  state->cfg.update_and_save([](json& c) {
    c["morning_at"] = "";
    c["show_times"] = {"09:00"};
  });
  add_fact();
  answer("Готово.");
  now = msk(15, 9, 5);  // Monday: the review is due from 09:05 when the morning time is empty
  // With the morning time empty, no digest runs. The Monday money review runs and is stamped, and
  // the 09:00 show runs. last_shows records the done labels under the day. The pass makes two
  // model requests in all.
  sched->run_pass();
  EXPECT_TRUE(state->cfg.get("last_auto_digest").is_null());
  EXPECT_EQ(state->cfg.get("last_money_weekly"), "2026-06-15");
  ASSERT_EQ(shows_by("09:00").size(), 1u);
  EXPECT_EQ(shows_by("09:00")[0]["title"], "Эфир · 09:00");
  EXPECT_EQ(state->cfg.get("last_shows"), json::parse(R"({"2026-06-15": ["09:00"]})"));
  EXPECT_EQ(model.count(), 2u);
}

// Replacing the facts table with one that lacks its columns makes the money review throw. The rest
// of the pass still runs.
TEST_F(ShowsApi, AThrowingReviewStillLetsTheShowRun) {
  state->cfg.update_and_save([](json& c) { c["show_times"] = {"09:00"}; });
  {
    // The facts table without its columns: counting the facts throws.
    sqlite::Db db = facts::open();
    db.exec("DROP TABLE facts");
    db.exec("CREATE TABLE facts(x)");
  }
  answer("Эфир.");
  now = msk(15, 9, 0);
  sched->run_pass();
  // The failed review is not stamped. The 09:00 show and the morning digest, due since 08:30, are
  // both made.
  EXPECT_TRUE(state->cfg.get("last_money_weekly").is_null());
  EXPECT_EQ(shows_by("09:00").size(), 1u);
  EXPECT_EQ(shows_by("morning").size(), 1u);  // 08:30 was due too
}

// At 14:30 both 13:00 and 14:00 are past. Only the newest slot, 14:00, is made, but both are
// marked done, so the second pass adds nothing and the model is called once.
TEST_F(ShowsApi, CatchUpRunsOnlyTheNewestSlot) {
  state->cfg.update_and_save([](json& c) {
    c["morning_at"] = "";
    c["show_times"] = {"13:00", "14:00"};
  });
  answer("Эфир.");
  now = msk(16, 14, 30);
  sched->run_pass();
  sched->run_pass();
  EXPECT_EQ(shows_by("13:00").size(), 0u);
  EXPECT_EQ(shows_by("14:00").size(), 1u);
  EXPECT_EQ(state->cfg.get("last_shows"), json::parse(R"({"2026-06-16": ["13:00", "14:00"]})"));
  EXPECT_EQ(model.count(), 1u);
}

// A calendar event at 12:00 drives a show labelled "cal:" plus its time. Ticks come at 11:40,
// 11:50, 11:55 and 12:20.
TEST_F(ShowsApi, CoffeeBreakRunsOnceBeforeItStarts) {
  state->cfg.update_and_save([](json& c) {
    c["morning_at"] = "";
    c["show_on_calendar"] = true;
  });
  events::NewEvent e;
  e.title = "Coffee with Anna";
  e.date = "2026-06-16";
  e.time = "12:00";
  e.source = "manual";
  ASSERT_GT(events::add(e), 0);
  answer("Эфир.");
  for (double t : {msk(16, 11, 40), msk(16, 11, 50), msk(16, 11, 55), msk(16, 12, 20)}) {
    now = t;
    server::shows_tick(*state);
  }
  auto list = shows_by("cal:12:00");
  ASSERT_EQ(list.size(), 1u);
  // Only the 11:50 tick made the show. 11:40 was too early, and the later ticks found it already
  // made.
  EXPECT_EQ(list[0]["show"]["at"], msk(16, 11, 50));
  EXPECT_EQ(list[0]["title"], "Эфир · 12:00");
}

// The first scripted turn calls last_digest, which opens a pending digest record. The next model
// request then fails with 500.
TEST_F(ShowsApi, FailedDigestLeavesNoPendingRecordAndTellsTheUser) {
  // The agent opens the digest window (a pending record), then the provider fails.
  model.script({turn().call("last_digest", "{}").done(), turn().status(500, "provider down")});
  now = msk(15, 8, 31);
  sched->run_pass();
  // The day is stamped despite the failure, and no digest file remains.
  EXPECT_EQ(state->cfg.get("last_auto_digest"), "2026-06-15");
  EXPECT_GE(model.count(), 2u);
  EXPECT_TRUE(digests::files().empty());
  EXPECT_FALSE(state->busy.held());
  ASSERT_EQ(notes->count(), 1u);
  EXPECT_EQ(notes->sent[0].first, "Утренний дайджест не собрался");
  // The failure notification has a non-empty body of at most 120 characters.
  EXPECT_LE(text::length(notes->sent[0].second), 120u);
  EXPECT_FALSE(notes->sent[0].second.empty());
}

// Phone requests carry X-Via: phone. A user's turn on the lock gets 409 with the holder's details
// under detail.busy.
TEST_F(ShowsApi, PhoneRequestAnswersFreshBusyOrStarts) {
  start_server();
  // A turn of the user holds the lock: 409 with the holder.
  ASSERT_TRUE(state->busy.try_acquire());
  state->busy_set(std::nullopt, "mac", "вопрос");
  auto r = call("POST", "/api/digest/request", nullptr, true);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json_body()["detail"]["reason"], "busy");
  EXPECT_EQ(r.json_body()["detail"]["busy"]["via"], "mac");
  // An episode being made: "running".
  state->busy_set(std::nullopt, "schedule", "Эфир", "digest");
  // When the lock holder is a digest, the phone is told an episode is already running, with 200.
  r = call("POST", "/api/digest/request", nullptr, true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body()["status"], "running");
  state->busy.release();

  // Nothing to offer: an episode is started in the background with the default estimate.
  answer("## Выпуск\nВсё спокойно.");
  // With the lock free and nothing fresh, an episode starts in the background with a 180 s
  // estimate. The test waits for the lock to clear and for one notification. The resulting
  // conversation carries the "phone" label.
  r = call("POST", "/api/digest/request", nullptr, true);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body()["status"], "started");
  EXPECT_EQ(r.json_body()["eta_s"], 180);
  ASSERT_TRUE(wait_for([&] { return !state->busy.held() && notes->count() == 1; }));
  auto list = shows_by("phone");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Выпуск по запросу с телефона");

  // A narrated digest ten minutes old is fresh: answered without the model.
  json c = state->new_conversation();
  // Seeds a narrated digest message whose ts is 600 seconds old. The request returns it as fresh
  // without calling the model.
  std::string id = c["id"];
  state->update_conversation(id, [&](json& cv) {
    cv["messages"].push_back({{"role", "assistant"},
                              {"text", "Дайджест"},
                              {"ts", now - 600},
                              {"digest", {{"at", "2026-06-15T05:30:00+00:00"}, {"items", 1}}},
                              {"audio", {{"ref", "x/episode.m4a"}, {"seconds", 120}}}});
  });
  size_t before = model.count();
  r = call("POST", "/api/digest/request", nullptr, true);
  EXPECT_EQ(r.json_body()["status"], "fresh");
  EXPECT_EQ(r.json_body()["last_digest"]["conversation_id"], id);
  EXPECT_EQ(model.count(), before);
  // Twenty minutes on, with no index sync since, it is no longer fresh.
  now = now + 900;
  // Moving the clock 900 s makes the digest 1500 s old, and a new episode is started. The wait
  // lets it finish before teardown.
  r = call("POST", "/api/digest/request", nullptr, true);
  EXPECT_EQ(r.json_body()["status"], "started");
  ASSERT_TRUE(wait_for([&] { return !state->busy.held(); }));
}

TEST_F(ShowsApi, BroadcastListAndSettings) {
  start_server();
  // Saves a digest whose two items name the same chat with different letter case.
  json rec = digests::save(json::array({{{"chat", "Acme"}, {"gist", "Счёт оплачен"}}, {{"chat", "ACME"}, {"gist", "ещё"}}}));
  json c = state->new_conversation();
  std::string id = c["id"];
  state->update_conversation(id, [&](json& cv) {
    cv["title"] = "Эфир · 13:00";
    cv["show"] = {{"label", "13:00"}, {"at", now - 100}};
    cv["messages"].push_back(
        {{"role", "assistant"}, {"text", "**Главное**\nвторое"}, {"ts", now - 50}, {"digest", {{"at", rec["at"]}, {"items", 2}}}});
  });
  // show_times is parsed from a string split on commas, semicolons and spaces. "9:00" is padded to
  // "09:00", duplicates are dropped, and the result is sorted, giving ["09:00", "17:30"].
  auto r = call("POST", "/api/settings", {{"show_times", "17:30, 09:00;9:00  09:00"}, {"show_on_calendar", true}});
  ASSERT_EQ(r.status, 200);
  json st = call("GET", "/api/state").json_body();
  EXPECT_EQ(st["show_times"], json({"09:00", "17:30"}));
  EXPECT_EQ(st["show_on_calendar"], true);

  json shows = call("GET", "/api/shows").json_body();
  EXPECT_EQ(shows["times"], json({"09:00", "17:30"}));
  EXPECT_EQ(shows["on_calendar"], true);
  EXPECT_EQ(shows["morning_at"], "08:30");
  ASSERT_EQ(shows["items"].size(), 1u);
  // The show becomes a tile of kind slot. first is the message's first line without its bold
  // marks.
  const json& tile = shows["items"][0];
  EXPECT_EQ(tile["id"], id);
  EXPECT_EQ(tile["kind"], "slot");
  EXPECT_EQ(tile["first"], "Главное");
  // The two topics collapse into one, compared without case, and the first spelling and gist are
  // kept.
  EXPECT_EQ(tile["topics"], json::parse(R"([{"chat": "Acme", "gist": "Счёт оплачен"}])"));
}

// Dig requests are checked in order. An unknown show id gets 404, and a held lock answers with
// reason busy.
TEST_F(ShowsApi, DigSeedsTheShowAndRemembersTheDialogue) {
  start_server();
  json c = state->new_conversation();
  std::string show_id = c["id"];
  state->update_conversation(show_id, [&](json& cv) {
    cv["title"] = "Эфир · 13:00";
    cv["show"] = {{"label", "13:00"}, {"at", now - 100}};
    cv["messages"].push_back({{"role", "assistant"}, {"text", "Acme оплатила счёт."}, {"ts", now - 50}, {"digest", {{"at", "A"}}}});
  });
  EXPECT_EQ(call("POST", "/api/conversations/dig", {{"show_id", "000000000000"}, {"topic", "Acme"}}).status, 404);
  ASSERT_TRUE(state->busy.try_acquire());
  EXPECT_EQ(call("POST", "/api/conversations/dig", {{"show_id", show_id}, {"topic", "Acme"}}).json_body()["detail"]["reason"],
            "busy");
  state->busy.release();

  // A successful dig creates a conversation titled after the topic, linked back to the show
  // through dig_of, and leaves the lock free.
  auto r = call("POST", "/api/conversations/dig", {{"show_id", show_id}, {"topic", "Acme"}});
  ASSERT_EQ(r.status, 200);
  std::string dig = r.json_body()["id"];
  EXPECT_EQ(r.json_body()["title"], "Разбор: Acme");
  EXPECT_EQ(state->conversation(dig)->value("dig_of", ""), show_id);
  EXPECT_FALSE(state->busy.held());

  // The question through the ordinary chat: the agent already holds the show, verbatim.
  model.on_request([](const testkit::Recorded&, const testkit::ojson& body) {
    // The fact-extraction request is recognised by its opening phrase and answered with one
    // decision fact. Every other request gets a plain reply.
    if (body.dump().find("Это диалог пользователя с ассистентом Tavi") != std::string::npos)
      return turn().text(R"({"facts": [{"kind": "decision", "text": "Счёт Acme закрыт", "cite": "c1"}]})").done();
    return turn().text("Да, счёт закрыт.").done();
  });
  auto chat = call("POST", "/api/chat", {{"conversation_id", dig}, {"text", "Ок?"}});
  ASSERT_EQ(chat.status, 200);
  ASSERT_TRUE(wait_for([&] { return !state->busy.held(); }));
  ASSERT_GE(model.count(), 1u);
  // The first request ends with the seeded context: the show's title and text as one message, the
  // assistant's fixed reply, then the new question.
  auto in = model.bodies()[0]["input"];
  ASSERT_GE(in.size(), 3u);
  auto content = [](const testkit::ojson& item) {
    const auto& c = item["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string s;
    for (const auto& part : c) s += part.value("text", "");
    return s;
  };
  EXPECT_EQ(content(in[in.size() - 3]), "Контекст разбора — выпуск «Эфир · 13:00»:\nAcme оплатила счёт.");
  EXPECT_EQ(content(in[in.size() - 2]), "Помню этот выпуск. Что разберём?");
  // A short question of a dig still goes to dialogue memory, labelled as a dig.
  ASSERT_TRUE(wait_for([&] { return facts::count() == 1; }));
  // Even a short question in a dig is sent for fact extraction. The fact's chat label joins a dig
  // prefix with the dig's title.
  json fact = facts::recent()[0];
  EXPECT_EQ(fact["chat"], "Разбор эфира · Разбор: Acme");
  EXPECT_EQ(fact["text"], "Счёт Acme закрыт");
}

}  // namespace
