#pragma once
// A WhatsApp for Mac container built by code: ChatStorage.sqlite with the tables and columns the
// WhatsApp source reads (rows kept in the -wal file while the builder lives, as with a running
// WhatsApp), ContactsV2.sqlite, and media files under Message/.
//
//   testkit::WaFixture wa(dir);
//   auto chat = wa.chat("79990000001@s.whatsapp.net", "Анна");
//   wa.text(chat, t, "привет");
//   wa.photo(chat, t + 60, "Media/a/1.jpg");
//
// Every row is committed at once and stays in ChatStorage.sqlite-wal until the builder closes
// (without a checkpoint, so the -wal file keeps them even then).
//
// Times are Unix seconds; they are stored as Core Data seconds (since 2001-01-01).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/util/sqlite.h"

namespace kelvory::testkit {

class WaFixture {
 public:
  // Creates the container folder, the database (schema checkpointed into the main file) and the
  // media folder. The database stays open until the object is destroyed or close() is called.
  explicit WaFixture(std::filesystem::path container);
  ~WaFixture();
  WaFixture(const WaFixture&) = delete;
  WaFixture& operator=(const WaFixture&) = delete;

  const std::filesystem::path& container() const { return dir_; }
  std::filesystem::path db_path() const { return dir_ / "ChatStorage.sqlite"; }
  std::filesystem::path media_root() const { return dir_ / "Message"; }

  // A chat session; `last` (Unix seconds) defaults to nothing. Returns Z_PK.
  int64_t chat(const std::string& jid, const std::optional<std::string>& name = std::nullopt,
               std::optional<double> last = std::nullopt);
  // A group member (sender of group messages). Returns Z_PK.
  int64_t member(int64_t chat, const std::string& jid);

  struct Msg {
    int64_t chat = 0;
    double ts = 0;                           // Unix seconds
    std::optional<std::string> text;
    bool from_me = false;
    int type = 0;                            // ZMESSAGETYPE
    std::optional<int64_t> member;           // ZWAGROUPMEMBER Z_PK
    std::optional<std::string> media;        // ZMEDIALOCALPATH, relative to Message/
    std::optional<std::string> caption;      // ZTITLE
    std::optional<double> raw_date;          // stored ZMESSAGEDATE as is (broken dates)
  };
  int64_t message(const Msg& m);

  // Shorthands. `file` writes the media file too.
  int64_t text(int64_t chat, double ts, const std::string& body, bool from_me = false,
               std::optional<int64_t> member = std::nullopt);
  int64_t photo(int64_t chat, double ts, const std::string& media, const std::optional<std::string>& caption = std::nullopt,
                bool file = true);
  int64_t voice(int64_t chat, double ts, const std::string& media, bool file = true);
  int64_t doc(int64_t chat, double ts, const std::string& media, const std::optional<std::string>& title = std::nullopt,
              bool file = true);

  // A reaction: a receipt blob holding the emoji among binary bytes.
  void reaction(int64_t message, const std::string& emoji);
  // A name a contact gave themselves.
  void push_name(const std::string& jid, const std::string& name);
  // An address-book entry in ContactsV2.sqlite (either identifier may be empty).
  void contact(const std::string& lid, const std::string& whatsapp_id, const std::string& full_name);
  // A media file under Message/.
  void media_file(const std::string& rel, const std::string& bytes = "\x89PNG fixture");

  // Any statement against the message database (schema changes, broken values).
  void exec(const std::string& sql);
  // Closes without a checkpoint: the -wal file keeps the rows.
  void close();

  // A large database for benchmarks: `chats` chats, `messages` messages ending at `end` and
  // spread over `days`; `hot_chats` chats (the first ones) carry `hot_share` of the messages.
  // Mixed kinds, group members, push names, reactions and mentions. One transaction, rows
  // checkpointed into the main file. Deterministic for a given seed.
  struct Size {
    int chats = 2000;
    int64_t messages = 1000000;
    int hot_chats = 20;
    double hot_share = 0.25;
    double days = 365;
    double end = 0;          // Unix seconds; 0 = now
    unsigned seed = 1;
  };
  static void generate(const std::filesystem::path& container, const Size& size);
  // JID of the i-th generated chat (i < hot_chats are the busy ones).
  static std::string generated_jid(int i);

 private:
  std::filesystem::path dir_;
  sqlite::Db db_;
};

}  // namespace kelvory::testkit
