// The watch on the server: the tick guards and thread against the fake model on loopback, and the
// /api/watch endpoints against a source that can send.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "agent/responses.h"
#include "automation/watch.h"
#include "core/i18n.h"
#include "core/util/errors.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "memory/tasks.h"
#include "server/server.h"
#include "server/watch_state.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::turn;
// One hour in seconds, used to place cursors and timestamps relative to T0.
constexpr double H = 3600;
constexpr double T0 = 1781600400;  // 2026-06-16 12:00 Moscow

// A Telegram-like source that sends: scripted failures, an optional gate that holds a send.
class SendingSource : public testkit::FakeSource, public CanSend {
 public:
  // The name matches the key open_sources maps it under and the "source" field of the targets
  // built below.
  SendingSource() : FakeSource("telegram") {}
  // With hold set, marks entered and blocks until release, so a test can keep a send in flight;
  // then, under sent_mu, it either throws fail_send as a ValueError or records the message.
  void send(const std::string& chat_id, const std::string& text, const std::optional<std::string>& reply_to) override {
    if (hold) {
      entered = true;
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [this] { return !hold; });
    }
    std::lock_guard lock(sent_mu);
    if (!fail_send.empty()) throw ValueError(fail_send);
    sent.push_back(json{{"chat_id", chat_id}, {"text", text}, {"reply_to", reply_to.value_or("")}});
  }
  // Clears hold under gate_mu before notifying, so a sender between its check and its wait cannot
  // miss the change.
  void release() {
    {
      std::lock_guard lock(gate_mu);
      hold = false;
    }
    gate_cv.notify_all();
  }
  // Atomic because the test thread polls them while a server thread sets them inside send.
  std::atomic<bool> hold{false}, entered{false};
  std::mutex gate_mu, sent_mu;
  std::condition_variable gate_cv;
  // The error text thrown by send; the send test varies its prefix to get 502 or 403 from the
  // server.
  std::string fail_send;
  std::vector<json> sent;
};

