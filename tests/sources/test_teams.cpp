#include "sources/teams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/timefmt.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::FakeGraph;
using testkit::ojson;
namespace graph = testkit::graph;

const std::string ME = "u-anna";
const std::string ME_NAME_ = "Анна Петрова";

double now() { return timefmt::now(); }

class Teams : public ::testing::Test {
 protected:
  void SetUp() override { src = std::make_shared<TeamsSource>(auth); }
  void TearDown() override { timefmt::set_clock({}); }
  void advance(double seconds) {
    timefmt::set_clock([seconds] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + seconds;
    });
  }
  size_t chat_list_calls() const { return fake.http.count("GET", "/v1.0/me/chats"); }

  testkit::GraphSession session;
  testkit::TempHome& home = session.home;
  FakeGraph& fake = session.fake;
  std::shared_ptr<GraphAuth>& auth = session.auth;
  std::shared_ptr<TeamsSource> src;
};

TEST(TeamsText, CallLines) {
  struct Case {
    std::string duration, initiator, text;
  };
  for (auto& c : std::vector<Case>{
           {"PT1M15S", "Борис", "📞 [звонок завершён: 1 мин 15 сек, инициатор: Борис]"},
           {"PT42S", "", "📞 [звонок завершён: 42 сек]"},
           {"PT1H", "", "📞 [звонок завершён: 60 мин 00 сек]"},
           {"PT1H2M3S", "", "📞 [звонок завершён: 62 мин 03 сек]"},
           {"PT1.5S", "", "📞 [звонок завершён: длительность неизвестна]"},
           {"PT", "", "📞 [звонок завершён: длительность неизвестна]"},
           {"PT5S1M", "", "📞 [звонок завершён: длительность неизвестна]"},
           {"P1DT1S", "", "📞 [звонок завершён: длительность неизвестна]"},
           {"", "", "📞 [звонок завершён: длительность неизвестна]"},
       }) {
    ojson detail = {{"callDuration", c.duration}};
    if (!c.initiator.empty()) detail["initiator"] = {{"user", {{"displayName", c.initiator}}}};
    EXPECT_EQ(teams::call_text(detail), c.text) << c.duration;
  }
  EXPECT_EQ(teams::channel_label({"", "t", "19:0123456789abcdefghijkl@thread.tacv2"}), "канал 19:0123456789abcdefg");
}

