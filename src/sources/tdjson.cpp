/*
 * Loads the TDLib JSON library at run time and builds the Telegram client on top of it. load
 * resolves its C entry points into a Library behind Api. One process-wide Hub runs a single
 * receive thread that takes every object from the library and routes it by "@client_id" to the
 * registered listener. Client tags each request with a fresh "@extra" number and waits on its
 * condition variable until on_object, running on that thread, stores the matching answer;
 * authorization updates and send outcomes arrive the same way under the same mutex. A process-wide
 * table lets one library instance use a session folder at a time until the library reports that
 * instance closed.
 */
#include "sources/tdjson.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/config.h"
#include "core/native_lib.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"

namespace kelvory::tdjson {

using telegram::AuthState;
using telegram::Content;

// The C functions of libtdjson, declared here (the library ships no headers we rely on).
extern "C" {
// Signatures of the library's C entry points; load looks each one up by name with dlsym.
typedef int (*td_create_client_id_fn)();
typedef void (*td_send_fn)(int client_id, const char* request);
typedef const char* (*td_receive_fn)(double timeout);
typedef const char* (*td_execute_fn)(const char* request);
// Optional log hook; load installs it only when the library exports td_set_log_message_callback.
typedef void (*td_log_message_callback_ptr)(int verbosity_level, const char* message);
typedef void (*td_set_log_message_callback_fn)(int max_verbosity_level, td_log_message_callback_ptr callback);
}

namespace {

// Low MSG_ID_SHIFT bits of a library message id. A server message id is the library id shifted
// right by MSG_ID_SHIFT, and ids with any of these bits set are not accepted as server messages.
constexpr int64_t MSG_ID_MASK = (int64_t(1) << MSG_ID_SHIFT) - 1;
// Exclusive upper bound for server message ids taken by message and send; chat() also uses it to
// set the lowest supergroup chat id.
constexpr int64_t MAX_SERVER_ID = int64_t(1) << 31;
// Boundaries between chat-id ranges used by chat(): basic groups lie between this value and 0, and
// supergroups lie below it.
constexpr int64_t ZERO_CHANNEL_ID = -1000000000000LL;
constexpr int64_t ZERO_SECRET_ID = -2000000000000LL;

using Clock = std::chrono::steady_clock;

// Zero or negative seconds become 0, so a wait on a deadline that has passed returns at once.
std::chrono::duration<double> _secs(double s) { return std::chrono::duration<double>(s > 0 ? s : 0); }

Clock::time_point _deadline(double s) {
  // Capped at 1e9 seconds so that a huge or infinite timeout cannot overflow the clock's duration.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(_secs(std::min(s, 1e9)));
}

// Negative once the deadline has passed; _secs turns that into a zero wait.
double _left(Clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Invalid UTF-8 is replaced rather than making dump throw.
std::string _dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Returns 0 for a missing or unparsable value and truncates a float. A numeric string such as
// "123" is parsed, since the library sends int64 values as strings.
int64_t _i64(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return int64_t(it->get<double>());
  if (it->is_string()) {  // int64 values travel as strings in TDLib's JSON
    long long v = 0;
    if (text::parse_int(it->get<std::string>(), v)) return v;
  }
  return 0;
}

std::string _str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a static empty object when the key is missing or not an object. Chained lookups such as
// _obj(_obj(m, "a"), "b") therefore never throw, and the returned reference stays valid.
const json& _obj(const json& j, const char* key) {
  static const json empty = json::object();
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : empty;
}

// The "@type" of an object, or empty text for anything else, including a missing type.
std::string _type(const json& j) { return j.is_object() ? _str(j, "@type") : std::string(); }

// ---- the real library ----

void _on_td_log(int level, const char* message) {
  // Library log lines are cut to 300 characters and always logged as warnings.
  log::warn("telegram: tdlib ({}): {}", level, text::cut(message ? message : "", 300));
}

class Library : public Api {
 public:
  Library(void* handle, td_create_client_id_fn create, td_send_fn send, td_receive_fn receive, td_execute_fn execute)
      : handle_(handle), create_(create), send_(send), receive_(receive), execute_(execute) {}

  int create_client_id() override { return create_(); }
  void send(int client_id, const std::string& request) override { send_(client_id, request.c_str()); }
  std::optional<std::string> receive(double timeout) override {
    // A null result means nothing arrived within the timeout.
    const char* r = receive_(timeout);
    if (!r) return std::nullopt;
    return std::string(r);  // valid only until the next call: copied at once
  }
  std::string execute(const std::string& request) override {
    // A null result becomes empty text, which execute() then rejects as unreadable.
    const char* r = execute_(request.c_str());
    return r ? std::string(r) : std::string();
  }

 private:
  void* handle_;  // never closed: the library runs its own threads
  td_create_client_id_fn create_;
  td_send_fn send_;
  td_receive_fn receive_;
  td_execute_fn execute_;
};

// ---- media ----

std::string _ext_of_mime(std::string_view mime) {
  // Exact, case-sensitive MIME match; an unknown type gives an empty extension.
  static const std::pair<std::string_view, std::string_view> table[] = {
      {"image/jpeg", ".jpg"}, {"image/png", ".png"},        {"image/webp", ".webp"}, {"image/gif", ".gif"},
      {"video/mp4", ".mp4"},  {"video/quicktime", ".mov"},  {"video/webm", ".webm"}, {"audio/ogg", ".ogg"},
      {"audio/mpeg", ".mp3"}, {"audio/mp4", ".m4a"},        {"audio/x-m4a", ".m4a"}, {"audio/wav", ".wav"},
      {"application/pdf", ".pdf"}, {"application/zip", ".zip"}, {"text/plain", ".txt"},
  };
  for (const auto& [m, e] : table)
    if (m == mime) return std::string(e);
  return {};
}

telegram::Media _media(const json& file, std::string file_name, std::string_view mime, std::string_view fallback_ext = {}) {
  telegram::Media m;
  m.file_id = _i64(file, "id");
  // Falls back to expected_size when the size is not positive, and clamps a negative result to 0.
  m.size = _i64(file, "size");
  if (m.size <= 0) m.size = _i64(file, "expected_size");
  if (m.size < 0) m.size = 0;
  m.file_name = std::move(file_name);
  // The file name's extension comes first and is lowercased ("Report.PDF" gives ".pdf"). After it
  // comes the MIME table, then the caller's fallback.
  if (!m.file_name.empty()) m.ext = text::lower(std::filesystem::path(m.file_name).extension().string());
  if (m.ext.empty()) m.ext = _ext_of_mime(mime);
  if (m.ext.empty()) m.ext = std::string(fallback_ext);
  return m;
}

const json& _largest_photo(const json& photo) {
  static const json empty = json::object();
  auto it = photo.find("sizes");
  // No sizes, or an empty list, gives the empty object, so _media sees file id 0.
  if (it == photo.end() || !it->is_array() || it->empty()) return empty;
  const json* best = nullptr;
  int64_t best_area = -1;
  for (const auto& s : *it) {
    int64_t area = _i64(s, "width") * _i64(s, "height");
    // The largest width×height wins. With >=, a later entry wins a tie, and an entry with missing
    // dimensions (area 0) still beats none.
    if (area >= best_area) {
      best_area = area;
      best = &s;
    }
  }
  return best ? _obj(*best, "photo") : empty;
}

// Content types with no file to fetch. parse_message shows them as Other with their caption.
bool _other_media(std::string_view t) {
  static const std::string_view kinds[] = {
      "messageLocation", "messageVenue",     "messageContact",         "messagePoll",      "messageDice",
      "messageGame",     "messageInvoice",   "messageStory",           "messagePaidMedia", "messageGiveaway",
      "messageGiveawayWinners", "messageChecklist", "messageUnsupported",
  };
  for (auto k : kinds)
    if (k == t) return true;
  return false;
}

bool _expired_media(std::string_view t) {
  return t == "messageExpiredPhoto" || t == "messageExpiredVideo" || t == "messageExpiredVideoNote" ||
         t == "messageExpiredVoiceNote";
}

// Copies a finished download to a new private file.
void _copy(const fs::path& from, const fs::path& to) {
  // The source is the library's cached file, opened read-only.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw IoError("cannot read the downloaded file: " + std::string(std::strerror(errno)));
  // O_EXCL and O_NOFOLLOW make the call fail when the destination already exists or is a symbolic
  // link. Mode 0600 keeps the copy readable by the owner only.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw IoError("cannot create " + to.filename().string() + ": " + std::strerror(err));
  }
  // 1 MiB buffer. Reads and writes interrupted by EINTR are retried, and short writes loop until
  // the whole chunk is written.
  std::vector<char> buf(1 << 20);
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else off += w;
    }
    if (err) break;
  }
  ::close(in);
  // A failing close of the destination also counts as a copy failure, since some write errors show
  // up only at close.
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    std::error_code ec;
    // The partial destination is removed, so a failed copy leaves no half-written file.
    fs::remove(to, ec);
    throw IoError("cannot copy the downloaded file: " + std::string(std::strerror(err)));
  }
}

}  // namespace

