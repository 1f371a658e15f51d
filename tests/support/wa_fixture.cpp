#include "support/wa_fixture.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace kelvory::testkit {

namespace fs = std::filesystem;

namespace {

constexpr double CORE_DATA_EPOCH = 978307200;

// The tables WhatsApp for Mac keeps (the columns the source reads plus a few neighbours), with
// the indexes Core Data creates for relationships.
constexpr const char* SCHEMA = R"SQL(
CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZARCHIVED INTEGER,
  ZSESSIONTYPE INTEGER, ZUNREADCOUNT INTEGER, ZLASTMESSAGE INTEGER, ZLASTMESSAGEDATE TIMESTAMP,
  ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);
CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCHATSESSION INTEGER,
  ZCONTACTNAME VARCHAR, ZMEMBERJID VARCHAR);
CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISFROMME INTEGER,
  ZMESSAGESTATUS INTEGER, ZMESSAGETYPE INTEGER, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZMEDIAITEM INTEGER,
  ZMESSAGEDATE TIMESTAMP, ZSENTDATE TIMESTAMP, ZFROMJID VARCHAR, ZTOJID VARCHAR, ZSTANZAID VARCHAR, ZTEXT VARCHAR);
CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGE INTEGER,
  ZFILESIZE INTEGER, ZMEDIALOCALPATH VARCHAR, ZTITLE VARCHAR);
CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZJID VARCHAR, ZPUSHNAME VARCHAR);
CREATE TABLE ZWAMESSAGEINFO (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZMESSAGE INTEGER, ZRECEIPTINFO BLOB);
CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);
CREATE INDEX ZWAMESSAGE_ZGROUPMEMBER_INDEX ON ZWAMESSAGE (ZGROUPMEMBER);
CREATE INDEX ZWAMESSAGE_ZMEDIAITEM_INDEX ON ZWAMESSAGE (ZMEDIAITEM);
CREATE INDEX ZWAGROUPMEMBER_ZCHATSESSION_INDEX ON ZWAGROUPMEMBER (ZCHATSESSION);
CREATE INDEX ZWAMEDIAITEM_ZMESSAGE_INDEX ON ZWAMEDIAITEM (ZMESSAGE);
CREATE INDEX ZWAMESSAGEINFO_ZMESSAGE_INDEX ON ZWAMESSAGEINFO (ZMESSAGE);
)SQL";

constexpr const char* CONTACTS_SCHEMA = R"SQL(
CREATE TABLE IF NOT EXISTS ZWAADDRESSBOOKCONTACT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZFULLNAME VARCHAR, ZGIVENNAME VARCHAR, ZLID VARCHAR, ZPHONENUMBER VARCHAR, ZWHATSAPPID VARCHAR);
)SQL";

std::string receipt_blob(const std::string& emoji) {
  // Protocol-buffer-like bytes around the reaction, with an invalid UTF-8 byte among them.
  std::string b;
  b += "\x0a\x1a";
  b += "79990000009@s.whatsapp.net";
  b += "\x12\x04";
  b += emoji;
  b += "\x18\xff\xc3";
  b += "\x20\x01";
  return b;
}

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

sqlite::Db open_contacts(const fs::path& dir) {
  sqlite::Db c(dir / "ContactsV2.sqlite");
  c.exec("PRAGMA synchronous=OFF");
  c.exec(CONTACTS_SCHEMA);
  return c;
}

}  // namespace

