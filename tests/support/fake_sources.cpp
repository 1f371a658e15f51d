#include "support/fake_sources.h"

#include <algorithm>
#include <fstream>
#include <set>

#include "core/util/errors.h"
#include "core/util/text.h"

namespace kelvory::testkit {

Message make_msg(std::string source, std::string chat_id, std::string id, double ts, std::string text,
                 std::string sender, bool is_me) {
  Message m;
  m.source = std::move(source);
  m.chat_id = std::move(chat_id);
  m.chat_name = "chat " + m.chat_id;
  m.id = std::move(id);
  m.ts = ts;
  m.text = std::move(text);
  m.sender = std::move(sender);
  m.is_me = is_me;
  return m;
}

FakeSource::FakeSource(std::string name) : name_(std::move(name)) {
  status_.ok = true;
  status_.detail = "ok";
}

SourceStatus FakeSource::check() {
  std::lock_guard lock(mu_);
  return status_;
}

std::vector<Chat> FakeSource::list_chats(const ListOptions&) {
  std::lock_guard lock(mu_);
  std::vector<Chat> out;
  for (const auto& [id, c] : chats_) out.push_back(c);
  return out;
}

std::vector<Message> FakeSource::messages_after(const std::vector<std::string>* chat_ids, double since,
                                                std::string_view source) const {
  std::set<std::string> want;
  if (chat_ids) want.insert(chat_ids->begin(), chat_ids->end());
  std::vector<Message> out;
  for (const auto& m : messages_)
    if (m.source == source && m.ts > since && (!chat_ids || want.count(m.chat_id))) out.push_back(m);
  std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; });
  return out;
}

std::vector<Message> FakeSource::fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt) {
  std::function<void(const std::vector<ChatSel>&, double)> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook(chats, since);
  std::lock_guard lock(mu_);
  FetchCall call;
  for (const auto& c : chats) call.chat_ids.push_back(c.id);
  call.since = since;
  call.transcribe = opt.transcribe_voice;
  calls_.push_back(call);
  if (fail_) throw HttpError(503, *fail_);
  if (opt.cancelled && opt.cancelled()) throw Cancelled();
  std::vector<std::string> readable;
  for (const auto& c : chats) {
    if (!unreadable_.count(c.id)) {
      readable.push_back(c.id);
      continue;
    }
    if (opt.gaps) opt.gaps->chat(c.id, "chat access");
  }
  auto out = messages_after(ignore_selection_ ? nullptr : &readable, since, name_);
  for (const auto& c : chats)
    if (unreadable_.count(c.id))
      out.push_back(message::note(name_, c.id, c.name, since, "[ошибка доступа к чату: нет доступа]"));
  if (short_before_) {
    std::erase_if(out, [&](const Message& m) { return m.ts >= *short_before_; });
    if (opt.gaps) opt.gaps->whole("older snapshot");
  }
  return out;
}

void FakeSource::unreadable(const std::string& chat_id, bool v) {
  std::lock_guard lock(mu_);
  if (v) unreadable_.insert(chat_id);
  else unreadable_.erase(chat_id);
}

void FakeSource::read_short(std::optional<double> short_before) {
  std::lock_guard lock(mu_);
  short_before_ = short_before;
}

void FakeSource::add(Message m) {
  std::lock_guard lock(mu_);
  auto& c = chats_[m.chat_id];
  if (c.id.empty()) {
    c.source = m.source;
    c.id = m.chat_id;
    c.name = m.chat_name;
  }
  if (!c.last || *c.last < m.ts) c.last = m.ts;
  messages_.push_back(std::move(m));
}

void FakeSource::add_series(const std::string& chat_id, const std::string& chat_name, int n, double last_ts,
                            double step, const std::string& prefix) {
  for (int i = 0; i < n; ++i) {
    Message m = make_msg(name_, chat_id, prefix + std::to_string(i), last_ts - (n - 1 - i) * step,
                         "сообщение " + std::to_string(i) + " в " + chat_name);
    m.chat_name = chat_name;
    add(std::move(m));
  }
}

void FakeSource::set_status(SourceStatus st) {
  std::lock_guard lock(mu_);
  status_ = std::move(st);
}