// ---- library ----

std::optional<fs::path> find_library() { return native_lib::find("TDJSON_PATH", NPM_DIR, LIB_NAME); }

std::shared_ptr<Api> load(const fs::path& file) {
  // RTLD_NOW resolves every symbol at load time, so a library with missing dependencies fails here
  // rather than on first use.
  void* h = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    throw IoError("cannot load the TDLib library " + file.string() + ": " + (e ? e : "?"));
  }
  auto sym = [&](const char* name) -> void* {
    void* p = ::dlsym(h, name);
    // Each of the four required entry points must exist; the first one missing throws IoError with
    // its name.
    if (!p) throw IoError(std::string("the TDLib library has no ") + name + ": " + file.string());
    return p;
  };
  auto lib = std::make_shared<Library>(h, reinterpret_cast<td_create_client_id_fn>(sym("td_create_client_id")),
                                       reinterpret_cast<td_send_fn>(sym("td_send")),
                                       reinterpret_cast<td_receive_fn>(sym("td_receive")),
                                       reinterpret_cast<td_execute_fn>(sym("td_execute")));
  // The library's own log: fatal errors only, and through our log.
  execute(*lib, json{{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", LOG_FATAL}});
  // The callback entry is optional; without it only the verbosity setting applies.
  if (void* cb = ::dlsym(h, "td_set_log_message_callback"))
    reinterpret_cast<td_set_log_message_callback_fn>(cb)(LOG_FATAL, &_on_td_log);
  return lib;
}

// A synchronous call on the calling thread. An unparsable or non-object answer throws IoError,
// while an "error" object is returned as it is for the caller to check.
json execute(Api& api, const json& request) {
  std::string out = api.execute(_dump(request));
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) throw IoError("unreadable answer of the TDLib library");
  return j;
}

// ---- hub ----

Hub::Hub(std::shared_ptr<Api> api, double receive_wait) : api_(std::move(api)), receive_wait_(receive_wait) {
  // The thread starts last, after api_ and receive_wait_ are set, because _run uses both.
  thread_ = threads::start("tg-receive", [this] { _run(); });
}

Hub::~Hub() {
  // _run checks stop_ once per loop, so join may wait up to receive_wait_ seconds for the current
  // receive to return.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int Hub::create_client(Listener* listener) {
  // The library assigns the id. The listener is registered under mu_, which _run also holds while
  // it dispatches.
  int id = api_->create_client_id();
  std::lock_guard lock(mu_);
  listeners_[id] = listener;
  return id;
}

// Because _run dispatches under the same mutex, a listener is never called once remove has
// returned. When `on_closed` is given, it runs once the library reports authorizationStateClosed
// for that id.
void Hub::remove(int client_id, std::function<void()> on_closed) {
  std::lock_guard lock(mu_);
  listeners_.erase(client_id);
  if (on_closed) closing_[client_id] = std::move(on_closed);
}

void Hub::send(int client_id, const json& request) { api_->send(client_id, _dump(request)); }

// The only thread that receives. Listeners run while mu_ is held, so they must not call
// create_client or remove.
void Hub::_run() {
  while (!stop_) {
    auto raw = api_->receive(receive_wait_);
    if (!raw) continue;
    json obj = json::parse(*raw, nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) {
      log::warn("telegram: unreadable object from the TDLib library");
      continue;
    }
    auto id = obj.find("@client_id");
    // Objects without an integer "@client_id" are dropped.
    if (id == obj.end() || !id->is_number_integer()) continue;
    std::lock_guard lock(mu_);
    auto it = listeners_.find(id->get<int>());
    if (it == listeners_.end()) {
      auto c = closing_.find(id->get<int>());
      if (c != closing_.end() && _type(obj) == "updateAuthorizationState" &&
          _type(_obj(obj, "authorization_state")) == "authorizationStateClosed") {
        // The callback is moved out and erased before it runs, so it runs once; an exception from
        // it is logged, not propagated.
        auto done = std::move(c->second);
        closing_.erase(c);
        try {
          done();
        } catch (const std::exception& e) {
          log::failure("telegram receive", e);
        }
      }
      continue;
    }
    try {
      // Exceptions from a listener are logged so that one bad object cannot stop the receive
      // thread.
      it->second->on_object(obj);
    } catch (const std::exception& e) {
      log::failure("telegram receive", e);
    }
  }
}

std::shared_ptr<Hub> shared_hub() {
  static std::mutex mu;
  // Allocated and never freed, so the hub outlives static destruction while its receive thread may
  // still run.
  static auto* hub = new std::shared_ptr<Hub>();  // lives until the process ends
  std::lock_guard lock(mu);
  if (!*hub) {
    auto file = find_library();
    // When the library is not found, NotFound is thrown and *hub stays empty, so the next call
    // searches again.
    if (!file) throw NotFound("the TDLib library was not found: set TDJSON_PATH or run scripts/setup");
    *hub = std::make_shared<Hub>(load(*file));
    log::info("telegram: TDLib library loaded from {}", file->string());
  }
  return *hub;
}

// ---- parsing ----

AuthState parse_auth_state(const json& state) {
  // An object without a type gives Unknown. LoggingOut, Closing and Closed all map to Closed, and
  // any other state maps to Other.
  const std::string t = _type(state);
  if (t.empty()) return AuthState::Unknown;
  if (t == "authorizationStateWaitTdlibParameters") return AuthState::WaitParameters;
  if (t == "authorizationStateWaitPhoneNumber") return AuthState::WaitPhone;
  if (t == "authorizationStateWaitCode") return AuthState::WaitCode;
  if (t == "authorizationStateWaitPassword") return AuthState::WaitPassword;
  if (t == "authorizationStateReady") return AuthState::Ready;
  if (t == "authorizationStateLoggingOut" || t == "authorizationStateClosing" || t == "authorizationStateClosed")
    return AuthState::Closed;
  return AuthState::Other;
}

telegram::User parse_user(const json& user) {
  telegram::User u;
  u.id = _i64(user, "id");
  u.first_name = _str(user, "first_name");
  u.last_name = _str(user, "last_name");
  const json& names = _obj(user, "usernames");
  // The editable username is preferred; otherwise the first active username is used, if it is a
  // string.
  u.username = _str(names, "editable_username");
  if (u.username.empty()) {
    auto active = names.find("active_usernames");
    if (active != names.end() && active->is_array() && !active->empty() && active->front().is_string())
      u.username = active->front().get<std::string>();
  }
  return u;
}

telegram::ChatInfo parse_chat(const json& chat) {
  telegram::ChatInfo c;
  c.id = _i64(chat, "id");
  c.title = _str(chat, "title");
  const std::string t = _type(_obj(chat, "type"));
  if (t == "chatTypePrivate") c.kind = "dm";
  else if (t == "chatTypeBasicGroup") c.kind = "group";
  else if (t == "chatTypeSupergroup") c.kind = "channel";  // supergroups are channels to Telegram
  else if (t == "chatTypeSecret") c.kind = "secret";
  // The date of the last message; 0 or a missing date leaves `last` unset.
  int64_t last = _i64(_obj(chat, "last_message"), "date");
  if (last > 0) c.last = double(last);
  return c;
}

std::string markdown(const json& formatted_text, Hub* hub) {
  std::string plain = _str(formatted_text, "text");
  auto ents = formatted_text.find("entities");
  // Without a hub or entities the plain text is returned as it is. Otherwise the library renders
  // the entities as Markdown, and on any library Error the plain text is returned.
  if (!hub || ents == formatted_text.end() || !ents->is_array() || ents->empty()) return plain;
  json ft = formatted_text;
  ft["@type"] = "formattedText";
  try {
    json r = hub->execute(json{{"@type", "getMarkdownText"}, {"text", ft}});
    if (_type(r) == "formattedText") return _str(r, "text");
  } catch (const Error& e) {
    log::failure("telegram markdown", e);
  }
  return plain;
}

std::optional<telegram::Msg> parse_message(const json& m, Hub* hub) {
  const int64_t id = _i64(m, "id");
  // Rejects ids that are not positive or that have any low bits set. The stored id is the server
  // id, the library id shifted right by MSG_ID_SHIFT.
  if (id <= 0 || (id & MSG_ID_MASK) != 0) return std::nullopt;
  telegram::Msg out;
  out.chat_id = _i64(m, "chat_id");
  out.id = id >> MSG_ID_SHIFT;
  if (int64_t date = _i64(m, "date"); date > 0) out.date = double(date);

  const json& sender = _obj(m, "sender_id");
  const std::string st = _type(sender);
  if (st == "messageSenderUser") out.sender_id = _i64(sender, "user_id");
  else if (st == "messageSenderChat") out.sender_id = _i64(sender, "chat_id");

  const json& reply = _obj(m, "reply_to");
  if (_type(reply) == "messageReplyToMessage") {
    int64_t rc = _i64(reply, "chat_id"), rm = _i64(reply, "message_id");
    // A reply is kept only when it points into the same chat (chat id 0 or equal) and at a server
    // message id.
    if ((rc == 0 || rc == out.chat_id) && rm > 0 && (rm & MSG_ID_MASK) == 0) out.reply_to = rm >> MSG_ID_SHIFT;
  }

  const json& fwd = _obj(m, "forward_info");
  if (!fwd.empty()) {
    telegram::Forward f;
    const json& origin = _obj(fwd, "origin");
    const std::string ot = _type(origin);
    if (ot == "messageOriginUser") {
      f.peer_id = _i64(origin, "sender_user_id");
    } else if (ot == "messageOriginHiddenUser") {
      f.sender_name = _str(origin, "sender_name");
    } else if (ot == "messageOriginChat") {
      f.peer_id = _i64(origin, "sender_chat_id");
      f.post_author = _str(origin, "author_signature");
    } else if (ot == "messageOriginChannel") {
      f.peer_id = _i64(origin, "chat_id");
      f.post_author = _str(origin, "author_signature");
    }
    // A zero peer id is dropped, so the forward keeps only its name or signature.
    if (f.peer_id && *f.peer_id == 0) f.peer_id.reset();
    out.forward = std::move(f);
  }

  const json& reactions = _obj(_obj(m, "interaction_info"), "reactions");
  auto list = reactions.find("reactions");
  if (list != reactions.end() && list->is_array()) {
    for (const auto& r : *list) {
      telegram::Reaction x;
      const json& type = _obj(r, "type");
      if (_type(type) == "reactionTypeEmoji") x.emoji = _str(type, "emoji");
      // Non-emoji reactions keep an empty emoji but still carry their count.
      x.count = int(_i64(r, "total_count"));
      out.reactions.push_back(std::move(x));
    }
  }

  out.self_destruct = m.contains("self_destruct_type") && m["self_destruct_type"].is_object();

  const json& c = _obj(m, "content");
  const std::string ct = _type(c);
  auto caption = [&] { return markdown(_obj(c, "caption"), hub); };
  if (ct == "messageText") {
    out.text = markdown(_obj(c, "text"), hub);
  } else if (ct == "messageAnimatedEmoji") {
    out.text = _str(c, "emoji");
  } else if (ct == "messageVoiceNote") {
    const json& v = _obj(c, "voice_note");
    out.content = Content::Voice;
    out.media = _media(_obj(v, "voice"), "", _str(v, "mime_type"), ".ogg");
    out.text = caption();
  } else if (ct == "messagePhoto") {
    out.content = Content::Photo;
    out.media = _media(_largest_photo(_obj(c, "photo")), "", "", ".jpg");
    out.text = caption();
    // A secret photo is treated like media with a timer.
    if (c.value("is_secret", false)) out.self_destruct = true;
  } else if (ct == "messageSticker") {
    const json& s = _obj(c, "sticker");
    const std::string fmt = _type(_obj(s, "format"));
    // tgs stickers map to ".tgs" and webm to ".webm"; any other format falls back to ".webp".
    std::string_view ext = fmt == "stickerFormatTgs" ? ".tgs" : fmt == "stickerFormatWebm" ? ".webm" : ".webp";
    out.content = Content::Sticker;
    out.media = _media(_obj(s, "sticker"), "", "", ext);
  } else if (ct == "messageDocument" || ct == "messageVideo" || ct == "messageAudio" || ct == "messageAnimation") {
    // The content field and its file field share a name, for example content.video.video.
    const char* field = ct == "messageDocument" ? "document" : ct == "messageVideo" ? "video"
                        : ct == "messageAudio"  ? "audio"    : "animation";
    const json& d = _obj(c, field);
    out.content = Content::Document;
    out.media = _media(_obj(d, field), _str(d, "file_name"), _str(d, "mime_type"));
    out.text = caption();
  } else if (ct == "messageVideoNote") {
    out.content = Content::Document;
    out.media = _media(_obj(_obj(c, "video_note"), "video"), "", "", ".mp4");
  } else if (_expired_media(ct)) {
    out.content = Content::Other;
    out.self_destruct = true;
  } else if (_other_media(ct)) {
    out.content = Content::Other;
    out.text = caption();
  } else {
    out.content = Content::None;  // a service message
  }
  // messageText and messageAnimatedEmoji leave content at its default, which has_media treats as
  // text.
  out.has_media = out.content != Content::Text && out.content != Content::None;
  // Media with a timer opens only on the phone: opening it here would start the timer.
  if (out.has_media && out.self_destruct) {
    out.content = Content::Other;
    out.media.reset();
  }
  return out;
}

void throw_error(const json& error) {
  int code = int(_i64(error, "code"));
  std::string msg = _str(error, "message");
  if (msg.empty()) msg = "error " + std::to_string(code);
  // Errors about a locked session database become SessionLocked, so callers can tell that the
  // folder is in use by another instance.
  if (msg.find("Can't lock file") != std::string::npos || msg.find("database is locked") != std::string::npos)
    throw telegram::SessionLocked(msg);
  throw telegram::ApiError(code, msg);
}

// ---- session folders ----

namespace {

// A hold count per session-folder key, with a condition variable that wakes waiters when a folder
// is released.
struct Folders {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> held;  // folder -> TDLib instances that have not reported closed
};

Folders& _folders() {
  // Never freed, because the receive thread may release a folder after static destruction has
  // started.
  static auto* f = new Folders();  // lives until the process ends (receive thread may call late)
  return *f;
}

std::string _folder_key(const fs::path& dir) {
  std::error_code ec;
  // weakly_canonical gives relative, symlinked or ".." spellings of one folder the same key; on
  // error the given path is used.
  fs::path p = fs::weakly_canonical(dir, ec);
  return (ec ? dir : p).lexically_normal().string();
}

// Waits until nobody holds `key`, then holds it; false when `deadline` passed first.
bool _hold_folder(const std::string& key, Clock::time_point deadline) {
  Folders& f = _folders();
  std::unique_lock lock(f.mu);
  // Returns false when the folder is still held at `deadline`. Looking up the key inserts a 0
  // entry the first time it is seen.
  if (!f.cv.wait_until(lock, deadline, [&] { return f.held[key] == 0; })) return false;
  f.held[key] = 1;
  return true;
}

void _release_folder(const std::string& key) {
  // An empty key belongs to a client that never held a folder.
  if (key.empty()) return;
  Folders& f = _folders();
  std::lock_guard lock(f.mu);
  f.held.erase(key);
  f.cv.notify_all();
}

}  // namespace

// Reports the count that _hold_folder set for the folder (1 while held), or 0 when the key is
// unknown or was released.
int folder_holders(const fs::path& session_dir) {
  Folders& f = _folders();
  std::lock_guard lock(f.mu);
  auto it = f.held.find(_folder_key(session_dir));
  return it == f.held.end() ? 0 : it->second;
}

// ---- client ----

Client::Client(std::shared_ptr<Hub> hub, Params params) : hub_(std::move(hub)), params_(std::move(params)) {}

// The state is read under the lock first. A client that never connected has nothing to undo. If
// the library already reported the instance closed, on_object has released the folder and only the
// listener goes. Otherwise the folder is released later on the receive thread, and the destructor
// does not wait for that.
Client::~Client() {
  int id;
  bool td_closed;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    id = client_id_;
    td_closed = td_closed_;
    folder = folder_;
  }
  if (id < 0) return;
  if (td_closed) {
    hub_->remove(id);
    return;
  }
  // The instance still holds its session files: ask it to close and give the folder back when
  // the library says it did.
  hub_->remove(id, [folder] { _release_folder(folder); });
  try {
    // Errors are swallowed because a destructor must not throw.
    hub_->send(id, json{{"@type", "close"}});
  } catch (const std::exception&) {
  }
}