struct WatchApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::shared_ptr<SendingSource> tg = std::make_shared<SendingSource>();
  std::unique_ptr<server::State> state;
  int port = 0;
  // Read by the clock installed in SetUp, so tests move time by changing this value alone.
  double now = T0;
  // Title and body pairs captured by the notify hook instead of real notifications.
  std::vector<std::pair<std::string, std::string>> shown;

  void SetUp() override {
    // The clock hook must be installed before the server starts; reset_vip_cache clears state that
    // would otherwise carry over from an earlier test in the process.
    timefmt::set_clock([this] { return now; });
    watch::reset_vip_cache();
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    home.write("config.yaml", "eula_accepted: \"2026-06-01\"\ntelegram:\n  - id: c1\n    name: Отчёты\n");
    server::Options o;
    o.single_instance = false;
    o.start_background = false;
    // The server gets only tg, under "telegram", instead of opening real sources.
    o.open_sources = [this](const json&, const config::Env&) {
      return std::map<std::string, std::shared_ptr<Source>>{{"telegram", tg}};
    };
    state = std::make_unique<server::State>(o);
    // notify and meetings are replaced, so no notification is shown and no meetings are looked up
    // during a tick.
    state->watch().notify = [this](const std::string& t, const std::string& b) { shown.emplace_back(t, b); };
    state->watch().meetings = [] { return json::array(); };
    port = state->start_background_server();
  }
  // Releases the source gate and the fake model first, so no server thread is still blocked when
  // State is destroyed; the global clock is reset last.
  void TearDown() override {
    tg->release();
    model.release();
    state.reset();
    timefmt::set_clock({});
  }
  http::Response post(const std::string& path, const json& body) { return testkit::api_call(port, "POST", path, body); }
  // Polls up to 1000 times 10 ms, about 10 s, for the tick's thread to clear running.
  void wait_tick() {
    for (int i = 0; i < 1000 && state->watch().running; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Builds a pending card as the queue stores it, found an hour before T0; key_of is applied last,
  // to the finished card, target included.
  static json card(const std::string& id, const std::string& kind, const std::string& text, json target = nullptr) {
    json c = {{"id", id}, {"kind", kind}, {"text", text}, {"quote", ""},
              {"source", {{"chat", "Отчёты"}, {"who", "Анна"}}}, {"found_at", timefmt::iso_utc(T0 - H)}};
    if (!target.is_null()) c["target"] = target;
    c["key"] = watch::key_of(c);
    return c;
  }
  static json target(const std::string& msg) {
    return {{"source", "telegram"}, {"chat_id", "c1"}, {"msg_id", msg}, {"chat", "Отчёты"}, {"ts", T0 - 2 * H}};
  }
  // Replaces only the pending list of the stored queue and keeps its other fields.
  static void queue(json pending) {
    json q = watch::q_load();
    q["pending"] = std::move(pending);
    watch::q_save(q);
  }
  static bool has(const std::string& id) {
    json q = watch::q_load();
    for (const json& c : q["pending"])
      if (c["id"] == id) return true;
    return false;
  }
};

TEST_F(WatchApi, GuardsWindowIntervalAndRetry) {
  // The test expects 91 seconds without the page to close the window and 30 seconds to leave it
  // open; a refused tick leaves last_start at 0.
  state->ui_seen = now - 91;  // the window is closed
  EXPECT_FALSE(server::watch_tick(*state));
  EXPECT_EQ(state->watch().last_start, 0);  // a skip stamps nothing: the next pass retries
  state->ui_seen = now - 30;
  ASSERT_TRUE(server::watch_tick(*state));
  wait_tick();
  // The first tick only places the cursor; nothing goes to the model.
  EXPECT_FALSE(state->cfg.get("watch_last_at").is_null());  // the first tick placed the cursor
  EXPECT_TRUE(model.bodies().empty());
  // 14 minutes after the first tick is too soon; 15 minutes passes the interval check, but the
  // tick still waits for watch_enabled to be true again.
  now += 14 * 60;
  state->ui_seen = now;
  EXPECT_FALSE(server::watch_tick(*state));
  now += 60;
  state->ui_seen = now;
  state->cfg.set("watch_enabled", false);
  EXPECT_FALSE(server::watch_tick(*state));
  state->cfg.set("watch_enabled", true);
  EXPECT_TRUE(server::watch_tick(*state));
  wait_tick();
}

TEST_F(WatchApi, SyncFailuresSkipFourTicksAndFailedTicksMoveTheCursorOnTheThird) {
  msg_index::write({testkit::make_msg("telegram", "c1", "m1", T0 - 20 * 60, "Подготовь план", "Олег")});
  // With sync failing, the first four runs skip without asking the model; the fifth goes ahead on
  // the message already indexed.
  tg->fail("boom");
  // The first turn returns three findings for the fifth run; the three "garbage" turns feed the
  // failed runs after the cursor is put back.
  model.script({turn().text(R"({"findings": [{"kind": "new_task", "text": "Подготовить план"},
                                             {"kind": "heads_up", "text": "Новости"},
                                             {"kind": "heads_up", "text": "Ещё новости"}]})")
                    .done(testkit::usage(1000, 100)),
                turn().text("garbage").done(), turn().text("garbage").done(), turn().text("garbage").done()});
  auto put_cursor = [&] { state->cfg.set("watch_last_at", timefmt::iso_utc(T0 - H)); };
  put_cursor();
  for (int i = 0; i < 4; ++i) server::watch_run(*state);
  EXPECT_TRUE(model.bodies().empty());
  server::watch_run(*state);  // the fifth runs on what there is
  ASSERT_EQ(model.bodies().size(), 1u);
  // The request must name the fixed background model and ask the provider not to store it.
  EXPECT_EQ(model.bodies()[0]["model"], "gpt-5.6-luna");
  EXPECT_EQ(model.bodies()[0]["store"], false);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].first, i18n::t("watch_notif_task"));
  // The title comes from the first finding's kind, and the body is its text plus "(+2)" for the
  // other two.
  EXPECT_EQ(shown[0].second, "Подготовить план (+2)");
  EXPECT_GT(state->spent_cents(), 0);
  EXPECT_EQ(watch::q_load()["pending"].size(), 3u);

  put_cursor();
  now += 60;
  server::watch_run(*state);
  server::watch_run(*state);
  // Two failed ticks leave the cursor where it was put; the third gives the range up by moving it
  // to now.
  EXPECT_EQ(state->cfg.get("watch_last_at"), timefmt::iso_utc(T0 - H));
  server::watch_run(*state);  // the third failure in a row gives the delta up
  EXPECT_EQ(state->cfg.get("watch_last_at"), timefmt::iso_utc(now));
  EXPECT_FALSE(state->watch().running);
}

