/*
 * Tests the Telegram source at two levels. The Telegram fixture drives TelegramSource against a
 * scripted FakeTgAccount: sign-in, reading and formatting messages, media download, sending and
 * the open_telegram factory. The TdAdapter fixture drives tdjson::Client against FakeTdJson, whose
 * handlers answer each request type with a list of JSON objects pushed in that order. That lets
 * the tests check the exact TDLib requests and how replies and updates are matched. The last two
 * tests touch the real TDLib library and skip when it is not installed.
 */
#include "sources/telegram.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/json_store.h"
#include "sources/tdjson.h"
#include "support/fake_telegram.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using namespace telegram;
using testkit::auth_update;
using testkit::FakeTdJson;
using testkit::FakeTgAccount;

// Chat and user ids shared by the fixtures. The supergroup id carries the -100 prefix that later
// tests strip when they build links and file names.
constexpr int64_t SUPERGROUP = -1001234567890;
constexpr int64_t BASIC_GROUP = -4567;
constexpr int64_t FRIEND = 2001;
constexpr double T0 = 1717200000;  // 2024-06-01 00:00 UTC

// Builds a plain message dated T0 + id, so message 3 is dated T0 + 3. Every message with a
// positive id therefore falls after the T0 start time that read() passes to fetch.
Msg text_msg(int64_t chat, int64_t id, std::string text, int64_t sender = FRIEND) {
  Msg m;
  m.chat_id = chat;
  m.id = id;
  m.date = T0 + double(id);
  m.sender_id = sender;
  m.text = std::move(text);
  return m;
}

// Builds a media message on top of text_msg, so the caption becomes the text and the date and
// sender rules stay the same.
Msg media_msg(int64_t chat, int64_t id, Content content, Media media, std::string caption = {}) {
  Msg m = text_msg(chat, id, std::move(caption));
  m.content = content;
  m.has_media = true;
  m.media = std::move(media);
  return m;
}

// Returns only the permission bits, such as 0700. If stat fails, st stays zero-initialised and the
// result is 0, so a missing path fails the mode checks instead of crashing.
int mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return int(st.st_mode & 0777);
}

// Each test gets a fresh TempHome and a fresh fake account, so counters such as clients, closes
// and downloads start from zero in every test.
class Telegram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Russian is selected because many expected strings below are literal Russian texts rather
    // than i18n::t lookups.
    i18n::set_lang("ru");
    // Every test starts with this one supergroup and the FRIEND peer, so senders resolve to "Иван
    // Петров" unless a test adds more.
    tg->add_chat({SUPERGROUP, "Команда", "channel", T0 + 100});
    tg->peers[FRIEND] = {"Иван", "Петров"};
  }

  // Wires the source to the fake through its factory. Every client the source creates is then
  // counted by tg->clients and tg->closes.
  std::shared_ptr<TelegramSource> open(TelegramSource::Timeouts t = {}) {
    TelegramSource::Options o;
    o.api_id = 12345;
    o.api_hash = "hash";
    o.factory = tg->factory();
    o.timeouts = t;
    return std::make_shared<TelegramSource>(std::move(o));
  }

  // Fetches the listed chats from T0 on. Each selection is named "чат <id>", and the returned
  // messages carry that name as chat_name.
  std::vector<Message> read(TelegramSource& s, std::vector<int64_t> chats = {SUPERGROUP}, FetchOptions opt = {}) {
    std::vector<ChatSel> sel;
    for (auto id : chats) sel.push_back(ChatSel{std::to_string(id), "чат " + std::to_string(id), 1});
    return s.fetch(sel, T0, opt);
  }

  testkit::TempHome home;
  std::shared_ptr<FakeTgAccount> tg = std::make_shared<FakeTgAccount>();
};

// ---- sign-in ----

TEST_F(Telegram, SignInWithCodeOnly) {
  // Before any sign-in the check fails with the no-session text. The session folder must already
  // exist with mode 0700 at this point.
  auto s = open();
  auto st = s->check();
  EXPECT_EQ(st.ok, false);
  EXPECT_EQ(st.detail, i18n::t("tg_no_session"));
  EXPECT_EQ(mode_of(paths::TG_SESSION), 0700);
  EXPECT_EQ(s->login_state()["state"], "wait_phone");

  // Signing in before a code was sent is a ValueError, a usage error, not an ApiError from
  // Telegram.
  EXPECT_THROW(s->login_sign_in("12345"), ValueError);  // no code was requested
  // The surrounding spaces are trimmed, but the inner spaces and dashes reach the account
  // unchanged, as the next line checks.
  s->login_send_code(" +7 999 000-00-01 ");
  EXPECT_EQ(tg->phones, std::vector<std::string>{"+7 999 000-00-01"});
  EXPECT_EQ(s->login_state()["state"], "wait_code");
  try {
    s->login_sign_in("00000");
    FAIL() << "a wrong code must fail";
  } catch (const ApiError& e) {
    EXPECT_STREQ(e.what(), "PHONE_CODE_INVALID");
  }
  // A wrong code leaves the source in wait_code, so the right code can still be entered
  // afterwards.
  EXPECT_EQ(s->login_sign_in("12345"), (json{{"ok", true}}));

  st = s->check();
  EXPECT_EQ(st.ok, true);
  // With a username the signed-in name is shown as "@anna". The two-step test clears the username
  // to get the full name instead.
  EXPECT_EQ(st.detail, i18n::t("signed_in_as", {{"who", "@anna"}}));
  EXPECT_EQ(s->login_state(), (json{{"state", "ready"}, {"who", "@anna"}}));
}

TEST_F(Telegram, SignInWithTwoStepPassword) {
  tg->password = "correct horse";
  tg->user.username.clear();
  auto s = open();
  s->login_send_code("+79990000001");
  // A correct code on an account with a two-step password returns ok false with need_password, not
  // an error. The page can then ask for the password.
  EXPECT_EQ(s->login_sign_in("12345"), (json{{"ok", false}, {"need_password", true}}));
  EXPECT_EQ(s->login_state()["state"], "wait_password");
  // The code again (the page resubmits it) still asks for the password.
  EXPECT_EQ(s->login_sign_in("12345"), (json{{"ok", false}, {"need_password", true}}));
  // The password path takes an empty code. A wrong password is an ApiError, and the state stays so
  // the right one can follow.
  EXPECT_THROW(s->login_sign_in("", std::string("wrong")), ApiError);
  EXPECT_EQ(s->login_sign_in("", std::string("correct horse")), (json{{"ok", true}}));
  auto st = s->check();
  EXPECT_EQ(st.ok, true);
  EXPECT_EQ(st.detail, i18n::t("signed_in_as", {{"who", "Анна Смирнова"}}));
}

TEST_F(Telegram, HeldSessionIsRetriedOnceThenReported) {
  TelegramSource::Timeouts t;
  // A short retry delay keeps the test fast. The later elapsed-time bound checks that a lock still
  // failing after the retry does not block for long.
  t.locked_retry_delay = 0.05;
  {
    tg->lock_failures = 1;  // a client of ours still closing: the retry gets through
    auto s = open(t);
    EXPECT_EQ(s->check().detail, i18n::t("tg_no_session"));
    // Two clients were created because the first failed to lock the session and was closed before
    // the single retry.
    EXPECT_EQ(tg->clients, 2);
    EXPECT_EQ(tg->closes, 1);  // the first client was dropped
  }
  tg->lock_failures = 100;  // a second running copy of the application
  auto s = open(t);
  auto started = std::chrono::steady_clock::now();
  auto st = s->check();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(st.ok, false);
  EXPECT_EQ(st.detail, i18n::t("tg_locked", {{"e", "Can't lock file \"/data/tg/td.binlog\", because it is already in "
                                                    "use; check for another program instance running"}}));
  // Each attempt uses up one failure. Going from 100 to 98 means exactly two attempts, the first
  // one and one retry.
  EXPECT_EQ(tg->lock_failures, 98);  // exactly one retry
}

