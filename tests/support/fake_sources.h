#pragma once
// In-memory connectors for tests: scripted chats and messages, scripted failures and a log of
// every fetch. `FakeSource` is a plain chat connector (WhatsApp- or Telegram-like); `FakeTeams`
// adds active chats and channels; `FakeMail` reads the whole mailbox whatever the selection and
// has file attachments; `FakeTelegram` downloads document references. All are thread-safe.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sources/message.h"

namespace kelvory::testkit {

// A message with the usual defaults (kind "text", sender "Анна").
Message make_msg(std::string source, std::string chat_id, std::string id, double ts, std::string text,
                 std::string sender = "Анна", bool is_me = false);

class FakeSource : public Source {
 public:
  explicit FakeSource(std::string name);

  std::string name() const override { return name_; }
  SourceStatus check() override;
  std::vector<Chat> list_chats(const ListOptions& opt = {}) override;
  // Messages of the selected chats (every chat when the source ignores the selection) newer
  // than `since`, in time order.
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt = {}) override;

  // --- script
  // Adds a message to its chat (the chat is created, named after the message's chat name).
  void add(Message m);
  // Adds `n` messages to a chat, `step` seconds apart, the last at `last_ts`; ids "<prefix><i>".
  void add_series(const std::string& chat_id, const std::string& chat_name, int n, double last_ts, double step,
                  const std::string& prefix = "m");
  void set_status(SourceStatus st);
  // Every fetch fails with this error (an HttpError 503 with the text) until cleared.
  void fail(std::optional<std::string> error);
  // Called at the start of every fetch, outside the lock (tests block or signal here).
  void on_fetch(std::function<void(const std::vector<ChatSel>&, double since)> hook);
  // The mail connector reads everything whatever the selection.
  void set_ignore_selection(bool v);
  // Partial reads, reported the way real connectors do: a chat that cannot be read yields a
  // placeholder note and is listed in the fetch's gaps; a short fetch (older snapshot, page cap)
  // drops messages newer than `short_before` and marks the whole fetch incomplete.
  void unreadable(const std::string& chat_id, bool v = true);
  void read_short(std::optional<double> short_before);

  struct FetchCall {
    std::vector<std::string> chat_ids;
    double since = 0;
    bool transcribe = false;
  };
  std::vector<FetchCall> calls() const;
  void clear_calls();

 protected:
  std::vector<Message> messages_after(const std::vector<std::string>* chat_ids, double since,
                                      std::string_view source) const;

  mutable std::mutex mu_;
  std::string name_;
  std::map<std::string, Chat> chats_;
  std::vector<Message> messages_;
  SourceStatus status_;
  std::optional<std::string> fail_;
  std::function<void(const std::vector<ChatSel>&, double)> hook_;
  bool ignore_selection_ = false;
  std::set<std::string> unreadable_;
  std::optional<double> short_before_;
  std::vector<FetchCall> calls_;
};

class FakeTeams : public FakeSource, public HasChannels {
 public:
  FakeTeams();

  std::string me() override;
  // Chats with a message at or after `since`.
  std::vector<ChatRef> active_chats(double since, const ProgressFn& progress = {}) override;
  // Posts of the selected channels newer than `since` (source "teams_channel", chat id
  // "<team>/<channel>").
  std::vector<Message> fetch_channels(const std::vector<ChannelSel>& channels, double since,
                                      const std::function<void(int, int, const std::string&)>& progress = {}) override;
  json pending(const std::vector<ChannelSel>& channels, std::optional<double> since) override;

  void add_post(const std::string& team, const std::string& channel, std::string id, double ts, std::string text);
  void set_me(std::string name);
  void fail_active(bool v);
  int active_calls() const;

 private:
  std::string me_ = "Иван Петров";
  bool fail_active_ = false;
  int active_calls_ = 0;
};

class FakeMail : public FakeSource, public HasAttachments {
 public:
  FakeMail();
  std::vector<Attachment> attachments(const std::string& message_id,
                                      std::optional<int64_t> max_bytes = std::nullopt) override;
  void add_attachment(const std::string& message_id, Attachment a);
  // attachments() of this message fails.
  void fail_attachments(const std::string& message_id);
  int attachment_calls() const;

 private:
  std::map<std::string, std::vector<Attachment>> atts_;
  std::map<std::string, bool> att_fail_;
  int att_calls_ = 0;
};

class FakeTelegram : public FakeSource, public HasRefMedia {
 public:
  FakeTelegram();
  std::optional<std::string> transcribe_ref(const std::string& ref, const CancelFn& cancelled = {}) override;
  // Writes the scripted file of `ref` into `dest_dir` when its size and extension pass.
  std::optional<std::filesystem::path> download_ref(
      const std::string& ref, const std::filesystem::path& dest_dir, std::optional<int64_t> max_bytes = std::nullopt,
      const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt, double timeout = 600) override;
  void add_file(const std::string& ref, std::string file_name, std::string content);
  // What transcribe_ref returns for `ref` (nothing for other references); counts its calls.
  void add_transcript(const std::string& ref, std::string text);
  int transcribe_calls() const;

 private:
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::map<std::string, std::string> transcripts_;
  int transcribe_calls_ = 0;
};

}  // namespace kelvory::testkit