TEST_F(Teams, ChatListNamesKindsPagingAndCache) {
  fake.set_page_size(2);
  auto me = graph::member(ME, ME_NAME_);
  fake.add_chat(graph::chat("19:topic@thread.v2", "Проект X", "group", {me, graph::member("u-b", "Борис")}, graph::ago(3600)));
  fake.add_chat(graph::chat("19:dm@unq.gbl.spaces", "", "oneOnOne", {me, graph::member("u-b", "Борис")}, graph::ago(7200)));
  fake.add_chat(graph::chat("19:noname@thread.v2", "", "group", {me, graph::member("u-x", "")}, std::nullopt));
  fake.add_chat(graph::chat("19:two@thread.v2", "", "group",
                            {me, graph::member("u-b", "Борис"), graph::member("u-v", "Вера")}, graph::ago(86400)));
  // A namesake is somebody else.
  fake.add_chat(graph::chat("19:namesake@unq.gbl.spaces", "", "oneOnOne", {me, graph::member("u-anna2", ME_NAME_)},
                            graph::ago(100)));

  std::vector<std::pair<int, bool>> progress;
  ListOptions opt;
  opt.progress = [&](int n, bool more) { progress.emplace_back(n, more); };
  auto chats = src->list_chats(opt);
  ASSERT_EQ(chats.size(), 5u);
  std::vector<std::string> names, kinds;
  for (auto& c : chats) {
    names.push_back(c.name);
    kinds.push_back(c.kind);
    EXPECT_EQ(c.source, "teams");
    EXPECT_TRUE(c.last.has_value()) << c.id;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Проект X", "Борис", "(без темы)", "Борис, Вера", ME_NAME_}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"group", "dm", "group", "group", "dm"}));
  EXPECT_NEAR(*chats[0].last, now() - 3600, 2);
  EXPECT_NEAR(*chats[2].last, now() - 60 * 86400, 2);  // no preview: last update time
  EXPECT_EQ(progress, (std::vector<std::pair<int, bool>>{{2, true}, {4, true}, {5, false}}));
  auto req = fake.http.requests("GET", "/v1.0/me/chats").at(0);
  EXPECT_EQ(req.param("$expand"), "members,lastMessagePreview");
  EXPECT_EQ(req.param("$top"), "50");

  // The cache file answers for 6 hours unless a refresh is asked for.
  json file = json_store::read_json(paths::DATA / "teams_chats.json");
  EXPECT_EQ(file["chats"][1], (json{{"id", "19:dm@unq.gbl.spaces"}, {"name", "Борис"}, {"kind", "dm"},
                                    {"last", timefmt::iso_utc(*chats[1].last)}}));
  EXPECT_EQ(file["chats"][2]["last"], timefmt::iso_utc(*chats[2].last));
  size_t calls = chat_list_calls();
  EXPECT_EQ(src->list_chats().size(), 5u);
  EXPECT_EQ(src->cached_chats()->at(3).name, "Борис, Вера");
  EXPECT_EQ(chat_list_calls(), calls);
  ListOptions refresh;
  refresh.refresh = true;
  src->list_chats(refresh);
  EXPECT_EQ(chat_list_calls(), calls + 3);
  advance(teams::CACHE_TTL + 1);
  EXPECT_FALSE(src->cached_chats().has_value());
  src->list_chats();
  EXPECT_EQ(chat_list_calls(), calls + 6);
}

TEST_F(Teams, ChatMessagesAreNormalised) {
  const std::string chat = "19:work@thread.v2";
  auto m = [&](const std::string& id, double age, const std::string& from, const std::string& name,
               const std::string& html) { return graph::message(id, graph::ago(age), from, name, html); };
  ojson plain = m("1", 5000, "u-b", "Борис", "<p>Привет, &quot;Анна&quot;<br>как&nbsp;дела?</p>");
  plain["webUrl"] = "https://teams.microsoft.com/l/message/1";
  plain["replyToId"] = "0";
  ojson attach = m("2", 4900, "u-b", "Борис", "");
  attach["attachments"] = ojson::array({{{"id", "a"}, {"contentType", "reference"}, {"name", "offer.pdf"}},
                                        {{"id", "q"}, {"contentType", "messageReference"}, {"name", nullptr}}});
  ojson reacted = m("3", 4800, "u-b", "Борис", "Готово");
  reacted["reactions"] = ojson::array({{{"reactionType", "like"}}, {{"reactionType", "heart"}}, {{"reactionType", "🎉"}}});
  ojson mentioned = m("4", 4700, "u-b", "Борис", "<at id=\"0\">Анна</at>, посмотри");
  mentioned["mentions"] = ojson::array({graph::mention(ME, "Анна")});
  ojson namesake_mention = m("5", 4600, "u-b", "Борис", "<at id=\"0\">Анна Петрова</at>, привет");
  namesake_mention["mentions"] = ojson::array({graph::mention("u-anna2", ME_NAME_)});
  ojson mine = m("6", 4500, ME, ME_NAME_, "Я тут <at id=\"0\">Анна</at>");
  mine["mentions"] = ojson::array({graph::mention(ME, "Анна")});
  ojson namesake = m("7", 4400, "u-anna2", ME_NAME_, "Я другая Анна");
  ojson members_added = m("9", 4200, "", "", "<systemEventMessage/>");
  members_added["messageType"] = "systemEventMessage";
  members_added["eventDetail"] = {{"@odata.type", "#microsoft.graph.membersAddedEventMessageDetail"}};
  ojson future = m("10", 4100, "u-b", "Борис", "что-то новое");
  future["messageType"] = "unknownFutureValue";
  ojson empty = m("11", 4000, "u-b", "Борис", "<p> </p>");
  ojson old = m("12", 3 * 86400, "u-b", "Борис", "давно");
  for (auto& x : {plain, attach, reacted, mentioned, namesake_mention, mine, namesake,
                  graph::call_ended("8", graph::ago(4300), "PT1M15S", "Борис"), members_added, future, empty, old})
    fake.add_chat_message(chat, x);

  double since = now() - 86400;
  auto got = src->fetch({ChatSel{chat, "Работа", 1}}, since);
  std::vector<std::string> texts;
  for (auto& g : got) texts.push_back(g.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Привет, \"Анна\" как дела?",
                       "[вложения: offer.pdf]",
                       "Готово [реакции: 👍 ❤ 🎉]",
                       "Анна , посмотри ‼️Я",
                       "Анна Петрова , привет",
                       "Я тут Анна",
                       "Я другая Анна",
                       "📞 [звонок завершён: 1 мин 15 сек, инициатор: Борис]",
                   }));
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got[0].link, "https://teams.microsoft.com/l/message/1");
  EXPECT_EQ(got[0].reply_to, "0");
  EXPECT_EQ(got[0].chat_name, "Работа");
  EXPECT_EQ(got[0].ref(), "teams:19:work@thread.v2:1");
  EXPECT_FALSE(got[0].is_me);
  EXPECT_TRUE(got[5].is_me);
  EXPECT_FALSE(got[6].is_me);
  EXPECT_EQ(got[6].sender, ME_NAME_);
  EXPECT_EQ(got[7].kind, "call");
  EXPECT_EQ(got[7].sender, "система");
  EXPECT_FALSE(got[7].is_me);
}

