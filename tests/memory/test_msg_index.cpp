#include "memory/msg_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "support/child_test.h"
#include "support/fake_programs.h"
#include "support/fake_sources.h"
#include "support/index_data.h"
#include "support/temp_home.h"


namespace kelvory {
namespace {

namespace fs = std::filesystem;
using testkit::make_msg;

constexpr double NOW = 1748736000;  // 2025-06-01T00:00:00Z
constexpr double H = 3600, DAY = 86400;
const std::string TEAMS_CHAT = "19:a1b2@thread.v2";
const std::string CHANNEL = "t1/19:c1@thread.tacv2";

std::atomic<double> g_now{NOW};

std::optional<std::string> meta(std::string_view key) {
  auto db = msg_index::connect();
  return db.scalar_text("SELECT value FROM meta WHERE key = ?", key);
}

std::int64_t rows(std::string_view source, std::string_view chat_id = "") {
  auto db = msg_index::connect();
  if (chat_id.empty()) return *db.scalar_int("SELECT count(*) FROM messages WHERE source = ?", source);
  return *db.scalar_int("SELECT count(*) FROM messages WHERE source = ? AND chat_id = ?", source, chat_id);
}

std::int64_t vectors(std::string_view source) {
  auto db = msg_index::connect();
  return *db.scalar_int("SELECT count(*) FROM vec WHERE source = ?", source);
}

std::set<std::string> ids(const std::vector<Message>& ms) {
  std::set<std::string> out;
  for (const auto& m : ms) out.insert(m.source + ":" + m.chat_id + ":" + m.id);
  return out;
}

// Bag of words hashed into DIM dimensions, unit length: equal texts are similar, unrelated
// texts are not. Counts the texts it embedded.
struct FakeEmbedder {
  std::atomic<int> embedded{0};
  msg_index::Embedder hook() {
    msg_index::Embedder e;
    e.available = [] { return true; };
    e.ready = [] { return true; };
    e.embed = [this](const std::vector<std::string>& texts, std::string_view) {
      std::vector<float> out(texts.size() * msg_index::DIM, 0.f);
      for (size_t i = 0; i < texts.size(); ++i) {
        std::string t = text::fold(texts[i]);
        // the passage form "<chat> · <sender>: <text>" embeds like its text alone
        if (auto p = t.find(": "); p != std::string::npos && t.find(" · ") < p) t = t.substr(p + 2);
        for (const auto& w : text::split(t, ' ')) {
          if (w.empty()) continue;
          out[i * msg_index::DIM + std::hash<std::string>{}(w) % msg_index::DIM] += 1.f;
        }
        float n = 0;
        for (int k = 0; k < msg_index::DIM; ++k) n += out[i * msg_index::DIM + k] * out[i * msg_index::DIM + k];
        n = std::sqrt(std::max(n, 1e-12f));
        for (int k = 0; k < msg_index::DIM; ++k) out[i * msg_index::DIM + k] /= n;
      }
      embedded += int(texts.size());
      return out;
    };
    return e;
  }
};

class MsgIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = NOW;
    timefmt::set_clock([] { return g_now.load(); });
    wa = std::make_shared<testkit::FakeSource>("whatsapp");
    tg = std::make_shared<testkit::FakeTelegram>();
    teams = std::make_shared<testkit::FakeTeams>();
    mail = std::make_shared<testkit::FakeMail>();
    cfg = json::parse(R"({
      "me": ["Алексей Смирнов"],
      "eula_accepted": "2025-01-01",
      "whatsapp": [{"jid": "wa1", "name": "Работа", "tier": 1}, {"jid": "wa2", "name": "Семья", "tier": 2},
                   {"jid": "wa3", "name": "Соседи", "tier": 3}],
      "telegram": [{"id": "-1001", "name": "TG group"}],
      "teams": [{"id": "19:a1b2@thread.v2", "name": "Team chat", "tier": 1}],
      "teams_channels": [{"name": "Общий", "team": "t1", "channel": "19:c1@thread.tacv2"}]
    })");
  }
  void TearDown() override {
    timefmt::set_clock({});
    msg_index::set_embedder(std::nullopt);
    msg_index::set_attachment_resolver({});
  }

  msg_index::Sources all() const {
    return {{"whatsapp", wa}, {"telegram", tg}, {"teams", teams}, {"mail", mail}};
  }

  // One message in each selected chat, channel and mail folder, plus one in the tier-3 chat.
  void seed(double ts = NOW - 2 * H) {
    wa->add(make_msg("whatsapp", "wa1", "w1", ts, "Алексей, посмотри договор"));
    wa->add(make_msg("whatsapp", "wa2", "w2", ts, "ужин в семь вечера"));
    wa->add(make_msg("whatsapp", "wa3", "w3", ts, "соседи шумят"));
    tg->add(make_msg("telegram", "-1001", "t1", ts, "релиз завтра"));
    teams->add(make_msg("teams", TEAMS_CHAT, "1001", ts, "созвон в 15:00", "Pedro"));
    teams->add_post("t1", "19:c1@thread.tacv2", "2001", ts, "пост в канале");
    mail->add(make_msg("mail", "inbox", "AAMk1", ts, "Тема: счёт", "Бухгалтерия"));
  }

  testkit::TempHome home;
  std::shared_ptr<testkit::FakeSource> wa;
  std::shared_ptr<testkit::FakeTelegram> tg;
  std::shared_ptr<testkit::FakeTeams> teams;
  std::shared_ptr<testkit::FakeMail> mail;
  json cfg;
};

// ---- sync

TEST_F(MsgIndex, FirstSyncWritesEverySourceAndStampsTheIndex) {
  seed();
  Message full = make_msg("whatsapp", "wa1", "w9", NOW - H, "ответ", "Я", true);
  full.kind = "doc";
  full.media_ref = "wa:Media/1/a.pdf";
  full.link = "https://example.invalid/m/9";
  full.reply_to = "w1";
  wa->add(full);
  std::vector<std::string> progress;
  auto st = msg_index::sync(all(), cfg, std::nullopt, [&](const std::string& s) { progress.push_back(s); });

  EXPECT_TRUE(st.errors.empty()) << text::join(st.errors, "; ");
  EXPECT_EQ(st.added, 7);  // everything but the tier-3 chat
  EXPECT_EQ(rows("whatsapp", "wa3"), 0);
  EXPECT_EQ(rows("teams_channel", CHANNEL), 1);
  EXPECT_EQ(rows("mail"), 1);
  EXPECT_EQ(progress.front(), "index: whatsapp…");

  // First pass: every source from its backfill depth; personal chats transcribed.
  auto calls = wa->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].chat_ids, std::vector<std::string>{"wa1"});
  EXPECT_FALSE(calls[0].transcribe);
  EXPECT_EQ(calls[1].chat_ids, std::vector<std::string>{"wa2"});
  EXPECT_TRUE(calls[1].transcribe);
  EXPECT_DOUBLE_EQ(calls[0].since, NOW - 365 * DAY);
  EXPECT_DOUBLE_EQ(teams->calls()[0].since, NOW - 90 * DAY);

  EXPECT_EQ(meta("wm:whatsapp"), timefmt::iso_utc(NOW));
  EXPECT_EQ(meta("chats:whatsapp"), R"(["wa1","wa2"])");
  EXPECT_TRUE(meta("wm:mail") && meta("wm:teams_channels"));
  EXPECT_NEAR(msg_index::last_sync(), NOW, 1);
  EXPECT_EQ(meta("history_days"), "365");
  EXPECT_TRUE(msg_index::fresh());
  EXPECT_FALSE(msg_index::history_pending());

  // Records come back as they went in; the mention got its marker, the user's own line did not.
  auto got = msg_index::get("whatsapp", "wa1", "w9");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_me);
  EXPECT_EQ(got->kind, "doc");
  EXPECT_EQ(got->media_ref, full.media_ref);
  EXPECT_EQ(got->link, full.link);
  EXPECT_EQ(got->reply_to, "w1");
  EXPECT_DOUBLE_EQ(got->ts, NOW - H);
  EXPECT_EQ(msg_index::get("whatsapp", "wa1", "w1")->text, std::string("Алексей, посмотри договор ") + std::string(ME_MARK));
  EXPECT_EQ(msg_index::get("telegram", "-1001", "t1")->text, "релиз завтра");
  EXPECT_FALSE(msg_index::get("whatsapp", "wa1", "nope"));

  // The next pass reads from the watermark minus the overlap; re-read rows are not duplicated.
  g_now = NOW + H;
  wa->clear_calls();
  st = msg_index::sync(all(), cfg);
  EXPECT_DOUBLE_EQ(wa->calls()[0].since, NOW - 6 * H);
  EXPECT_EQ(msg_index::count(), 7);
}