int Client::_id() {
  std::lock_guard lock(mu_);
  if (closed_) throw Error("the Telegram client is closed");
  if (client_id_ < 0) throw Error("the Telegram client is not connected");
  return client_id_;
}

// The answer slot is created before the send, because on_object fills only slots that exist. The
// slot is erased whether or not an answer came, so a late answer is dropped. An "error" answer is
// thrown through throw_error.
json Client::request(json req, double timeout) {
  const std::string type = _type(req);
  uint64_t extra;
  int id;
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error("the Telegram client is closed");
    if (client_id_ < 0) throw Error("the Telegram client is not connected");
    id = client_id_;
    extra = next_extra_++;
    answers_[extra] = std::nullopt;
  }
  req["@extra"] = extra;
  hub_->send(id, req);
  std::unique_lock lock(mu_);
  // Wakes on the answer, on closing or on timeout; a negative timeout becomes a zero wait.
  cv_.wait_for(lock, _secs(timeout), [&] { return answers_[extra].has_value() || closed_; });
  auto it = answers_.find(extra);
  std::optional<json> answer = std::move(it->second);
  answers_.erase(it);
  lock.unlock();
  if (!answer) {
    if (closed_) throw Error("the Telegram client was closed during " + type);
    throw Timeout(fmt::format("telegram: no answer to {} in {:g} s", type, timeout));
  }
  if (_type(*answer) == "error") throw_error(*answer);
  return std::move(*answer);
}