TEST_F(Teams, AnEditedOldMessageDoesNotHideNewOnes) {
  fake.set_page_size(2);
  const std::string chat = "19:busy@thread.v2";
  // Ten days old, but somebody reacted a minute ago: first in Graph's default order.
  fake.add_chat_message(chat, graph::message("old", graph::ago(10 * 86400), "u-b", "Борис", "старое", graph::ago(60)));
  for (int i = 0; i < 3; ++i)
    fake.add_chat_message(chat, graph::message("new" + std::to_string(i), graph::ago(600 - i * 100), "u-b", "Борис",
                                               "новое " + std::to_string(i)));
  for (int i = 0; i < 5; ++i)
    fake.add_chat_message(chat, graph::message("older" + std::to_string(i), graph::ago(20 * 86400 + i), "u-b", "Борис",
                                               "ещё старее"));
  auto got = src->fetch({ChatSel{chat, "Чат", 1}}, now() - 86400);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "новое 0");
  EXPECT_EQ(got[2].text, "новое 2");
  auto reqs = fake.http.requests("GET", "/v1.0/me/chats/.*/messages");
  EXPECT_EQ(reqs.size(), 2u);  // stopped at the first message older than the window
  EXPECT_EQ(reqs.at(0).param("$orderby"), "createdDateTime desc");
}

TEST_F(Teams, TwoChatsSeriallyMoreInParallelFailuresAsLines) {
  double since = now() - 86400;
  auto add = [&](const std::string& id, double age) {
    fake.add_chat_message(id, graph::message("m-" + id, graph::ago(age), "u-b", "Борис", "текст " + id));
  };
  add("19:a@thread.v2", 500);
  fake.delay_chat("19:a@thread.v2", 0.2);
  fake.fail_chat("19:f@thread.v2", 500);
  auto serial = src->fetch({ChatSel{"19:a@thread.v2", "A", 1}, ChatSel{"19:f@thread.v2", "F", 1}}, since);
  ASSERT_EQ(serial.size(), 2u);
  EXPECT_EQ(serial[0].text, "[чат пропущен: HTTP 500]");  // at the window start: first
  EXPECT_EQ(serial[0].kind, "event");
  EXPECT_EQ(serial[0].id, "0");
  EXPECT_EQ(serial[0].ts, since);
  EXPECT_EQ(serial[0].chat_name, "F");
  EXPECT_EQ(serial[1].text, "текст 19:a@thread.v2");
  EXPECT_EQ(fake.max_parallel_chat_reads(), 1);

  std::vector<ChatSel> sel;
  for (int i = 0; i < 3; ++i) {
    std::string id = "19:t" + std::to_string(i) + "@thread.v2";
    add(id, 2000 - i * 100);
    fake.delay_chat(id, 0.3);
    sel.push_back({id, "T" + std::to_string(i), 1});
  }
  fake.reset_max_parallel_chat_reads();
  EXPECT_EQ(src->fetch(sel, since).size(), 3u);
  EXPECT_GE(fake.max_parallel_chat_reads(), 2);

  sel.clear();
  for (int i = 0; i < 6; ++i) {
    std::string id = "19:p" + std::to_string(i) + "@thread.v2";
    add(id, 1000 - i * 100);
    sel.push_back({id, "P" + std::to_string(i), 1});
  }
  fake.fail_chat("19:x@thread.v2", 403);
  sel.push_back({"19:x@thread.v2", "X", 1});
  sel.push_back({"19:bad id", "Y", 1});  // any other failure: its error type
  std::vector<std::pair<int, int>> progress;
  FetchOptions opt;
  opt.progress = [&](int d, int t) { progress.emplace_back(d, t); };
  auto par = src->fetch(sel, since, opt);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{5, 8}, {8, 8}}));
  ASSERT_EQ(par.size(), 8u);
  std::set<std::string> notes = {par[0].chat_name + " " + par[0].text, par[1].chat_name + " " + par[1].text};
  EXPECT_EQ(notes, (std::set<std::string>{"X [чат пропущен: HTTP 403]", "Y [чат пропущен: ValueError]"}));
  for (size_t i = 2; i < par.size(); ++i) {
    EXPECT_LE(par[i - 1].ts, par[i].ts);
    EXPECT_EQ(par[i].text, "текст 19:p" + std::to_string(i - 2) + "@thread.v2");
  }
}