TEST_F(MsgIndex, MailFailureKeepsChatSourcesAndLeavesMailWatermark) {
  seed();
  mail->fail("mailbox is unavailable because the server answered with status 503 and a long explanation");
  auto st = msg_index::sync(all(), cfg);

  ASSERT_EQ(st.errors.size(), 1u);
  EXPECT_EQ(st.errors[0], "mail: HttpError: " +
                              text::cut("mailbox is unavailable because the server answered with status 503 and a "
                                        "long explanation",
                                        60, ""));
  EXPECT_EQ(rows("whatsapp"), 2);
  EXPECT_EQ(rows("teams"), 1);
  EXPECT_EQ(meta("wm:whatsapp"), timefmt::iso_utc(NOW));
  EXPECT_EQ(meta("wm:teams"), timefmt::iso_utc(NOW));
  EXPECT_FALSE(meta("wm:mail"));
  EXPECT_EQ(msg_index::last_sync(), 0);
  EXPECT_FALSE(meta("first_sync"));
  EXPECT_FALSE(msg_index::fresh());

  // Once mail answers again it is read from its depth, and the sync is stamped.
  mail->fail(std::nullopt);
  mail->clear_calls();
  g_now = NOW + H;
  st = msg_index::sync(all(), cfg);
  EXPECT_TRUE(st.errors.empty());
  EXPECT_DOUBLE_EQ(mail->calls()[0].since, NOW + H - 365 * DAY);
  EXPECT_EQ(rows("mail"), 1);
  EXPECT_NEAR(msg_index::last_sync(), NOW + H, 1);
}

TEST_F(MsgIndex, SwitchedOffConnectorIsPurgedButAFailedOpenKeepsItsRows) {
  seed();
  FakeEmbedder fe;
  msg_index::set_embedder(fe.hook());
  ASSERT_TRUE(msg_index::sync(all(), cfg).errors.empty());
  msg_index::embed_pending();
  ASSERT_EQ(vectors("telegram"), 1);

  // Telegram could not be opened (no session): nothing of it is deleted.
  auto without_tg = all();
  without_tg.erase("telegram");
  msg_index::sync(without_tg, cfg);
  EXPECT_EQ(rows("telegram"), 1);
  EXPECT_EQ(vectors("telegram"), 1);
  EXPECT_TRUE(meta("wm:telegram"));

  // Switched off: rows, vectors and watermark go.
  cfg["connectors"] = {{"telegram", false}};
  msg_index::sync(without_tg, cfg);
  EXPECT_EQ(rows("telegram"), 0);
  EXPECT_EQ(vectors("telegram"), 0);
  EXPECT_FALSE(meta("wm:telegram"));
  EXPECT_EQ(rows("whatsapp"), 2);

  // purge_source at the switch: Teams takes its channel posts along.
  msg_index::purge_source("teams");
  EXPECT_EQ(rows("teams"), 0);
  EXPECT_EQ(rows("teams_channel"), 0);
  EXPECT_EQ(vectors("teams"), 0);
  EXPECT_FALSE(meta("wm:teams"));
  EXPECT_FALSE(meta("wm:teams_channels"));
}

TEST_F(MsgIndex, DeselectedChatGoesAndComesBackWithItsHistory) {
  wa->add(make_msg("whatsapp", "wa1", "a", NOW - 100 * DAY, "старое сообщение"));
  wa->add(make_msg("whatsapp", "wa2", "b", NOW - 200 * DAY, "давнее семейное"));
  wa->add(make_msg("whatsapp", "wa2", "c", NOW - H, "свежее семейное"));
  msg_index::Sources only_wa{{"whatsapp", wa}};
  msg_index::sync(only_wa, cfg);
  ASSERT_EQ(rows("whatsapp", "wa2"), 2);

  // Deselected: its rows go at the next sync, even when WhatsApp itself fails this time.
  json narrowed = cfg;
  narrowed["whatsapp"] = json::array({cfg["whatsapp"][0]});
  wa->fail("database locked");
  g_now = NOW + H;
  EXPECT_EQ(msg_index::sync(only_wa, narrowed).errors.size(), 1u);
  EXPECT_EQ(rows("whatsapp", "wa2"), 0);
  EXPECT_EQ(rows("whatsapp", "wa1"), 1);

  // Selected again before a successful pass: treated as new and backfilled in full.
  wa->fail(std::nullopt);
  g_now = NOW + 2 * H;
  msg_index::sync(only_wa, cfg);
  EXPECT_EQ(rows("whatsapp", "wa2"), 2);
}

TEST_F(MsgIndex, NewlySelectedChatIsBackfilledToItsSourceDepth) {
  seed();
  msg_index::sync(all(), cfg);
  wa->add(make_msg("whatsapp", "wa4", "old", NOW - 300 * DAY, "годовая история"));
  wa->add(make_msg("whatsapp", "wa4", "older", NOW - 370 * DAY, "за пределом хранения"));
  teams->add(make_msg("teams", "19:new@thread.v2", "9", NOW - 80 * DAY, "teams history"));
  teams->add(make_msg("teams", "19:new@thread.v2", "8", NOW - 100 * DAY, "deeper than Teams reads"));
  cfg["whatsapp"].push_back({{"jid", "wa4"}, {"name", "Новый"}});
  cfg["teams"].push_back({{"id", "19:new@thread.v2"}, {"name", "New"}});
  g_now = NOW + H;
  wa->clear_calls();
  auto st = msg_index::sync(all(), cfg);

  EXPECT_TRUE(st.errors.empty());
  EXPECT_TRUE(msg_index::get("whatsapp", "wa4", "old"));
  EXPECT_FALSE(msg_index::get("whatsapp", "wa4", "older"));
  EXPECT_TRUE(msg_index::get("teams", "19:new@thread.v2", "9"));
  EXPECT_FALSE(msg_index::get("teams", "19:new@thread.v2", "8"));
  // The backfill asked only for the new chat.
  auto calls = wa->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].chat_ids, std::vector<std::string>{"wa4"});
  EXPECT_DOUBLE_EQ(calls[2].since, NOW + H - 365 * DAY);
  EXPECT_EQ(meta("chats:whatsapp"), R"(["wa1","wa2","wa4"])");
}