TEST_F(WatchApi, NotificationTitleAndBody) {
  i18n::set_lang("en");
  std::string long_text(130, 'x');
  // The first card decides the title; its 130-character text is cut to 110, then " (+2)" is added
  // for the other two.
  json cards = json::array({card("w1", "new_task", long_text), card("w2", "heads_up", "b"), card("w3", "heads_up", "c")});
  auto [title, body] = server::watch_notice(cards);
  EXPECT_EQ(title, "Looks like a new task");
  EXPECT_EQ(body, std::string(110, 'x') + " (+2)");
  // A close_task card with a reason uses that reason as the body.
  json one = json::array({card("w4", "close_task", "")});
  one[0]["reason"] = "done";
  EXPECT_EQ(server::watch_notice(one), std::make_pair(std::string("A task looks done"), std::string("done")));
  // The language is process-wide, so it is set back for later tests.
  i18n::set_lang("ru");
}

TEST_F(WatchApi, SendKeepsTheCardOnFailureAndRemovesItOnSuccess) {
  queue({card("wsend", "needs_reply", "ответить", target("m1")), card("wnot", "needs_reply", "без цели")});
  // A card with no target gives 409 with the send_no_target text; blank text gives 400 before
  // anything is sent.
  auto r = post("/api/watch/send", {{"id", "wnot"}, {"text", "Привет"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find(i18n::t("send_no_target")), std::string::npos);
  EXPECT_EQ(post("/api/watch/send", {{"id", "wsend"}, {"text", "   "}}).status, 400);

  // An HttpError 500 message maps to 502, and "403 scope_not_granted" to 403 with the relogin
  // hint; the card stays queued both times.
  tg->fail_send = "HttpError: 500 boom";
  EXPECT_EQ(post("/api/watch/send", {{"id", "wsend"}, {"text", "Готово"}}).status, 502);
  EXPECT_TRUE(has("wsend"));
  tg->fail_send = "403 scope_not_granted: Chat.ReadWrite";
  r = post("/api/watch/send", {{"id", "wsend"}, {"text", "Готово"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(r.body.find(i18n::t("send_relogin_ms")), std::string::npos);
  EXPECT_TRUE(has("wsend"));

  tg->fail_send.clear();
  // The text is trimmed before sending and replies to the target's msg_id; success removes the
  // card, appends to sent_log.jsonl with owner-only permissions, and a repeat send gets 404.
  r = post("/api/watch/send", {{"id", "wsend"}, {"text", " Готово, высылаю "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["chat"], "Отчёты");
  ASSERT_EQ(tg->sent.size(), 1u);
  EXPECT_EQ(tg->sent[0], (json{{"chat_id", "c1"}, {"text", "Готово, высылаю"}, {"reply_to", "m1"}}));
  EXPECT_FALSE(has("wsend"));
  json line = json::parse(home.read("sent_log.jsonl"));
  EXPECT_EQ(line["finding_id"], "wsend");
  EXPECT_EQ(line["via"], "telegram");
  EXPECT_EQ(std::filesystem::status(home.path() / "sent_log.jsonl").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(post("/api/watch/send", {{"id", "wsend"}, {"text", "Ещё раз"}}).status, 404);
}

TEST_F(WatchApi, ConcurrentSendsDeliverOnce) {
  // While the first send is held inside tg, a second on the same card gets 409; after release only
  // one message has gone out.
  queue({card("wdup", "needs_reply", "ответить", target("m2"))});
  tg->hold = true;
  auto first = std::async(std::launch::async, [&] { return post("/api/watch/send", {{"id", "wdup"}, {"text", "Да"}}); });
  // Waits up to 5 s (500 times 10 ms) for the first send to reach the source.
  for (int i = 0; i < 500 && !tg->entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(tg->entered);
  EXPECT_EQ(post("/api/watch/send", {{"id", "wdup"}, {"text", "Да"}}).status, 409);
  tg->release();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(tg->sent.size(), 1u);
  EXPECT_FALSE(has("wdup"));
}

TEST_F(WatchApi, ResolveSnoozeMuteAndState) {
  // The existing task "Уже есть" makes accepting the card "уже есть" add nothing, though the
  // letters differ in case.
  tasks::add_tasks(json::array({{{"text", "Уже есть"}}}));
  json close = card("wclose", "close_task", "");
  close["task_id"] = "t1";
  queue({card("wtask", "new_task", "Подготовить смету"), card("wdup", "new_task", "уже есть"),
         card("wdecl", "new_task", "Лишнее"), close, card("winfo", "heads_up", "Новость")});
  auto r = post("/api/watch/resolve", {{"id", "wtask"}, {"action", "accept"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["added"].size(), 1u);
  EXPECT_EQ(json::parse(post("/api/watch/resolve", {{"id", "wdup"}, {"action", "accept"}}).body)["added"].size(), 0u);
  // A card already resolved is gone, so a second accept gets 404.
  EXPECT_EQ(post("/api/watch/resolve", {{"id", "wtask"}, {"action", "accept"}}).status, 404);
  EXPECT_EQ(post("/api/watch/resolve", {{"id", "wdecl"}, {"action", "decline"}, {"reason", "не моё"}}).status, 200);
  // Declining records the reason under the lower-cased text.
  EXPECT_EQ(tasks::declined_norms()["лишнее"], "не моё");
  r = post("/api/watch/resolve", {{"id", "wclose"}, {"action", "accept"}});
  EXPECT_EQ(json::parse(r.body)["closed"], true);

  // After the four resolutions only the heads_up card remains, reported with low priority and the
  // 15-minute interval.
  json st = json::parse(testkit::api_call(port, "GET", "/api/state").body)["watch"];
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["every_min"], 15);
  ASSERT_EQ(st["pending"].size(), 1u);
  EXPECT_EQ(st["pending"][0]["id"], "winfo");
  EXPECT_EQ(st["pending"][0]["priority"], "low");

  // Snoozing flags the card but keeps it listed; muting by its chat creates a rule and hides it,
  // an unknown scope gives 404, and unmuting a removed rule gives 404.
  r = post("/api/watch/snooze", {{"id", "winfo"}});
  EXPECT_EQ(json::parse(r.body)["pending"][0]["snoozed"], true);
  EXPECT_EQ(post("/api/watch/mute", {{"id", "winfo"}, {"scope", "everything"}}).status, 404);
  r = post("/api/watch/mute", {{"id", "winfo"}, {"scope", "chat"}});
  ASSERT_EQ(r.status, 200);
  json rule = json::parse(r.body)["rule"];
  EXPECT_EQ(rule["chat"], "Отчёты");
  EXPECT_TRUE(json::parse(r.body)["pending"].empty());
  json rules = json::parse(testkit::api_call(port, "GET", "/api/watch/rules").body)["rules"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(json::parse(post("/api/watch/unmute", {{"id", rule["id"]}}).body)["rules"].size(), 0u);
  EXPECT_EQ(post("/api/watch/unmute", {{"id", rule["id"]}}).status, 404);
}

// The background model call follows the settings: after another provider address is saved, the
// next call goes there, not to the one the first call used.
TEST_F(WatchApi, BackgroundModelFollowsChangedSettings) {
  model.script({testkit::turn().text("первый").done()});
  EXPECT_EQ(state->watch_llm()->ask("i", "x"), "первый");
  EXPECT_EQ(model.count(), 1u);
  testkit::FakeModel other;
  other.script({testkit::turn().text("второй").done()});
  home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + other.base_url() + "\n");
  state->rebuild_env();
  EXPECT_EQ(state->watch_llm()->ask("i", "x"), "второй");
  // The first model's count stays at 1, so the second answer could only have come from the other
  // model.
  EXPECT_EQ(model.count(), 1u);
  other.release();
}

}  // namespace
}  // namespace kelvory