TEST_F(Teams, StopReturnsWhatWasCollectedSorted) {
  std::vector<ChatSel> sel;
  for (int i = 0; i < 4; ++i) {
    std::string id = "19:s" + std::to_string(i) + "@thread.v2";
    for (int k = 0; k < 2; ++k)
      fake.add_chat_message(id, graph::message(id + std::to_string(k), graph::ago(1000 - i * 10 - k * 300), "u-b", "Борис",
                                               "s" + std::to_string(i)));
    if (i >= 2) fake.delay_chat(id, 3.0);
    sel.push_back({id, "S" + std::to_string(i), 1});
  }
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  FetchOptions opt;
  opt.cancelled = [&] { return elapsed() > 0.5; };
  auto got = src->fetch(sel, now() - 86400, opt);
  EXPECT_LT(elapsed(), 2.5);
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(got[i].text == "s0" || got[i].text == "s1") << got[i].text;
    if (i) {
      EXPECT_LE(got[i - 1].ts, got[i].ts);
    }
  }
}

TEST_F(Teams, ActiveChatsByOrderingThenFilterThenTheWholeList) {
  fake.set_page_size(2);
  fake.add_chat(graph::chat("19:c@thread.v2", "Старый", "group", {}, graph::ago(3 * 86400)));
  fake.add_chat(graph::chat("19:a@thread.v2", "Свежий", "group", {}, graph::ago(600)));
  fake.add_chat(graph::chat("19:none@thread.v2", "Пустой", "group", {}, std::nullopt));
  fake.add_chat(graph::chat("19:b@unq.gbl.spaces", "", "oneOnOne",
                            {graph::member(ME, ME_NAME_), graph::member("u-b", "Борис")}, graph::ago(3600)));
  fake.add_chat(graph::chat("19:d@thread.v2", "Ещё старее", "group", {}, graph::ago(4 * 86400)));
  const double since = now() - 86400;
  const std::vector<std::pair<std::string, std::string>> want = {{"19:a@thread.v2", "Свежий"},
                                                                 {"19:b@unq.gbl.spaces", "Борис"}};
  struct Way {
    bool refuse_order, refuse_filter;
  };
  for (Way way : {Way{false, false}, Way{true, false}, Way{true, true}}) {
    fake.refuse_chat_order(way.refuse_order);
    fake.refuse_chat_filter(way.refuse_filter);
    fake.http.clear();
    auto fresh = std::make_shared<TeamsSource>(auth, TeamsSource::Options{home.path() / "nocache.json"});
    auto got = fresh->active_chats(since);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& c : got) pairs.emplace_back(c.id, c.name);
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, want) << way.refuse_order << way.refuse_filter;
    if (!way.refuse_order) {
      // Newest first: the second page holds the first stale chat; nothing after it is read.
      EXPECT_EQ(chat_list_calls(), 2u);
      EXPECT_EQ(fake.http.count("GET", "/v1.0/me/chats/.*/members"), 1u);  // the chat without topic
      fresh->active_chats(since + 1);  // same minute: no second request
      EXPECT_EQ(chat_list_calls(), 2u);
    }
  }
}

TEST_F(Teams, ChannelPostsRepliesAndPendingMentions) {
  fake.set_page_size(2);
  const std::string team = "t-1", channel = "19:chan@thread.tacv2";
  ChannelSel ch{"Общий", team, channel};
  auto root = [&](const std::string& id, double age, bool mention_me, std::optional<double> modified = std::nullopt) {
    ojson r = graph::message(id, graph::ago(age), "u-b", "Борис", "<p>Пост " + id + "</p>",
                             modified ? std::optional<std::string>(graph::ago(*modified)) : std::nullopt);
    if (mention_me) r["mentions"] = ojson::array({graph::mention(ME, "Анна")});
    fake.add_channel_message(team, channel, r);
  };
  auto reply = [&](const std::string& root_id, const std::string& id, double age, const std::string& from,
                   const std::string& name) {
    fake.add_reply(team, channel, root_id,
                   graph::message(id, graph::ago(age), from, name, "ответ " + name));
  };
  root("r1", 3600, true);
  for (auto [i, n] : std::vector<std::pair<int, std::string>>{{0, "Вера"}, {1, "Глеб"}, {2, "Дина"}, {3, "Ева"}})
    reply("r1", "r1-" + std::to_string(i), 3000 - i * 100, "u-" + std::to_string(i), n);
  root("r2", 3500, true);
  root("r3", 3400, true);
  reply("r3", "r3-me", 2600, ME, ME_NAME_);  // her answer is on the second page of replies
  reply("r3", "r3-z", 2400, "u-z", "Жора");
  reply("r3", "r3-y", 2300, "u-y", "Зоя");
  root("r4", 3300, true);
  reply("r4", "r4-ns", 2500, "u-anna2", ME_NAME_);  // a namesake did not answer for her
  root("r5", 3200, true);
  fake.fail_replies("r5", 500);
  // Two old posts changed recently (new replies under them): listed first, outside the window.
  root("r6", 3 * 86400, false, 100);
  root("r7", 3 * 86400 + 5, false, 90);
  reply("r6", "r6-1", 100, "u-b", "Борис");
  for (int i = 0; i < 6; ++i) root("old" + std::to_string(i), 5 * 86400 + i, false);

  const double since = now() - 86400;
  std::vector<std::string> labels;
  auto got = src->fetch_channels({ch}, since, [&](int n, int t, const std::string& l) {
    labels.push_back(std::to_string(n) + "/" + std::to_string(t) + " " + l);
  });
  EXPECT_EQ(labels, (std::vector<std::string>{"1/1 Общий"}));
  // [r6 r7] [r5 r4] [r3 r2] [r1 old0] [old1 old2]: the last page is all old, nothing after it.
  EXPECT_EQ(fake.http.count("GET", "/v1.0/teams/.*/channels/[^/]+/messages"), 5u);
  std::vector<std::string> texts;
  for (auto& g : got) {
    texts.push_back(g.text);
    EXPECT_EQ(g.source, "teams_channel");
    EXPECT_EQ(g.chat_id, "t-1/19:chan@thread.tacv2");
    EXPECT_EQ(g.chat_name, "Общий");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Пост r1 ‼️Я", "Пост r2 ‼️Я", "Пост r3 ‼️Я", "Пост r4 ‼️Я", "Пост r5 ‼️Я",
                                             "  ↳ ответ Вера", "  ↳ ответ Глеб", "  ↳ ответ Дина", "  ↳ ответ Ева",
                                             "  ↳ ответ Анна Петрова", "  ↳ ответ Анна Петрова", "  ↳ ответ Жора",
                                             "  ↳ ответ Зоя"}));
  // r1 and r3 two pages each, r2, r4, r5 one; r6 is outside the window.
  EXPECT_EQ(fake.http.count("GET", ".*/replies"), 7u);

  json pend = src->pending({ch}, since);
  ASSERT_EQ(pend.size(), 4u) << pend.dump();
  EXPECT_EQ(pend[0]["status"], "ВЫ НЕ ОТВЕЧАЛИ");
  EXPECT_EQ(pend[0]["replies"], (json{"Вера: ответ Вера", "Глеб: ответ Глеб", "Дина: ответ Дина"}));
  EXPECT_EQ(pend[0]["channel"], "Общий");
  EXPECT_EQ(pend[0]["author"], "Борис");
  EXPECT_EQ(pend[0]["text"], "Пост r1");
  EXPECT_EQ(pend[0]["when"].get<std::string>().size(), 16u);
  EXPECT_EQ(pend[1]["status"], "НЕТ ОТВЕТА ВООБЩЕ");
  EXPECT_EQ(pend[1]["replies"], json::array());
  EXPECT_EQ(pend[2]["text"], "Пост r4");
  EXPECT_EQ(pend[2]["status"], "ВЫ НЕ ОТВЕЧАЛИ");
  EXPECT_EQ(pend[3]["text"], "Пост r5");
  EXPECT_EQ(pend[3]["status"], "ОТВЕТЫ НЕ ПРОЧИТАЛИСЬ (ошибка Graph) — статус неизвестен");
}