// Each kind of partial read: the message that arrived while a chat (or the mailbox) could not be
// read is not lost once the watermark has moved on past it for everything else.
TEST_F(MsgIndex, PartialReadsKeepTheirStartUntilTheGapIsRead) {
  struct Case {
    const char* what;
    std::function<testkit::FakeSource&()> source;
    std::string chat;                       // empty: the whole source
    std::function<void(testkit::FakeSource&, const std::string&, bool)> broken;
  };
  auto unreadable = [](testkit::FakeSource& s, const std::string& chat, bool on) { s.unreadable(chat, on); };
  auto short_read = [](testkit::FakeSource& s, const std::string&, bool on) {
    s.read_short(on ? std::optional<double>(NOW) : std::nullopt);  // nothing newer than NOW comes back
  };
  const std::vector<Case> cases = {
      {"telegram chat access error", [this]() -> testkit::FakeSource& { return *tg; }, "-1001", unreadable},
      {"teams chat skipped", [this]() -> testkit::FakeSource& { return *teams; }, TEAMS_CHAT, unreadable},
      {"whatsapp older snapshot", [this]() -> testkit::FakeSource& { return *wa; }, "wa1", short_read},
      {"mail stopped short", [this]() -> testkit::FakeSource& { return *mail; }, "", short_read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(msg_index::db_path().parent_path());
    SetUp();
    seed();
    ASSERT_TRUE(msg_index::sync(all(), cfg).errors.empty());
    auto& src = c.source();
    std::string chat = c.chat.empty() ? "inbox" : c.chat;
    src.add(make_msg(src.name(), chat, "late", NOW + H, "пришло, пока чат не читался"));

    // Two passes that cannot read it; the second moves the other chats' watermark past it.
    c.broken(src, c.chat, true);
    for (double at : {NOW + 2 * H, NOW + 20 * H}) {
      g_now = at;
      auto st = msg_index::sync(all(), cfg);
      ASSERT_EQ(st.errors.size(), 1u);
      EXPECT_NE(st.errors[0].find(src.name() + ": PartialRead: "), std::string::npos) << st.errors[0];
      EXPECT_FALSE(msg_index::fresh());
      EXPECT_FALSE(msg_index::get(src.name(), chat, "late"));
    }
    EXPECT_NEAR(msg_index::last_sync(), NOW, 1);  // not stamped by a partial pass
    if (c.chat.empty()) EXPECT_EQ(meta("wm:mail"), timefmt::iso_utc(NOW));
    else EXPECT_EQ(meta("wm:" + src.name()), timefmt::iso_utc(NOW + 20 * H));

    // Readable again: the gap is read from where it began, and the index is fresh once more.
    c.broken(src, c.chat, false);
    g_now = NOW + 40 * H;
    auto st = msg_index::sync(all(), cfg);
    EXPECT_TRUE(st.errors.empty()) << text::join(st.errors, "; ");
    EXPECT_TRUE(msg_index::get(src.name(), chat, "late"));
    EXPECT_TRUE(msg_index::fresh());
    auto db = msg_index::connect();
    EXPECT_FALSE(db.scalar_int("SELECT 1 FROM meta WHERE key LIKE 'gap:%'"));
  }
}

TEST_F(MsgIndex, FirstFillReadInPartClaimsNoCoverage) {
  seed();
  auto without_mail = all();
  without_mail.erase("mail");
  ASSERT_TRUE(msg_index::sync(without_mail, cfg).errors.empty());

  // Mail connected later; its first fill comes back short: nothing of it is claimed.
  mail->read_short(NOW - 100 * DAY);
  g_now = NOW + H;
  EXPECT_EQ(msg_index::sync(all(), cfg).errors.size(), 1u);
  EXPECT_EQ(msg_index::coverage_days(std::vector<std::string>{"mail"}), 0);
  EXPECT_GT(msg_index::coverage_days(std::vector<std::string>{"whatsapp"}), 360);
  EXPECT_FALSE(msg_index::fresh());
  EXPECT_FALSE(meta("wm:mail"));

  // Read whole at the next pass, from its full depth: a year, as the fill reached.
  mail->read_short(std::nullopt);
  mail->clear_calls();
  g_now = NOW + 2 * H;
  EXPECT_TRUE(msg_index::sync(all(), cfg).errors.empty());
  EXPECT_DOUBLE_EQ(mail->calls().at(0).since, NOW + 2 * H - 365 * DAY);
  EXPECT_NEAR(msg_index::coverage_days(std::vector<std::string>{"mail"}), 365, 0.01);
  EXPECT_TRUE(msg_index::get("mail", "inbox", "AAMk1"));
  EXPECT_TRUE(msg_index::fresh());
}

TEST_F(MsgIndex, ChatsSelectedAfterDeselectingAllGetTheirYear) {
  wa->add(make_msg("whatsapp", "wa1", "a", NOW - 100 * DAY, "старое рабочее"));
  wa->add(make_msg("whatsapp", "wa2", "b", NOW - 200 * DAY, "давнее семейное"));
  msg_index::Sources only_wa{{"whatsapp", wa}};
  ASSERT_TRUE(msg_index::sync(only_wa, cfg).errors.empty());
  ASSERT_EQ(rows("whatsapp"), 2);

  json none = cfg;
  none["whatsapp"] = json::array();
  g_now = NOW + H;
  msg_index::sync(only_wa, none);
  ASSERT_EQ(rows("whatsapp"), 0);

  // Selected again after everything was deselected, and again after a purge.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    g_now = NOW + (2 + round) * H;
    EXPECT_TRUE(msg_index::sync(only_wa, cfg).errors.empty());
    EXPECT_TRUE(msg_index::get("whatsapp", "wa1", "a"));
    EXPECT_TRUE(msg_index::get("whatsapp", "wa2", "b"));
    msg_index::purge_source("whatsapp");
  }
}

TEST_F(MsgIndex, LargeTeamsSelectionIsNarrowedToActiveChats) {
  json sel = json::array();
  for (int i = 0; i < 40; ++i) {
    std::string id = "19:chat" + std::to_string(i) + "@thread.v2";
    sel.push_back({{"id", id}, {"name", "chat " + std::to_string(i)}});
    // Five chats talk in the window, the rest went quiet long before it.
    double ts = i < 5 ? NOW - H : NOW - 200 * DAY;
    teams->add(make_msg("teams", id, std::to_string(i), ts, "hello"));
  }
  cfg["teams"] = sel;
  msg_index::Sources only_teams{{"teams", teams}};
  msg_index::sync(only_teams, cfg);
  auto calls = teams->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].chat_ids.size(), 5u);
  EXPECT_EQ(rows("teams"), 5);
  EXPECT_NE(meta("chats:teams").value_or("").find("19:chat39@thread.v2"), std::string::npos);

  // The active-chat lookup fails: the whole selection is read.
  teams->fail_active(true);
  teams->clear_calls();
  g_now = NOW + 2 * H;
  EXPECT_TRUE(msg_index::sync(only_teams, cfg).errors.empty());
  EXPECT_EQ(teams->calls()[0].chat_ids.size(), 40u);

  // "all" reads the active chats of the window.
  teams->fail_active(false);
  teams->clear_calls();
  cfg["teams"] = "all";
  msg_index::sync(only_teams, cfg);
  EXPECT_EQ(teams->calls()[0].chat_ids.size(), 5u);
}