WaFixture::WaFixture(fs::path container) : dir_(std::move(container)) {
  fs::create_directories(dir_);
  fs::create_directories(media_root());
  for (const char* f : {"ChatStorage.sqlite", "ChatStorage.sqlite-wal", "ChatStorage.sqlite-shm"}) fs::remove(dir_ / f);
  db_ = sqlite::Db(db_path());
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("PRAGMA synchronous=OFF");  // test data: no fsync per row
  db_.exec(SCHEMA);
  db_.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  db_.exec("PRAGMA wal_autocheckpoint=0");
  sqlite3_db_config(db_.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

WaFixture::~WaFixture() { close(); }

void WaFixture::close() { db_.close(); }

int64_t WaFixture::chat(const std::string& jid, const std::optional<std::string>& name, std::optional<double> last) {
  auto st = db_.prepare(
      "INSERT INTO ZWACHATSESSION (Z_ENT, Z_OPT, ZARCHIVED, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, ZLASTMESSAGEDATE) "
      "VALUES (4, 1, 0, 0, ?1, ?2, ?3)");
  std::optional<double> core;
  if (last) core = *last - CORE_DATA_EPOCH;
  st.bind_all(jid, name, core);
  st.run();
  return db_.last_insert_rowid();
}

int64_t WaFixture::member(int64_t chat, const std::string& jid) {
  auto st = db_.prepare("INSERT INTO ZWAGROUPMEMBER (Z_ENT, Z_OPT, ZCHATSESSION, ZMEMBERJID) VALUES (6, 1, ?1, ?2)");
  st.bind_all(chat, jid);
  st.run();
  return db_.last_insert_rowid();
}

int64_t WaFixture::message(const Msg& m) {
  double date = m.raw_date ? *m.raw_date : m.ts - CORE_DATA_EPOCH;
  auto st = db_.prepare(
      "INSERT INTO ZWAMESSAGE (Z_ENT, Z_OPT, ZISFROMME, ZMESSAGESTATUS, ZMESSAGETYPE, ZCHATSESSION, ZGROUPMEMBER, "
      "ZMESSAGEDATE, ZSENTDATE, ZTEXT) VALUES (9, 1, ?1, 8, ?2, ?3, ?4, ?5, ?5, ?6)");
  st.bind_all(m.from_me, m.type, m.chat, m.member, date, m.text);
  st.run();
  int64_t pk = db_.last_insert_rowid();
  if (m.media || m.caption) {
    auto mi = db_.prepare("INSERT INTO ZWAMEDIAITEM (Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZTITLE) VALUES (7, 1, ?1, ?2, ?3)");
    mi.bind_all(pk, m.media, m.caption);
    mi.run();
    auto up = db_.prepare("UPDATE ZWAMESSAGE SET ZMEDIAITEM = ?1 WHERE Z_PK = ?2");
    up.bind_all(db_.last_insert_rowid(), pk);
    up.run();
  }
  if (!m.raw_date) {
    auto up = db_.prepare(
        "UPDATE ZWACHATSESSION SET ZLASTMESSAGEDATE = ?1 WHERE Z_PK = ?2 "
        "AND (ZLASTMESSAGEDATE IS NULL OR ZLASTMESSAGEDATE < ?1)");
    up.bind_all(date, m.chat);
    up.run();
  }
  return pk;
}

int64_t WaFixture::text(int64_t chat, double ts, const std::string& body, bool from_me, std::optional<int64_t> member) {
  Msg m;
  m.chat = chat;
  m.ts = ts;
  m.text = body;
  m.from_me = from_me;
  m.member = member;
  return message(m);
}

int64_t WaFixture::photo(int64_t chat, double ts, const std::string& media, const std::optional<std::string>& caption,
                         bool file) {
  if (file) media_file(media);
  Msg m;
  m.chat = chat;
  m.ts = ts;
  m.type = 1;
  m.media = media;
  m.caption = caption;
  return message(m);
}

int64_t WaFixture::voice(int64_t chat, double ts, const std::string& media, bool file) {
  if (file) media_file(media, "OggS fixture");
  Msg m;
  m.chat = chat;
  m.ts = ts;
  m.type = 3;
  m.media = media;
  return message(m);
}

int64_t WaFixture::doc(int64_t chat, double ts, const std::string& media, const std::optional<std::string>& title,
                       bool file) {
  if (file) media_file(media, "%PDF-1.4 fixture");
  Msg m;
  m.chat = chat;
  m.ts = ts;
  m.type = 8;
  m.media = media;
  m.caption = title;
  return message(m);
}

void WaFixture::reaction(int64_t message, const std::string& emoji) {
  auto st = db_.prepare("INSERT INTO ZWAMESSAGEINFO (Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) VALUES (8, 1, ?1, ?2)");
  std::string blob = receipt_blob(emoji);
  st.bind(1, message);
  st.bind_blob(2, blob.data(), blob.size());
  st.run();
}

void WaFixture::push_name(const std::string& jid, const std::string& name) {
  auto st = db_.prepare("INSERT INTO ZWAPROFILEPUSHNAME (Z_ENT, Z_OPT, ZJID, ZPUSHNAME) VALUES (10, 1, ?1, ?2)");
  st.bind_all(jid, name);
  st.run();
}

void WaFixture::contact(const std::string& lid, const std::string& whatsapp_id, const std::string& full_name) {
  sqlite::Db c = open_contacts(dir_);
  auto st = c.prepare("INSERT INTO ZWAADDRESSBOOKCONTACT (Z_ENT, Z_OPT, ZLID, ZWHATSAPPID, ZFULLNAME) VALUES (2, 1, ?1, ?2, ?3)");
  st.bind_all(lid.empty() ? std::optional<std::string>() : lid,
              whatsapp_id.empty() ? std::optional<std::string>() : whatsapp_id, full_name);
  st.run();
}

void WaFixture::media_file(const std::string& rel, const std::string& bytes) { write_file(media_root() / rel, bytes); }

void WaFixture::exec(const std::string& sql) { db_.exec(sql); }

std::string WaFixture::generated_jid(int i) {
  if (i % 4 == 1) return fmt::format("7999{:07}-16{:08}@g.us", i, i);
  return fmt::format("7999{:07}@s.whatsapp.net", i);
}

void WaFixture::generate(const fs::path& container, const Size& size) {
  fs::create_directories(container / "Message");
  for (const char* f : {"ChatStorage.sqlite", "ChatStorage.sqlite-wal", "ChatStorage.sqlite-shm", "ContactsV2.sqlite"})
    fs::remove(container / f);
  const double end = size.end > 0 ? size.end
                                   : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double span = size.days * 86400;
  std::mt19937_64 rng(size.seed);
  auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int64_t n) { return int64_t(std::uniform_int_distribution<int64_t>(0, n - 1)(rng)); };

  sqlite::Db db(container / "ChatStorage.sqlite");
  db.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
  db.exec(SCHEMA);
  sqlite::Transaction tx(db);

  // Messages per chat: the hot chats share `hot_share`, the rest the remainder.
  const int hot = std::min(size.hot_chats, size.chats);
  const int64_t hot_total = hot > 0 ? int64_t(double(size.messages) * size.hot_share) : 0;
  struct Item {
    double t;
    int chat;
  };
  std::vector<Item> items;
  items.reserve(size_t(size.messages));
  for (int64_t k = 0; k < size.messages; ++k) {
    int c = k < hot_total ? int(k % hot) : (size.chats > hot ? hot + int(pick(size.chats - hot)) : int(k % size.chats));
    items.push_back({end - span + uniform(0, span), c});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.t < b.t; });
  std::vector<double> last(size_t(size.chats), 0);
  for (const auto& it : items) last[size_t(it.chat)] = it.t;

  // Chats, group members and push names.
  std::vector<std::vector<int64_t>> members(size_t(size.chats));
  std::vector<std::string> member_numbers;
  {
    auto ins = db.prepare(
        "INSERT INTO ZWACHATSESSION (Z_PK, Z_ENT, Z_OPT, ZARCHIVED, ZSESSIONTYPE, ZCONTACTJID, ZPARTNERNAME, ZLASTMESSAGEDATE) "
        "VALUES (?1, 4, 1, 0, ?2, ?3, ?4, ?5)");
    auto mem = db.prepare("INSERT INTO ZWAGROUPMEMBER (Z_ENT, Z_OPT, ZCHATSESSION, ZMEMBERJID) VALUES (6, 1, ?1, ?2)");
    auto push = db.prepare("INSERT INTO ZWAPROFILEPUSHNAME (Z_ENT, Z_OPT, ZJID, ZPUSHNAME) VALUES (10, 1, ?1, ?2)");
    for (int i = 0; i < size.chats; ++i) {
      std::string jid = generated_jid(i);
      bool group = i % 4 == 1;
      std::optional<std::string> name;
      if (i % 20 != 7) name = group ? fmt::format("Группа {}", i) : fmt::format("Контакт {}", i);
      std::optional<double> core;
      if (last[size_t(i)] > 0) core = last[size_t(i)] - CORE_DATA_EPOCH;
      ins.bind_all(int64_t(i + 1), group ? 1 : 0, jid, name, core);
      ins.run();
      ins.reset();
      if (group) {
        for (int k = 0; k < 8; ++k) {
          std::string number = fmt::format("7998{:07}", (i * 8 + k) % 50000);
          mem.bind_all(int64_t(i + 1), number + "@s.whatsapp.net");
          mem.run();
          mem.reset();
          members[size_t(i)].push_back(db.last_insert_rowid());
          member_numbers.push_back(number);
        }
      }
    }
    std::sort(member_numbers.begin(), member_numbers.end());
    member_numbers.erase(std::unique(member_numbers.begin(), member_numbers.end()), member_numbers.end());
    for (size_t k = 0; k < member_numbers.size(); ++k) {
      push.bind_all(member_numbers[k] + "@s.whatsapp.net", fmt::format("Участник {}", k));
      push.run();
      push.reset();
    }
  }

  // Messages, in time order as WhatsApp writes them.
  static const char* const TEXTS[] = {
      "Добрый день! Пришлите, пожалуйста, счёт за {} месяц.",
      "Ok, see you at {} tomorrow",
      "Созвонимся в {}:00? Нужно обсудить договор и сроки поставки.",
      "Готово, загрузил файлы в папку проекта, версия {}",
      "Спасибо 🙏 всё получил",
      "Can you check ticket #{} before the release?",
      "Напоминаю про встречу в четверг, переговорная {}",
      "👍",
  };
  auto msg = db.prepare(
      "INSERT INTO ZWAMESSAGE (Z_ENT, Z_OPT, ZISFROMME, ZMESSAGESTATUS, ZMESSAGETYPE, ZCHATSESSION, ZGROUPMEMBER, "
      "ZMEDIAITEM, ZMESSAGEDATE, ZSENTDATE, ZTEXT) VALUES (9, 1, ?1, 8, ?2, ?3, ?4, ?5, ?6, ?6, ?7)");
  auto media = db.prepare("INSERT INTO ZWAMEDIAITEM (Z_PK, Z_ENT, Z_OPT, ZMESSAGE, ZMEDIALOCALPATH, ZTITLE) VALUES (?1, 7, 1, ?2, ?3, ?4)");
  auto info = db.prepare("INSERT INTO ZWAMESSAGEINFO (Z_ENT, Z_OPT, ZMESSAGE, ZRECEIPTINFO) VALUES (8, 1, ?1, ?2)");
  const std::string blob = receipt_blob("👍");
  int64_t pk = 0, media_pk = 0;
  for (const auto& it : items) {
    ++pk;
    const int roll = int(pick(100));
    int type = 0;
    if (roll >= 80 && roll < 86) type = 1;
    else if (roll >= 86 && roll < 90) type = 3;
    else if (roll >= 90 && roll < 92) type = 8;
    else if (roll >= 92 && roll < 95) type = 2;
    else if (roll >= 95 && roll < 97) type = 15;
    else if (roll >= 97) type = 7;
    const bool from_me = pick(10) < 3;
    std::optional<int64_t> member;
    const auto& mem = members[size_t(it.chat)];
    if (!mem.empty() && !from_me) member = mem[size_t(pick(int64_t(mem.size())))];
    std::optional<std::string> body;
    if (type == 0 || type == 7) {
      body = fmt::format(fmt::runtime(TEXTS[pick(8)]), pk % 97);
      if (!mem.empty() && pick(50) == 0) *body = fmt::format("@7998{:07} {}", (it.chat * 8) % 50000, *body);
    }
    std::optional<int64_t> media_ref;
    if (type == 1 || type == 3 || type == 8 || type == 2) media_ref = ++media_pk;
    msg.bind_all(from_me, type, int64_t(it.chat + 1), member, media_ref, it.t - CORE_DATA_EPOCH, body);
    msg.run();
    msg.reset();
    if (media_ref) {
      const char* ext = type == 1 ? "jpg" : type == 3 ? "opus" : type == 8 ? "pdf" : "mp4";
      std::string path = fmt::format("Media/{}/{}/{}.{}", generated_jid(it.chat), pk % 16, pk, ext);
      std::optional<std::string> title;
      if (type == 8) title = fmt::format("Документ {}.pdf", pk);
      media.bind_all(*media_ref, pk, path, title);
      media.run();
      media.reset();
    }
    if (pick(100) < 3) {
      info.bind(1, pk);
      info.bind_blob(2, blob.data(), blob.size());
      info.run();
      info.reset();
    }
  }
  tx.commit();
  db.exec("PRAGMA journal_mode=WAL");
  db.close();

  sqlite::Db c = open_contacts(container);
  sqlite::Transaction ctx(c);
  auto ins = c.prepare("INSERT INTO ZWAADDRESSBOOKCONTACT (Z_ENT, Z_OPT, ZLID, ZWHATSAPPID, ZFULLNAME) VALUES (2, 1, ?1, ?2, ?3)");
  for (int i = 0; i < std::min<int>(500, int(member_numbers.size())); ++i) {
    ins.bind_all(fmt::format("{}@lid", 100000000 + i), member_numbers[size_t(i)] + "@s.whatsapp.net",
                 fmt::format("Имя Фамилия {}", i));
    ins.run();
    ins.reset();
  }
  ctx.commit();
}

}  // namespace kelvory::testkit