void Client::on_object(const json& obj) {
  std::lock_guard lock(mu_);
  auto extra = obj.find("@extra");
  // Every object with "@extra" is treated as an answer and nothing else. Answers for unknown
  // numbers, such as timed-out requests, are ignored.
  if (extra != obj.end() && extra->is_number_unsigned()) {
    auto it = answers_.find(extra->get<uint64_t>());
    if (it != answers_.end()) {
      it->second = obj;
      cv_.notify_all();
    }
    return;
  }
  const std::string t = _type(obj);
  if (t == "updateAuthorizationState") {
    const json& s = _obj(obj, "authorization_state");
    state_ = parse_auth_state(s);
    // Counts every authorization update, so _step can notice an update even when it repeats the
    // same state.
    ++state_seq_;
    if (_type(s) == "authorizationStateWaitPassword") password_hint_ = _str(s, "password_hint");
    if (_type(s) == "authorizationStateClosed") {
      closed_ = true;
      // td_closed_ makes sure the folder is released once, whether by this update or by the
      // destructor's callback.
      if (!td_closed_) _release_folder(folder_);
      td_closed_ = true;
    }
    cv_.notify_all();
  } else if (t == "updateMessageSendSucceeded" || t == "updateMessageSendFailed") {
    SendOutcome o;
    o.ok = t == "updateMessageSendSucceeded";
    if (!o.ok) {
      const json& e = _obj(obj, "error");
      o.code = int(e.empty() ? _i64(obj, "error_code") : _i64(e, "code"));
      o.error = e.empty() ? _str(obj, "error_message") : _str(e, "message");
      if (o.error.empty()) o.error = "the message was not sent";
    }
    // Keyed by the temporary message id that send waits on. Once more than SEND_OUTCOMES_KEPT are
    // stored, the entries with the smallest ids are dropped.
    sends_[_i64(obj, "old_message_id")] = std::move(o);
    while (sends_.size() > SEND_OUTCOMES_KEPT) sends_.erase(sends_.begin());
    cv_.notify_all();
  }
}

