#pragma once
// Microsoft Teams through Graph with the user's delegated sign-in: personal and group chats,
// selected team channels (root posts and their replies) and the channel posts that mention the
// user and still wait for his answer. Read only, except `send`, which posts a confirmed message
// into a chat.
//
// The user is recognised by his Graph user id (/me id), never by display name: his own messages,
// mentions of him and "answered" are decided by `from.user.id` and `mentions[].mentioned.user.id`.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/msgraph.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {

namespace teams {

inline constexpr int PAGE_SIZE = 50;
inline constexpr int POOL = 6;                  // parallel readers
inline constexpr size_t PARALLEL_FROM = 3;      // chats read in parallel from this many on
inline constexpr int CHANNEL_MAX_PAGES = 40;
inline constexpr double CACHE_TTL = 21600;      // chat-list cache file, seconds
inline constexpr double ACTIVE_TTL = 180;       // in-memory active-chat result, seconds
inline constexpr int PROGRESS_EVERY = 5;        // chats
inline constexpr size_t PENDING_TEXT_MAX = 1500;
inline constexpr size_t PENDING_REPLY_MAX = 300;
inline constexpr size_t PENDING_REPLIES = 3;
inline constexpr const char* CACHE_FILE = "teams_chats.json";
inline constexpr std::string_view NO_TOPIC = "(без темы)";
inline constexpr std::string_view REPLY_PREFIX = "  \u21B3 ";
inline constexpr std::string_view STATUS_UNKNOWN = "ОТВЕТЫ НЕ ПРОЧИТАЛИСЬ (ошибка Graph) — статус неизвестен";
inline constexpr std::string_view STATUS_NO_REPLIES = "НЕТ ОТВЕТА ВООБЩЕ";
inline constexpr std::string_view STATUS_NOT_ANSWERED = "ВЫ НЕ ОТВЕЧАЛИ";

// DATA/teams_chats.json.
std::filesystem::path default_cache_file();

// "PT1M15S" -> 75; nullopt unless the whole text is PT[nH][nM][nS] with at least one part.
std::optional<long long> call_seconds(std::string_view duration);
// "📞 [звонок завершён: 1 мин 15 сек, инициатор: Анна]" for a call-ended event detail.
std::string call_text(const json& event_detail);
// like -> 👍, heart -> ❤, ...; any other type as it is, "?" when empty.
std::string reaction_symbol(std::string_view type);
// The chat's topic, else the named members other than the user (by user id), else "(без темы)".
std::string chat_name(const json& chat, const std::string& me_id);
// The channel's name, else "канал " + the first 20 characters of its id.
std::string channel_label(const ChannelSel& ch);

}  // namespace teams

class TeamsSource : public Source, public CanSend, public HasChannels {
 public:
  struct Options {
    std::optional<std::filesystem::path> cache_file;  // default DATA/teams_chats.json
  };

  explicit TeamsSource(std::shared_ptr<GraphAuth> auth, Options opt = {});

  std::string name() const override { return std::string(SRC_TEAMS); }
  SourceStatus check() override;
  // Every chat of the user: the cached list unless `refresh` or stale (6 hours).
  std::vector<Chat> list_chats(const ListOptions& opt = {}) override;
  // Messages of the chats newer than `since`, sorted by time; chats from 3 on are read 6 at a
  // time. Stop returns what was collected.
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt = {}) override;
  // Posts a plain-text message into a chat (never into a channel). `reply_to` is not supported.
  void send(const std::string& chat_id, const std::string& text,
            const std::optional<std::string>& reply_to = std::nullopt) override;

  std::string me() override;
  std::vector<ChatRef> active_chats(double since, const ProgressFn& progress = {}) override;
  std::vector<Message> fetch_channels(const std::vector<ChannelSel>& channels, double since,
                                      const std::function<void(int, int, const std::string&)>& progress = {}) override;
  json pending(const std::vector<ChannelSel>& channels, std::optional<double> since) override;

  // The cached chat list when the file exists and is younger than 6 hours.
  std::optional<std::vector<Chat>> cached_chats() const;

  const std::filesystem::path& cache_file() const { return cache_file_; }

 private:
  struct Me {
    std::string id;
    std::string name;
    std::string account;  // the sign-in account this identity belongs to
  };
  // The signed-in user, looked up once per account: after a sign-out or a sign-in with another
  // account the identity, the active-chat list and the cached chat list are dropped, so "my"
  // messages, mentions and answered states follow the account.
  Me _me(const std::string& token);

  std::shared_ptr<GraphAuth> auth_;
  std::filesystem::path cache_file_;

  std::mutex mu_;                       // the fields below
  std::optional<Me> me_;
  struct Active {
    long long key = 0;
    double at = 0;
    std::vector<ChatRef> chats;
  };
  std::optional<Active> active_;
};

}  // namespace kelvory
