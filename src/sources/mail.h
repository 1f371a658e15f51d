#pragma once
// Exchange Online mail through Graph: the Inbox and Sent Items folders within a time window, read
// only (nothing is marked as read or moved). The one outgoing action is a reply to one specific
// message, after the user confirmed it. Needs `Mail.Read`, acquired silently: where the tenant
// has not granted it, Teams keeps working and mail says which permission is missing.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/msgraph.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {

namespace mail {

inline constexpr int PAGE_SIZE = 50;
inline constexpr int MAX_PAGES = 8;
inline constexpr int MAX_PAGES_BACKFILL = 40;
inline constexpr int BACKFILL_DAYS = 60;           // a window longer than this many whole days
inline constexpr size_t BODY_MAX = 20000;          // characters
inline constexpr size_t ATTACHMENTS_LISTED = 6;
inline constexpr size_t RECIPIENTS_LISTED = 3;
inline constexpr int64_t ATTACHMENT_MAX = 15728640; // bytes per file (15 MiB)
inline constexpr std::string_view NO_SUBJECT = "(без темы)";
inline constexpr std::string_view REPLY_REQUIRED = "mail: reply_to обязателен — отвечаем на письмо, а не в папку";
inline constexpr const char* SELECT =
    "subject,from,toRecipients,receivedDateTime,bodyPreview,body,webLink,isRead,hasAttachments";
inline constexpr const char* EXPAND = "attachments($select=name,size,contentType,isInline)";
inline constexpr const char* ATTACHMENT_LIST_SELECT = "id,name,size,contentType,isInline";

// Folders read, in order: {folder id, string-table key of its name, sent by the user}.
struct Folder {
  const char* id;
  const char* name_key;
  bool sent;
};
inline constexpr Folder FOLDERS[] = {{"inbox", "mail_inbox", false}, {"sentitems", "mail_sent", true}};

// "2.5 МБ" from 1 MiB on, else whole KiB (at least 1) "120 КБ".
std::string size_text(int64_t bytes);
// Body text: separator runs (6+ of "_-=*") and tags become spaces, references decoded, white
// space collapsed, at most 20000 characters; the preview (runs replaced, collapsed) when empty.
std::string body_text(const json& msg);
// One Graph message of `folder` as a Message.
std::optional<Message> to_message(const json& msg, const Folder& folder, const std::string& folder_name);

}  // namespace mail

class MailSource : public Source, public CanSend, public HasAttachments {
 public:
  explicit MailSource(std::shared_ptr<GraphAuth> auth);

  std::string name() const override { return std::string(SRC_MAIL); }
  SourceStatus check() override;
  // Mail has no chat selection.
  std::vector<Chat> list_chats(const ListOptions& opt = {}) override { return {}; }
  // Both folders within the window, sorted by time; `chats` is ignored. A live read stops after
  // MAX_PAGES (MAX_PAGES_BACKFILL for long windows) per folder; with `opt.complete` it pages to
  // the end of the window.
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt = {}) override;
  // File attachments (not inline), each at most 15 MiB (or `max_bytes`): listed without their
  // bytes, then fetched one by one, so that one answer never carries every file at once.
  std::vector<Attachment> attachments(const std::string& message_id,
                                      std::optional<int64_t> max_bytes = std::nullopt) override;
  // Replies to the message `reply_to` (required) with `text` as the comment.
  void send(const std::string& chat_id, const std::string& text,
            const std::optional<std::string>& reply_to = std::nullopt) override;

 private:
  std::shared_ptr<GraphAuth> auth_;
};

}  // namespace kelvory