AuthState Client::auth_state() {
  std::lock_guard lock(mu_);
  return state_;
}

// connect_mu_ serialises concurrent connects. The steps are: hold the session folder, get a client
// id, pass the parameters if the library waits for them, then switch the online option off. All
// steps share one deadline.
void Client::connect(double timeout) {
  std::lock_guard guard(connect_mu_);
  const auto deadline = _deadline(timeout);
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error("the Telegram client is closed");
    if (opened_) return;
  }
  int id;
  {
    std::lock_guard lock(mu_);
    id = client_id_;
  }
  if (id < 0) {
    json_store::make_private_dir(params_.session_dir, 0700);
    // One instance per session folder: an earlier client (of a source switched off and on
    // again, say) may still be closing and hold the session database.
    std::string key = _folder_key(params_.session_dir);
    // The folder wait lasts at most FOLDER_WAIT and at most half the timeout, leaving the rest for
    // opening. With a timeout of 30 s, the wait is at most min(FOLDER_WAIT, 15) s.
    if (!_hold_folder(key, std::min(deadline, _deadline(std::min(FOLDER_WAIT, timeout / 2)))))
      throw telegram::SessionLocked("database is locked: an earlier Telegram client of this process is still closing");
    try {
      id = hub_->create_client(this);
    } catch (...) {
      // Released on failure so that the folder is not held without a client.
      _release_folder(key);
      throw;
    }
    std::lock_guard lock(mu_);
    client_id_ = id;
    folder_ = key;
  }
  AuthState now = auth_state();
  // Parameters are sent only while the library has none. A client whose state has already moved on
  // skips this step.
  if (now == AuthState::Unknown || now == AuthState::WaitParameters) {
    json params = {
        {"@type", "setTdlibParameters"},
        {"use_test_dc", false},
        {"database_directory", params_.session_dir.string()},
        {"files_directory", (params_.session_dir / "files").string()},
        {"database_encryption_key", ""},
        {"use_file_database", true},
        {"use_chat_info_database", true},
        {"use_message_database", false},
        {"use_secret_chats", false},
        {"api_id", params_.api_id},
        {"api_hash", params_.api_hash},
        {"system_language_code", params_.language.empty() ? std::string("en") : params_.language},
        {"device_model", telegram::DEVICE_MODEL},
        {"system_version", ""},
        {"application_version", telegram::APP_VERSION},
    };
    request(std::move(params), _left(deadline));
    std::unique_lock lock(mu_);
    // Waits for any state past the parameters, such as WaitPhone or Ready, or for the instance to
    // close.
    bool known = cv_.wait_for(lock, _secs(_left(deadline)), [&] {
      return closed_ || (state_ != AuthState::Unknown && state_ != AuthState::WaitParameters);
    });
    if (!known) throw Timeout(fmt::format("telegram: the session did not open in {:g} s", timeout));
    if (closed_) throw Error("the Telegram client closed while opening the session");
  }
  // Never shown as online: this client only reads.
  try {
    request(json{{"@type", "setOption"}, {"name", "online"}, {"value", {{"@type", "optionValueBoolean"}, {"value", false}}}},
            std::max(1.0, std::min(10.0, _left(deadline))));
  } catch (const Error& e) {
    log::failure("telegram offline option", e);
  }
  std::lock_guard lock(mu_);
  // opened_ is set only after every step succeeded. An earlier throw leaves it false, so the next
  // connect retries with the same client id.
  opened_ = true;
}

