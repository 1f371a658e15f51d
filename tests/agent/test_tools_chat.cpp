// The chat tools over the message index, Teams (the real source against the fake Graph), voice
// notes with fake programs, attachments and the chat list.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "agent/tools.h"
#include "auth/msgraph.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "media/transcribe.h"
#include "memory/msg_index.h"
#include "sources/teams.h"
#include "sources/whatsapp.h"
#include "support/fake_graph.h"
#include "support/fake_programs.h"
#include "support/fake_sources.h"
#include "support/media_fixtures.h"
#include "support/temp_home.h"
#include "support/wa_fixture.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using testkit::make_msg;

constexpr double NOW = 1767225600;  // 2026-01-01 00:00 UTC
constexpr double DAY = 86400;

// Splits on newlines so an answer can be compared line by line.
std::vector<std::string> lines_of(const std::string& s) { return text::split(s, '\n'); }

// Counts non-overlapping occurrences: the search restarts after each match, so "aaa" holds "aa"
// once.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// The clock is frozen at NOW for every test, so day windows, ages and dates in expected strings
// come out the same on each run. confirm always answers yes, and two lists record progress lines
// and blocks.
class ChatTools : public ::testing::Test {
 protected:
  void SetUp() override { timefmt::set_clock([] { return NOW; }); }
  // An empty function restores the real clock for later tests.
  void TearDown() override { timefmt::set_clock({}); }

  std::unique_ptr<Toolbox> make(tools::Sources s) {
    Toolbox::Options o;
    o.progress = [this](const std::string& l) { progress.push_back(l); };
    o.confirm = [](const std::string&) { return std::optional<bool>(true); };
    o.on_blocks = [this](json b) { blocks.push_back(std::move(b)); };
    return std::make_unique<Toolbox>(std::move(s), cfg, std::move(o));
  }
  // Returns true when the translated status line for key was reported at any point.
  bool reported(const std::string& key) const {
    return std::find(progress.begin(), progress.end(), i18n::t(key)) != progress.end();
  }

  testkit::TempHome home;
  config::Shared cfg{json::object()};
  std::vector<std::string> progress;
  std::vector<json> blocks;
};

// ---- search over the index

class SearchIndex : public ChatTools {
 protected:
  // Four WhatsApp chats are selected; Семья is tier 2, which keeps it out of a default search.
  void SetUp() override {
    ChatTools::SetUp();
    cfg.set("whatsapp", json::array({{{"jid", "wa1"}, {"name", "Работа"}},
                                     {{"jid", "wa2"}, {"name", "Поставки"}},
                                     {{"jid", "wa3"}, {"name", "Большой"}},
                                     {{"jid", "wa4"}, {"name", "Семья"}, {"tier", 2}}}));
    // Работа: hits at 5 and 7 (overlapping windows, 8 answers 6 inside them) and at 30, which
    // answers 2, far outside its window.
    for (int i = 0; i < 60; ++i) {
      // Messages are ten minutes apart starting 20 days back. The 60 of them span ten hours,
      // inside a 30-day window and outside an 18-day one.
      Message m = msg("wa1", "Работа", "a" + std::to_string(i), NOW - 20 * DAY + i * 600,
                      "сообщение " + std::to_string(i));
      if (i == 5) m.text = "пришли договор";
      if (i == 7) m.text = "договор подписан";
      if (i == 8) m.reply_to = "a6";
      // The comma operator sets both fields under the one condition.
      if (i == 30) m.text = "где договор?", m.reply_to = "a2";
      wa1.push_back(m);
    }
    // Поставки: only the sender's name holds the word.
    for (int i = 0; i < 5; ++i) {
      Message m = msg("wa2", "Поставки", "b" + std::to_string(i), NOW - 15 * DAY + i * 600, "привет " + std::to_string(i));
      if (i == 0) m.sender = "Пётр Договоров";
      wa->add(m);
    }
    // Большой: 45 hits, more than a chat shows.
    for (int i = 0; i < 45; ++i)
      wa->add(msg("wa3", "Большой", "c" + std::to_string(i), NOW - 10 * DAY + i * 600, "договор №" + std::to_string(i)));
    // A personal chat: not in a search of the work chats.
    wa->add(msg("wa4", "Семья", "d0", NOW - 12 * DAY, "договор с дачей"));
    // wa1 keeps the messages so expected lines can be rebuilt with message::line.
    for (const auto& m : wa1) wa->add(m);
  }

  static Message msg(const std::string& chat, const std::string& name, const std::string& id, double ts,
                     const std::string& text) {
    Message m = make_msg("whatsapp", chat, id, ts, text);
    m.chat_name = name;
    return m;
  }

  // The 30-day default is wide enough for every chat in the fixture.
  std::string search(Toolbox& tb, const std::string& query, double days = 30) {
    return tb.call("search_messages", {{"query", query}, {"days", days}});
  }

  // One source is shared by every toolbox in a test. Its call list shows whether an answer was
  // read from the connector.
  std::shared_ptr<testkit::FakeSource> wa = std::make_shared<testkit::FakeSource>("whatsapp");
  std::vector<Message> wa1;
};

// Answers made before indexing are the reference. After a sync, the same queries must give the
// same text and citations without touching the connector.
TEST_F(SearchIndex, IndexAnswerIsTheLiveAnswer) {
  const std::vector<std::string> queries = {"договор", "ДоГоВоР", "42", "№", "нет такого", "подписан договор",
                                            "договоры подписаны вчера"};
  // Live first: the index is still empty.
  std::map<std::string, std::string> live;
  std::map<std::string, json> live_cites;
  for (const auto& q : queries) {
    // A fresh toolbox for each query, so citation labels start again at c1.
    auto tb = make({{"whatsapp", wa}});
    live[q] = search(*tb, q);
    live_cites[q] = tb->cites();
  }
  EXPECT_FALSE(reported("st_search_idx"));

  ASSERT_TRUE(msg_index::sync({{"whatsapp", wa}}, cfg.snapshot()).errors.empty());
  size_t fetches = wa->calls().size();
  for (const auto& q : queries) {
    progress.clear();
    auto tb = make({{"whatsapp", wa}});
    EXPECT_EQ(search(*tb, q), live[q]) << q;
    EXPECT_EQ(tb->cites(), live_cites[q]) << q;
    EXPECT_TRUE(reported("st_search_idx")) << q;
  }
  EXPECT_EQ(wa->calls().size(), fetches);  // nothing was read from the connector

  // What the answer holds.
  const std::string& out = live["договор"];
  auto ls = lines_of(out);
  ASSERT_GT(ls.size(), 2u);
  // The answer starts with a newline, so the first split line is empty.
  EXPECT_EQ(ls[0], "");
  // Работа: windows 2..8 and 4..10 merge, then 27..33; each message once, hits marked.
  std::vector<std::string> want = {"", "## Работа — совпадений: 3"};
  int label = 0;
  // Each message in the merged windows appears once. Hits are marked with "» " and context lines
  // with two spaces, and labels run c1 to c16 in output order.
  for (int i : {2, 3, 4, 5, 6, 7, 8, 9, 10, 27, 28, 29, 30, 31, 32, 33}) {
    std::string l = std::string(i == 5 || i == 7 || i == 30 ? "» " : "  ") + message::line(wa1[i]) + " ⟨c" +
                    std::to_string(++label) + "⟩";
    // A reply is quoted even when the message it answers lies outside the window, as message 30
    // quoting message 2 shows.
    if (i == 8) l += " ↩ (ответ на: «сообщение 6»)";
    if (i == 30) l += " ↩ (ответ на: «сообщение 2»)";
    want.push_back(l);
  }
  EXPECT_EQ(std::vector<std::string>(ls.begin(), ls.begin() + long(want.size())), want);
  // Большой next: its hits hold the word in their text, which ranks above a sender's name.
  // 45 counted, the first 40 shown as hits, three more as neighbours of the 40th.
  EXPECT_EQ(ls[want.size() + 1], "## Большой — совпадений: 45");
  size_t big_at = out.find("## Большой"), supply_at = out.find("## Поставки");
  ASSERT_LT(big_at, supply_at);
  auto big = out.substr(big_at, supply_at - big_at);
  // The hits shown are c0 to c39. The three messages after the fortieth, c40 to c42, appear as
  // context, so №42 is present and №43 is not.
  EXPECT_EQ(count_of(big, "\n» "), 40u);
  EXPECT_EQ(count_of(big, "\n  "), 3u);
  EXPECT_NE(big.find("договор №42"), std::string::npos);
  EXPECT_EQ(big.find("договор №43"), std::string::npos);
  // Поставки last: the sender's hit with three later neighbours.
  auto supply = lines_of(out.substr(supply_at));
  EXPECT_EQ(supply[0], "## Поставки — совпадений: 1");
  EXPECT_NE(supply[1].find("» "), std::string::npos);
  EXPECT_NE(supply[1].find("Пётр Договоров: привет 0"), std::string::npos);
  // supply[1] is the hit, and supply[2] to supply[4] are its neighbours b1 to b3.
  EXPECT_TRUE(supply[4].starts_with("  ")) << supply[4];
  EXPECT_EQ(out.find("Семья"), std::string::npos);
  // The total is 63 citations. Работа gives 16 lines, Большой 40 hits plus 3 neighbours, and
  // Поставки the hit plus 3 neighbours.
  EXPECT_EQ(live_cites["договор"].size(), 16u + 4u + 43u);

  // Short queries still find their messages.
  EXPECT_NE(live["42"].find("## Работа — совпадений: 1"), std::string::npos) << live["42"];
  EXPECT_NE(live["42"].find("## Большой — совпадений: 1"), std::string::npos);
  EXPECT_EQ(live["№"], "По запросу «№» за 30 дн. ничего не найдено.");  // no word to look for
  // Words in any order and form; with three words and no message holding all, all but one.
  EXPECT_NE(live["подписан договор"].find("## Работа — совпадений: 1\n"), std::string::npos);
  EXPECT_NE(live["подписан договор"].find("» " + message::line(wa1[7])), std::string::npos);
  EXPECT_NE(live["договоры подписаны вчера"].find("## Работа — совпадений: 1\n"), std::string::npos);
  EXPECT_EQ(live["договоры подписаны вчера"].find("Большой"), std::string::npos);
  EXPECT_EQ(live["нет такого"], "По запросу «нет такого» за 30 дн. ничего не найдено.");
}