TEST_F(MsgIndex, ChannelsLoadByTheirSelectionNameAndFollowTheConfiguration) {
  seed();
  teams->add_post("t2", "19:other@thread.tacv2", "3001", NOW - H, "чужой канал");
  msg_index::sync(all(), cfg);
  EXPECT_EQ(rows("teams_channel"), 1);  // only the configured channel is read

  auto ch = msg_index::load(7, std::vector<std::string>{"teams_channels"});
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].source, "teams_channel");
  EXPECT_EQ(ch[0].chat_id, CHANNEL);
  EXPECT_EQ(ids(msg_index::load(7, std::vector<std::string>{"teams"})), std::set<std::string>{"teams:" + TEAMS_CHAT + ":1001"});
  EXPECT_EQ(msg_index::load(7).size(), 6u);

  // A channel removed from the configuration is erased at the next sync.
  cfg["teams_channels"] = json::array();
  msg_index::sync(all(), cfg);
  EXPECT_EQ(rows("teams_channel"), 0);
}

TEST_F(MsgIndex, RetentionAndPlaceholdersAndHostileChatIds) {
  const std::string odd = "x') OR 1=1; DROP TABLE messages; --";
  cfg["whatsapp"] = json::array({{{"jid", odd}, {"name", "odd"}}, {{"jid", "wa1"}, {"name", "w"}}});
  wa->add(make_msg("whatsapp", odd, "1", NOW - H, "текст"));
  wa->add(make_msg("whatsapp", "wa1", "2", NOW - H, "текст"));
  wa->add(message::note("whatsapp", "wa1", "w", NOW - H, "[источник недоступен: boom]"));
  wa->add(message::note("whatsapp", odd, "odd", NOW - H, "[чат пропущен]"));
  msg_index::Sources only_wa{{"whatsapp", wa}};
  msg_index::sync(only_wa, cfg);
  EXPECT_EQ(rows("whatsapp", odd), 2);
  EXPECT_EQ(rows("whatsapp"), 3);  // the placeholder is not written, other notes are

  // Deselecting the odd id removes exactly its rows; the rest of the table stays.
  cfg["whatsapp"] = json::array({{{"jid", "wa1"}, {"name", "w"}}});
  msg_index::sync(only_wa, cfg);
  EXPECT_EQ(rows("whatsapp", odd), 0);
  EXPECT_EQ(rows("whatsapp", "wa1"), 1);

  // A year later the rows age out at the next sync.
  g_now = NOW + 366 * DAY;
  msg_index::sync(only_wa, cfg);
  EXPECT_EQ(msg_index::count(), 0);
}

// ---- reading

TEST_F(MsgIndex, ReadingWindowsTiersThreadsAndCounts) {
  // wa1 work chat with 12 messages, wa2 personal, mail.
  wa->add_series("wa1", "Работа", 12, NOW - H, 60, "m");
  wa->add(make_msg("whatsapp", "wa2", "p", NOW - 3 * DAY, "личное"));
  wa->add(make_msg("whatsapp", "wa2", "old", NOW - 10 * DAY, "давнее личное"));
  mail->add(make_msg("mail", "inbox", "AAMk1", NOW - 2 * H, "письмо"));
  Message ev = message::note("whatsapp", "wa1", "Работа", NOW - 30, "[чат недоступен]");
  wa->add(ev);
  ASSERT_TRUE(msg_index::sync(all(), cfg).errors.empty());

  auto week = msg_index::load(7);
  EXPECT_EQ(week.size(), 15u);
  EXPECT_TRUE(std::is_sorted(week.begin(), week.end(), [](auto& a, auto& b) { return a.ts < b.ts; }));
  EXPECT_EQ(msg_index::load(7, std::nullopt, msg_index::Tiers{2}, cfg).size(), 1u);
  EXPECT_EQ(msg_index::load(7, std::nullopt, msg_index::Tiers{1}, cfg).size(), 14u);
  EXPECT_EQ(msg_index::load(30, std::vector<std::string>{"whatsapp"}, msg_index::Tiers{2}, cfg).size(), 2u);
  EXPECT_EQ(msg_index::load(7, std::vector<std::string>{"mail"})[0].kind, "text");

  // Tier map: only chats whose tier is not 1; read from config.yaml when none is given.
  auto tiers = msg_index::chat_tiers(cfg);
  EXPECT_EQ(tiers.size(), 2u);
  EXPECT_EQ((tiers[{"whatsapp", "wa3"}]), 3);
  auto pass2 = msg_index::tier_filter(msg_index::Tiers{2}, cfg);
  EXPECT_TRUE(pass2(make_msg("whatsapp", "wa2", "x", 0, "")));
  EXPECT_FALSE(pass2(make_msg("mail", "inbox", "x", 0, "")));
  EXPECT_TRUE(msg_index::tier_filter(std::nullopt)(make_msg("whatsapp", "wa3", "x", 0, "")));

  // Counts: strictly newer, events excluded, tier filter applied.
  EXPECT_EQ(msg_index::count(), 16);
  EXPECT_EQ(msg_index::count_since(NOW - 3 * DAY), 13);
  EXPECT_EQ(msg_index::count_since(NOW - 4 * DAY, msg_index::Tiers{2}, cfg), 1);
  EXPECT_EQ(msg_index::count_since(NOW - 4 * DAY, msg_index::Tiers{1}, cfg), 13);

  // Thread: the first message of a chat brings the five that follow; attachment rows stay out.
  Message att = make_msg("whatsapp", "wa1", "m0#att:a.txt", NOW - H - 11 * 60 + 30, "[вложение]");
  att.kind = "attachment";
  msg_index::write({att});
  auto th = msg_index::thread("whatsapp", "wa1", "m0");
  ASSERT_EQ(th.size(), 6u);
  EXPECT_EQ(th[0].id, "m0");
  EXPECT_EQ(th[5].id, "m5");
  th = msg_index::thread("whatsapp", "wa1", "m6", 2);
  ASSERT_EQ(th.size(), 5u);
  EXPECT_EQ(th[0].id, "m4");
  EXPECT_EQ(th[4].id, "m8");
  EXPECT_TRUE(msg_index::thread("whatsapp", "wa1", "missing").empty());

  // The search window keeps every row of the chat, attachment rows and equal times included.
  auto m1 = *msg_index::get("whatsapp", "wa1", "m1");
  auto win = msg_index::neighbours(m1, 3, 1, 7);
  ASSERT_EQ(win.size(), 4u);
  EXPECT_EQ(win[0].id, "m0");
  EXPECT_EQ(win[1].id, "m0#att:a.txt");
  EXPECT_EQ(win[2].id, "m1");
  EXPECT_EQ(win[3].id, "m2");
  Message twin = make_msg("whatsapp", "wa1", "m1b", m1.ts, "same minute");
  msg_index::write({twin});
  win = msg_index::neighbours(m1, 0, 2, 7);
  ASSERT_EQ(win.size(), 3u);
  EXPECT_EQ(win[1].id, "m1b");
  EXPECT_EQ(win[2].id, "m2");
}

// A window reads the same rows in the same order (time, then writing order) whether the rows were
// written in time order or not, and whether older history was written after it.
TEST_F(MsgIndex, WindowsKeepTimeOrderWhateverTheWritingOrder) {
  auto m = [](const std::string& id, double ts) { return make_msg("whatsapp", "wa1", id, ts, "t " + id); };
  auto order = [] {
    std::vector<std::string> out;
    for (const auto& x : msg_index::load(1)) out.push_back(x.id);
    return out;
  };
  msg_index::write({m("a", NOW - 3 * H), m("b", NOW - 2 * H), m("c", NOW - H)});
  msg_index::write({m("d", NOW - 5 * H), m("e", NOW - 2 * H)});  // earlier, and a tie with "b"
  EXPECT_EQ(order(), (std::vector<std::string>{"d", "a", "b", "e", "c"}));
  std::vector<Message> history;
  for (int i = 0; i < 50; ++i) history.push_back(m("h" + std::to_string(i), NOW - (100 + i) * DAY));
  msg_index::write(history);
  msg_index::write({m("f", NOW - 4 * H)});
  EXPECT_EQ(order(), (std::vector<std::string>{"d", "f", "a", "b", "e", "c"}));
  EXPECT_EQ(msg_index::load(365).size(), 56u);
}