TEST_F(Teams, SendPostsIntoAChatOnly) {
  src->send("19:abc@thread.v2", "Привет", std::string("ignored"));
  auto posts = fake.http.requests("POST", "/v1.0/me/chats/.*/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].path, "/v1.0/me/chats/19:abc@thread.v2/messages");
  EXPECT_EQ(posts[0].json(), (json{{"body", {{"contentType", "text"}, {"content", "Привет"}}}}));
  EXPECT_TRUE(fake.token_scopes(posts[0].header("authorization").substr(7)).count("chat.readwrite"));

  // Identifiers from outside stay one path segment.
  src->send("19:a?b=1#c", "x");
  EXPECT_EQ(fake.http.requests("POST", ".*").back().target, "/v1.0/me/chats/19:a%3Fb%3D1%23c/messages");
  size_t before = fake.http.requests().size();
  EXPECT_THROW(src->send("t-1/19:chan@thread.tacv2", "x"), ValueError);
  EXPECT_THROW(src->send("..", "x"), ValueError);
  EXPECT_THROW(src->send("", "x"), ValueError);
  EXPECT_EQ(fake.http.requests().size(), before);
}

TEST_F(Teams, NextLinksOnAnotherOriginAreNotFollowed) {
  testkit::FakeHttpServer other;
  other.reply_json("GET", ".*", json{{"value", json::array()}});
  fake.set_page_size(1);
  fake.add_chat(graph::chat("19:1@thread.v2", "Один", "group", {}, graph::ago(10)));
  fake.add_chat(graph::chat("19:2@thread.v2", "Два", "group", {}, graph::ago(20)));
  fake.set_next_link_origin(other.url());
  EXPECT_THROW(src->list_chats(), ValueError);
  EXPECT_EQ(other.requests().size(), 0u);
}

TEST_F(Teams, CheckAndMe) {
  EXPECT_EQ(src->me(), ME_NAME_);
  EXPECT_TRUE(src->check().ok.value_or(false));
  auth->logout();
  auto st = src->check();
  EXPECT_FALSE(st.ok.value_or(true));
  EXPECT_EQ(st.detail.rfind("teams_not_connected: ", 0), 0u);
  EXPECT_THROW(src->fetch({ChatSel{"19:a@thread.v2", "A", 1}}, now()), msgraph::AuthError);
}

// Another account signs in on the same sign-in object: "me", my messages and mentions of me
// follow the new account, not the identity learnt for the first one.
TEST_F(Teams, IdentityFollowsTheSignedInAccount) {
  const std::string chat = "19:shared@thread.v2";
  fake.add_chat(graph::chat(chat, "Общий", "group", {graph::member(ME, ME_NAME_), graph::member("u-boris", "Борис Орлов")},
                            graph::ago(100)));
  fake.add_chat_message(chat, graph::message("1", graph::ago(300), ME, ME_NAME_, "от Анны"));
  ojson to_boris = graph::message("2", graph::ago(200), ME, ME_NAME_, "<at id=\"0\">Борис</at>, глянь");
  to_boris["mentions"] = ojson::array({graph::mention("u-boris", "Борис")});
  fake.add_chat_message(chat, to_boris);
  auto mine = [&] {
    std::vector<std::string> out;
    for (const auto& m : src->fetch({ChatSel{chat, "Общий", 1}}, now() - 3600))
      out.push_back(m.id + (m.is_me ? ":me" : "") + (m.text.find(ME_MARK) != std::string::npos ? ":mentioned" : ""));
    return out;
  };
  EXPECT_EQ(src->me(), ME_NAME_);
  EXPECT_EQ(mine(), (std::vector<std::string>{"1:me", "2:me"}));

  auth->logout();
  fake.set_user({"u-boris", "Борис Орлов", "boris@contoso.example"});
  testkit::sign_in(*auth, fake);
  EXPECT_EQ(src->me(), "Борис Орлов");
  EXPECT_EQ(mine(), (std::vector<std::string>{"1", "2:mentioned"}));
}

}  // namespace
}  // namespace kelvory
