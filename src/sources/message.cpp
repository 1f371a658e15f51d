/*
 * Serialises chat and message records to and from JSON, builds and splits message references, and
 * turns messages into the plain-text transcript. from_json reads loosely: a missing or null field
 * becomes empty text or its default, and only the timestamp is required. CiteBook numbers
 * references from 1 in the order they are first marked. It keeps a vector (number to reference)
 * and a map (reference to number) in step under one mutex, and resolve and refs read that same
 * vector. render groups messages by chat name, sorts each group by time, and labels each line
 * through the book when one is given.
 */
#include "sources/message.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/util/errors.h"
#include "core/util/timefmt.h"

namespace kelvory {

namespace {

// An empty optional becomes JSON null, so to_json always writes the key, even when it has no
// value.
json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// An absent or null key gives nullopt and a string is returned as it is. Any other value is
// returned as its JSON text, so a numeric id 42 is read as "42" rather than rejected.
std::optional<std::string> opt_text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Falls back to `def` only when the key is absent or null; an empty string stays empty.
std::string text_of(const json& j, const char* key, std::string def = {}) {
  auto v = opt_text(j, key);
  return v ? *v : def;
}

}  // namespace

json Chat::to_json() const {
  json j = json::object();
  j["source"] = source;
  j["id"] = id;
  j["name"] = name;
  j["kind"] = kind;
  // The last activity is written as ISO UTC text through timefmt, or null when it is unknown.
  j["last"] = last ? json(timefmt::iso_utc(*last)) : json(nullptr);
  return j;
}

std::string Message::ref() const { return message::make_ref(source, chat_id, id); }

json Message::to_json() const {
  json j = json::object();
  j["source"] = source;
  j["chat_id"] = chat_id;
  j["chat_name"] = chat_name;
  j["id"] = id;
  j["ts"] = ts;
  j["sender"] = sender;
  j["is_me"] = is_me;
  j["text"] = text;
  j["kind"] = kind;
  j["media_ref"] = opt_json(media_ref);
  j["link"] = opt_json(link);
  j["reply_to"] = opt_json(reply_to);
  return j;
}

Message Message::from_json(const json& j) {
  // A non-object is rejected outright. Inside an object every field except ts may be missing.
  if (!j.is_object()) throw ValueError("message: not an object");
  Message m;
  m.source = text_of(j, "source");
  m.chat_id = text_of(j, "chat_id");
  m.chat_name = text_of(j, "chat_name");
  m.id = text_of(j, "id");
  auto ts = j.find("ts");
  // ts may be a number of seconds or ISO text. Text that cannot be parsed, a missing ts or any
  // other type throws ValueError, so a record is never quietly given the time 0.
  if (ts != j.end() && ts->is_number()) {
    m.ts = ts->get<double>();
  } else if (ts != j.end() && ts->is_string()) {
    auto t = timefmt::parse_iso(ts->get<std::string>());
    if (!t) throw ValueError("message: bad ts " + ts->get<std::string>());
    m.ts = *t;
  } else {
    throw ValueError("message: no ts");
  }
  m.sender = text_of(j, "sender");
  auto me = j.find("is_me");
  // Only a JSON boolean true counts: the string "true" or the number 1 give false.
  m.is_me = me != j.end() && me->is_boolean() && me->get<bool>();
  m.text = text_of(j, "text");
  // "text" is used both when kind is absent and when it is present but empty.
  m.kind = text_of(j, "kind", "text");
  if (m.kind.empty()) m.kind = "text";
  m.media_ref = opt_text(j, "media_ref");
  m.link = opt_text(j, "link");
  m.reply_to = opt_text(j, "reply_to");
  return m;
}

ChatSel ChatSel::from_json(const json& j) {
  ChatSel s;
  // A non-object gives an empty id, which selections_from_json then drops.
  if (!j.is_object()) return s;
  // A non-empty "jid" wins over "id": {"jid":"a","id":"b"} gives id "a".
  s.id = text_of(j, "jid");
  if (s.id.empty()) s.id = text_of(j, "id");
  s.name = text_of(j, "name");
  auto t = j.find("tier");
  // An integer tier is kept and a fractional one is floored, so 2.7 gives 2. Any other type leaves
  // the default 1.
  if (t != j.end() && t->is_number_integer()) s.tier = t->get<int>();
  else if (t != j.end() && t->is_number()) s.tier = int(std::floor(t->get<double>()));
  return s;
}

std::vector<ChatSel> selections_from_json(const json& list) {
  std::vector<ChatSel> out;
  if (!list.is_array()) return out;
  for (const auto& e : list) {
    ChatSel s = ChatSel::from_json(e);
    if (!s.id.empty()) out.push_back(std::move(s));
  }
  return out;
}

json SourceStatus::to_json() const {
  json j = json::object();
  j["ok"] = ok ? json(*ok) : json(nullptr);
  j["detail"] = detail;
  // "stale" is written only when it is set, never as false.
  if (stale) j["stale"] = true;
  return j;
}

// ---- CiteBook ----

std::string CiteBook::mark(const Message& m) { return mark_ref(m.ref()); }

// Looks up the reference or assigns it a number in one locked step. A new reference is pushed
// first, so its number is the new size: the first distinct reference gets 1 and the next gets 2. A
// repeated reference gets its old number back, and the label text is built after the lock is
// released.
std::string CiteBook::mark_ref(std::string_view ref_in) {
  std::string ref(ref_in);
  size_t n;
  {
    std::lock_guard lock(mu_);
    auto it = by_ref_.find(ref);
    if (it != by_ref_.end()) {
      n = it->second;
    } else {
      by_number_.push_back(ref);
      n = by_number_.size();
      by_ref_.emplace(std::move(ref), n);
    }
  }
  return "\u27E8c" + std::to_string(n) + "\u27E9";
}

std::string CiteBook::line(const Message& m) { return message::line(m) + " " + mark(m); }

json CiteBook::refs() const {
  std::lock_guard lock(mu_);
  json j = json::object();
  // Keys run "c1", "c2", … from index i+1, matching the numbers that mark_ref assigned.
  for (size_t i = 0; i < by_number_.size(); ++i) j["c" + std::to_string(i + 1)] = by_number_[i];
  return j;
}

std::optional<std::string> CiteBook::resolve(std::string_view label) const {
  auto trim = [&](std::string_view open, std::string_view close) {
    if (label.size() >= open.size() + close.size() && label.substr(0, open.size()) == open &&
        label.substr(label.size() - close.size()) == close)
      label = label.substr(open.size(), label.size() - open.size() - close.size());
  };
  // One pair of "[[ ]]" is stripped, then one pair of "⟨ ⟩". "[[c3]]" becomes "c3", which then
  // needs a leading 'c' and at least one digit.
  trim("[[", "]]");
  trim("\u27E8", "\u27E9");
  if (label.size() < 2 || label[0] != 'c') return std::nullopt;
  size_t n = 0;
  for (char c : label.substr(1)) {
    // Any non-digit rejects the label. The check n > 100000000 comes before n*10, which keeps the
    // value far from size_t overflow on long digit runs.
    if (c < '0' || c > '9' || n > 100000000) return std::nullopt;
    n = n * 10 + size_t(c - '0');
  }
  std::lock_guard lock(mu_);
  // "c0" and numbers past the last assigned label give nullopt; "c3" returns by_number_[2].
  if (n == 0 || n > by_number_.size()) return std::nullopt;
  return by_number_[n - 1];
}

size_t CiteBook::size() const {
  std::lock_guard lock(mu_);
  return by_number_.size();
}

namespace message {

std::string make_ref(std::string_view source, std::string_view chat_id, std::string_view msg_id) {
  std::string r;
  // The extra 2 bytes are for the two colons.
  r.reserve(source.size() + chat_id.size() + msg_id.size() + 2);
  r.append(source).append(":").append(chat_id).append(":").append(msg_id);
  return r;
}

std::optional<MsgRef> parse_ref(std::string_view ref) {
  size_t first = ref.find(':');
  // A reference needs at least two colons; "mail:x" is rejected.
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = ref.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  MsgRef r;
  r.source = std::string(ref.substr(0, first));
  if (r.source == SRC_TEAMS || r.source == SRC_TEAMS_CHANNEL) {
    size_t last = ref.rfind(':');
    r.chat_id = std::string(ref.substr(first + 1, last - first - 1));
    r.msg_id = std::string(ref.substr(last + 1));
  } else {
    // For other sources the split is at the first two colons, so the message id keeps any later
    // colons: "mail:inbox:AA:BB" gives message "AA:BB".
    r.chat_id = std::string(ref.substr(first + 1, second - first - 1));
    r.msg_id = std::string(ref.substr(second + 1));
  }
  return r;
}

std::string line(const Message& m) {
  std::string out = timefmt::stamp(m.ts);
  const std::string_view author = m.is_me ? ME_NAME : std::string_view(m.sender);
  out.reserve(out.size() + author.size() + m.text.size() + 5);
  out.append(" | ").append(author).append(": ").append(m.text);
  return out;
}

std::vector<ChatGroup> group_by_chat(const std::vector<Message>& messages) {
  std::vector<ChatGroup> groups;
  // Keys are views into the chat names of `messages`, which outlive the loop. The groups hold
  // copies of the messages.
  std::map<std::string_view, size_t, std::less<>> index;
  for (const auto& m : messages) {
    auto it = index.find(m.chat_name);
    if (it == index.end()) {
      groups.push_back(ChatGroup{m.chat_name, {}});
      it = index.emplace(std::string_view(m.chat_name), groups.size() - 1).first;
    }
    groups[it->second].messages.push_back(m);
  }
  return groups;
}

std::string render(const std::vector<Message>& messages, const std::optional<std::string>& header, CiteBook* cites) {
  // Chats in order of first appearance, each sorted by time; the messages are not copied.
  std::vector<std::vector<const Message*>> groups;
  // The views point into the caller's messages, which stay alive for the whole call.
  std::unordered_map<std::string_view, size_t> index;
  // A rough size for reserve only. It adds 5 per chat for the "\n## " heading plus a newline, and
  // 32 per message for the time stamp and separators.
  size_t bytes = header ? header->size() : 0;
  for (const auto& m : messages) {
    auto [it, fresh] = index.try_emplace(std::string_view(m.chat_name), groups.size());
    if (fresh) groups.emplace_back(), bytes += m.chat_name.size() + 5;
    groups[it->second].push_back(&m);
    bytes += m.text.size() + m.sender.size() + 32;
  }
  std::string out;
  out.reserve(bytes);
  bool any = false;
  // Each piece except the first is preceded by a newline, so the output has no leading or trailing
  // newline. Because each heading starts with "\n", a blank line appears before every "## name".
  auto next = [&]() -> std::string& {
    if (any) out += '\n';
    any = true;
    return out;
  };
  if (header) next() += *header;
  for (auto& g : groups) {
    next().append("\n## ").append(g.front()->chat_name);
    // Only pointers are sorted, so the caller's vector keeps its order. stable_sort keeps messages
    // with equal timestamps in input order.
    std::stable_sort(g.begin(), g.end(), [](const Message* a, const Message* b) { return a->ts < b->ts; });
    for (const Message* m : g) {
      std::string& o = next();
      o += timefmt::stamp(m->ts);
      o.append(" | ").append(m->is_me ? ME_NAME : std::string_view(m->sender)).append(": ").append(m->text);
      // Labels are assigned in rendered order, so in a fresh book the first line rendered gets
      // ⟨c1⟩.
      if (cites) o.append(" ").append(cites->mark(*m));
    }
  }
  return out;
}

Message note(std::string_view source, std::string_view chat_id, std::string_view chat_name, double ts,
             std::string text) {
  Message m;
  m.source = std::string(source);
  m.chat_id = std::string(chat_id);
  m.chat_name = std::string(chat_name);
  m.id = "0";
  m.ts = ts;
  m.sender = std::string(SYSTEM_SENDER);
  m.text = std::move(text);
  m.kind = "event";
  return m;
}

}  // namespace message
}  // namespace kelvory