TEST_F(MsgIndex, FreshnessAndCoverageFollowWhatTheIndexHolds) {
  EXPECT_FALSE(msg_index::fresh());
  EXPECT_EQ(msg_index::coverage_days(), 0);
  seed();
  msg_index::sync(all(), cfg);
  // Teams was read 90 days deep, the rest a full year.
  EXPECT_NEAR(msg_index::coverage_days(), 90, 1e-6);
  EXPECT_NEAR(msg_index::coverage_days(std::vector<std::string>{"whatsapp", "mail"}), 365, 1e-6);

  g_now = NOW + 20 * DAY;
  EXPECT_FALSE(msg_index::fresh());
  EXPECT_TRUE(msg_index::fresh(24 * 21));
  EXPECT_NEAR(msg_index::coverage_days(std::vector<std::string>{"teams_channels"}), 110, 1e-6);
  EXPECT_NEAR(msg_index::coverage_days(std::vector<std::string>{"whatsapp"}), 365, 1e-6);  // capped by retention

  // An index built before depths were recorded, 30 days deep: only what it holds.
  {
    auto db = msg_index::connect();
    db.exec("DELETE FROM meta WHERE key LIKE 'depth:%'");
    db.exec("UPDATE meta SET value = '30' WHERE key = 'history_days'");
  }
  EXPECT_NEAR(msg_index::coverage_days(std::vector<std::string>{"whatsapp"}), 50, 1e-6);
  EXPECT_TRUE(msg_index::history_pending());
}

