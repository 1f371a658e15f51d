// The watch's findings pipeline and queue over a temporary data home, a real message index, an
// injected clock and a scripted model call.
#include <gtest/gtest.h>

#include "automation/watch.h"
#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "memory/tasks.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::make_msg;

constexpr double H = 3600;
constexpr double T0 = 1781600400;  // 2026-06-16 12:00 Moscow

struct Clock {
  double t = T0;
  Clock() { timefmt::set_clock([this] { return t; }); }
  ~Clock() { timefmt::set_clock({}); }
};

// A scripted model: answers in order, records every input.
struct Model {
  std::vector<std::string> answers;
  std::vector<std::string> inputs;
  watch::ModelCall call() {
    return [this](const std::string&, const std::string& in) {
      inputs.push_back(in);
      if (inputs.size() > answers.size()) return std::string(R"({"findings": []})");
      return answers[inputs.size() - 1];
    };
  }
};

struct Watch : ::testing::Test {
  testkit::TempHome home;
  Clock clock;
  config::Shared cfg{json::object()};
  Model model;

  void SetUp() override {
    watch::reset_vip_cache();
    cursor(T0 - H);
  }
  void cursor(double t) { cfg.set("watch_last_at", timefmt::iso_utc(t)); }
  double cursor_at() { return *timefmt::parse_iso(cfg.get("watch_last_at").get<std::string>()); }
  json tick(const json& meetings = json::array()) {
    return watch::run_tick(cfg, model.call(), "Иван Петров", "ru", std::nullopt, meetings);
  }
  static void put(std::vector<Message> ms) { msg_index::write(ms); }
  static json card(const std::string& id, const std::string& kind, const std::string& chat, const std::string& text,
                   json extra = json::object()) {
    json c = {{"id", id}, {"kind", kind}, {"text", text}, {"quote", ""}, {"source", {{"chat", chat}, {"who", "Анна"}}},
              {"found_at", timefmt::iso_utc(T0 - 2 * H)}};
    c["key"] = watch::key_of(c);
    for (auto& [k, v] : extra.items()) c[k] = v;
    return c;
  }
  static void queue(json pending) {
    json q = watch::q_load();
    q["pending"] = std::move(pending);
    watch::q_save(q);
  }
};

TEST_F(Watch, FirstTickOnlyPlacesTheCursorAndAFutureOneIsReset) {
  cfg.replace(json::object());
  EXPECT_EQ(tick()["status"], "reset");
  EXPECT_DOUBLE_EQ(cursor_at(), T0);
  cursor(T0 + 5 * H);
  EXPECT_EQ(tick()["status"], "reset");
  EXPECT_DOUBLE_EQ(cursor_at(), T0);
  EXPECT_TRUE(model.inputs.empty());
  EXPECT_NE(home.read("config.yaml").find("watch_last_at"), std::string::npos);
}

TEST_F(Watch, OwnMessagesSweepTheAnsweredCardStaySilentAndMoveTheCursor) {
  put({make_msg("telegram", "c1", "m1", T0 - 3 * H, "Иван, пришлёшь отчёт?"),
       make_msg("telegram", "c1", "m2", T0 - 10 * 60, "Да, высылаю", "Иван", true)});
  queue({card("wa11111", "needs_reply", "Отчёты", "Ждут отчёт",
              {{"target", {{"source", "telegram"}, {"chat_id", "c1"}, {"msg_id", "m1"}, {"ts", T0 - 3 * H}}}}),
         card("wb22222", "needs_reply", "Другое", "Другой чат",
              {{"target", {{"source", "telegram"}, {"chat_id", "c9"}, {"msg_id", "x"}, {"ts", T0 - 3 * H}}}})});
  json r = tick();
  EXPECT_EQ(r["status"], "silent");
  EXPECT_EQ(r["answered"], 1);
  EXPECT_TRUE(model.inputs.empty());
  EXPECT_DOUBLE_EQ(cursor_at(), T0);
  json left = watch::q_load()["pending"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], "wb22222");
}