TEST_F(Telegram, NotSignedIn) {
  auto s = open();
  try {
    // Reading without a session throws NotConnected with a stable message key, not a translated
    // text.
    read(*s);
    FAIL() << "fetch must fail";
  } catch (const NotConnected& e) {
    EXPECT_STREQ(e.what(), "telegram_not_connected");
  }
  EXPECT_THROW(s->list_chats(), NotConnected);
  try {
    s->send(std::to_string(FRIEND), "привет");
    FAIL() << "send must fail";
  } catch (const Error& e) {
    // Sending reports the translated no-session text instead. The next line checks that nothing
    // reached the fake's sent list.
    EXPECT_EQ(e.what(), i18n::t("tg_no_session"));
  }
  EXPECT_TRUE(tg->sent.empty());
}

// ---- reading ----

TEST_F(Telegram, MessageBodies) {
  tg->signed_in = true;
  tg->peers[-1009998887776] = {"Новости", ""};
  // Media fields in order are file id, declared size, file name and extension. The same photo is
  // reused for the captioned and uncaptioned cases.
  Media photo{21, 1000, "", ".jpg"};
  Media pdf{41, 5000, "Отчёт.pdf", ".pdf"};
  Media round{61, 3000, "", ".mp4"};

  struct Case {
    Msg m;
    // Entries whose text is nullopt must produce no output. The check loop below skips them
    // without advancing the result index.
    std::optional<std::string> text;  // nullopt: the message is skipped
    std::string kind = "text";
  };
  std::vector<Case> cases;
  auto add = [&](Msg m, std::optional<std::string> text, std::string kind = "text") {
    cases.push_back({std::move(m), std::move(text), std::move(kind)});
  };
  int64_t n = 1;
  // Leading and trailing spaces are trimmed and the blank line collapses, so the two lines join
  // with one space. Markdown markers are kept.
  add(text_msg(SUPERGROUP, n++, "  Привет,\n\n  **мир**  "), "Привет, **мир**");
  {
    Msg m = media_msg(SUPERGROUP, n++, Content::Sticker, Media{31, 10, "", ".webp"});
    add(m, "[стикер]");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "");
    m.content = Content::Other;
    m.has_media = true;
    m.self_destruct = true;
    // A self-destructing media message gets a fixed note instead of its content.
    add(m, "[медиа с таймером — открыть можно только на телефоне]");
  }
  add(media_msg(SUPERGROUP, n++, Content::Photo, photo), "[фото]", "photo");
  add(media_msg(SUPERGROUP, n++, Content::Photo, photo, "смотри"), "[фото] смотри", "photo");
  add(media_msg(SUPERGROUP, n++, Content::Document, pdf, "вот"), "[документ: Отчёт.pdf] вот", "doc");
  add(media_msg(SUPERGROUP, n++, Content::Document, round), "[вложение]", "doc");
  {
    Msg m = text_msg(SUPERGROUP, n++, "");
    m.content = Content::Other;  // a location, a poll, ...
    m.has_media = true;
    add(m, "[вложение]");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "");
    m.content = Content::None;  // "pinned a message" and other service lines
    // Service messages carry no content and are dropped from the output.
    add(m, std::nullopt);
  }
  {
    // n is read before the increment so the expected ref names this message's own id. An
    // unprocessed voice note shows its tg:chat:id ref.
    Msg m = media_msg(SUPERGROUP, n, Content::Voice, Media{11, 2048, "", ".ogg"});
    add(m, "[голосовое, не транскрибировано; ref=tg:-1001234567890:" + std::to_string(n) + "]", "voice");
    ++n;
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "");
    m.forward = Forward{-1009998887776, "", ""};
    // The forward names the source chat through the peer lookup added at the top. The empty body
    // becomes the unavailable-content note.
    add(m, "[переслано от Новости] [содержимое недоступно]");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "");
    m.forward = Forward{};
    add(m, "[переслано] [содержимое недоступно]");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "текст");
    m.forward = Forward{std::nullopt, "Скрытый Отправитель", ""};
    // For a hidden forwarder the recorded sender name is shown as given, with no lookup.
    add(m, "[переслано от Скрытый Отправитель] текст");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "отлично");
    m.reactions = {{"👍", 3}, {"❤", 1}, {"", 2}};
    // Counts above one get "×N", a count of one is shown bare, and an empty emoji is rendered as
    // "(custom)".
    add(m, "отлично [реакции: 👍×3 ❤ (custom)×2]");
  }
  {
    Msg m = media_msg(SUPERGROUP, n++, Content::Sticker, Media{32, 10, "", ".webp"});
    m.reactions = {{"😂", 1}};
    add(m, "[стикер] [реакции: 😂]");
  }
  {
    Msg m = text_msg(SUPERGROUP, n++, "без даты");
    m.date.reset();
    // A message without a date cannot be placed in time and is skipped.
    add(m, std::nullopt);
  }
  for (const auto& c : cases) tg->add_message(c.m);

  auto s = open();
  auto got = read(*s);
  size_t i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("message " + std::to_string(c.m.id));
    // Only cases with text are expected in the output, in the order they were added.
    if (!c.text) continue;
    ASSERT_LT(i, got.size());
    const Message& m = got[i++];
    EXPECT_EQ(m.id, std::to_string(c.m.id));
    EXPECT_EQ(m.text, *c.text);
    EXPECT_EQ(m.kind, c.kind);
    // Text messages carry no media_ref. Every media kind gets a ref in the tg:<chat>:<id> form.
    if (c.kind == "text") EXPECT_FALSE(m.media_ref);
    else EXPECT_EQ(m.media_ref, "tg:-1001234567890:" + std::to_string(c.m.id));
    EXPECT_EQ(m.sender, "Иван Петров");
    EXPECT_FALSE(m.is_me);
    EXPECT_EQ(m.ts, T0 + double(c.m.id));
    EXPECT_EQ(m.source, "telegram");
    EXPECT_EQ(m.chat_name, "чат -1001234567890");
  }
  EXPECT_EQ(i, got.size());
  // All fifteen messages come from FRIEND, yet the sender was looked up once, so sender names are
  // cached by the source.
  EXPECT_EQ(tg->lookups(FRIEND), 1);  // one lookup per sender for the life of the source
}