// The sequence number is read before the request, so an update that lands between the answer and
// the wait is still noticed. The wait is at most STATE_WAIT, and the current state is returned
// even if it has not changed.
AuthState Client::_step(const json& req, AuthState from, double timeout) {
  const auto deadline = _deadline(timeout);
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = state_seq_;
  }
  request(req, timeout);
  // The new state usually arrives before the answer; wait a little when it did not.
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, _secs(std::min(STATE_WAIT, _left(deadline))),
               [&] { return closed_ || state_seq_ != seq || state_ != from; });
  return state_;
}

AuthState Client::send_code(const std::string& phone, double timeout) {
  return _step(json{{"@type", "setAuthenticationPhoneNumber"}, {"phone_number", phone}, {"settings", nullptr}},
               auth_state(), timeout);
}

AuthState Client::check_code(const std::string& code, double timeout) {
  return _step(json{{"@type", "checkAuthenticationCode"}, {"code", code}}, auth_state(), timeout);
}

AuthState Client::check_password(const std::string& password, double timeout) {
  return _step(json{{"@type", "checkAuthenticationPassword"}, {"password", password}}, auth_state(), timeout);
}

telegram::User Client::me() { return parse_user(request(json{{"@type", "getMe"}})); }

std::vector<telegram::ChatInfo> Client::chats() {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  for (const char* list : {"chatListMain", "chatListArchive"}) {
    json r;
    try {
      // A failure on the main list propagates; a failure on the archive list is skipped.
      r = request(json{{"@type", "getChats"}, {"chat_list", {{"@type", list}}}, {"limit", MAX_CHATS}});
    } catch (const telegram::ApiError& e) {
      if (std::string_view(list) == "chatListMain") throw;
      continue;  // no archive
    }
    auto it = r.find("chat_ids");
    if (it == r.end() || !it->is_array()) continue;
    for (const auto& v : *it) {
      int64_t id = v.is_number_integer() ? v.get<int64_t>() : 0;
      // Ids are deduplicated across both lists, keeping the order in which they were first seen.
      if (id != 0 && seen.insert(id).second) ids.push_back(id);
    }
  }
  std::vector<telegram::ChatInfo> out;
  out.reserve(ids.size());
  for (int64_t id : ids) {
    try {
      auto c = parse_chat(request(json{{"@type", "getChat"}, {"chat_id", id}}));
      // Secret chats are left out. A chat that fails to load is logged and skipped.
      if (c.kind != "secret") out.push_back(std::move(c));
    } catch (const telegram::ApiError& e) {
      log::failure("telegram chat", e);
    }
  }
  return out;
}