TEST_F(SearchIndex, IndexOnlyAnswers) {
  ASSERT_TRUE(msg_index::sync({{"whatsapp", wa}}, cfg.snapshot()).errors.empty());
  auto tb = make({{"whatsapp", wa}});
  // A window of 18 days: the chat's older messages are outside it, so the hit has no
  // neighbours; the message it answers (20 days old) is still quoted from the index. "ё" and "е"
  // are one letter to the search.
  Message late = msg("wa1", "Работа", "z1", NOW - 3600, "ответ про ёлку");
  late.reply_to = "a0";
  // The late message is written to the index only; the source never holds it.
  ASSERT_EQ(msg_index::write({late}), 1);
  // The hit has no older neighbours inside the window, yet a0, 20 days old, is still quoted from
  // the index. "елк" finds "ёлку" as a prefix, with ё read as е.
  EXPECT_EQ(search(*tb, "елк", 18),
            "\n## Работа — совпадений: 1\n» " + message::line(late) + " ⟨c1⟩ ↩ (ответ на: «сообщение 0»)");
  // Personal chats with tier 2; the personal chat alone.
  std::string personal = tb->call("search_messages", {{"query", "договор"}, {"days", 30}, {"tier", 2}});
  EXPECT_TRUE(personal.starts_with("\n## Семья — совпадений: 1\n» ")) << personal;
  // A window wider than the index holds is read live.
  size_t fetches = wa->calls().size();
  // 400 days is wider than the index holds, so the search reads the source again.
  search(*tb, "договор", 400);
  EXPECT_GT(wa->calls().size(), fetches);
}