TEST_F(Telegram, SenderReplyAndLinks) {
  tg->signed_in = true;
  tg->add_chat({BASIC_GROUP, "Группа", "group", {}});
  tg->add_chat({FRIEND, "Иван", "dm", {}});
  tg->peers[-1005550001111] = {"Канал", ""};
  // The signed-in user's own message must come back with is_me set and the sender "Я".
  Msg mine = text_msg(SUPERGROUP, 7, "мой ответ", tg->user.id);
  mine.reply_to = 5;
  tg->add_message(mine);
  tg->add_message(text_msg(SUPERGROUP, 8, "пост", -1005550001111));
  // Sender 777 has no peer in the fake. The lookup fails and the sender shows as "?" without
  // failing the fetch.
  tg->add_message(text_msg(SUPERGROUP, 9, "кто я", 777));  // a sender that cannot be looked up
  tg->add_message(text_msg(BASIC_GROUP, 3, "в группе"));
  tg->add_message(text_msg(FRIEND, 4, "лично"));
  Msg old = text_msg(FRIEND, 1, "старое");
  // Dated before the T0 start time, so it is left out. Six messages were added and five are
  // expected.
  old.date = T0 - 10;
  tg->add_message(old);

  auto s = open();
  auto got = read(*s, {SUPERGROUP, BASIC_GROUP, FRIEND});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_TRUE(got[0].is_me);
  EXPECT_EQ(got[0].sender, "Я");
  EXPECT_EQ(got[0].reply_to, "5");
  // The public link drops the -100 prefix: chat -1001234567890 and message 7 give
  // t.me/c/1234567890/7. Basic groups and DMs get no link.
  EXPECT_EQ(got[0].link, "https://t.me/c/1234567890/7");
  // ref() differs from media_ref: it uses the source name "telegram" rather than the "tg" prefix.
  EXPECT_EQ(got[0].ref(), "telegram:-1001234567890:7");
  EXPECT_EQ(got[1].sender, "Канал");
  EXPECT_EQ(got[2].sender, "?");
  EXPECT_EQ(got[3].chat_id, "-4567");
  EXPECT_FALSE(got[3].link);
  EXPECT_EQ(got[4].chat_id, "2001");
  EXPECT_FALSE(got[4].link);
  EXPECT_FALSE(got[4].reply_to);
}

TEST_F(Telegram, ForwardSourceThatFailsIsLookedUpOnce) {
  tg->signed_in = true;
  for (int64_t id : {1, 2}) {
    Msg m = text_msg(SUPERGROUP, id, "новость");
    // The forwarded-from chat has no peer in the fake, so its lookup fails. The post author
    // signature "Редакция" is shown instead.
    m.forward = Forward{-1007770000000, "", "Редакция"};
    tg->add_message(m);
  }
  auto s = open();
  auto got = read(*s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "[переслано от Редакция] новость");
  EXPECT_EQ(got[1].text, "[переслано от Редакция] новость");
  // The failed lookup is remembered, so the second message with the same origin does not ask
  // again.
  EXPECT_EQ(tg->lookups(-1007770000000), 1);
}

TEST_F(Telegram, UnreachableChatBecomesOneNote) {
  tg->signed_in = true;
  tg->add_chat({BASIC_GROUP, "Группа", "group", {}});
  tg->unreachable.insert(SUPERGROUP);
  tg->add_message(text_msg(SUPERGROUP, 1, "не дойдёт"));
  tg->add_message(text_msg(BASIC_GROUP, 2, "дойдёт"));
  auto s = open();
  // One chat the fake cannot reach and one id that is not a number. Each becomes an event line,
  // and the fetch continues with the next chat.
  std::vector<ChatSel> sel = {{"-1001234567890", "Команда", 1}, {"не число", "Плохая", 1}, {"-4567", "Группа", 1}};
  auto got = s->fetch(sel, T0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].kind, "event");
  // An event note has id "0", the sender "система", the fetch start time as its timestamp, and the
  // selection's display name.
  EXPECT_EQ(got[0].id, "0");
  EXPECT_EQ(got[0].sender, "система");
  EXPECT_EQ(got[0].ts, T0);
  EXPECT_EQ(got[0].chat_name, "Команда");
  EXPECT_EQ(got[0].text, "[ошибка доступа к чату: Chat not found]");
  EXPECT_EQ(got[1].kind, "event");
  EXPECT_EQ(got[1].chat_name, "Плохая");
  EXPECT_EQ(got[2].text, "дойдёт");
}

// 450 messages with distinct senders, so lookups per sender show exactly which messages were
// processed before a stop.
TEST_F(Telegram, StopBeforeEachChatAndOnEveryTwoHundredthMessage) {
  tg->signed_in = true;
  for (int64_t id = 1; id <= 450; ++id) tg->add_message(text_msg(SUPERGROUP, id, "m", 100000 + id));
  auto s = open();

  int calls = 0;
  FetchOptions opt;
  // The check made before the first chat already returns true, so no history is requested at all.
  opt.cancelled = [&] { return ++calls > 0; };
  EXPECT_THROW(read(*s, {SUPERGROUP}, opt), Cancelled);
  EXPECT_EQ(tg->history_calls, 0);

  // Stop pressed while the chat is read: noticed at its 200th message.
  calls = 0;
  // The first check, before the chat, passes and the second stops. Sender 100199 was resolved but
  // 100200 was not, so the check runs before the 200th message is handled.
  opt.cancelled = [&] { return ++calls > 1; };
  EXPECT_THROW(read(*s, {SUPERGROUP}, opt), Cancelled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(tg->lookups(100000 + 199), 1);
  EXPECT_EQ(tg->lookups(100000 + 200), 0);

  calls = 0;
  opt.cancelled = [&] { ++calls; return false; };
  EXPECT_EQ(read(*s, {SUPERGROUP}, opt).size(), 450u);
  // A full read of 450 messages calls the check three times: before the chat, then at messages 200
  // and 400.
  EXPECT_EQ(calls, 3);  // before the chat, at 200 and at 400
}

TEST_F(Telegram, ListChats) {
  tg->signed_in = true;
  tg->add_chat({BASIC_GROUP, "", "group", {}});
  tg->add_chat({FRIEND, "Иван", "dm", T0 + 5});
  auto s = open();
  auto chats = s->list_chats();
  ASSERT_EQ(chats.size(), 3u);
  // The first chat keeps all fixture fields, including its last-activity time T0 + 100.
  EXPECT_EQ(chats[0].to_json(), Chat({"telegram", "-1001234567890", "Команда", "channel", T0 + 100}).to_json());
  EXPECT_EQ(chats[1].id, "-4567");
  // An empty title is listed as "?". A chat without a last-activity time has an empty last.
  EXPECT_EQ(chats[1].name, "?");
  EXPECT_EQ(chats[1].kind, "group");
  EXPECT_FALSE(chats[1].last);
  EXPECT_EQ(chats[2].kind, "dm");
}

TEST_F(Telegram, CloseReleasesTheSessionAndTheNextCallReconnects) {
  tg->signed_in = true;
  auto s = open();
  ASSERT_EQ(s->check().ok, true);
  // close releases the client once, and the next call creates a new one. The source stays usable
  // after close.
  s->close();
  EXPECT_EQ(tg->closes, 1);
  EXPECT_EQ(s->check().ok, true);
  EXPECT_EQ(tg->clients, 2);
}

// ---- media ----

TEST_F(Telegram, DownloadRef) {
  tg->signed_in = true;
  const int64_t MB = 1024 * 1024;
  // Message 1 is far over any limit used below. Message 2 has a path-like file name with an
  // uppercase extension.
  tg->add_message(media_msg(SUPERGROUP, 1, Content::Document, Media{1, 300 * MB, "concert.mp4", ".mp4"}));
  tg->add_message(media_msg(SUPERGROUP, 2, Content::Document, Media{2, 2 * MB, "../../etc/Отчёт.PDF", ".pdf"}));
  tg->add_message(media_msg(SUPERGROUP, 3, Content::Photo, Media{3, 9 * MB, "", ".jpg"}));
  tg->add_message(media_msg(SUPERGROUP, 4, Content::Document, Media{4, 1000, "", ".mp4"}));
  tg->add_message(text_msg(SUPERGROUP, 5, "просто текст"));
  for (int64_t f : {1, 2, 3, 4}) tg->files[f] = "bytes of " + std::to_string(f);
  auto s = open();
  testkit::TempDir out;
  // Filter entries are given with and without the leading dot. The PDF case below passes with
  // "pdf".
  const std::vector<std::string> docs = {"pdf", ".docx"};

  // A 300 MB video under a 5 MB limit: not a byte is fetched.
  EXPECT_FALSE(s->download_ref("tg:-1001234567890:1", out.path(), 5 * MB));
  // With no size limit the video is still refused because .mp4 is not in the documents filter.
  EXPECT_FALSE(s->download_ref("tg:-1001234567890:1", out.path(), std::nullopt, docs));
  EXPECT_FALSE(s->download_ref("tg:-1001234567890:4", out.path(), 5 * MB, docs));  // no file name, no extension
  // A text-only message and a message id that does not exist both give an empty result rather than
  // an error.
  EXPECT_FALSE(s->download_ref("tg:-1001234567890:5", out.path()));
  EXPECT_FALSE(s->download_ref("tg:-1001234567890:99", out.path()));
  // None of the refused calls downloaded anything, so the limits and filters are applied before
  // any fetch.
  EXPECT_EQ(tg->downloads, 0);

  // The sender's file name is reduced to a plain name inside the folder.
  auto pdf = s->download_ref("tg:-1001234567890:2", out.path(), 5 * MB, docs);
  ASSERT_TRUE(pdf);
  // The directory parts of the sender's name are dropped and the name's case is kept.
  EXPECT_EQ(*pdf, out.path() / "Отчёт.PDF");
  EXPECT_EQ(json_store::read_text(*pdf), "bytes of 2");
  // The folder is the message's own: the same file keeps its name (never "Отчёт (1).PDF"); a
  // copy shorter than the declared size is fetched again, a whole one is reused.
  auto again = s->download_ref("tg:-1001234567890:2", out.path(), 5 * MB, docs);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, out.path() / "Отчёт.PDF");
  // The first copy holds only "bytes of 2", far below the declared 2 MB, so the second call
  // fetched it again. That makes two downloads.
  EXPECT_EQ(tg->downloads, 2);
  // Growing the file to exactly its declared size makes it count as complete, so the next call
  // reuses it and the count stays at 2.
  std::filesystem::resize_file(*again, 2 * MB);
  EXPECT_EQ(s->download_ref("tg:-1001234567890:2", out.path(), 5 * MB, docs), *again);
  EXPECT_EQ(tg->downloads, 2);

  // Photos are not filtered.
  auto photo = s->download_ref("tg:-1001234567890:3", out.path() / "new", 5 * MB, docs);
  ASSERT_TRUE(photo);
  EXPECT_EQ(*photo, out.path() / "new" / "photo_1001234567890_3.jpg");

  // Each ref has trailing text, a non-numeric chat, too many parts, another prefix, message id 0
  // or a space. All are rejected as ValueError before any download.
  for (const char* bad : {"tg:-1001234567890:2/../x", "tg:abc:1", "tg:1:2:3", "wa:1:2", "tg:-100:0", "tg:1: 2"})
    EXPECT_THROW(s->download_ref(bad, out.path()), ValueError) << bad;
  EXPECT_EQ(tg->downloads, 3);
}

TEST_F(Telegram, SafeFileNames) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"..", ""},
      {".hidden", "hidden"},
      {"a\x01\n\x7f b.txt", "a b.txt"},
      {"   ", ""},
      {"", ""},
  };
  // Directory parts of both slash styles, leading dots and control characters are removed. Names
  // that end up empty give "".
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
  std::string long_name(400, 'x');
  // A long name is cut to MAX_FILE_NAME characters before the extension, and the extension is kept
  // whole.
  EXPECT_EQ(safe_file_name(long_name + ".docx"), std::string(MAX_FILE_NAME, 'x') + ".docx");
}

TEST_F(Telegram, VoiceNotesUseTheTranscriptCache) {
  tg->signed_in = true;
  tg->add_message(media_msg(SUPERGROUP, 5, Content::Voice, Media{11, 2048, "", ".ogg"}));
  tg->add_message(media_msg(SUPERGROUP, 6, Content::Voice, Media{12, 2048, "", ".ogg"}));
  tg->add_message(text_msg(SUPERGROUP, 7, "не голос"));
  // Cached transcripts live under data/voice as tg_<chat without minus>_<id>.txt. The surrounding
  // spaces are trimmed on use.
  home.write("data/voice/tg_1001234567890_5.txt", "  Созвон в пять \n");
  // An empty cached transcript counts as none, so message 6 is shown as not transcribed with its
  // ref.
  home.write("data/voice/tg_1001234567890_6.txt", "");
  auto s = open();
  FetchOptions opt;
  opt.transcribe_voice = true;
  auto got = read(*s, {SUPERGROUP}, opt);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, "[голосовое: Созвон в пять]");
  EXPECT_EQ(got[1].text, "[голосовое, не транскрибировано; ref=tg:-1001234567890:6]");
  EXPECT_EQ(s->transcribe_ref("tg:-1001234567890:5"), "Созвон в пять");
  // A message that is not a voice note has no transcript.
  EXPECT_EQ(s->transcribe_ref("tg:-1001234567890:7"), std::nullopt);
  EXPECT_EQ(tg->downloads, 0);  // no transcription settings here: nothing is fetched
}

// ---- sending ----

TEST_F(Telegram, SendPassesTheConfirmedMessage) {
  tg->signed_in = true;
  auto s = open();
  // The reply id arrives as a decimal string and reaches the client as the number 42.
  s->send("-1001234567890", "Договорились, до завтра", std::string("42"));
  s->send("2001", "ок");
  ASSERT_EQ(tg->sent.size(), 2u);
  EXPECT_EQ(tg->sent[0].chat, SUPERGROUP);
  EXPECT_EQ(tg->sent[0].text, "Договорились, до завтра");
  EXPECT_EQ(tg->sent[0].reply_to, 42);
  EXPECT_EQ(tg->sent[1].reply_to, std::nullopt);
  const int connects = tg->connects;
  // A username is not a numeric chat id, and the reply id must be only digits. Both calls are
  // refused.
  EXPECT_THROW(s->send("@ivan", "x"), ValueError);
  EXPECT_THROW(s->send("2001", "x", std::string("5; DROP")), ValueError);
  EXPECT_EQ(tg->connects, connects);  // refused before anything reached the client
}

TEST_F(Telegram, SendThatTimesOutIsReportedUnknownAndNotRetried) {
  tg->signed_in = true;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The fake blocks each send until release is set, so the source's send timeout expires while the
  // send is still in flight.
  tg->on_send = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  };
  TelegramSource::Timeouts t;
  t.send = 0.3;
  auto s = open(t);
  try {
    s->send("2001", "оплата прошла");
    FAIL() << "the send must time out";
  } catch (const Timeout& e) {
    // The timeout message must say the outcome is unknown, because the blocked send may still
    // complete.
    EXPECT_NE(std::string(e.what()).find("may or may not have been sent"), std::string::npos) << e.what();
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After the release, wait up to about two seconds for the blocked send to land. The extra pause
  // lets a second send show up if one were made.
  for (int i = 0; i < 200 && tg->sent_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Exactly one message reached the fake, so a timed-out send is not sent again.
  EXPECT_EQ(tg->sent_count(), 1u);
}

// ---- the factory ----

TEST_F(Telegram, OpenNeedsAnApiId) {
  // Without TG_API_ID, or with a non-numeric one, no source is created.
  EXPECT_EQ(open_telegram(json::object(), {}), nullptr);
  EXPECT_EQ(open_telegram(json::object(), {{"TG_API_ID", "12ab"}}), nullptr);
  auto s = open_telegram(json::object(), {{"TG_API_ID", "12345"}, {"TG_API_HASH", "h"}});
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->name(), "telegram");
}

// ---- the TDLib adapter against TDLib's JSON objects ----

class TdAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Setting the parameters moves the session to waiting for a phone number, and the update
    // arrives before the ok.
    api->on("setTdlibParameters", [](const json&) {
      return std::vector<json>{auth_update("authorizationStateWaitPhoneNumber"), json{{"@type", "ok"}}};
    });
    // Close answers ok, then reports closing and closed, which lets a client shut down fully in
    // tests that do not override it.
    api->on("close", [](const json&) {
      return std::vector<json>{json{{"@type", "ok"}}, auth_update("authorizationStateClosing"),
                               auth_update("authorizationStateClosed")};
    });
    // Every chat lookup answers as this one supergroup with the requested id.
    api->on("getChat", [](const json& r) {
      return std::vector<json>{json{{"@type", "chat"},
                                    {"id", r["chat_id"]},
                                    {"title", "Команда"},
                                    {"type", {{"@type", "chatTypeSupergroup"}, {"supergroup_id", 1234567890}, {"is_channel", false}}}}};
    });
  }

  // Created lazily on first use, so a test can register its own handlers before the client
  // connects.
  tdjson::Client& client() {
    if (!client_) client_ = std::make_unique<tdjson::Client>(hub, tdjson::Params{12345, "hash", dir.path() / "tg", "ru"});
    return *client_;
  }

  std::shared_ptr<FakeTdJson> api = std::make_shared<FakeTdJson>();
  // The hub owns the fake API and is shared by every client built in a test.
  std::shared_ptr<tdjson::Hub> hub = std::make_shared<tdjson::Hub>(api, 0.02);
  testkit::TempDir dir;
  std::unique_ptr<tdjson::Client> client_;
};

TEST_F(TdAdapter, OpensTheSessionAndSignsIn) {
  api->on("setAuthenticationPhoneNumber", [](const json&) {
    return std::vector<json>{auth_update("authorizationStateWaitCode"), json{{"@type", "ok"}}};
  });
  // The ok comes first and the new state later. The existing comment notes that the client waits
  // for the state rather than returning on the ok.
  api->on("checkAuthenticationCode", [](const json& r) {
    if (r["code"] != "12345")
      return std::vector<json>{json{{"@type", "error"}, {"code", 400}, {"message", "PHONE_CODE_INVALID"}}};
    // The answer first and the new state after it: the client waits for the state.
    return std::vector<json>{json{{"@type", "ok"}}, auth_update("authorizationStateWaitPassword")};
  });
  api->on("checkAuthenticationPassword", [](const json&) {
    // Here the order is reversed, with the state update before the ok, and the client must handle
    // both orders.
    return std::vector<json>{auth_update("authorizationStateReady"), json{{"@type", "ok"}}};
  });
  api->on("getMe", [](const json&) {
    return std::vector<json>{json{{"@type", "user"},
                                  {"id", 1001},
                                  {"first_name", "Анна"},
                                  {"last_name", "Смирнова"},
                                  {"usernames",
                                   {{"@type", "usernames"},
                                    {"active_usernames", {"anna"}},
                                    {"disabled_usernames", json::array()},
                                    {"editable_username", "anna"}}}}};
  });

  auto& c = client();
  c.connect(5);
  // A second connect on a connected client sends nothing new. Exactly one parameters request is
  // expected.
  c.connect(5);
  auto params = api->requests("setTdlibParameters");
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0]["device_model"], "Kelvory Assistant");
  EXPECT_EQ(params[0]["application_version"], "0.1");
  EXPECT_EQ(params[0]["api_id"], 12345);
  EXPECT_EQ(params[0]["api_hash"], "hash");
  EXPECT_EQ(params[0]["database_directory"], (dir.path() / "tg").string());
  EXPECT_EQ(params[0]["use_test_dc"], false);
  EXPECT_EQ(mode_of(dir.path() / "tg"), 0700);
  // The client sets the online option to false once, so reading does not show the account as
  // online.
  auto online = api->requests("setOption");
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0]["name"], "online");
  EXPECT_EQ(online[0]["value"]["value"], false);
  EXPECT_EQ(c.auth_state(), AuthState::WaitPhone);

  EXPECT_EQ(c.send_code("+79990000001", 5), AuthState::WaitCode);
  EXPECT_EQ(api->requests("setAuthenticationPhoneNumber")[0]["phone_number"], "+79990000001");
  try {
    c.check_code("00000", 5);
    FAIL() << "a wrong code must fail";
  } catch (const ApiError& e) {
    // Errors keep TDLib's numeric code and use its message as what().
    EXPECT_EQ(e.code(), 400);
    EXPECT_STREQ(e.what(), "PHONE_CODE_INVALID");
  }
  EXPECT_EQ(c.check_code("12345", 5), AuthState::WaitPassword);
  EXPECT_EQ(c.check_password("pw", 5), AuthState::Ready);
  User me = c.me();
  EXPECT_EQ(me.id, 1001);
  // The username is taken from the active usernames list.
  EXPECT_EQ(me.username, "anna");
  EXPECT_EQ(me.last_name, "Смирнова");

  // Nothing that changes read state or presence was ever asked for.
  for (const auto& r : api->requests()) {
    const std::string t = r["@type"];
    EXPECT_TRUE(t != "viewMessages" && t != "openChat" && t != "openMessageContent" && t != "readAllChatMentions") << t;
  }
}

TEST_F(TdAdapter, HeldSessionReachesTheSourceAsLocked) {
  api->on("setTdlibParameters", [](const json&) {
    return std::vector<json>{json{{"@type", "error"},
                                  {"code", 400},
                                  {"message",
                                   "Can't lock file \"/x/tg/td.binlog\", because it is already in use; check for another "
                                   "program instance running"}}};
  });
  // A parameters error with TDLib's lock message is raised as SessionLocked rather than a plain
  // ApiError.
  EXPECT_THROW(client().connect(5), SessionLocked);

  TelegramSource::Options o;
  o.session_dir = dir.path() / "tg2";
  o.factory = [this] {
    return std::make_shared<tdjson::Client>(hub, tdjson::Params{1, "h", dir.path() / "tg2", "ru"});
  };
  o.timeouts.locked_retry_delay = 0.05;
  TelegramSource s(std::move(o));
  auto st = s.check();
  EXPECT_EQ(st.ok, false);
  EXPECT_NE(st.detail.find("Can't lock file"), std::string::npos) << st.detail;
  // The detail must begin with the locked template, compared on the first 20 characters of that
  // text rendered with an empty error.
  EXPECT_EQ(st.detail.rfind(i18n::t("tg_locked", {{"e", ""}}).substr(0, 20), 0), 0u) << st.detail;
  // Three parameter requests: the direct connect above, then the check's first attempt and its one
  // retry.
  EXPECT_EQ(api->requests("setTdlibParameters").size(), 3u);  // ours above, then the check and its one retry
}