TEST_F(MsgIndex, TextSearchFoldsCaseAndYoAndMatchesSenders) {
  wa->add(make_msg("whatsapp", "wa1", "1", NOW - H, "Пришлите СЧЁТ до пятницы"));
  wa->add(make_msg("whatsapp", "wa1", "2", NOW - H, "счетчик сломан"));
  wa->add(make_msg("whatsapp", "wa2", "3", NOW - H, "ok", "Ёлкин Сергей"));
  wa->add(make_msg("whatsapp", "wa1", "4", NOW - 100 * DAY, "старый счёт"));
  wa->add(make_msg("whatsapp", "wa1", "5", NOW - H, "a \"quoted\" OR NOT word"));
  mail->add(make_msg("mail", "inbox", "6", NOW - H, "Invoice 42 attached"));
  msg_index::sync(all(), cfg);

  struct Case {
    std::string query;
    double days;
    std::optional<msg_index::Tiers> tiers;
    msg_index::SourceNames sources;
    std::set<std::string> want;
  };
  std::vector<Case> cases = {
      {"счет", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:1", "whatsapp:wa1:2"}},
      {"до пятницы СЧЁТ", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:1"}},  // any order, "до" left out
      {"счета", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:1", "whatsapp:wa1:2"}},  // another form
      {"счёт сломан", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:2"}},     // every word needed
      {"счёт", 365, std::nullopt, std::nullopt, {"whatsapp:wa1:1", "whatsapp:wa1:2", "whatsapp:wa1:4"}},
      {"ёлкин", 7, std::nullopt, std::nullopt, {"whatsapp:wa2:3"}},           // sender
      {"ёлкин", 7, msg_index::Tiers{1}, std::nullopt, {}},                   // personal chat filtered out
      {"invoice", 7, std::nullopt, std::vector<std::string>{"mail"}, {"mail:inbox:6"}},
      {"invoice", 7, std::nullopt, std::vector<std::string>{"whatsapp"}, {}},
      {"\"quoted\" OR", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:5"}},  // query syntax is data
      {"42", 7, std::nullopt, std::nullopt, {"mail:inbox:6"}},               // shorter than a trigram
      {"4", 7, std::nullopt, std::nullopt, {}},                              // short words are whole words
      {"OK ёлкин", 7, std::nullopt, std::nullopt, {"whatsapp:wa2:3"}},       // one in the text, one in the sender
      {"a", 7, std::nullopt, std::nullopt, {"whatsapp:wa1:5"}},              // only a function word: kept
      {"нет такого", 7, std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids(msg_index::search_text(c.query, c.days, c.sources, c.tiers, cfg)), c.want) << c.query;

  // An edited message is found by its new text only, and the text index stays consistent.
  Message edited = make_msg("whatsapp", "wa1", "2", NOW - H, "термометр сломан");
  msg_index::write({edited});
  EXPECT_EQ(ids(msg_index::search_text("счетчик", 7)), std::set<std::string>{});
  EXPECT_EQ(ids(msg_index::search_text("термометр", 7)), std::set<std::string>{"whatsapp:wa1:2"});
  auto db = msg_index::connect();
  EXPECT_NO_THROW(db.exec("INSERT INTO msg_fts(msg_fts) VALUES('integrity-check')"));
  EXPECT_NO_THROW(db.exec("INSERT INTO msg_short(msg_short) VALUES('integrity-check')"));
}

// The generated archive at small size: the index reads back exactly what a brute-force filter
// over the generated messages finds.
TEST_F(MsgIndex, GeneratedArchiveAgreesWithBruteForce) {
  testkit::IndexShape shape;
  shape.messages = 6000;
  shape.chats = 60;
  shape.days = 30;
  shape.end = NOW;
  testkit::IndexData data(shape);
  auto all_msgs = data.all();
  msg_index::write(all_msgs);
  json gcfg = data.config();
  EXPECT_EQ(msg_index::count(), 6000);

  auto tier_of = msg_index::tier_filter(msg_index::Tiers{1}, gcfg);
  std::set<std::string> want_load, want_search, want_sender;
  for (const auto& m : all_msgs) {
    if (m.ts >= NOW - 7 * DAY && tier_of(m)) want_load.insert(m.ref());
    if (tier_of(m) && text::fold(m.text).find("договор") != std::string::npos) want_search.insert(m.ref());
    // "Ковалёва" is searched by its stem, in the sender and in the text
    if (text::fold(m.sender).find("ковалев") != std::string::npos ||
        text::fold(m.text).find("ковалев") != std::string::npos)
      want_sender.insert(m.ref());
  }
  auto ref_set = [](const std::vector<Message>& ms) {
    std::set<std::string> s;
    for (const auto& m : ms) s.insert(m.ref());
    return s;
  };
  EXPECT_EQ(ref_set(msg_index::load(7, std::nullopt, msg_index::Tiers{1}, gcfg)), want_load);
  EXPECT_FALSE(want_search.empty());
  EXPECT_EQ(ref_set(msg_index::search_text("Договор", 30, std::nullopt, msg_index::Tiers{1}, gcfg)), want_search);
  EXPECT_FALSE(want_sender.empty());
  EXPECT_EQ(ref_set(msg_index::search_text("Ковалёва", 30)), want_sender);
}

// Writers leave the text index's segments to the upkeep: every write adds one and none merges
// them; the upkeep folds them without changing what a search finds.
TEST_F(MsgIndex, WritersLeaveTextIndexMergingToTheUpkeep) {
  testkit::IndexShape shape;
  shape.messages = 3000;
  shape.chats = 30;
  shape.days = 30;
  shape.end = NOW;
  auto all_msgs = testkit::IndexData(shape).all();
  auto segments = [] {
    auto db = msg_index::connect();
    return *db.scalar_int("SELECT count(DISTINCT segid) FROM msg_fts_idx");
  };
  auto found = [](const char* query) {
    std::set<std::string> s;
    for (const auto& m : msg_index::search_text(query, 30)) s.insert(m.ref());
    return s;
  };
  for (size_t b = 0; b < all_msgs.size(); b += 500)
    msg_index::write(std::vector<Message>(all_msgs.begin() + long(b), all_msgs.begin() + long(b + 500)));
  EXPECT_GE(segments(), 6);
  std::set<std::string> want;
  for (const auto& m : all_msgs)
    if (text::fold(m.text).find("договор") != std::string::npos) want.insert(m.ref());
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(found("договор"), want);

  EXPECT_EQ(msg_index::tidy(msg_index::MERGE_MAX_STEPS, [] { return true; }), 0);
  EXPECT_GE(segments(), 6);
  EXPECT_GT(msg_index::tidy(), 0);
  EXPECT_LT(segments(), 4);
  EXPECT_EQ(msg_index::tidy(), 0);  // nothing left to merge
  EXPECT_EQ(found("договор"), want);
  auto db = msg_index::connect();
  EXPECT_NO_THROW(db.exec("INSERT INTO msg_fts(msg_fts) VALUES('integrity-check')"));
}

// A batch that names a message twice keeps the last one; a batch of rows stored as given (the
// overlap re-read before a watermark) counts as written but leaves the file untouched.
TEST_F(MsgIndex, RewritesKeepTheLastAndSkipUnchangedRows) {
  std::vector<Message> batch = {make_msg("whatsapp", "wa1", "1", NOW - H, "первая версия"),
                                make_msg("whatsapp", "wa1", "2", NOW - H, "соседнее сообщение"),
                                make_msg("whatsapp", "wa1", "1", NOW - H, "вторая версия")};
  EXPECT_EQ(msg_index::write(batch), 3);
  EXPECT_EQ(msg_index::count(), 2);
  EXPECT_EQ(msg_index::get("whatsapp", "wa1", "1")->text, "вторая версия");
  EXPECT_TRUE(msg_index::search_text("первая", 7).empty());

  auto watcher = msg_index::connect();
  auto version = [&] { return *watcher.scalar_int("PRAGMA data_version"); };
  auto v0 = version();
  EXPECT_EQ(msg_index::write(batch), 3);
  EXPECT_EQ(version(), v0);
  batch[1].chat_name = "Работа (новое имя)";
  msg_index::write(batch);
  EXPECT_NE(version(), v0);
  EXPECT_EQ(msg_index::get("whatsapp", "wa1", "2")->chat_name, "Работа (новое имя)");
}

// ---- names, modes

TEST(MsgIndexNames, UserNamePatternMatchesWholeWordsOnly) {
  json cfg = {{"me", {"Алексей Смирнов", "+7 916", "A.B+", "я"}}};
  msg_index::NamePattern p(cfg, std::string("Alexey Smirnov"));
  EXPECT_EQ(p.words(), (std::vector<std::string>{"A.B+", "Alexey", "Smirnov", "Алексей", "Смирнов"}));
  struct Case {
    const char* text;
    bool hit;
  };
  for (auto c : std::vector<Case>{{"Смирнов, глянь", true},
                                  {"смирнову передай", false},
                                  {"привет АЛЕКСЕЙ!", true},
                                  {"@alexey check", true},
                                  {"alexey_bot", false},
                                  {"A.B+ done", true},
                                  {"AxB+ done", false},
                                  {"я тут", false}})
    EXPECT_EQ(p.matches(c.text), c.hit) << c.text;
  EXPECT_TRUE(msg_index::NamePattern(json::object(), std::nullopt).empty());

  std::vector<Message> ms = {make_msg("whatsapp", "c", "1", 0, "Алексей, привет"),
                             make_msg("whatsapp", "c", "2", 0, "Алексей, это я", "Я", true),
                             make_msg("mail", "inbox", "3", 0, "Алексей, письмо"),
                             make_msg("telegram", "c", "4", 0, std::string("Алексей ") + std::string(ME_MARK))};
  msg_index::mark(ms, p);
  EXPECT_TRUE(text::ends_with(ms[0].text, std::string(" ") + std::string(ME_MARK)));
  EXPECT_EQ(ms[1].text, "Алексей, это я");
  EXPECT_EQ(ms[2].text, "Алексей, письмо");
  EXPECT_EQ(ms[3].text, std::string("Алексей ") + std::string(ME_MARK));
}

TEST_F(MsgIndex, DatabaseFolderAndFilesArePrivate) {
  msg_index::write({make_msg("whatsapp", "wa1", "1", NOW, "x")});
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0u;
  };
  auto db = msg_index::db_path();
  EXPECT_EQ(mode(db.parent_path()), 0700u);
  EXPECT_EQ(mode(db), 0600u);
  auto conn = msg_index::connect();  // an open reader keeps the write-ahead files present
  EXPECT_EQ(*conn.scalar_int("SELECT count(*) FROM messages"), 1);
  EXPECT_EQ(*conn.scalar_text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(mode(db.string() + "-wal"), 0600u);
}

TEST_F(MsgIndex, OlderFileGetsNewColumnsAndItsRowsIndexed) {
  fs::create_directories(msg_index::db_path().parent_path());
  {
    sqlite::Db db(msg_index::db_path());
    db.exec(
        "CREATE TABLE messages(source TEXT, chat_id TEXT, msg_id TEXT, chat_name TEXT, ts REAL, sender TEXT, "
        "is_me INTEGER, text TEXT, text_lower TEXT, kind TEXT, media_ref TEXT, PRIMARY KEY(source, chat_id, msg_id));"
        "INSERT INTO messages VALUES('whatsapp','wa1','1','w',1748730000,'Анна',0,'старый договор с ИП','старый договор с ип','',NULL);");
  }
  auto got = msg_index::search_text("договор", 7);
  EXPECT_EQ(msg_index::search_text("ИП", 7).size(), 1u);  // its short words are indexed too
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "text");
  EXPECT_FALSE(got[0].link);
}

// ---- history, attachments, embeddings

TEST_F(MsgIndex, HistoryBackfillFillsAnOldShallowIndexOnce) {
  wa->add(make_msg("whatsapp", "wa1", "recent", NOW - DAY, "недавнее"));
  wa->add(make_msg("whatsapp", "wa1", "deep", NOW - 200 * DAY, "глубокое"));
  wa->add(make_msg("whatsapp", "wa2", "personal", NOW - 200 * DAY, "личное"));
  {
    // An index built 30 days deep.
    auto db = msg_index::connect();
    db.exec("INSERT INTO meta VALUES('first_sync','1748000000'),('wm:whatsapp','2025-05-31T00:00:00Z')");
  }
  EXPECT_TRUE(msg_index::history_pending());
  json c = cfg;
  c["whatsapp"].push_back({{"jid", "wa9"}, {"name", "off"}, {"enabled", false}});

  tg->fail("no session");
  auto st = msg_index::backfill_history({{"whatsapp", wa}, {"telegram", tg}}, c);
  EXPECT_EQ(st.errors.size(), 1u);
  EXPECT_TRUE(msg_index::get("whatsapp", "wa1", "deep"));
  EXPECT_TRUE(msg_index::history_pending());  // a failed source: repeated next time

  tg->fail(std::nullopt);
  wa->clear_calls();
  std::vector<std::string> progress;
  st = msg_index::backfill_history({{"whatsapp", wa}, {"telegram", tg}}, c, std::nullopt,
                                   [&](const std::string& s) { progress.push_back(s); });
  EXPECT_TRUE(st.errors.empty());
  EXPECT_FALSE(msg_index::history_pending());
  ASSERT_EQ(wa->calls().size(), 1u);
  EXPECT_EQ(wa->calls()[0].chat_ids, std::vector<std::string>{"wa1"});  // tier 1, enabled only
  EXPECT_EQ(progress.front(), "index: история whatsapp…");
  EXPECT_FALSE(msg_index::get("whatsapp", "wa2", "personal"));

  // A stop before a source ends the pass with "cancelled".
  auto stopped = msg_index::backfill_history({{"whatsapp", wa}}, c, std::nullopt, {}, [] { return true; });
  EXPECT_EQ(stopped.errors, std::vector<std::string>{"cancelled"});
}

TEST_F(MsgIndex, AttachmentTextBecomesRowsOnceAndFailuresAreRetried) {
  auto doc = [](std::string source, std::string chat, std::string id, std::string ref, double ts) {
    Message m = make_msg(std::move(source), std::move(chat), std::move(id), ts, "Счёт за май [вложения: счёт.txt]");
    m.kind = "doc";
    m.media_ref = std::move(ref);
    m.link = "https://example.invalid/" + m.id;
    return m;
  };
  mail->add(doc("mail", "inbox", "AAMk1", "mail:AAMk1", NOW - H));
  mail->add_attachment("AAMk1", {"счёт.txt", "Итого к оплате 125 000 руб.", "text/plain"});
  mail->add_attachment("AAMk1", {"logo.png", "\x89PNG....", "image/png"});
  mail->add_attachment("AAMk1", {"../../escape.txt", "путь наружу", "text/plain"});
  mail->add(doc("mail", "inbox", "AAMk2", "mail:AAMk2", NOW - 2 * H));
  mail->add_attachment("AAMk2", {"photo.jpg", "jpeg", "image/jpeg"});
  mail->add(doc("mail", "inbox", "AAMk3", "mail:AAMk3", NOW - 3 * H));
  mail->fail_attachments("AAMk3");
  mail->add(doc("mail", "inbox", "AAMk4", "mail:AAMk4", NOW - 200 * DAY));  // beyond the look-back
  tg->add(doc("telegram", "-1001", "77", "tg:-1001:77", NOW - H));
  tg->add_file("tg:-1001:77", "план.md", "# План\nзапуск в июле");
  msg_index::sync(all(), cfg);

  EXPECT_EQ(msg_index::index_attachments(all()), 3);
  auto a = msg_index::get("mail", "inbox", "AAMk1#att:счёт.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, "attachment");
  EXPECT_EQ(a->reply_to, "AAMk1");
  EXPECT_EQ(a->media_ref, "mail:AAMk1");
  EXPECT_EQ(a->link, "https://example.invalid/AAMk1");
  EXPECT_TRUE(text::starts_with(a->text, "[вложение к «Счёт за май»: счёт.txt] Итого к оплате 125 000 руб."));
  EXPECT_TRUE(msg_index::get("mail", "inbox", "AAMk1#att:escape.txt"));  // kept inside the folder
  EXPECT_FALSE(fs::exists(paths::HOME / "escape.txt"));
  EXPECT_TRUE(msg_index::get("telegram", "-1001", "77#att:план.md"));
  EXPECT_EQ(meta("att:mail:AAMk1"), "2");
  EXPECT_EQ(meta("att:mail:AAMk2"), "0");  // nothing readable, still done
  EXPECT_FALSE(meta("att:mail:AAMk3"));    // failed: tried again
  EXPECT_FALSE(meta("att:mail:AAMk4"));
  EXPECT_EQ(msg_index::search_text("к оплате 125", 7).size(), 1u);

  // The failed one is tried again after an hour, then after four, and then given up.
  int before = mail->attachment_calls();
  EXPECT_EQ(msg_index::index_attachments(all()), 0);
  EXPECT_EQ(mail->attachment_calls(), before);
  for (double wait : {1.1 * H, 4.1 * H}) {
    g_now = g_now + wait;
    EXPECT_EQ(msg_index::index_attachments(all()), 0);
    EXPECT_EQ(mail->attachment_calls(), ++before);
  }
  EXPECT_EQ(meta("att:mail:AAMk3"), "0");
  g_now = g_now + 100 * H;
  msg_index::index_attachments(all());
  EXPECT_EQ(mail->attachment_calls(), before);

  // Each message's copies sit in a folder of its own, under their own names: a second message
  // with a file of the same name gets no " (1)".
  fs::path att = paths::DATA / "attachments";
  auto folders = [&] {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(att)) out.insert(e.path().filename().string());
    return out;
  };
  tg->add(doc("telegram", "-1001", "78", "tg:-1001:78", g_now - H));
  tg->add_file("tg:-1001:78", "план.md", "# План\nвторой");
  msg_index::sync(all(), cfg);
  msg_index::index_attachments(all());
  EXPECT_TRUE(msg_index::get("telegram", "-1001", "78#att:план.md"));
  EXPECT_TRUE(fs::exists(att / "tg_-1001_77" / "план.md"));
  EXPECT_TRUE(fs::exists(att / "tg_-1001_78" / "план.md"));
  auto db = msg_index::connect();
  EXPECT_FALSE(db.scalar_int("SELECT 1 FROM messages WHERE msg_id LIKE '%(1)%'"));

  // Purging a source removes its copies with its rows; the other source's stay.
  size_t mail_folders = 0;
  for (const auto& f : folders()) mail_folders += text::starts_with(f, "mail_");
  EXPECT_EQ(mail_folders, 1u);  // AAMk1's (AAMk2's photo is not indexable, so never copied)
  msg_index::purge_source("telegram");
  for (const auto& f : folders()) EXPECT_FALSE(text::starts_with(f, "tg_")) << f;
  msg_index::purge_source("mail");
  EXPECT_TRUE(folders().empty());
  EXPECT_FALSE(meta("att:mail:AAMk1"));  // switched on again, its attachments are read anew
}

// A document that makes the extractor hang: the extraction is stopped at its time limit, the
// message is marked for a later try and the pass goes on with the next one.
TEST_F(MsgIndex, HangingDocumentTimesOutAndIsMarked) {
  testkit::FakePrograms progs;
  progs.add("pdftotext", "case \"$*\" in *slow*) exec sleep 30 ;; *) echo \"текст из pdf\" ;; esac");
  for (std::string id : {"A1", "A2"}) {
    Message m = make_msg("mail", "inbox", id, NOW - H, "Договор [вложения]");
    m.kind = "doc";
    m.media_ref = "mail:" + id;
    mail->add(m);
  }
  mail->add_attachment("A1", {"slow.pdf", "%PDF-1.4 hostile", "application/pdf"});
  mail->add_attachment("A2", {"fine.pdf", "%PDF-1.4 fine", "application/pdf"});
  msg_index::sync(all(), cfg);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(msg_index::index_attachments(all(), msg_index::ATT_PER_RUN, {}, 0.5), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(msg_index::get("mail", "inbox", "A2#att:fine.pdf"));
  EXPECT_NE(msg_index::get("mail", "inbox", "A2#att:fine.pdf")->text.find("текст из pdf"), std::string::npos);
  EXPECT_FALSE(meta("att:mail:A1"));
  ASSERT_TRUE(meta("att-try:mail:A1"));
  EXPECT_TRUE(text::starts_with(*meta("att-try:mail:A1"), "1 "));
  // Not read again at the next pass.
  EXPECT_EQ(progs.calls("pdftotext"), 2);
  msg_index::index_attachments(all(), msg_index::ATT_PER_RUN, {}, 0.5);
  EXPECT_EQ(progs.calls("pdftotext"), 2);
}

// Personal Telegram chats: the sync stores voice notes untranscribed; the extras pass transcribes
// them later and rewrites their rows.
TEST_F(MsgIndex, TelegramVoiceNotesAreTranscribedAfterTheSync) {
  cfg["telegram"].push_back({{"id", "555"}, {"name", "Жена"}, {"tier", 2}});
  Message v = make_msg("telegram", "555", "9", NOW - H, "[голосовое, не транскрибировано; ref=tg:555:9]");
  v.kind = "voice";
  v.media_ref = "tg:555:9";
  tg->add(v);
  tg->add_transcript("tg:555:9", "заберу детей в пять");
  ASSERT_TRUE(msg_index::sync(all(), cfg).errors.empty());
  for (const auto& c : tg->calls()) EXPECT_FALSE(c.transcribe);
  EXPECT_EQ(msg_index::get("telegram", "555", "9")->text, v.text);

  EXPECT_EQ(msg_index::transcribe_voices(all(), cfg), 1);
  EXPECT_EQ(msg_index::get("telegram", "555", "9")->text, "[голосовое: заберу детей в пять]");
  EXPECT_EQ(msg_index::transcribe_voices(all(), cfg), 0);  // once
  EXPECT_EQ(tg->transcribe_calls(), 1);
}

TEST_F(MsgIndex, EmbeddingsAndMeaningSearch) {
  EXPECT_EQ(msg_index::embed_pending(), 0);  // no model: nothing
  EXPECT_TRUE(msg_index::search_semantic("что угодно", 7).empty());

  seed();
  wa->add(make_msg("whatsapp", "wa1", "short", NOW - H, "ок"));
  teams->add_post("t1", "19:c1@thread.tacv2", "2002", NOW - H, "квартальный бюджет утверждён");
  msg_index::sync(all(), cfg);
  FakeEmbedder fe;
  msg_index::set_embedder(fe.hook());
  std::vector<std::string> progress;
  int n = msg_index::embed_pending(msg_index::EMBED_PER_RUN, [&](const std::string& s) { progress.push_back(s); });
  EXPECT_EQ(n, 6);  // texts of at least 12 characters
  EXPECT_EQ(progress.back(), "index: смысл 6/6");
  EXPECT_EQ(msg_index::embed_pending(), 0);

  auto hits = msg_index::search_semantic("квартальный бюджет утверждён", 7, std::vector<std::string>{"teams_channels"});
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].message.id, "2002");
  EXPECT_NEAR(hits[0].similarity, 1.0, 1e-4);
  for (const auto& h : hits) EXPECT_EQ(h.message.source, "teams_channel");

  // A chat's rows gone: its vectors stay, but the search skips them; the tier filter applies.
  auto found_w2 = [&](const std::optional<msg_index::Tiers>& tiers) {
    auto hits = msg_index::search_semantic("ужин в семь вечера", 7, std::nullopt, 40, tiers, cfg);
    return std::any_of(hits.begin(), hits.end(), [](const auto& h) { return h.message.id == "w2"; });
  };
  EXPECT_EQ(msg_index::search_semantic("ужин в семь вечера", 7, std::nullopt, 1)[0].message.id, "w2");
  EXPECT_FALSE(found_w2(msg_index::Tiers{1}));
  cfg["whatsapp"] = json::array({cfg["whatsapp"][0]});
  msg_index::sync(all(), cfg);
  EXPECT_EQ(vectors("whatsapp"), 2);
  EXPECT_FALSE(found_w2(std::nullopt));
}

// ---- crash in the middle of a sync

// The world the crash test syncs: a large WhatsApp chat list from the generator.
struct CrashWorld {
  testkit::IndexData data;
  std::shared_ptr<testkit::FakeSource> wa = std::make_shared<testkit::FakeSource>("whatsapp");
  json cfg;
  size_t expected = 0;
  explicit CrashWorld(double now)
      : data([&] {
          testkit::IndexShape s;
          s.messages = 60000;
          s.chats = 80;
          s.days = 60;
          s.end = now - 60;
          s.seed = 11;
          return s;
        }()) {
    cfg = data.config();
    data.generate([&](std::vector<Message>&& batch) {
      for (auto& m : batch)
        if (m.source == "whatsapp") {
          wa->add(std::move(m));
          ++expected;
        }
    });
  }
  msg_index::Sources sources() const { return {{"whatsapp", wa}}; }
};

// Runs only as the child of the crash test: syncs and gets killed while writing.
TEST(MsgIndexCrashChild, SyncUntilKilled) {
  const char* mark = std::getenv("KELVORY_CRASH_MARK");
  if (!mark) GTEST_SKIP() << "runs as the child of MsgIndex.KilledMidSyncReopensAndResumes";
  timefmt::set_clock([] { return NOW; });
  CrashWorld w(NOW);
  w.wa->on_fetch([&](const std::vector<ChatSel>&, double) { std::ofstream(mark) << "fetching"; });
  msg_index::sync(w.sources(), w.cfg);
  std::ofstream(std::string(mark) + ".done") << "done";
}

TEST_F(MsgIndex, KilledMidSyncReopensAndResumes) {
  msg_index::connect();  // the schema exists before the child starts
  fs::path mark = home.path() / "crash.mark";
  pid_t pid = testkit::spawn_child_test("MsgIndexCrashChild.SyncUntilKilled", "KELVORY_CRASH_MARK", mark.string());
  ASSERT_GT(pid, 0);

  // Kill once the write transaction has spilled a few megabytes into the write-ahead log.
  fs::path wal = msg_index::db_path().string() + "-wal";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool writing = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (fs::exists(mark) && fs::file_size(wal, ec) > (4u << 20) && !ec) {
      writing = true;
      break;
    }
    if (fs::exists(mark.string() + ".done")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(writing) << "the child finished before it could be killed mid-write";
  ASSERT_TRUE(WIFSIGNALED(status));

  // The file opens and is consistent; the interrupted pass left nothing half-done.
  {
    auto db = msg_index::connect();
    EXPECT_EQ(*db.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_NO_THROW(db.exec("INSERT INTO msg_fts(msg_fts) VALUES('integrity-check')"));
  }
  EXPECT_FALSE(meta("wm:whatsapp"));
  EXPECT_EQ(msg_index::count(), 0);

  // The next sync starts over from the source's depth and writes each message once.
  CrashWorld w(NOW);
  auto st = msg_index::sync(w.sources(), w.cfg);
  EXPECT_TRUE(st.errors.empty());
  EXPECT_EQ(msg_index::count(), std::int64_t(w.expected));
  std::set<std::string> want;
  for (const auto& m : w.wa->fetch(selections_from_json(w.cfg["whatsapp"]), 0))
    if (text::fold(m.text).find("договор") != std::string::npos) want.insert(m.ref());
  std::set<std::string> got;
  for (const auto& m : msg_index::search_text("договор", 365)) got.insert(m.ref());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelvory
