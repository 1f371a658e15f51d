/*
 * Reads and answers mail through Microsoft Graph. to_message turns one Graph message into a
 * Message whose text packs the subject, an unread mark, named attachments with a "mail:<id>"
 * reference, recipients for sent folders and the body. MailSource::fetch pages through each folder
 * in FOLDERS from `since` on and sorts the result by time. attachments downloads one message's
 * file attachments within a byte limit, and send posts a reply to a given message. Each call first
 * takes a token for the read or send scope from the shared GraphAuth.
 */
#include "sources/mail.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory {
namespace mail {

namespace {

// True only for a present boolean true; the string "true" or the number 1 gives false.
bool _b(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Runs of 6 or more separator characters become one space.
std::string _no_rules(std::string_view s) {
  // Mixed separators count as one run: "-=-=-=" becomes one space, while "a--b" stays as it is.
  auto sep = [](char c) { return c == '_' || c == '-' || c == '=' || c == '*'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!sep(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && sep(s[j])) ++j;
    if (j - i >= 6) out.push_back(' ');
    else out.append(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string _person(const json& recipient) {
  std::string n = text::strip(json_store::str_at(recipient, {"emailAddress", "name"}));
  if (n.empty()) n = text::strip(json_store::str_at(recipient, {"emailAddress", "address"}));
  // Display name first, then address, then "?".
  return n.empty() ? "?" : n;
}

}  // namespace

std::string size_text(int64_t bytes) {
  // 1572864 bytes gives 1.5 in megabytes; below 1048576 it counts whole kilobytes with a floor of
  // 1, so 300 bytes gives 1 and 5000 gives 4.
  if (bytes >= 1048576) return fmt::format("{:.1f} МБ", double(bytes) / 1048576.0);
  return fmt::format("{} КБ", std::max<int64_t>(1, bytes / 1024));
}

std::string body_text(const json& msg) {
  // Separator rules are collapsed before the HTML becomes text; the body is cut to BODY_MAX, and
  // when it yields nothing, bodyPreview is used with its whitespace collapsed.
  std::string body = msgraph::html_text(_no_rules(json_store::str_at(msg, {"body", "content"})));
  body = text::cut(body, BODY_MAX, "");
  if (!body.empty()) return body;
  return text::collapse_ws(_no_rules(json_store::str_at(msg, {"bodyPreview"})));
}

std::optional<Message> to_message(const json& msg, const Folder& folder, const std::string& folder_name) {
  auto ts = timefmt::parse_iso(json_store::str_at(msg, {"receivedDateTime"}));
  std::string id = json_store::str_at(msg, {"id"});
  // Without a parseable receivedDateTime or an id the message is dropped.
  if (!ts || id.empty()) return std::nullopt;
  Message m;
  m.source = std::string(SRC_MAIL);
  m.chat_id = folder.id;
  m.chat_name = folder_name;
  m.id = id;
  m.ts = *ts;
  m.sender = msg.contains("from") ? _person(msg["from"]) : "?";
  // Taken from the folder: every message in a sent folder counts as the user's.
  m.is_me = folder.sent;

  std::string subject = text::strip(json_store::str_at(msg, {"subject"}));
  std::string t = subject.empty() ? std::string(NO_SUBJECT) : subject;
  // The unread mark is added only in received folders and only when isRead is explicitly false.
  if (!folder.sent && msg.contains("isRead") && msg["isRead"].is_boolean() && !msg["isRead"].get<bool>())
    t += " [непрочитано]";
  if (_b(msg, "hasAttachments")) {
    std::vector<std::string> listed;
    for (auto& a : json_store::array_at(msg, "attachments")) {
      // At most ATTACHMENTS_LISTED attachments are named; inline ones are skipped without
      // counting, and one without a size is shown as 0 bytes.
      if (listed.size() >= ATTACHMENTS_LISTED) break;
      if (_b(a, "isInline")) continue;
      std::string name = json_store::str_at(a, {"name"});
      int64_t size = a.contains("size") && a["size"].is_number() ? a["size"].get<int64_t>() : 0;
      listed.push_back((name.empty() ? "?" : name) + " (" + size_text(size) + ")");
    }
    // When every attachment is inline, the text only says attachments exist, and the message gets
    // no reference and no "doc" kind.
    if (listed.empty()) {
      t += " [вложения]";
    } else {
      // "mail:<id>" is the form that attachments::folder_of and resolve accept.
      std::string ref = "mail:" + id;
      t += " [вложения: " + text::join(listed, ", ") + "; ref=" + ref + "]";
      m.kind = "doc";
      m.media_ref = ref;
    }
  }
  if (folder.sent) {
    std::vector<std::string> to;
    for (auto& r : json_store::array_at(msg, "toRecipients")) {
      if (to.size() >= RECIPIENTS_LISTED) break;
      to.push_back(_person(r));
    }
    if (!to.empty()) t += " → " + text::join(to, ", ");
  }
  std::string body = body_text(msg);
  if (!body.empty()) t += " — " + body;
  m.text = std::move(t);
  if (auto link = json_store::str_at(msg, {"webLink"}); !link.empty()) m.link = link;
  return m;
}

}  // namespace mail

using namespace mail;

MailSource::MailSource(std::shared_ptr<GraphAuth> auth) : auth_(std::move(auth)) {
  // Refused here, so the other methods can use auth_ without a check.
  if (!auth_) throw ValueError("mail: no Microsoft sign-in");
}

SourceStatus MailSource::check() {
  SourceStatus st;
  try {
    std::string token = auth_->token(msgraph::SCOPES_MAIL_READ);
    // Reading one inbox message id is the probe; an AuthError mentioning "scope_not_granted"
    // becomes a localized hint, and other errors show only their type.
    msgraph::get(token, "/me/mailFolders/inbox/messages", {{"$top", "1"}, {"$select", "id"}});
    st.ok = true;
    st.detail = i18n::t("mail_ok");
  } catch (const msgraph::AuthError& e) {
    st.ok = false;
    std::string what = e.what();
    st.detail = what.find("scope_not_granted") != std::string::npos ? i18n::t("mail_no_scope") : what;
  } catch (const std::exception& e) {
    st.ok = false;
    st.detail = error_type(e);
  }
  return st;
}

std::vector<Message> MailSource::fetch(const std::vector<ChatSel>&, double since, const FetchOptions& opt) {
  std::string token = auth_->token(msgraph::SCOPES_MAIL_READ);
  // Whole days since `since`, rounded down: 10.5 days gives 10; more than BACKFILL_DAYS picks the
  // larger page cap.
  long long days = (long long)std::floor((timefmt::now() - since) / 86400);
  const int max_pages = days > BACKFILL_DAYS ? MAX_PAGES_BACKFILL : MAX_PAGES;
  const std::string window = timefmt::iso_utc(since);
  std::vector<Message> out;
  for (const Folder& folder : FOLDERS) {
    const std::string folder_name = i18n::t(folder.name_key);
    std::string url = std::string("/me/mailFolders/") + folder.id + "/messages";
    // These parameters go only with the first request; each nextLink already carries its query,
    // hence params.clear() below.
    msgraph::Params params = {{"$top", std::to_string(PAGE_SIZE)},
                              {"$filter", "receivedDateTime ge " + window},
                              {"$orderby", "receivedDateTime desc"},
                              {"$select", SELECT},
                              {"$expand", EXPAND}};
    for (int page = 1;; ++page) {
      json body = msgraph::get(token, url, params, msgraph::DEFAULT_TIMEOUT, msgraph::DEFAULT_TRIES, opt.cancelled);
      for (auto& msg : json_store::array_at(body, "value"))
        if (auto m = to_message(msg, folder, folder_name)) out.push_back(std::move(*m));
      std::string next = json_store::str_at(body, {"@odata.nextLink"});
      if (next.empty()) break;
      // A complete fetch follows every page; otherwise reading stops at max_pages and the gap is
      // recorded.
      if (!opt.complete && page >= max_pages) {
        // A live read stops at its cap; the messages beyond it were not read.
        if (opt.gaps) opt.gaps->whole("page cap");
        break;
      }
      // Cancellation is checked between pages; msgraph::get also receives the callback.
      if (opt.cancelled && opt.cancelled()) throw Cancelled();
      url = next;
      params.clear();
    }
  }
  // Folders are read newest first; the stable sort leaves all of them oldest first, equal times in
  // reading order.
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; });
  return out;
}

std::vector<Attachment> MailSource::attachments(const std::string& message_id, std::optional<int64_t> max_bytes) {
  // The smaller of ATTACHMENT_MAX and max_bytes; with no max_bytes the cap alone applies.
  const int64_t limit = std::min<int64_t>(ATTACHMENT_MAX, max_bytes.value_or(ATTACHMENT_MAX));
  std::string base = "/me/messages/" + msgraph::segment(message_id, "message id") + "/attachments";
  std::string token = auth_->token(msgraph::SCOPES_MAIL_READ);
  json list = msgraph::get(token, base, {{"$select", ATTACHMENT_LIST_SELECT}});
  std::vector<Attachment> out;
  for (auto& head : json_store::array_at(list, "value")) {
    std::string type = json_store::str_at(head, {"@odata.type"});
    // An empty type is kept; otherwise only types ending in "fileAttachment" pass.
    if (!type.empty() && !text::ends_with(type, "fileAttachment")) continue;  // items, links
    if (_b(head, "isInline")) continue;
    std::string att_id = json_store::str_at(head, {"id"});
    if (att_id.empty()) continue;
    // The declared size is checked before the attachment is downloaded.
    if (head.contains("size") && head["size"].is_number() && head["size"].get<int64_t>() > limit) continue;
    json a = msgraph::get(token, base + "/" + msgraph::segment(att_id, "attachment id"));
    std::string b64 = json_store::str_at(a, {"contentBytes"});
    if (b64.empty()) continue;
    // Estimates the decoded size from the base64 length: 8,000,000 characters give 6,000,000
    // bytes, which a 4,000,000 limit skips before decoding; the 3 allows for padding.
    if (int64_t(b64.size() / 4 * 3) > limit + 3) continue;  // larger than declared: not decoded
    auto bytes = msgraph::b64decode(b64);
    // Skipped when decoding fails or the real size passes the limit.
    if (!bytes || int64_t(bytes->size()) > limit) continue;
    std::string name = json_store::str_at(a, {"name"});
    // The name falls back to the listed name, then to "attachment".
    if (name.empty()) name = json_store::str_at(head, {"name"});
    out.push_back(Attachment{name.empty() ? "attachment" : name, std::move(*bytes), json_store::str_at(a, {"contentType"})});
  }
  return out;
}

void MailSource::send(const std::string&, const std::string& text, const std::optional<std::string>& reply_to) {
  // The chat argument is not used; a reply needs a message id, and the text is posted as the
  // reply's comment with the send scope.
  if (!reply_to || reply_to->empty()) throw ValueError(std::string(REPLY_REQUIRED));
  std::string url = "/me/messages/" + msgraph::segment(*reply_to, "message id") + "/reply";
  std::string token = auth_->token(msgraph::SCOPES_MAIL_SEND);
  msgraph::post(token, url, json{{"comment", text}});
}

}  // namespace kelvory