TEST_F(Watch, TwoDayOldCursorReadsTheLastDayAndAHalfHour) {
  cursor(T0 - 48 * H);
  put({make_msg("telegram", "c1", "old", T0 - 24 * H - 40 * 60, "старое сообщение"),
       make_msg("telegram", "c1", "new", T0 - 24 * H - 20 * 60, "свежее сообщение")});
  tick();
  ASSERT_EQ(model.inputs.size(), 1u);
  const std::string& in = model.inputs[0];
  EXPECT_NE(in.find("свежее сообщение"), std::string::npos);
  EXPECT_EQ(in.find("старое сообщение"), std::string::npos);
  EXPECT_NE(in.find("=== telegram · "), std::string::npos);
  EXPECT_NE(in.find("Кто пользователь:\nИван Петров"), std::string::npos);
  EXPECT_NE(in.find("[сейчас 2026-06-16 12:00 Tue]"), std::string::npos);  // local time of the zone
}

TEST_F(Watch, UnfoundedQuotesAndAmbiguousTargets) {
  put({make_msg("telegram", "c1", "m1", T0 - 30 * 60, "Когда будет договор?"),
       make_msg("teams", "t1", "m2", T0 - 20 * 60, "когда   будет ДОГОВОР?"),
       make_msg("telegram", "c2", "m3", T0 - 10 * 60, "Пришли смету до пятницы", "Олег")});
  model.answers = {R"(```json
{"findings": [
 {"kind": "heads_up", "text": "выдумка", "chat": "c1", "quote": "этого никто не писал"},
 {"kind": "needs_reply", "text": "ждут договор", "draft": "Завтра", "chat": "telegram · Чат", "who": "Анна",
  "quote": "Когда будет договор?"},
 {"kind": "needs_reply", "text": "смета", "chat": "Смета", "who": "Олег", "quote": "пришли смету до пятницы"},
 {"kind": "new_task", "text": "Подготовить план", "quote": ""}
]}
```)"};
  json r = tick();
  ASSERT_EQ(r["status"], "found");
  json items = r["items"];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["text"], "ждут договор");
  EXPECT_FALSE(items[0].contains("target"));  // the quote is in two chats
  EXPECT_EQ(items[0]["source"]["chat"], "Чат");
  EXPECT_EQ(items[1]["target"]["chat_id"], "c2");
  EXPECT_EQ(items[1]["target"]["msg_id"], "m3");
  EXPECT_EQ(items[2]["kind"], "new_task");
  EXPECT_EQ(r["dropped"], 0);
  EXPECT_DOUBLE_EQ(cursor_at(), T0);
  // Everything shown is remembered: the same answer next tick adds nothing.
  clock.t += 900;
  model.answers.push_back(model.answers[0]);
  json again = tick();
  EXPECT_EQ(again["status"], "silent");
  EXPECT_EQ(watch::q_load()["pending"].size(), 3u);
}

TEST_F(Watch, AnswerWithoutFindingsFailsAndKeepsTheCursor) {
  put({make_msg("telegram", "c1", "m1", T0 - 30 * 60, "Вопрос")});
  model.answers = {R"({"queue": []})", "not json", R"([])"};
  EXPECT_THROW(tick(), ValueError);
  EXPECT_THROW(tick(), ValueError);
  EXPECT_DOUBLE_EQ(cursor_at(), T0 - H);
  EXPECT_EQ(tick()["status"], "silent");  // a top-level array is the findings themselves
  EXPECT_DOUBLE_EQ(cursor_at(), T0);
}

TEST_F(Watch, FullQueueEvictsALowerKindOrDropsAndCounts) {
  put({make_msg("telegram", "c1", "m1", T0 - 30 * 60, "Ответь про бюджет", "Олег")});
  std::string answer =
      R"({"findings": [{"kind": "needs_reply", "text": "бюджет", "chat": "Новый", "who": "Олег", "quote": "Ответь про бюджет", "distinct": true}]})";
  json full = json::array();
  for (int i = 0; i < 20; ++i)
    full.push_back(card("w0000" + std::to_string(10 + i), "needs_reply", "Чат " + std::to_string(i), "т" + std::to_string(i)));
  queue(full);
  model.answers = {answer};
  json r = tick();
  EXPECT_EQ(r["status"], "silent");
  EXPECT_EQ(r["dropped"], 1);
  EXPECT_EQ(watch::q_load()["pending"].size(), 20u);

  full[3]["kind"] = "heads_up";
  full[7]["kind"] = "heads_up";
  queue(full);
  cursor(T0 - H);
  model.answers.push_back(answer);
  r = tick();
  EXPECT_EQ(r["status"], "found");
  EXPECT_EQ(r["dropped"], 0);
  json p = watch::q_load()["pending"];
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[3]["kind"], "needs_reply");  // the first heads_up went
  EXPECT_EQ(p[6]["kind"], "heads_up");
  EXPECT_EQ(p[19]["text"], "бюджет");
}

TEST_F(Watch, SameThreadFindingUpdatesTheCardUnlessDistinct) {
  put({make_msg("telegram", "c1", "m1", T0 - 30 * 60, "Созвон переносится на среду", "Олег"),
       make_msg("telegram", "c1", "m2", T0 - 20 * 60, "И ещё: офис закрыт в пятницу", "Олег")});
  queue({card("wh00001", "heads_up", "Проект", "Созвон во вторник")});
  model.answers = {
      R"({"findings": [{"kind": "heads_up", "text": "Созвон в среду", "chat": "проект", "quote": "Созвон переносится на среду"},
                       {"kind": "heads_up", "text": "Офис закрыт", "chat": "Проект", "quote": "офис закрыт в пятницу", "distinct": true}],
          "queue": [{"id": "wh00001", "action": "keep"}, {"id": "wunknown", "action": "drop"}]})"};
  json r = tick();
  EXPECT_EQ(r["updated"], 1);
  EXPECT_EQ(r["removed"], 0);
  json p = watch::q_load()["pending"];
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]["id"], "wh00001");
  EXPECT_EQ(p[0]["text"], "Созвон в среду");
  EXPECT_EQ(p[0]["key"], "h:созвон переносится на среду");
  EXPECT_TRUE(p[0].contains("updated_at"));
  EXPECT_EQ(p[1]["text"], "Офис закрыт");
}

TEST_F(Watch, MuteRulesByScope) {
  json a = card("w000001", "heads_up", "Продажи", "a");
  json b = card("w000002", "heads_up", "Склад", "b");
  json c = card("w000003", "needs_reply", "Продажи", "c");
  queue({a, b, c});
  json rule = watch::mute("w000001", "kind");
  ASSERT_TRUE(rule.is_object());
  EXPECT_EQ(rule["chat"], "Продажи");  // the kind is muted in that chat only
  json left = watch::q_load()["pending"];
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(watch::mute_matches(rule, card("x", "heads_up", "ПРОДАЖИ", "z")));
  EXPECT_FALSE(watch::mute_matches(rule, b));
  EXPECT_FALSE(watch::mute_matches(rule, c));
  json everywhere = {{"scope", "kind"}, {"kind", "heads_up"}, {"chat", ""}, {"who", ""}};
  EXPECT_TRUE(watch::mute_matches(everywhere, b));
  EXPECT_EQ(watch::rule_label(rule), "находки типа heads_up (Продажи)");
  EXPECT_TRUE(watch::mute("w000002", "forever").is_null());
  EXPECT_TRUE(watch::mute("nope", "chat").is_null());
  EXPECT_EQ(watch::q_load()["dismissed"].size(), 1u);
  EXPECT_TRUE(watch::unmute(rule["id"]));
  EXPECT_FALSE(watch::unmute(rule["id"]));
  EXPECT_TRUE(watch::rules().empty());
}

TEST_F(Watch, ParsingCutsAndSkips) {
  std::set<std::string> open = {"t1"};
  auto p = watch::parse_answer(
      R"({"findings": [
        {"kind": "heads_up", "text": "x", "ttl_h": 500, "chat": "MAIL · Входящие"},
        {"kind": "close_task", "task_id": "t7", "reason": "нет такой"},
        {"kind": "close_task", "task_id": "t1", "reason": "готово"},
        {"kind": "new_task", "text": "  ", "quote": "q"},
        {"kind": "new_task", "text": "Задача", "due": "2026-02-30"},
        {"kind": "gossip", "text": "y"},
        {"kind": "needs_reply", "text": "z", "distinct": "yes", "lang": "portuguese-br"}],
       "queue": [{"id": "", "action": "drop"}, {"id": "w1", "action": "explode"}, {"id": "w2", "action": "update", "text": "t"}]})",
      open);
  ASSERT_EQ(p.findings.size(), 4u);
  EXPECT_EQ(p.findings[0]["kind"], "needs_reply");  // kind order
  EXPECT_FALSE(p.findings[0].contains("distinct"));
  EXPECT_EQ(p.findings[0]["lang"], "portugue");
  EXPECT_EQ(p.findings[1]["kind"], "new_task");
  EXPECT_FALSE(p.findings[1].contains("due"));
  EXPECT_EQ(p.findings[2]["task_id"], "t1");
  EXPECT_EQ(p.findings[3]["source"]["chat"], "Входящие");
  EXPECT_FALSE(p.findings[3].contains("ttl_h"));
  ASSERT_EQ(p.queue.size(), 1u);
  EXPECT_EQ(p.queue[0]["id"], "w2");
  EXPECT_TRUE(watch::parse_answer(R"({"findings": null})", open).findings.empty());
  EXPECT_THROW(watch::parse_answer(R"({"findings": {}})", open), ValueError);
}

TEST_F(Watch, AnsweredByCallOrMeeting) {
  json f = {{"kind", "needs_reply"}, {"source", {{"who", "Олег Смирнов"}}},
            {"target", {{"source", "telegram"}, {"chat_id", "c1"}, {"ts", T0 - 2 * H}}}};
  auto call = [](const std::string& text) {
    Message m = make_msg("telegram", "c1", "k", T0 - H, text, "Олег");
    m.kind = "call";
    return std::vector<Message>{m};
  };
  EXPECT_TRUE(watch::answered(f, call("Звонок 5 мин"), json::array(), std::nullopt, T0));
  EXPECT_FALSE(watch::answered(f, call("Звонок 0 сек"), json::array(), std::nullopt, T0));
  EXPECT_FALSE(watch::answered(f, call("длительность неизвестна"), json::array(), std::nullopt, T0));
  json meet = json::array({{{"names", {"олег", "Олег Смирнов"}}, {"start", T0 - H}, {"subject", "s"}}});
  EXPECT_TRUE(watch::answered(f, {}, meet, std::nullopt, T0));
  meet[0]["start"] = T0 - 3 * H;  // before the question
  EXPECT_FALSE(watch::answered(f, {}, meet, std::nullopt, T0));
}

TEST_F(Watch, OrderingSnoozeAndDismissPenalty) {
  queue({card("wlow", "heads_up", "A", "a"), card("wnew", "new_task", "B", "b", {{"due", "2026-06-16"}}),
         card("wrep", "needs_reply", "C", "c")});
  json o = watch::q_ordered(T0, json::object());
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0]["id"], "wrep");  // 40 + waiting 2 h → 44
  EXPECT_EQ(o[0]["score"], 44);
  EXPECT_EQ(o[1]["id"], "wnew");  // 25 + due today 15
  EXPECT_EQ(o[1]["priority"], "mid");
  EXPECT_TRUE(watch::snooze("wrep", T0));
  o = watch::q_ordered(T0, json::object());
  EXPECT_EQ(o[2]["id"], "wrep");
  EXPECT_EQ(o[2]["snoozed"], true);
  json gone = card("x", "heads_up", "b", "x");
  gone["source"]["who"] = "Кто-то";
  for (int i = 0; i < 3; ++i) watch::note_dismiss(gone, T0);
  o = watch::q_ordered(T0, json::object());
  EXPECT_EQ(o[1]["id"], "wlow");
  EXPECT_EQ(o[2]["score"], 44);
  EXPECT_EQ(o[0]["score"], 10);  // the third dismissal of chat B costs 30
}

TEST(WatchConfig, IntervalAndQueueFile) {
  for (auto [v, want] : std::vector<std::pair<json, int>>{{5, 15}, {60, 30}, {"20", 20}, {"x", 15}, {nullptr, 15}})
    EXPECT_EQ(watch::interval_min(json{{"watch_every_min", v}}), want) << v;
  testkit::TempHome home;
  home.write("watch_queue.json", "{broken");
  json q = watch::q_load();
  EXPECT_EQ(q, (json{{"pending", json::array()}, {"notified", json::array()}, {"muted", json::array()},
                     {"dismissed", json::array()}}));
  q["extra"] = 1;
  watch::q_save(q);
  EXPECT_EQ(home.read("watch_queue.json"), "{\n \"pending\": [],\n \"notified\": [],\n \"muted\": [],\n \"dismissed\": []\n}");
}

}  // namespace
}  // namespace kelvory