void FakeSource::fail(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

void FakeSource::on_fetch(std::function<void(const std::vector<ChatSel>&, double)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeSource::set_ignore_selection(bool v) {
  std::lock_guard lock(mu_);
  ignore_selection_ = v;
}

std::vector<FakeSource::FetchCall> FakeSource::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeSource::clear_calls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// ---- Teams

FakeTeams::FakeTeams() : FakeSource("teams") {}

std::string FakeTeams::me() {
  std::lock_guard lock(mu_);
  return me_;
}

std::vector<ChatRef> FakeTeams::active_chats(double since, const ProgressFn&) {
  std::lock_guard lock(mu_);
  ++active_calls_;
  if (fail_active_) throw HttpError(429, "too many requests");
  std::vector<ChatRef> out;
  for (const auto& [id, c] : chats_)
    if (c.source == name_ && c.last && *c.last >= since) out.push_back(ChatRef{c.id, c.name});
  return out;
}

std::vector<Message> FakeTeams::fetch_channels(const std::vector<ChannelSel>& channels, double since,
                                               const std::function<void(int, int, const std::string&)>& progress) {
  std::lock_guard lock(mu_);
  if (fail_) throw HttpError(503, *fail_);
  std::vector<std::string> ids;
  for (const auto& c : channels) ids.push_back(c.team + "/" + c.channel);
  return messages_after(&ids, since, SRC_TEAMS_CHANNEL);
}

json FakeTeams::pending(const std::vector<ChannelSel>&, std::optional<double>) { return json::array(); }

void FakeTeams::add_post(const std::string& team, const std::string& channel, std::string id, double ts,
                         std::string text) {
  Message m = make_msg(std::string(SRC_TEAMS_CHANNEL), team + "/" + channel, std::move(id), ts, std::move(text));
  m.chat_name = "канал " + channel;
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(m));
}

void FakeTeams::set_me(std::string name) {
  std::lock_guard lock(mu_);
  me_ = std::move(name);
}

void FakeTeams::fail_active(bool v) {
  std::lock_guard lock(mu_);
  fail_active_ = v;
}

int FakeTeams::active_calls() const {
  std::lock_guard lock(mu_);
  return active_calls_;
}

// ---- mail

FakeMail::FakeMail() : FakeSource("mail") { ignore_selection_ = true; }

std::vector<Attachment> FakeMail::attachments(const std::string& message_id, std::optional<int64_t> max_bytes) {
  std::lock_guard lock(mu_);
  ++att_calls_;
  if (att_fail_[message_id]) throw HttpError(500, "attachment read failed");
  std::vector<Attachment> out;
  if (auto it = atts_.find(message_id); it != atts_.end())
    for (const auto& a : it->second)
      if (!max_bytes || int64_t(a.content.size()) <= *max_bytes) out.push_back(a);
  return out;
}

void FakeMail::add_attachment(const std::string& message_id, Attachment a) {
  std::lock_guard lock(mu_);
  atts_[message_id].push_back(std::move(a));
}

void FakeMail::fail_attachments(const std::string& message_id) {
  std::lock_guard lock(mu_);
  att_fail_[message_id] = true;
}

int FakeMail::attachment_calls() const {
  std::lock_guard lock(mu_);
  return att_calls_;
}

// ---- Telegram

FakeTelegram::FakeTelegram() : FakeSource("telegram") {}

std::optional<std::string> FakeTelegram::transcribe_ref(const std::string& ref, const CancelFn&) {
  std::lock_guard lock(mu_);
  ++transcribe_calls_;
  auto it = transcripts_.find(ref);
  if (it == transcripts_.end()) return std::nullopt;
  return it->second;
}

void FakeTelegram::add_transcript(const std::string& ref, std::string text) {
  std::lock_guard lock(mu_);
  transcripts_[ref] = std::move(text);
}

int FakeTelegram::transcribe_calls() const {
  std::lock_guard lock(mu_);
  return transcribe_calls_;
}

std::optional<std::filesystem::path> FakeTelegram::download_ref(const std::string& ref,
                                                                const std::filesystem::path& dest_dir,
                                                                std::optional<int64_t> max_bytes,
                                                                const std::optional<std::vector<std::string>>& allowed_ext,
                                                                double) {
  std::lock_guard lock(mu_);
  auto it = files_.find(ref);
  if (it == files_.end()) return std::nullopt;
  const auto& [name, content] = it->second;
  if (max_bytes && int64_t(content.size()) > *max_bytes) return std::nullopt;
  if (allowed_ext) {
    std::string ext = text::lower(std::filesystem::path(name).extension().string());
    if (std::find(allowed_ext->begin(), allowed_ext->end(), ext) == allowed_ext->end()) return std::nullopt;
  }
  auto p = dest_dir / name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

void FakeTelegram::add_file(const std::string& ref, std::string file_name, std::string content) {
  std::lock_guard lock(mu_);
  files_[ref] = {std::move(file_name), std::move(content)};
}

}  // namespace kelvory::testkit