TEST_F(SearchIndex, MeaningHitsFromTheThresholdUp) {
  ASSERT_TRUE(msg_index::sync({{"whatsapp", wa}}, cfg.snapshot()).errors.empty());
  Message near = msg("wa2", "Поставки", "m1", NOW - 2 * 3600, "оплата поставки задерживается");
  Message far = msg("wa3", "Большой", "m2", NOW - 3 * 3600, "груз приедет во вторник");
  // Two fresh messages are written straight to the index, to be found by meaning only.
  ASSERT_EQ(msg_index::write({near, far}), 2);
  // Vectors with known similarities to the query: 0.80 and 0.77; everything else orthogonal.
  auto vec = [](double along) {
    std::vector<float> v(msg_index::DIM, 0.f);
    v[0] = float(along);
    v[1] = float(std::sqrt(1 - along * along));
    return v;
  };
  msg_index::Embedder e;
  e.available = [] { return true; };
  e.ready = [] { return true; };
  e.download = [](const msg_index::Progress&) { return true; };
  // Each text yields DIM floats, appended in order. The query lies on axis 0, and unrelated
  // messages lie on axis 2, orthogonal to it.
  e.embed = [&](const std::vector<std::string>& texts, std::string_view kind) {
    std::vector<float> out;
    for (const auto& t : texts) {
      std::vector<float> v(msg_index::DIM, 0.f);
      if (kind == "query") v[0] = 1;
      else if (t.find("оплата поставки") != std::string::npos) v = vec(0.80);
      else if (t.find("груз приедет") != std::string::npos) v = vec(0.77);
      else v[2] = 1;
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  };
  msg_index::set_embedder(e);
  // More than the two new messages wait for vectors, because the whole synced index is embedded
  // too.
  EXPECT_GT(msg_index::embed_pending(), 2);
  auto tb = make({{"whatsapp", wa}});
  std::string out = search(*tb, "расчёты с поставщиком");
  // The embedder is global, so it is removed right after the search, before any assertion can stop
  // the test.
  msg_index::set_embedder(std::nullopt);
  // Similarity 0.80 passes the threshold and 0.77 does not, so only the payment message is shown.
  EXPECT_TRUE(out.starts_with("\n## Поставки — совпадений: 1\n")) << out;
  EXPECT_NE(out.find("» " + message::line(near)), std::string::npos) << out;
  EXPECT_EQ(out.find("груз приедет"), std::string::npos) << out;
  EXPECT_EQ(out.find("Большой"), std::string::npos) << out;
  // Without the model: literal only.
  auto tb2 = make({{"whatsapp", wa}});
  // With no embedder, the same question finds no literal match.
  EXPECT_EQ(search(*tb2, "расчёты с поставщиком"), "По запросу «расчёты с поставщиком» за 30 дн. ничего не найдено.");
}

// ---- Teams

class TeamsTools : public ::testing::Test {
 protected:
  // TeamsSource is built on the session's auth, so its requests go to the fake Graph.
  void SetUp() override { teams = std::make_shared<TeamsSource>(auth); }

  // The references below alias members of session, which is declared first and so constructed
  // first.
  testkit::GraphSession session;
  testkit::TempHome& home = session.home;
  testkit::FakeGraph& fake = session.fake;
  std::shared_ptr<GraphAuth>& auth = session.auth;
  std::shared_ptr<TeamsSource> teams;
  config::Shared cfg{json::object()};
};

TEST_F(TeamsTools, PendingMentions) {
  namespace graph = testkit::graph;
  const std::string me = fake.user().id, team = "t-1", channel = "19:chan@thread.tacv2";
  Toolbox::Options o;
  std::vector<std::string> progress;
  o.progress = [&](const std::string& l) { progress.push_back(l); };
  Toolbox tb(tools::Sources{{"teams", teams}}, cfg, o);
  Toolbox none(tools::Sources{}, cfg, o);

  // No channels configured, or no Teams: refused before any request.
  size_t before = fake.http.requests().size();
  // With no channels configured, or with channels but no Teams source, the tool refuses without
  // sending any request.
  EXPECT_EQ(json::parse(tb.call("pending_mentions", json::object()))["error"], "teams channels not configured");
  cfg.set("teams_channels", json::array({{{"name", "Общий"}, {"team", team}, {"channel", channel}}}));
  EXPECT_EQ(json::parse(none.call("pending_mentions", json::object()))["error"], "teams channels not configured");
  EXPECT_EQ(fake.http.requests().size(), before);

  // Configured channels with no posts give the plain no-open-requests answer.
  EXPECT_EQ(tb.call("pending_mentions", {{"days", 7}}), "Незакрытых обращений нет.");
  EXPECT_EQ(progress.back(), i18n::t("st_mentions"));

  // Posts a root message by Борис that mentions the user. It returns the message's creation time
  // cut to minutes, the form the header shows.
  auto root = [&](const std::string& id, double age) {
    auto r = graph::message(id, graph::ago(age), "u-b", "Борис", "<p>Пост " + id + "</p>");
    r["mentions"] = testkit::ojson::array({graph::mention(me, "Анна")});
    fake.add_channel_message(team, channel, r);
    return r["createdDateTime"].get<std::string>().substr(0, 16);
  };
  std::string w1 = root("r1", 3600);             // two answers by others
  std::string w2 = root("r2", 10 * 86400.0);     // old, no answer at all
  root("r3", 1800);                               // answered by the user
  fake.add_reply(team, channel, "r1", graph::message("p1", graph::ago(3000), "u-v", "Вера", "смотрю"));
  fake.add_reply(team, channel, "r1", graph::message("p2", graph::ago(2000), "u-g", "Глеб", "и я"));
  fake.add_reply(team, channel, "r3", graph::message("p3", graph::ago(1000), me, fake.user().name, "готово"));

  std::string recent = "### [" + w1 + "] Общий · Борис · ВЫ НЕ ОТВЕЧАЛИ\nПост r1\n  → Вера: смотрю\n  → Глеб: и я";
  // A one-day window keeps only r1, listed with the others' replies. r3 is left out because the
  // user answered it, and the HTML paragraph tags are stripped.
  EXPECT_EQ(tb.call("pending_mentions", {{"days", 1}}), recent);
  // The default window reaches r2, ten days old, which is listed ahead of the newer r1.
  EXPECT_EQ(tb.call("pending_mentions", json::object()),
            "### [" + w2 + "] Общий · Борис · НЕТ ОТВЕТА ВООБЩЕ\nПост r2\n" + recent);
}

// ---- Teams narrowing and the chat list

TEST_F(ChatTools, LargeTeamsSelectionsReadOnlyActiveChats) {
  struct Case {
    const char* name;
    int selected;
    bool lookup_fails;
    std::vector<std::string> chat_ids;
    size_t fetched;
  } cases[] = {
      {"30 chats, 3 active", 30, false, {}, 3},
      {"the lookup fails: all of them", 30, true, {}, 30},
      {"25 chats are not narrowed", 25, false, {}, 25},
      {"requested chats are read as asked", 30, false, {"c0", "c10"}, 2},
  };
  for (const auto& c : cases) {
    auto teams = std::make_shared<testkit::FakeTeams>();
    json sel = json::array();
    for (int i = 0; i < c.selected; ++i) {
      std::string id = "c" + std::to_string(i);
      sel.push_back({{"id", id}, {"name", "Чат " + id}});
      teams->add(make_msg("teams", id, "m" + id, i < 3 ? NOW - 3600 : NOW - 5 * DAY, "текст " + id));
    }
    cfg.set("teams", sel);
    teams->fail_active(c.lookup_fails);
    auto tb = make({{"teams", teams}});
    json args = {{"days", 1}};
    if (!c.chat_ids.empty()) args["chat_ids"] = c.chat_ids;
    std::string out = tb->call("fetch_messages", args);
    ASSERT_EQ(teams->calls().size(), 1u) << c.name;
    EXPECT_EQ(teams->calls()[0].chat_ids.size(), c.fetched) << c.name;
    // The active-chat lookup runs once, and only when more than 25 chats are selected and no
    // chat_ids are given. Otherwise chats are read as selected or as asked.
    EXPECT_EQ(teams->active_calls(), c.selected > 25 && c.chat_ids.empty() ? 1 : 0) << c.name;
    EXPECT_TRUE(out.starts_with("Манифест: ")) << c.name << out;
  }
}

TEST_F(ChatTools, FetchCutKeepsExactlyTheNewestCharacters) {
  auto tg = std::make_shared<testkit::FakeSource>("telegram");
  cfg.set("telegram", json::array({{{"id", "a"}, {"name", "A"}}}));
  // Ё, №, the dash and ☕ are multi-byte in UTF-8, so character and byte counts differ.
  for (int i = 0; i < 40; ++i)
    tg->add(make_msg("telegram", "a", std::to_string(i), NOW - 4000 + i, "Ёжик №" + std::to_string(i) + " — ☕ ok"));
  auto tb = make({{"telegram", tg}});
  std::string full = tb->call("fetch_messages", {{"days", 1}});
  size_t nl = full.find('\n');
  std::string manifest = full.substr(0, nl), transcript = full.substr(nl + 1);
  EXPECT_EQ(manifest, "Манифест: chat a — 40");
  // total counts characters, not bytes, in the same units as max_chars.
  size_t total = text::length(transcript);
  // Limits run from one character to past the end of the transcript. At or above total, the answer
  // is unchanged.
  for (size_t limit : {size_t(1), size_t(7), size_t(1000), total - 1, total, total + 5}) {
    std::string out = tb->call("fetch_messages", {{"days", 1}, {"max_chars", limit}});
    if (limit >= total) {
      EXPECT_EQ(out, full) << limit;
      continue;
    }
    // head is the first total - limit characters. Dropping its bytes leaves exactly the last limit
    // characters, placed under a note that gives both counts.
    std::string head = text::cut(transcript, total - limit, "");
    EXPECT_EQ(out, manifest + "\n[обрезано: показаны последние " + std::to_string(limit) + " из " +
                       std::to_string(total) +
                       " символов. Для полной картины используй summarize_chats или сузь chat_ids/days]\n\n" +
                       transcript.substr(head.size()))
        << limit;
  }
}

class FailingList : public testkit::FakeSource {
 public:
  using FakeSource::FakeSource;
  // Listing always throws, so the test can show how the error is reported on that source's line.
  std::vector<Chat> list_chats(const ListOptions&) override { throw HttpError(503, "list down"); }
};

TEST_F(ChatTools, ListChatsOfEverySource) {
  auto wa = std::make_shared<testkit::FakeSource>("whatsapp");
  auto teams = std::make_shared<testkit::FakeTeams>();
  auto add = [](testkit::FakeSource& s, const std::string& id, const std::string& name, double ts) {
    Message m = make_msg(s.name(), id, "1", ts, "x");
    m.chat_name = name;
    s.add(m);
  };
  // Соседи is not selected, so only a listing of all chats shows it.
  add(*wa, "wa1", "Работа", NOW - 3600);
  add(*wa, "wa2", "Семья", NOW - 40 * DAY);
  add(*wa, "wa3", "Соседи", NOW - 2 * DAY);
  add(*teams, "19:t1", "Проект", NOW - 7200);
  // Семья is tier 2, and teams "all" lists every known chat with its last date. The second channel
  // has no name.
  cfg.set("whatsapp", json::array({{{"jid", "wa1"}, {"name", "Работа"}}, {{"jid", "wa2"}, {"name", "Семья"}, {"tier", 2}}}));
  cfg.set("teams", "all");
  cfg.set("teams_channels", json::array({{{"name", "Общий"}, {"team", "t"}, {"channel", "19:c1"}},
                                         {{"team", "t"}, {"channel", "19:0123456789abcdefghijklmnop@thread.tacv2"}}}));
  auto day = [](double ts) { return timefmt::local_date(ts); };
  auto tb = make({{"whatsapp", wa}, {"teams", teams}});

  // The unconnected telegram source gets its own line. The unnamed channel is shown by its id cut
  // to 24 characters.
  EXPECT_EQ(tb->call("list_chats", json::object()),
            "## whatsapp: выбрано 2\n"
            "✓ tier1 Работа (id=wa1)\n"
            "✓ tier2 Семья (id=wa2)\n"
            "- telegram: коннектор выключен или не подключён\n"
            "## teams (все чаты): 1\n"
            "✓ " + day(NOW - 7200) + " [] Проект (id=19:t1)\n"
            "## teams_channels: 2\n"
            "✓ Общий\n"
            "✓ 19:0123456789abcdefghijk");
  // With all set, every chat appears with its date, and the selected ones are ticked.
  EXPECT_EQ(tb->call("list_chats", {{"source", "whatsapp"}, {"all", true}}),
            "## whatsapp (все, выбранные отмечены): 3\n"
            "✓ " + day(NOW - 3600) + " [] Работа (id=wa1)\n"
            "✓ " + day(NOW - 40 * DAY) + " [] Семья (id=wa2)\n"
            "  " + day(NOW - 2 * DAY) + " [] Соседи (id=wa3)");
  // A source with nothing selected gives the plain answer.
  EXPECT_EQ(tb->call("list_chats", {{"source", "mail"}}), "Чаты не выбраны.");

  auto broken = make({{"telegram", std::make_shared<FailingList>("telegram")}});
  // The exception from listing becomes the source's line instead of failing the call.
  EXPECT_EQ(broken->call("list_chats", {{"source", "telegram"}, {"all", true}}),
            "- telegram: ошибка HttpError: list down");
}

// ---- voice notes

TEST_F(ChatTools, TranscribeVoice) {
  testkit::FakePrograms programs;
  // ffmpeg writes the WAV it is asked for (its last argument); whisper-cli prints the text.
  auto ffmpeg = programs.add("ffmpeg", "for a; do out=\"$a\"; done\nprintf RIFF > \"$out\"");
  auto whisper = programs.whisper_echo("  Созвон перенесли \n на пятницу ");
  home.write("models/small.bin", "model");
  transcribe::install();
  cfg.set("whisper", {{"bin", whisper.string()}, {"ffmpeg", ffmpeg.string()}, {"model", "models/small.bin"}});

  fs::path container = home.path() / "wa";
  testkit::WaFixture fixture(container);
  auto chat = fixture.chat("79990000001@s.whatsapp.net", "Анна", NOW);
  fixture.voice(chat, NOW - 60, "Media/v/note1.opus");
  WhatsAppSource::Options wo;
  wo.container = container;
  auto wa = std::make_shared<WhatsAppSource>(wo);
  auto tg = std::make_shared<testkit::FakeTelegram>();
  auto tb = make({{"whatsapp", wa}, {"telegram", tg}});
  auto bare = make({});

  // The transcript comes back with runs of whitespace and the line break collapsed to single
  // spaces, and with its ends trimmed.
  EXPECT_EQ(tb->call("transcribe_voice", {{"ref", "wa:Media/v/note1.opus"}}), "Созвон перенесли на пятницу");
  EXPECT_EQ(progress.back(), i18n::t("st_voice"));
  EXPECT_EQ(tb->call("transcribe_voice", {{"ref", "wa:Media/v/note1.opus"}}), "Созвон перенесли на пятницу");
  EXPECT_EQ(programs.calls("whisper-cli"), 1);  // the second answer came from the cache
  // The ref resolves under the container's Message folder, as the path ffmpeg received shows.
  EXPECT_NE(programs.call_args("ffmpeg")[0].find("/Message/Media/v/note1.opus "), std::string::npos);

  // A missing file, a path step, or a toolbox without WhatsApp all give the same error. A Telegram
  // ref with a source but no file gets "transcription unavailable", one without a source gets
  // "telegram disabled", and any other prefix or an empty ref gets "unknown ref".
  struct Case {
    Toolbox* tb;
    const char* ref;
    const char* error;
  } cases[] = {
      {tb.get(), "wa:Media/v/missing.opus", "bad ref or whatsapp disabled"},
      {tb.get(), "wa:../../etc/passwd", "bad ref or whatsapp disabled"},
      {bare.get(), "wa:Media/v/note1.opus", "bad ref or whatsapp disabled"},
      {tb.get(), "tg:100:5", "transcription unavailable (whisper not installed or file missing)"},
      {bare.get(), "tg:100:5", "telegram disabled"},
      {tb.get(), "mail:AAMk1", "unknown ref"},
      {tb.get(), "", "unknown ref"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::parse(c.tb->call("transcribe_voice", {{"ref", c.ref}}))["error"], c.error) << c.ref;

  // No whisper: no transcript, an error for the model.
  fixture.voice(chat, NOW - 30, "Media/v/note2.opus");
  cfg.set("whisper", {{"bin", "/nowhere/whisper-cli"}, {"ffmpeg", ffmpeg.string()}, {"model", "models/small.bin"}});
  testkit::FakePrograms no_programs(/*only=*/true);
  EXPECT_EQ(json::parse(tb->call("transcribe_voice", {{"ref", "wa:Media/v/note2.opus"}}))["error"],
            "transcription unavailable (whisper not installed or file missing)");
}

// ---- attachments

TEST_F(ChatTools, ShowAndReadAttachments) {
  testkit::FakePrograms programs;
  // The OCR script prints nothing for names containing "blank", sleeps 20 s for names containing
  // "slow", and otherwise prints one line.
  programs.add("tesseract", "case \"$1\" in *blank*) ;; *slow*) sleep 20 ;; *) echo 'Итого 42 000';; esac");
  testkit::TempDir tmp;
  testkit::write_pdf(tmp.path() / "a.pdf", {"Invoice 42"});
  std::string pdf = *json_store::read_text(tmp.path() / "a.pdf");

  auto mail = std::make_shared<testkit::FakeMail>();
  mail->add_attachment("m1", {"фото 1.png", "png one", "image/png"});
  mail->add_attachment("m1", {"blank.png", "png two", "image/png"});
  mail->add_attachment("m1", {"doc.pdf", pdf, "application/pdf"});
  mail->add_attachment("m1", {"notes.txt", "Оплата до пятницы", "text/plain"});
  // data.bin has no MIME type.
  mail->add_attachment("m1", {"data.bin", "\x01\x02", ""});
  mail->add_attachment("m1", {"empty.txt", "", "text/plain"});
  mail->add_attachment("m1", {"README", "x", ""});
  mail->add_attachment("m2", {"slow.jpg", "jpeg", "image/jpeg"});
  mail->add_attachment("m3", {"only.pdf", pdf, "application/pdf"});
  auto tb = make({{"mail", mail}});

  // Shown: the pictures only, as a block for the chat, nothing asked.
  EXPECT_EQ(tb->call("show_attachment", {{"ref", "mail:m1"}}),
            "Картинки уже показаны пользователю в чате: фото 1.png, blank.png. Не пересказывай их содержимое.");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (json{{"blocks",
                              {{{"type", "images"},
                                {"items",
                                 {{{"url", "/api/media?ref=mail%3Am1&name=%D1%84%D0%BE%D1%82%D0%BE%201.png"},
                                   {"name", "фото 1.png"}},
                                  {{"url", "/api/media?ref=mail%3Am1&name=blank.png"}, {"name", "blank.png"}}}}}}}}));
  EXPECT_EQ(tb->call("show_attachment", {{"ref", "mail:m1"}, {"name", "blank.png"}}),
            "Картинки уже показаны пользователю в чате: blank.png. Не пересказывай их содержимое.");
  EXPECT_EQ(blocks.back()["blocks"][0]["items"].size(), 1u);
  // A message with no pictures, or a ref that does not exist, gives an error and sends no block,
  // so the count stays at two.
  for (const char* ref : {"mail:m3", "mail:nope"})
    EXPECT_EQ(json::parse(tb->call("show_attachment", {{"ref", ref}}))["error"], "no images in attachment") << ref;
  EXPECT_EQ(blocks.size(), 2u);

  // Read: the first five files, each in its own block.
  progress.clear();
  // Without a name, the first five attachments are read in order, leaving out empty.txt and
  // README. blank.png gets a no-text note, and data.bin a pointer to open_attachment.
  EXPECT_EQ(tb->call("read_attachment", {{"ref", "mail:m1"}}),
            "=== фото 1.png ===\n[текст с фото] Итого 42 000\n\n"
            "=== blank.png ===\n[на фото не нашлось текста — или OCR недоступен]\n\n"
            "=== doc.pdf ===\nInvoice 42\n\n"
            "=== notes.txt ===\nОплата до пятницы\n\n"
            "=== data.bin ===\n[формат .bin не читается как текст — предложи пользователю открыть файл через "
            "open_attachment]");
  // The whole call reports a single status line.
  EXPECT_EQ(progress, std::vector<std::string>{i18n::t("st_attach")});
  struct Case {
    const char* ref;
    const char* name;
    std::string want;
  } cases[] = {
      {"mail:m1", "empty.txt", "=== empty.txt ===\n[пусто — возможно, скан без текстового слоя]"},
      {"mail:m1", "README",
       "=== README ===\n[формат без расширения не читается как текст — предложи пользователю открыть файл через "
       "open_attachment]"},
      {"mail:m3", "other.pdf", "=== only.pdf ===\nInvoice 42"},  // no such name: every file
      {"mail:nope", "", R"({"error": "attachment not found"})"},
      {"tg:-100:7", "", R"({"error": "attachment not found"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tb->call("read_attachment", {{"ref", c.ref}, {"name", c.name}}), c.want) << c.ref << " " << c.name;

  // A picture whose OCR runs out of time names the failure in its block.
  transcribe::testing::set_ocr_timeout(0.3);
  std::string slow = tb->call("read_attachment", {{"ref", "mail:m2"}});
  transcribe::testing::set_ocr_timeout(0);
  EXPECT_TRUE(slow.starts_with("=== slow.jpg ===\n[не прочиталось: Timeout: ")) << slow;
}

}  // namespace
}  // namespace kelvory