telegram::ChatInfo Client::chat(int64_t chat_id) {
  try {
    return parse_chat(request(json{{"@type", "getChat"}, {"chat_id", chat_id}}));
  } catch (const telegram::ApiError& first) {
    // A chat the client has not loaded yet, known from the peers it keeps between runs.
    json create;
    // Picks the create call from the id range. A positive id is a user; -123 is basic group 123;
    // -1000000000123 is supergroup 123; anything lower is rethrown. If the create call fails, the
    // first error is rethrown.
    if (chat_id > 0) {
      create = {{"@type", "createPrivateChat"}, {"user_id", chat_id}, {"force", false}};
    } else if (chat_id > ZERO_CHANNEL_ID) {
      create = {{"@type", "createBasicGroupChat"}, {"basic_group_id", -chat_id}, {"force", false}};
    } else if (chat_id > ZERO_SECRET_ID + MAX_SERVER_ID) {
      create = {{"@type", "createSupergroupChat"}, {"supergroup_id", ZERO_CHANNEL_ID - chat_id}, {"force", false}};
    } else {
      throw;
    }
    try {
      return parse_chat(request(std::move(create)));
    } catch (const telegram::ApiError&) {
      throw first;
    }
  }
}

// Pages backward from the newest message (from_message_id 0). Each page's lowest id becomes the
// next start. Paging stops at a message no newer than `since`, at a page with no new ids, or on
// Cancelled. The result is reversed to oldest first.
std::vector<telegram::Msg> Client::history(int64_t chat_id, double since, const CancelFn& cancelled) {
  std::vector<telegram::Msg> out;
  int64_t from = 0;
  for (;;) {
    if (cancelled && cancelled()) throw Cancelled();
    json r = request(json{{"@type", "getChatHistory"},
                          {"chat_id", chat_id},
                          {"from_message_id", from},
                          {"offset", 0},
                          {"limit", HISTORY_PAGE},
                          {"only_local", false}});
    auto list = r.find("messages");
    if (list == r.end() || !list->is_array()) break;
    int64_t lowest = 0;
    bool done = false;
    for (const auto& m : *list) {
      if (!m.is_object()) continue;
      int64_t id = _i64(m, "id");
      if (id <= 0 || (from != 0 && id >= from)) continue;  // the page may repeat its first message
      // The lowest id is taken before parsing, so messages that parse_message rejects still move
      // paging on.
      if (lowest == 0 || id < lowest) lowest = id;
      int64_t date = _i64(m, "date");
      if (date > 0 && double(date) <= since) {  // newest first: everything further is older
        done = true;
        break;
      }
      if (auto p = parse_message(m, hub_.get())) out.push_back(std::move(*p));
    }
    if (done || lowest == 0) break;
    from = lowest;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<telegram::Msg> Client::message(int64_t chat_id, int64_t msg_id) {
  // Only server ids are accepted. chat() runs first so that the library knows the chat; a 404
  // means the message is gone.
  if (msg_id <= 0 || msg_id >= MAX_SERVER_ID) return std::nullopt;
  chat(chat_id);
  json m;
  try {
    m = request(json{{"@type", "getMessage"}, {"chat_id", chat_id}, {"message_id", msg_id << MSG_ID_SHIFT}});
  } catch (const telegram::ApiError& e) {
    if (e.code() == 404) return std::nullopt;
    throw;
  }
  return parse_message(m, hub_.get());
}

telegram::Peer Client::peer(int64_t peer_id) {
  if (peer_id > 0) {
    json u = request(json{{"@type", "getUser"}, {"user_id", peer_id}});
    return telegram::Peer{_str(u, "first_name"), _str(u, "last_name")};
  }
  // For a chat peer, the chat title stands as the first name and the last name is empty.
  return telegram::Peer{chat(peer_id).title, ""};
}

bool Client::download(int64_t file_id, const fs::path& dest, double timeout) {
  if (file_id <= 0) return false;
  json f;
  try {
    // A synchronous download waits for the whole file. On Timeout a cancel is sent to stop the
    // transfer, and the Timeout is rethrown.
    f = request(json{{"@type", "downloadFile"},
                     {"file_id", file_id},
                     {"priority", 1},
                     {"offset", 0},
                     {"limit", 0},
                     {"synchronous", true}},
                timeout);
  } catch (const Timeout&) {
    try {
      hub_->send(_id(), json{{"@type", "cancelDownloadFile"}, {"file_id", file_id}, {"only_if_pending", false}});
    } catch (const std::exception&) {
    }
    throw;
  }
  const json& local = _obj(f, "local");
  std::string path = _str(local, "path");
  // Returns false without copying when the download did not complete or has no local path.
  if (!local.value("is_downloading_completed", false) || path.empty()) return false;
  _copy(path, dest);
  // Our copy is what the caller keeps; the client's cached copy goes.
  try {
    request(json{{"@type", "deleteFile"}, {"file_id", file_id}}, 30);
  } catch (const Error& e) {
    log::failure("telegram cache cleanup", e);
  }
  return true;
}

void Client::send(int64_t chat_id, const std::string& text, std::optional<int64_t> reply_to, double timeout) {
  const auto deadline = _deadline(timeout);
  // Each send first loads the chat the same way chat() does, and fails if that fails.
  chat(chat_id);  // the chat must be known to the client before anything is sent into it
  json req = {{"@type", "sendMessage"},
              {"chat_id", chat_id},
              {"input_message_content",
               {{"@type", "inputMessageText"},
                {"text", {{"@type", "formattedText"}, {"text", text}, {"entities", json::array()}}}}}};
  if (reply_to) {
    if (*reply_to <= 0 || *reply_to >= MAX_SERVER_ID) throw ValueError("bad message id to reply to");
    // The reply target is converted from a server id back to the library's id form.
    req["reply_to"] = {{"@type", "inputMessageReplyToMessage"}, {"message_id", *reply_to << MSG_ID_SHIFT}};
  }
  // The answer is the message with its temporary id. Its final outcome comes later as an update,
  // handled in on_object.
  json m = request(std::move(req), _left(deadline));
  const json& sending = _obj(m, "sending_state");
  if (sending.empty()) return;  // already on the server
  if (_type(sending) == "messageSendingStateFailed") throw_error(_obj(sending, "error"));
  const int64_t temp = _i64(m, "id");
  std::unique_lock lock(mu_);
  // Waits on the same deadline for the outcome stored under the temporary id.
  bool known = cv_.wait_for(lock, _secs(_left(deadline)), [&] { return sends_.count(temp) > 0 || closed_; });
  auto it = sends_.find(temp);
  if (!known || it == sends_.end()) {
    if (closed_) throw Error("the Telegram client closed before the message was confirmed");
    throw Timeout("telegram: the message was not confirmed in time");
  }
  SendOutcome o = it->second;
  sends_.erase(it);
  lock.unlock();
  if (!o.ok) throw telegram::ApiError(o.code, o.error);
}

// Calling close more than once is allowed. closed_ is always set at the end, so pending requests
// wake and fail. A failure while closing is logged, not thrown.
void Client::close(double timeout) {
  const auto deadline = _deadline(timeout);
  int id;
  {
    std::lock_guard lock(mu_);
    id = client_id_;
    if (id < 0 || closed_) {
      closed_ = true;
      cv_.notify_all();
      return;
    }
  }
  try {
    request(json{{"@type", "close"}}, _left(deadline));
    std::unique_lock lock(mu_);
    // on_object sets closed_ when the library reports authorizationStateClosed.
    cv_.wait_for(lock, _secs(_left(deadline)), [&] { return closed_; });
  } catch (const Error& e) {
    log::failure("telegram close", e);
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
}

std::string Client::password_hint() {
  std::lock_guard lock(mu_);
  return password_hint_;
}

// A request error is tolerated only when the library has already closed the instance. The call
// then waits for that close, since the library removes the session files.
void Client::log_out(double timeout) {
  const auto deadline = _deadline(timeout);
  try {
    request(json{{"@type", "logOut"}}, _left(deadline));
  } catch (const Error&) {
    std::lock_guard lock(mu_);
    if (!td_closed_) throw;  // closed before its answer came: the sign-out went through
  }
  // The library ends the session, deletes its files and closes the instance.
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, _secs(_left(deadline)), [&] { return td_closed_; }))
    throw Timeout(fmt::format("telegram: sign-out did not finish in {:g} s", timeout));
}

// Each call makes a new Client on the shared hub. shared_hub runs at each call and may throw
// NotFound then.
telegram::ClientFactory factory(Params params) {
  return [params]() -> std::shared_ptr<telegram::Client> { return std::make_shared<Client>(shared_hub(), params); };
}

}  // namespace kelvory::tdjson