// A source switched off and on again: the new client never opens the session folder while the
// old instance has not reported itself closed, and opens it as soon as it has.
TEST_F(TdAdapter, OneInstancePerSessionFolderEvenAfterOffAndOn) {
  const fs::path folder = dir.path() / "tg";
  auto make = [&] {
    TelegramSource::Options o;
    o.session_dir = folder;
    o.factory = [this, folder] { return std::make_shared<tdjson::Client>(hub, tdjson::Params{1, "h", folder, "ru"}); };
    // A short close timeout lets close() return while TDLib still has not confirmed the shutdown.
    o.timeouts.close = 0.2;
    o.timeouts.check = 0.5;
    o.timeouts.locked_retry_delay = 0.01;
    return std::make_shared<TelegramSource>(std::move(o));
  };
  auto first = make();
  EXPECT_EQ(first->check().detail, i18n::t("tg_no_session"));
  // folder_holders counts live instances per session folder and must stay at one at most.
  EXPECT_EQ(tdjson::folder_holders(folder), 1);

  // The library is slow to close the first instance: switching off does not free the folder.
  api->silent("close");
  first->close();
  first.reset();
  EXPECT_EQ(tdjson::folder_holders(folder), 1);

  auto second = make();
  auto st = second->check();
  EXPECT_EQ(st.ok, false);
  // The second source refuses with "database is locked" without creating a client, as the
  // unchanged parameters count shows.
  EXPECT_NE(st.detail.find("database is locked"), std::string::npos) << st.detail;
  EXPECT_EQ(api->requests("setTdlibParameters").size(), 1u);  // no second instance was started

  // Now the first instance reports closed: the folder is free and the next check opens it.
  api->push(1, auth_update("authorizationStateClosed"));
  for (int i = 0; i < 200 && tdjson::folder_holders(folder) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(tdjson::folder_holders(folder), 0);
  EXPECT_EQ(second->check().detail, i18n::t("tg_no_session"));
  // The second check now starts a new instance, the second parameters request in total.
  EXPECT_EQ(api->requests("setTdlibParameters").size(), 2u);
  EXPECT_EQ(tdjson::folder_holders(folder), 1);
}

TEST_F(TdAdapter, AnswersAreMatchedByExtra) {
  // The two user lookups stay unanswered until the test pushes replies by hand.
  api->silent("getUser");
  auto& c = client();
  c.connect(5);
  std::string first, second;
  std::thread a([&] { first = c.peer(11).first_name; });
  // Waiting for each request to arrive fixes which request belongs to which thread before any
  // reply is pushed.
  ASSERT_TRUE(api->wait_requests("getUser", 1, 5));
  std::thread b([&] { second = c.peer(22).first_name; });
  ASSERT_TRUE(api->wait_requests("getUser", 2, 5));
  auto reqs = api->requests("getUser");
  // Answered in the opposite order.
  for (int i = 1; i >= 0; --i) {
    const json& r = reqs[size_t(i)];
    api->push(1, json{{"@type", "user"},
                      {"@extra", r["@extra"]},
                      {"id", r["user_id"]},
                      {"first_name", "user " + std::to_string(r["user_id"].get<int>())}});
  }
  a.join();
  b.join();
  EXPECT_EQ(first, "user 11");
  EXPECT_EQ(second, "user 22");
}

// TDLib message ids are the server id shifted left by 20 bits. Date is T0 + server id, and extra
// keys replace or add top-level fields.
json td_message(int64_t server_id, json content, json extra = json::object()) {
  json m = {{"@type", "message"},
            {"id", server_id << 20},
            {"chat_id", SUPERGROUP},
            {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", FRIEND}}},
            {"is_outgoing", false},
            {"date", int64_t(T0) + server_id},
            {"content", std::move(content)}};
  for (const auto& el : extra.items()) m[el.key()] = el.value();
  return m;
}

// expected_size stands in when size is 0, as in the document case that builds td_file(41, 0, 777)
// and expects size 777.
json td_file(int64_t id, int64_t size, int64_t expected = 0) {
  return {{"@type", "file"}, {"id", id}, {"size", size}, {"expected_size", expected},
          {"local", {{"@type", "localFile"}, {"path", ""}, {"is_downloading_completed", false}}},
          {"remote", {{"@type", "remoteFile"}, {"id", "r"}, {"unique_id", "u"}}}};
}

json caption(const std::string& text) { return {{"@type", "formattedText"}, {"text", text}, {"entities", json::array()}}; }

TEST_F(TdAdapter, MessageContents) {
  // The markdown conversion is run synchronously, through execute rather than a send. The fake
  // wraps the text in ** to show the conversion was used.
  api->on_execute("getMarkdownText", [](const json& r) {
    return json{{"@type", "formattedText"}, {"text", "**" + r["text"]["text"].get<std::string>() + "**"}, {"entities", json::array()}};
  });
  const json bold = {{"@type", "formattedText"},
                     {"text", "жирный"},
                     {"entities", {{{"@type", "textEntity"}, {"offset", 0}, {"length", 6}, {"type", {{"@type", "textEntityTypeBold"}}}}}}};
  // Merged into a message as a 30-second self-destruct timer. The photo using it must come out as
  // Other with self_destruct set and no media.
  const json timer = {{"self_destruct_type", {{"@type", "messageSelfDestructTypeTimer"}, {"self_destruct_time", 30}}}};
  struct Case {
    const char* name;
    json message;
    Content content;
    std::string text;
    std::optional<Media> media;
    bool self_destruct = false;
  };
  const int64_t MB = 1024 * 1024;
  // Each case gives the expected content class, the text, the media (file id, size, name,
  // extension) and the self-destruct flag.
  std::vector<Case> cases = {
      {"text", td_message(1, {{"@type", "messageText"}, {"text", caption("привет")}}), Content::Text, "привет", {}},
      {"markdown", td_message(2, {{"@type", "messageText"}, {"text", bold}}), Content::Text, "**жирный**", {}},
      {"animated emoji", td_message(3, {{"@type", "messageAnimatedEmoji"}, {"emoji", "🔥"}}), Content::Text, "🔥", {}},
      {"voice",
       td_message(4, {{"@type", "messageVoiceNote"},
                      {"voice_note", {{"@type", "voiceNote"}, {"duration", 3}, {"mime_type", "audio/ogg"}, {"voice", td_file(11, 2048)}}},
                      {"caption", caption("")},
                      {"is_listened", false}}),
       Content::Voice, "", Media{11, 2048, "", ".ogg"}},
      {"photo, largest size",
       td_message(5, {{"@type", "messagePhoto"},
                      {"photo",
                       {{"@type", "photo"},
                        {"sizes",
                         {{{"@type", "photoSize"}, {"type", "m"}, {"width", 320}, {"height", 240}, {"photo", td_file(21, 10)}},
                          {{"@type", "photoSize"}, {"type", "y"}, {"width", 1280}, {"height", 960}, {"photo", td_file(22, 99)}}}}}},
                      {"caption", caption("подпись")},
                      {"is_secret", false}}),
       Content::Photo, "подпись", Media{22, 99, "", ".jpg"}},
      {"self-destructing photo",
       td_message(6, {{"@type", "messagePhoto"}, {"photo", {{"@type", "photo"}, {"sizes", json::array()}}}, {"caption", caption("")}}, timer),
       Content::Other, "", {}, true},
      {"sticker",
       td_message(7, {{"@type", "messageSticker"},
                      {"sticker", {{"@type", "sticker"}, {"emoji", "😀"}, {"format", {{"@type", "stickerFormatTgs"}}}, {"sticker", td_file(31, 5)}}},
                      {"is_premium", false}}),
       Content::Sticker, "", Media{31, 5, "", ".tgs"}},
      {"document, size not known yet",
       td_message(8, {{"@type", "messageDocument"},
                      {"document", {{"@type", "document"}, {"file_name", "Отчёт.PDF"}, {"mime_type", "application/pdf"}, {"document", td_file(41, 0, 777)}}},
                      {"caption", caption("вот")}}),
       Content::Document, "вот", Media{41, 777, "Отчёт.PDF", ".pdf"}},
      {"video",
       td_message(9, {{"@type", "messageVideo"},
                      {"video", {{"@type", "video"}, {"file_name", ""}, {"mime_type", "video/mp4"}, {"video", td_file(51, 300 * MB)}}},
                      {"caption", caption("")}}),
       Content::Document, "", Media{51, 300 * MB, "", ".mp4"}},
      {"audio",
       td_message(10, {{"@type", "messageAudio"},
                       {"audio", {{"@type", "audio"}, {"file_name", "song.mp3"}, {"mime_type", "audio/mpeg"}, {"audio", td_file(52, 9)}}},
                       {"caption", caption("")}}),
       Content::Document, "", Media{52, 9, "song.mp3", ".mp3"}},
      {"animation",
       td_message(11, {{"@type", "messageAnimation"},
                       {"animation", {{"@type", "animation"}, {"file_name", "cat.gif.mp4"}, {"mime_type", "video/mp4"}, {"animation", td_file(53, 8)}}},
                       {"caption", caption("кот")}}),
       Content::Document, "кот", Media{53, 8, "cat.gif.mp4", ".mp4"}},
      {"round video",
       td_message(12, {{"@type", "messageVideoNote"}, {"video_note", {{"@type", "videoNote"}, {"video", td_file(61, 7)}}}}),
       Content::Document, "", Media{61, 7, "", ".mp4"}},
      {"expired photo", td_message(13, {{"@type", "messageExpiredPhoto"}}), Content::Other, "", {}, true},
      {"location",
       td_message(14, {{"@type", "messageLocation"}, {"location", {{"@type", "location"}, {"latitude", 55.7}, {"longitude", 37.6}}}}),
       Content::Other, "", {}},
      {"service line", td_message(15, {{"@type", "messageChatAddMembers"}, {"member_user_ids", {5}}}), Content::None, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub is passed so markdown formatting can call the synchronous execute. The envelope
    // tests omit it.
    auto m = tdjson::parse_message(c.message, hub.get());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->content, c.content);
    EXPECT_EQ(m->text, c.text);
    // Only Text and None count as having no media. Other, such as a location or an expired photo,
    // still sets has_media.
    EXPECT_EQ(m->has_media, c.content != Content::Text && c.content != Content::None);
    EXPECT_EQ(m->self_destruct, c.self_destruct);
    ASSERT_EQ(m->media.has_value(), c.media.has_value());
    if (c.media) {
      EXPECT_EQ(m->media->file_id, c.media->file_id);
      EXPECT_EQ(m->media->size, c.media->size);
      EXPECT_EQ(m->media->file_name, c.media->file_name);
      EXPECT_EQ(m->media->ext, c.media->ext);
    }
  }
}

TEST_F(TdAdapter, MessageEnvelope) {
  json m = td_message(7, {{"@type", "messageText"}, {"text", caption("x")}},
                      {{"reply_to", {{"@type", "messageReplyToMessage"}, {"chat_id", SUPERGROUP}, {"message_id", int64_t(5) << 20}}},
                       {"interaction_info",
                        {{"@type", "messageInteractionInfo"},
                         {"view_count", 10},
                         {"forward_count", 0},
                         {"reactions",
                          {{"@type", "messageReactions"},
                           {"are_tags", false},
                           {"paid_reactors", json::array()},
                           {"reactions",
                            {{{"@type", "messageReaction"}, {"type", {{"@type", "reactionTypeEmoji"}, {"emoji", "👍"}}}, {"total_count", 3}},
                             {{"@type", "messageReaction"}, {"type", {{"@type", "reactionTypeEmoji"}, {"emoji", "❤"}}}, {"total_count", 1}},
                             {{"@type", "messageReaction"}, {"type", {{"@type", "reactionTypeCustomEmoji"}, {"custom_emoji_id", "5368"}}}, {"total_count", 2}},
                             {{"@type", "messageReaction"}, {"type", {{"@type", "reactionTypePaid"}}}, {"total_count", 50}}}}}}}}});
  // The id 7 << 20 comes back as 7, and the reply's message id is shifted back the same way.
  auto p = tdjson::parse_message(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, 7);
  EXPECT_EQ(p->chat_id, SUPERGROUP);
  EXPECT_EQ(p->date, T0 + 7);
  EXPECT_EQ(p->sender_id, FRIEND);
  EXPECT_EQ(p->reply_to, 5);
  // A paid reaction is shown like a custom one, so its 50 appears as "(custom)×50".
  EXPECT_EQ(reactions_text(p->reactions), "[реакции: 👍×3 ❤ (custom)×2 (custom)×50]");

  m["sender_id"] = {{"@type", "messageSenderChat"}, {"chat_id", -1005550001111}};
  m["reply_to"] = {{"@type", "messageReplyToMessage"}, {"chat_id", -100999}, {"message_id", int64_t(5) << 20}};
  p = tdjson::parse_message(m);
  EXPECT_EQ(p->sender_id, -1005550001111);
  EXPECT_FALSE(p->reply_to);  // a reply to another chat has no id in this one

  // Nonzero low bits mark a local id, and parse_message returns nothing for such a message.
  m["id"] = (int64_t(7) << 20) + 1;  // not on the server yet
  EXPECT_FALSE(tdjson::parse_message(m));

  struct Origin {
    json origin;
    std::optional<int64_t> peer;
    std::string name, author;
  } origins[] = {
      {{{"@type", "messageOriginUser"}, {"sender_user_id", 2001}}, 2001, "", ""},
      {{{"@type", "messageOriginHiddenUser"}, {"sender_name", "Скрытый"}}, std::nullopt, "Скрытый", ""},
      {{{"@type", "messageOriginChat"}, {"sender_chat_id", -1001}, {"author_signature", "админ"}}, -1001, "", "админ"},
      {{{"@type", "messageOriginChannel"}, {"chat_id", -1007770000000}, {"message_id", int64_t(9) << 20}, {"author_signature", "Редакция"}},
       -1007770000000, "", "Редакция"},
  };
  // Each forward origin maps to a peer id to look up, a shown sender name, or a post author.
  // Fields the origin lacks stay empty.
  for (const auto& o : origins) {
    json f = td_message(8, {{"@type", "messageText"}, {"text", caption("")}},
                        {{"forward_info", {{"@type", "messageForwardInfo"}, {"origin", o.origin}, {"date", 1}, {"public_service_announcement_type", ""}}}});
    auto q = tdjson::parse_message(f);
    ASSERT_TRUE(q && q->forward) << o.origin.dump();
    EXPECT_EQ(q->forward->peer_id, o.peer);
    EXPECT_EQ(q->forward->sender_name, o.name);
    EXPECT_EQ(q->forward->post_author, o.author);
  }
}

TEST_F(TdAdapter, HistoryPagesBackToTheStartTime) {
  // 250 messages, one a second; the library answers newest first, repeats the page's first
  // message, and gives a short first page as TDLib does.
  api->on("getChatHistory", [](const json& r) {
    // The fake turns from_message_id back into a server id. Asking from 0 gives a one-message
    // first page, and later pages start with the from message itself.
    int64_t from = r["from_message_id"].get<int64_t>() >> 20;
    int64_t top = from == 0 ? 250 : from;
    int64_t count = from == 0 ? 1 : r["limit"].get<int64_t>();
    json msgs = json::array();
    for (int64_t id = top; id >= 1 && int64_t(msgs.size()) < count; --id)
      msgs.push_back(td_message(id, {{"@type", "messageText"}, {"text", caption("m" + std::to_string(id))}}));
    return std::vector<json>{json{{"@type", "messages"}, {"total_count", msgs.size()}, {"messages", msgs}}};
  });
  auto& c = client();
  c.connect(5);
  // Messages are dated T0 + id and the start is T0 + 30, so ids 31 through 250 are kept, 220
  // messages.
  auto got = c.history(SUPERGROUP, T0 + 30, {});
  ASSERT_EQ(got.size(), 220u);
  EXPECT_EQ(got.front().id, 31);
  EXPECT_EQ(got.back().id, 250);
  // The result is oldest first with no gaps or repeats, even though each page repeated its first
  // message.
  for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(got[i].id, got[i - 1].id + 1);
  auto reqs = api->requests("getChatHistory");
  ASSERT_EQ(reqs.size(), 4u);  // 250; 249..151 (its first repeated); 150..52; 51..31 and stop
  EXPECT_EQ(reqs[0]["from_message_id"], 0);
  // Each next page starts from the oldest id of the previous one, shifted back into TDLib's form.
  EXPECT_EQ(reqs[1]["from_message_id"], int64_t(250) << 20);
  EXPECT_EQ(reqs[2]["from_message_id"], int64_t(151) << 20);
  EXPECT_EQ(reqs[3]["chat_id"], SUPERGROUP);

  int calls = 0;
  // The cancel check passes once and stops on its second call, and history throws Cancelled.
  EXPECT_THROW(c.history(SUPERGROUP, T0, [&] { return ++calls > 1; }), Cancelled);
}

TEST_F(TdAdapter, SendWaitsForTelegramsConfirmation) {
  std::string outcome = "ok";
  bool update_first = false;
  api->on("sendMessage", [&](const json&) {
    // The first answer is a pending local copy. The outcome is known only from the send-succeeded
    // or send-failed update that refers to its old id 999.
    json pending = {{"@type", "message"},
                    {"id", 999},
                    {"chat_id", SUPERGROUP},
                    {"sending_state", {{"@type", "messageSendingStatePending"}}},
                    {"content", {{"@type", "messageText"}, {"text", caption("x")}}}};
    std::vector<json> out = {pending};
    json done;
    if (outcome == "ok")
      done = {{"@type", "updateMessageSendSucceeded"}, {"old_message_id", 999}, {"message", td_message(77, {{"@type", "messageText"}})}};
    else if (outcome == "failed")
      done = {{"@type", "updateMessageSendFailed"},
              {"old_message_id", 999},
              {"message", pending},
              {"error", {{"@type", "error"}, {"code", 403}, {"message", "CHAT_WRITE_FORBIDDEN"}}}};
    if (!done.is_null()) {
      // With update_first the outcome update is pushed before the pending answer, and the client
      // must still match it.
      if (update_first) out.insert(out.begin(), done);
      else out.push_back(done);
    }
    return out;
  });
  auto& c = client();
  c.connect(5);
  c.send(SUPERGROUP, "Договорились", 3, 5);
  update_first = true;
  c.send(SUPERGROUP, "ещё", std::nullopt, 5);
  auto reqs = api->requests("sendMessage");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["chat_id"], SUPERGROUP);
  EXPECT_EQ(reqs[0]["input_message_content"]["@type"], "inputMessageText");
  EXPECT_EQ(reqs[0]["input_message_content"]["text"]["text"], "Договорились");
  // The reply id 3 is sent in TDLib's shifted form. A send without a reply has no reply_to key at
  // all.
  EXPECT_EQ(reqs[0]["reply_to"], (json{{"@type", "inputMessageReplyToMessage"}, {"message_id", int64_t(3) << 20}}));
  EXPECT_FALSE(reqs[1].contains("reply_to"));

  outcome = "failed";
  try {
    c.send(SUPERGROUP, "нельзя", std::nullopt, 5);
    FAIL() << "a refused message must fail";
  } catch (const ApiError& e) {
    // A send-failed update is raised as an ApiError with the update's own code and message.
    EXPECT_EQ(e.code(), 403);
    EXPECT_STREQ(e.what(), "CHAT_WRITE_FORBIDDEN");
  }
  outcome = "silent";
  // With no outcome update the send waits 0.3 seconds and throws Timeout. It is not sent again, so
  // four requests in total.
  EXPECT_THROW(c.send(SUPERGROUP, "тишина", std::nullopt, 0.3), Timeout);
  EXPECT_EQ(api->requests("sendMessage").size(), 4u);
}

TEST_F(TdAdapter, DownloadCopiesTheFileAndClearsTheCache) {
  fs::path cached = dir.path() / "cache.bin";
  std::ofstream(cached) << "voice bytes";
  api->on("downloadFile", [&](const json& r) {
    json f = td_file(r["file_id"], 11);
    // The fake reports the download as complete at this local path, and the client copies from it.
    f["local"] = {{"@type", "localFile"}, {"path", cached.string()}, {"is_downloading_completed", true}};
    return std::vector<json>{f};
  });
  auto& c = client();
  c.connect(5);
  fs::path dest = dir.path() / "voice.ogg";
  ASSERT_TRUE(c.download(11, dest, 5));
  EXPECT_EQ(json_store::read_text(dest), "voice bytes");
  // The copy is created with mode 0600, and the cached original is removed with one deleteFile
  // request.
  EXPECT_EQ(mode_of(dest), 0600);
  ASSERT_EQ(api->requests("deleteFile").size(), 1u);
  EXPECT_EQ(api->requests("downloadFile")[0]["synchronous"], true);
  // A second download to the same path is refused, so an existing file is never overwritten.
  EXPECT_THROW(c.download(11, dest, 5), IoError);  // never over an existing file
}

TEST(TdLibrary, FoundThroughTheSetting) {
  // The variable is saved and restored before the assertion, so a failed check does not change the
  // environment for later tests.
  const char* old = ::getenv("TDJSON_PATH");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TDJSON_PATH", "/opt/td/libtdjson.so", 1);
  auto found = tdjson::find_library();
  if (saved) ::setenv("TDJSON_PATH", saved->c_str(), 1);
  else ::unsetenv("TDJSON_PATH");
  EXPECT_EQ(found, fs::path("/opt/td/libtdjson.so"));
}

// The real library, through td_execute only: no client is started, nothing goes to the network.
TEST(TdLibrary, ExecutesSynchronousRequests) {
  // Library discovery is the same as in the test above. Without an installed library the test is
  // skipped, not failed.
  auto file = tdjson::find_library();
  if (!file || !fs::exists(*file))
    GTEST_SKIP() << "the TDLib library is not installed (run scripts/setup, or set TDJSON_PATH)";
  auto api = tdjson::load(*file);
  json ents = tdjson::execute(*api, json{{"@type", "getTextEntities"}, {"text", "see https://example.org and @kelvory"}});
  ASSERT_EQ(ents["@type"], "textEntities") << ents.dump();
  // In the sample text the URL and the @mention are the two entities found, in text order.
  ASSERT_EQ(ents["entities"].size(), 2u);
  EXPECT_EQ(ents["entities"][0]["type"]["@type"], "textEntityTypeUrl");
  EXPECT_EQ(ents["entities"][1]["type"]["@type"], "textEntityTypeMention");

  // Bold covers the first 6 characters and the text link covers offsets 9 to 14. These are
  // rendered as ** and as a markdown link.
  json md = tdjson::execute(
      *api, json{{"@type", "getMarkdownText"},
                 {"text", {{"@type", "formattedText"}, {"text", "жирный и ссылка"},
                           {"entities", {{{"@type", "textEntity"}, {"offset", 0}, {"length", 6}, {"type", {{"@type", "textEntityTypeBold"}}}},
                                         {{"@type", "textEntity"}, {"offset", 9}, {"length", 6},
                                          {"type", {{"@type", "textEntityTypeTextUrl"}, {"url", "https://example.org/"}}}}}}}}});
  EXPECT_EQ(md["text"], "**жирный** и [ссылка](https://example.org/)") << md.dump();
  // Reading the version option is only checked for being a non-empty string, so any installed
  // version passes.
  json version = tdjson::execute(*api, json{{"@type", "getOption"}, {"name", "version"}});
  EXPECT_EQ(version["@type"], "optionValueString");
  EXPECT_FALSE(version["value"].get<std::string>().empty());
}

}  // namespace
}  // namespace kelvory
