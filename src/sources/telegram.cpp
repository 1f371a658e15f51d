/*
 * Implements the Telegram source over the narrow `Client` interface and a few pure helpers for
 * reactions, links, media references and file names. The source's operations hand their work to
 * `_run`, which starts a worker thread and waits for it in 100 ms slices, polling the caller's
 * cancel function between slices. On a timeout or cancel, `_run` marks a shared `Guard`, and from
 * then on the worker's stop function reports true. `Core` is shared by the source, its workers and
 * the closing thread. It holds the one client, the cached signed-in user, the peer-name caches and
 * the pending login phone, all behind `mu`, while `connect_mu` lets only one connect run at a
 * time. Sign-in runs as `login_send_code` (which records the phone) and then `login_sign_in` (code
 * or password), after which `me` is cached for reads.
 */
#include "sources/telegram.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "media/transcribe.h"
#include "sources/tdjson.h"

namespace kelvory {

namespace telegram {

// The last return covers a value outside the listed enumerators, for example one produced by a
// cast.
std::string_view state_name(AuthState s) {
  switch (s) {
    case AuthState::Unknown: return "unknown";
    case AuthState::WaitParameters: return "opening";
    case AuthState::WaitPhone: return "wait_phone";
    case AuthState::WaitCode: return "wait_code";
    case AuthState::WaitPassword: return "wait_password";
    case AuthState::Ready: return "ready";
    case AuthState::Other: return "other";
    case AuthState::Closed: return "closed";
  }
  return "unknown";
}

// A count of 1 gets no multiplier, and a reaction with an empty emoji prints as "(custom)". For
// example, {👍,3} and {"",1} give "[реакции: 👍×3 (custom)]".
std::string reactions_text(const std::vector<Reaction>& reactions) {
  if (reactions.empty()) return {};
  std::string s = "[реакции: ";
  for (size_t i = 0; i < reactions.size(); ++i) {
    if (i) s += ' ';
    s += reactions[i].emoji.empty() ? "(custom)" : reactions[i].emoji;
    if (reactions[i].count > 1) s += "×" + std::to_string(reactions[i].count);
  }
  return s + "]";
}

std::optional<std::string> message_link(std::string_view chat_id, std::string_view msg_id) {
  if (!text::starts_with(chat_id, CHANNEL_PREFIX)) return std::nullopt;
  return std::string(LINK_BASE) + "/c/" + std::string(chat_id.substr(CHANNEL_PREFIX.size())) + "/" +
         std::string(msg_id);
}

// The chat part may be negative but not zero, and the message part must be positive. For example,
// "tg:-1001234:56" parses, while "tg:5:0" and "tg:5:6:7" give nullopt.
std::optional<MediaRef> parse_media_ref(std::string_view ref) {
  auto parts = text::split(ref, ':');
  if (parts.size() != 3 || parts[0] != "tg") return std::nullopt;
  long long chat = 0, msg = 0;
  if (!text::parse_int(parts[1], chat) || !text::parse_int(parts[2], msg)) return std::nullopt;
  if (chat == 0 || msg <= 0) return std::nullopt;
  return MediaRef{chat, msg};
}

// Trace: "../x/..report.pdf" keeps "..report.pdf" after the last slash, loses its leading dots to
// give "report.pdf", and splits into stem "report" and ext ".pdf". Only the stem is cut, so the
// extension survives. A dot more than 16 bytes from the end leaves the whole name as the stem.
std::string safe_file_name(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string clean;
  for (char ch : text::sanitize_utf8(name)) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes at or above 0x80 pass, so multi-byte UTF-8 characters stay whole; only control bytes
    // and DEL are dropped.
    if (c >= 0x20 && c != 0x7f) clean += ch;
  }
  clean = text::strip(clean);
  size_t lead = clean.find_first_not_of(". ");
  // A name made only of dots and spaces, such as "..", ends here as empty.
  if (lead == std::string::npos) return {};
  clean.erase(0, lead);
  std::string stem = clean, ext;
  size_t dot = clean.rfind('.');
  if (dot != std::string::npos && dot > 0 && clean.size() - dot <= 16) {
    stem = clean.substr(0, dot);
    ext = clean.substr(dot);
  }
  stem = text::cut(stem, MAX_FILE_NAME, "");
  return stem + ext;
}

std::string voice_key(int64_t chat_id, int64_t msg_id) {
  // The magnitude is taken in unsigned arithmetic, so the most negative int64 does not overflow.
  // For example, (-1001234, 56) gives "tg_1001234_56".
  uint64_t a = chat_id < 0 ? 0 - uint64_t(chat_id) : uint64_t(chat_id);
  return "tg_" + std::to_string(a) + "_" + std::to_string(msg_id);
}

}  // namespace telegram

using namespace telegram;

namespace {

std::string _who(const User& u) {
  if (!u.username.empty()) return "@" + u.username;
  // Stripping removes the space left over when the first or last name is empty.
  return text::strip(u.first_name + " " + u.last_name);
}

std::string _peer_name(const Peer& p) {
  // For example, {"", "Doe"} gives "? Doe".
  std::string name = p.first_name.empty() ? std::string("?") : p.first_name;
  if (!p.last_name.empty()) name += " " + p.last_name;
  return name;
}

// `check` uses this test to decide on its single retry: either the typed error or any message
// containing "database is locked" counts.
bool _locked(const std::exception& e) {
  return dynamic_cast<const SessionLocked*>(&e) != nullptr ||
         std::string_view(e.what()).find("database is locked") != std::string_view::npos;
}

// The caller's Stop function is called only while the caller still waits: once it gave up, its
// callback (which may refer to its own stack) is never touched again.
struct Guard {
  // Held both while the user's callback runs and while `_run` sets `gave_up`, so the flag cannot
  // change in the middle of a callback.
  std::mutex mu;
  bool gave_up = false;
};
using GuardPtr = std::shared_ptr<Guard>;

// Returns true once the caller gave up, so worker loops end. A missing user callback counts as not
// cancelled. Because the callback runs under the lock, `_run` waits for a call in progress before
// it returns.
CancelFn _guarded(GuardPtr g, CancelFn user) {
  return [g = std::move(g), user = std::move(user)] {
    std::lock_guard lock(g->mu);
    if (g->gave_up) return true;
    return user ? user() : false;
  };
}

// Runs `fn` on its own thread and waits up to `timeout` seconds. On time-out the caller gets a
// Timeout; the work may finish later, and sees the guard's Stop. When `cancel` turns true while
// waiting, the caller gets Cancelled at once in the same way.
template <typename R, typename F>
R _run(const char* what, double timeout, F fn, const CancelFn& cancel = {}) {
  // Kept in a shared_ptr because the worker may write its late result after the caller has thrown
  // and left.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>();
  auto guard = std::make_shared<Guard>();
  // Every exception is caught and carried as an exception_ptr, so nothing escapes the worker
  // thread; the result is published under the lock before the notify.
  threads::spawn("tg-call", [st, guard, fn = std::move(fn)]() mutable {
    std::optional<R> value;
    std::exception_ptr error;
    try {
      value.emplace(fn(guard));
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(st->mu);
    st->value = std::move(value);
    st->error = error;
    st->done = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  // Converts fractional seconds, for example 0.25 into 250 ms of steady_clock time.
  auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(timeout));
  bool stopped = false;
  while (!st->done) {
    // Each wait lasts at most 100 ms, so `cancel` is polled about ten times a second. A 30 s limit
    // is about 300 slices.
    auto slice = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // The predicate covers spurious wake-ups and a result that arrives between slices.
    st->cv.wait_until(lock, slice, [&] { return st->done; });
    if (st->done) break;
    if (cancel && cancel()) {
      stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
  }
  if (!st->done) {
    // The state lock is released first so the worker can still record its late result. Setting
    // `gave_up` then waits for any stop callback that is running.
    lock.unlock();
    {
      std::lock_guard g(guard->mu);
      guard->gave_up = true;
    }
    if (stopped) throw Cancelled();
    throw Timeout(fmt::format("telegram: {} did not finish in {:g} s", what, timeout));
  }
  // A worker's exception is rethrown on the caller's thread with its original type.
  if (st->error) std::rethrow_exception(st->error);
  // `value` is always set when no error was stored, because `emplace` ran to completion.
  return std::move(*st->value);
}

// For example, " PDF" becomes ".pdf". An empty input stays empty, so it can only match an empty
// entry in the allowed list.
std::string _norm_ext(std::string e) {
  e = text::lower(text::strip(e));
  if (!e.empty() && e[0] != '.') e.insert(e.begin(), '.');
  return e;
}

// Names downloads that lack a usable file name; documents and other media all become "file".
const char* _kind_word(Content c) {
  switch (c) {
    case Content::Voice: return "voice";
    case Content::Photo: return "photo";
    case Content::Sticker: return "sticker";
    default: return "file";
  }
}

// A private temporary folder, removed with the object.
struct TempFolder {
  fs::path dir;
  TempFolder() {
    // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder with
    // owner-only permissions.
    std::string tmpl = (fs::temp_directory_path() / "kelvory-tg-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw IoError("cannot create a temporary folder");
    dir = tmpl;
  }
  ~TempFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

// ---- the shared state of one source ----

struct TelegramSource::Core {
  Options opt;
  fs::path session_dir;

  std::mutex connect_mu;  // one connect at a time
  std::mutex mu;          // the fields below
  // Shared so that a worker keeps a client alive while `drop_client` detaches it.
  std::shared_ptr<Client> client;
  // Filled when the client first reports Ready; cleared whenever the client is replaced or
  // dropped.
  std::optional<User> me;
  std::unordered_map<int64_t, std::string> names;  // peer id -> display name
  std::unordered_set<int64_t> failed;               // forward sources whose lookup failed
  std::optional<std::string> pending_phone;         // a login code was requested

  std::optional<User> me_copy() {
    std::lock_guard lock(mu);
    return me;
  }

  // Returns the current client, or a fresh one from the factory when there is none or the old one
  // is Closed. Each call also runs `Client::connect`, which does nothing on an open session, and
  // caches `me` once signed in.
  std::shared_ptr<Client> connect(double timeout) {
    std::lock_guard guard(connect_mu);
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu);
      c = client;
    }
    if (c && c->auth_state() == AuthState::Closed) c.reset();  // logged out or closed: start over
    if (!c) {
      // The session folder exists with mode 0700 before the factory builds a client that will use
      // it.
      json_store::make_private_dir(session_dir, 0700);
      // The factory runs without `mu`, so other threads can still read the caches; `connect_mu`
      // keeps a second connect out.
      c = opt.factory();
      std::lock_guard lock(mu);
      client = c;
      me.reset();
    }
    c->connect(timeout);
    if (!me_copy() && c->auth_state() == AuthState::Ready) {
      User u = c->me();
      std::lock_guard lock(mu);
      me = std::move(u);
    }
    return c;
  }

  // Detaches the client under `mu` and closes it outside the lock, so a slow close does not block
  // the caches. A close error is logged, not thrown.
  void drop_client(double timeout) {
    std::shared_ptr<Client> c;
    {
      std::lock_guard lock(mu);
      c = std::move(client);
      client.reset();
      me.reset();
    }
    if (!c) return;
    try {
      c->close(timeout);
    } catch (const Error& e) {
      log::failure("telegram close", e);
    }
  }

  // Names are cached per peer id. A failed lookup returns "?" without caching, so it is tried
  // again for that sender's next message.
  std::string sender_name(Client& c, std::optional<int64_t> id) {
    if (!id) return "?";
    {
      std::lock_guard lock(mu);
      if (auto it = names.find(*id); it != names.end()) return it->second;
    }
    std::string name;
    try {
      name = _peer_name(c.peer(*id));
    } catch (const Error&) {
      return "?";
    }
    std::lock_guard lock(mu);
    names[*id] = name;
    return name;
  }

  // The name is resolved in this order: the cached or looked-up peer name, then `sender_name`,
  // then `post_author`. A peer whose lookup failed goes into `failed` and is not looked up again
  // until logout clears it. For example, a failed lookup with post_author "Ann" gives "[переслано
  // от Ann] ".
  std::string forward_prefix(Client& c, const Forward& f) {
    std::optional<std::string> name;
    if (f.peer_id) {
      const int64_t id = *f.peer_id;
      bool look = false;
      {
        std::lock_guard lock(mu);
        if (auto it = names.find(id); it != names.end()) name = it->second;
        else look = failed.count(id) == 0;
      }
      if (look) {
        try {
          name = _peer_name(c.peer(id));
          std::lock_guard lock(mu);
          names[id] = *name;
        } catch (const Error&) {
          std::lock_guard lock(mu);
          failed.insert(id);
        }
      }
    }
    if (!name || name->empty()) {
      if (!f.sender_name.empty()) name = f.sender_name;
      else if (!f.post_author.empty()) name = f.post_author;
    }
    if (name && !name->empty()) return "[переслано от " + *name + "] ";
    return "[переслано] ";
  }

  std::optional<std::string> voice_text(Client& c, const Msg& m, const CancelFn& cancelled) {
    const std::string key = voice_key(m.chat_id, m.id);
    // A cached entry counts even when it strips to empty: nothing is shown and the file is not
    // downloaded again.
    if (auto cached = json_store::read_text(transcribe::cache_file(paths::VOICE_CACHE, key))) {
      std::string t = text::strip(*cached);
      if (t.empty()) return std::nullopt;
      return t;
    }
    if (!transcribe::available(opt.whisper) || !m.media) return std::nullopt;
    // The download goes into a temporary folder that is deleted when this function returns; a
    // missing extension defaults to ".ogg".
    TempFolder tmp;
    fs::path file = tmp.dir / ("voice" + (m.media->ext.empty() ? std::string(".ogg") : m.media->ext));
    if (!c.download(m.media->file_id, file, opt.timeouts.read)) return std::nullopt;
    return transcribe::voice(file, key, opt.whisper, cancelled);
  }

  // One message as the model reads it; nullopt when nothing is left to show.
  std::optional<Message> to_message(Client& c, const Msg& m, const std::string& chat_id, const std::string& chat_name,
                                    int64_t my_id, bool transcribe_voice) {
    // Precondition: `m.date` is set, which `fetch` ensures by skipping undated messages.
    Message out;
    out.source = std::string(SRC_TELEGRAM);
    out.chat_id = chat_id;
    out.chat_name = chat_name;
    out.id = std::to_string(m.id);
    out.ts = *m.date;
    out.is_me = m.sender_id && *m.sender_id == my_id;
    out.sender = out.is_me ? std::string(ME_NAME) : sender_name(c, m.sender_id);

    std::string body = m.text;
    // Same "tg:<chat>:<msg>" form that `parse_media_ref` reads back in `transcribe_ref` and
    // `download_ref`.
    const std::string ref = "tg:" + chat_id + ":" + out.id;
    switch (m.content) {
      case Content::Voice: {
        out.kind = "voice";
        out.media_ref = ref;
        std::optional<std::string> said;
        if (transcribe_voice) {
          // Cancelled still ends the fetch. Any other transcription error is only logged, and the
          // body then carries the ref so the voice can be transcribed later.
          try {
            said = voice_text(c, m, {});
          } catch (const Cancelled&) {
            throw;
          } catch (const Error& e) {
            log::failure("telegram voice", e);
          }
        }
        if (said && !said->empty()) body = "[голосовое: " + *said + "]";
        else body = "[голосовое, не транскрибировано; ref=" + ref + "]";
        break;
      }
      case Content::Photo:
        out.kind = "photo";
        out.media_ref = ref;
        // Stripping makes a photo without a caption read just "[фото]".
        body = text::strip("[фото] " + body);
        break;
      case Content::Sticker:
        // Stickers get neither a kind nor a media_ref here.
        body = "[стикер]";
        break;
      case Content::Document: {
        out.kind = "doc";
        out.media_ref = ref;
        std::string label = m.media && !m.media->file_name.empty() ? "[документ: " + m.media->file_name + "]"
                                                                   : std::string("[вложение]");
        body = text::strip(label + " " + body);
        break;
      }
      default:
        break;
    }
    if (!m.reactions.empty()) body += " " + reactions_text(m.reactions);
    body = text::strip(body);
    // Covers media with no caption and no label of its own, such as Content::Other.
    if (body.empty() && m.has_media)
      body = m.self_destruct ? "[медиа с таймером — открыть можно только на телефоне]" : "[вложение]";
    // A forwarded message is always kept, with a placeholder when its own content is empty.
    if (m.forward) body = forward_prefix(c, *m.forward) + (body.empty() ? std::string("[содержимое недоступно]") : body);
    // For example, a service message with no text, reactions or media is dropped.
    if (body.empty()) return std::nullopt;
    out.text = text::collapse_ws(body);
    out.link = message_link(chat_id, out.id);
    if (m.reply_to) out.reply_to = std::to_string(*m.reply_to);
    return out;
  }
};

// ---- the source ----

TelegramSource::TelegramSource(Options opt) : core_(std::make_shared<Core>()) {
  // The session folder is fixed before the default factory is built, because that factory is given
  // this path.
  core_->session_dir = opt.session_dir ? *opt.session_dir : paths::TG_SESSION;
  if (!opt.factory)
    opt.factory = tdjson::factory(tdjson::Params{opt.api_id, opt.api_hash, core_->session_dir, i18n::LANG()});
  core_->opt = std::move(opt);
}

// The close runs on a detached thread that holds its own reference to `core_`, so Core outlives
// the source until the close is done.
TelegramSource::~TelegramSource() {
  bool open;
  {
    std::lock_guard lock(core_->mu);
    open = core_->client != nullptr;
  }
  if (!open) return;
  // Releases the session files without holding up whoever drops the source.
  threads::spawn("tg-close", [core = core_] { core->drop_client(core->opt.timeouts.close); });
}

SourceStatus TelegramSource::check() {
  auto core = core_;
  const auto& t = core->opt.timeouts;
  auto connect = [&] {
    // `core` and the limit are captured by value, because the worker may outlive this call after a
    // Timeout.
    _run<bool>("connect", t.check, [core, limit = t.check](const GuardPtr&) {
      core->connect(limit);
      return true;
    });
  };
  try {
    // The inner handler retries once, and only for a locked session. Every other failure,
    // including a failed non-lock retry path, reaches the outer handler as tg_fail.
    try {
      connect();
    } catch (const std::exception& e) {
      if (!_locked(e)) throw;
      // A second copy of the application (or a client that is still closing) holds the session:
      // one more try with a fresh client.
      log::warn("telegram: the session is held elsewhere; trying once more");
      // Dropping the client makes the retry build a fresh one through the factory.
      core->drop_client(t.close);
      std::this_thread::sleep_for(std::chrono::duration<double>(t.locked_retry_delay));
      try {
        connect();
      } catch (const std::exception& e2) {
        return {false, i18n::t("tg_locked", {{"e", std::string(e2.what())}})};
      }
    }
  } catch (const std::exception& e) {
    return {false, i18n::t("tg_fail", {{"e", std::string(e.what())}})};
  }
  auto me = core->me_copy();
  // The connection worked but the account is not signed in.
  if (!me) return {false, i18n::t("tg_no_session")};
  return {true, i18n::t("signed_in_as", {{"who", _who(*me)}})};
}

std::vector<Chat> TelegramSource::list_chats(const ListOptions&) {
  auto core = core_;
  return _run<std::vector<Chat>>("list_chats", core->opt.timeouts.read, [core](const GuardPtr&) {
    auto c = core->connect(core->opt.timeouts.connect);
    // Reading needs a signed-in account, not just an open session.
    if (!core->me_copy()) throw NotConnected();
    std::vector<Chat> out;
    for (const auto& info : c->chats()) {
      Chat ch;
      ch.source = std::string(SRC_TELEGRAM);
      ch.id = std::to_string(info.id);
      ch.name = info.title.empty() ? std::string("?") : info.title;
      ch.kind = info.kind;
      ch.last = info.last;
      out.push_back(std::move(ch));
    }
    return out;
  });
}

// Per-chat failures become a note message plus a gap entry, and the loop moves on. Cancelled and
// Timeout end the whole fetch. Gaps reach `opt.gaps` only when the worker returns in time; after a
// timeout the caller gets none.
std::vector<Message> TelegramSource::fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt) {
  auto core = core_;
  const bool transcribe_voice = opt.transcribe_voice;
  CancelFn user = opt.cancelled;
  // The gaps are collected on the worker and handed over only when it returns in time.
  auto gaps = std::make_shared<FetchGaps>();
  auto out = _run<std::vector<Message>>("fetch", core->opt.timeouts.read, [core, chats, since, transcribe_voice,
                                                                         user, gaps](const GuardPtr& guard) {
    const CancelFn stop = _guarded(guard, user);
    auto c = core->connect(core->opt.timeouts.connect);
    auto me = core->me_copy();
    if (!me) throw NotConnected();
    std::vector<Message> out;
    long long seen = 0;
    for (const auto& sel : chats) {
      if (stop()) throw Cancelled();
      long long id = 0;
      std::vector<Msg> history;
      std::string chat_id = sel.id;
      try {
        // The id is normalized, so " 42" is reported as chat "42".
        if (!text::parse_int(text::strip(sel.id), id) || id == 0) throw ValueError("bad chat id " + sel.id);
        chat_id = std::to_string(id);
        // Confirms the chat can be reached before its history is asked for.
        c->chat(id);
        history = c->history(id, since, stop);
      } catch (const Cancelled&) {
        throw;
      } catch (const Timeout&) {
        throw;
      } catch (const Error& e) {
        // A chat that cannot be reached costs only its own messages.
        out.push_back(message::note(SRC_TELEGRAM, chat_id, sel.name, since,
                                    "[ошибка доступа к чату: " + std::string(e.what()) + "]"));
        gaps->chat(sel.id, std::string("chat access: ") + e.type());
        continue;
      }
      for (const auto& m : history) {
        ++seen;
        // Stop is checked at every CANCEL_EVERY-th message across all chats, for example the 200th
        // and 400th.
        if (seen % CANCEL_EVERY == 0 && stop()) throw Cancelled();
        if (!m.date) continue;
        if (auto msg = core->to_message(*c, m, chat_id, sel.name, me->id, transcribe_voice))
          out.push_back(std::move(*msg));
      }
    }
    return out;
  }, user);
  if (opt.gaps) {
    opt.gaps->chats.insert(opt.gaps->chats.end(), gaps->chats.begin(), gaps->chats.end());
    // Gap chats are appended; the reason is filled only when the caller had none yet.
    if (opt.gaps->reason.empty()) opt.gaps->reason = gaps->reason;
  }
  return out;
}

void TelegramSource::close() {
  auto core = core_;
  try {
    // The close runs under its own time limit; any error is logged rather than returned.
    _run<bool>("close", core->opt.timeouts.close, [core](const GuardPtr&) {
      core->drop_client(core->opt.timeouts.close);
      return true;
    });
  } catch (const Error& e) {
    log::failure("telegram close", e);
  }
}

void TelegramSource::send(const std::string& chat_id, const std::string& text,
                          const std::optional<std::string>& reply_to) {
  long long chat = 0;
  // Arguments are checked on the caller's thread, before any connection. A blank reply_to means no
  // reply.
  if (!text::parse_int(text::strip(chat_id), chat) || chat == 0) throw ValueError("bad Telegram chat id: " + chat_id);
  std::optional<int64_t> reply;
  if (reply_to && !text::strip(*reply_to).empty()) {
    long long r = 0;
    if (!text::parse_int(text::strip(*reply_to), r) || r <= 0) throw ValueError("bad message id to reply to: " + *reply_to);
    reply = r;
  }
  auto core = core_;
  const double limit = core->opt.timeouts.send;
  try {
    // The text is captured by value because the worker may still be sending after the caller timed
    // out.
    _run<bool>("send", limit, [core, chat, text, reply, limit](const GuardPtr&) {
      auto c = core->connect(core->opt.timeouts.connect);
      if (c->auth_state() != AuthState::Ready) throw Error(i18n::t("tg_no_session"));
      c->send(chat, text, reply, limit);
      return true;
    });
  } catch (const Timeout&) {
    // Never retried here: a second try could deliver the message twice.
    throw Timeout(fmt::format(
        "telegram: no confirmation within {:g} s; the message may or may not have been sent, check the chat "
        "before sending it again",
        limit));
  }
  log::info("telegram: message sent");
}

// Returns nullopt when the message is gone or is not a voice message. The stop function handed to
// transcription reports true once the caller stops waiting.
std::optional<std::string> TelegramSource::transcribe_ref(const std::string& ref, const CancelFn& cancelled) {
  auto r = parse_media_ref(ref);
  if (!r) throw ValueError("bad Telegram media reference: " + ref);
  auto core = core_;
  CancelFn user = cancelled;
  return _run<std::optional<std::string>>(
      "transcribe_ref", core->opt.timeouts.read, [core, r = *r, user](const GuardPtr& guard) -> std::optional<std::string> {
        auto c = core->connect(core->opt.timeouts.connect);
        auto m = c->message(r.chat_id, r.msg_id);
        if (!m || m->content != Content::Voice) return std::nullopt;
        return core->voice_text(*c, *m, _guarded(guard, user));
      });
}

std::optional<std::filesystem::path> TelegramSource::download_ref(const std::string& ref,
                                                                  const std::filesystem::path& dest_dir,
                                                                  std::optional<int64_t> max_bytes,
                                                                  const std::optional<std::vector<std::string>>& allowed_ext,
                                                                  double timeout) {
  auto r = parse_media_ref(ref);
  if (!r) throw ValueError("bad Telegram media reference: " + ref);
  std::optional<std::vector<std::string>> allowed;
  if (allowed_ext) {
    allowed.emplace();
    // For example, {"PDF", " .zip"} becomes {".pdf", ".zip"}.
    for (const auto& e : *allowed_ext) allowed->push_back(_norm_ext(e));
  }
  auto core = core_;
  return _run<std::optional<fs::path>>(
      "download_ref", timeout,
      [core, r = *r, dest_dir, max_bytes, allowed, timeout](const GuardPtr&) -> std::optional<fs::path> {
        auto c = core->connect(core->opt.timeouts.connect);
        auto m = c->message(r.chat_id, r.msg_id);
        if (!m || !m->media) return std::nullopt;
        const Media& media = *m->media;
        // The size and extension limits apply only to these kinds; photos are never filtered.
        const bool document =
            m->content == Content::Voice || m->content == Content::Sticker || m->content == Content::Document;
        // Checked before a single byte is transferred.
        if (document && max_bytes && media.size > *max_bytes) return std::nullopt;
        if (document && allowed) {
          // A document with no file name has extension "", so it passes only when "" is allowed.
          std::string ext = media.file_name.empty() ? std::string() : _norm_ext(fs::path(media.file_name).extension().string());
          if (std::find(allowed->begin(), allowed->end(), ext) == allowed->end()) return std::nullopt;
        }
        std::string name = safe_file_name(media.file_name);
        if (name.empty())
          name = std::string(_kind_word(m->content)) + "_" + voice_key(r.chat_id, r.msg_id).substr(3) + media.ext;
        std::error_code ec;
        fs::create_directories(dest_dir, ec);
        if (ec) throw IoError("cannot create " + dest_dir.string() + ": " + ec.message());
        // The folder is the message's own: a copy already there is that same file, kept under its
        // own name (never "name (1)"), and downloaded again only when it is not whole.
        fs::path dest = dest_dir / name;
        std::error_code sec;
        // `symlink_status` keeps a symlink from counting as the file. A failed `file_size` sets
        // `sec`, which rejects the copy.
        if (fs::is_regular_file(fs::symlink_status(dest, sec)) &&
            (media.size <= 0 || int64_t(fs::file_size(dest, sec)) == media.size) && !sec)
          return dest;
        fs::remove(dest, sec);  // a copy cut short
        // A false result from the client means nothing was downloaded, and the caller gets
        // nullopt.
        if (!c->download(media.file_id, dest, timeout)) return std::nullopt;
        return dest;
      });
}

void TelegramSource::login_send_code(const std::string& phone) {
  const std::string number = text::strip(phone);
  if (number.empty()) throw ValueError("phone number is empty");
  auto core = core_;
  const double limit = core->opt.timeouts.login;
  _run<bool>("login_send_code", limit, [core, number, limit](const GuardPtr&) {
    auto c = core->connect(core->opt.timeouts.connect);
    // The phone is recorded only after the client confirms a code was sent.
    AuthState s = c->send_code(number, limit);
    if (s != AuthState::WaitCode)
      throw Error("unexpected sign-in state after the code request: " + std::string(state_name(s)));
    std::lock_guard lock(core->mu);
    core->pending_phone = number;
    return true;
  });
  log::info("telegram: login code requested");
}

json TelegramSource::login_sign_in(const std::string& code, const std::optional<std::string>& password) {
  // A non-empty password means the two-step step; otherwise `code` is checked.
  const bool with_password = password && !password->empty();
  const std::string secret = with_password ? *password : text::strip(code);
  auto core = core_;
  const double limit = core->opt.timeouts.login;
  json result = _run<json>("login_sign_in", limit, [core, secret, with_password, limit](const GuardPtr&) {
    auto c = core->connect(core->opt.timeouts.connect);
    AuthState s = c->auth_state();
    if (with_password) {
      s = c->check_password(secret, limit);
    } else if (s != AuthState::WaitPassword) {
      bool pending;
      {
        std::lock_guard lock(core->mu);
        pending = core->pending_phone.has_value();
      }
      // A client already in WaitCode is accepted even with no recorded phone, for example one
      // requested by an earlier client whose `pending_phone` was lost.
      if (!pending && s != AuthState::WaitCode) throw ValueError("no login code was requested");
      s = c->check_code(secret, limit);
    }
    if (s == AuthState::WaitPassword) {
      json out = {{"ok", false}, {"need_password", true}};
      if (std::string hint = c->password_hint(); !hint.empty()) out["hint"] = hint;
      return out;
    }
    if (s != AuthState::Ready) throw Error("unexpected sign-in state: " + std::string(state_name(s)));
    User u = c->me();
    std::lock_guard lock(core->mu);
    core->me = std::move(u);
    core->pending_phone.reset();
    return json{{"ok", true}};
  });
  // Only the outcome is logged, never the code or password.
  log::info("telegram: sign-in step answered ({})", result.value("ok", false) ? "signed in" : "password needed");
  return result;
}

json TelegramSource::login_state() {
  auto core = core_;
  return _run<json>("login_state", core->opt.timeouts.login, [core](const GuardPtr&) {
    auto c = core->connect(core->opt.timeouts.connect);
    AuthState s = c->auth_state();
    json out = {{"state", std::string(state_name(s))}};
    if (s == AuthState::Ready)
      if (auto me = core->me_copy()) out["who"] = _who(*me);
    if (s == AuthState::WaitPassword)
      if (std::string hint = c->password_hint(); !hint.empty()) out["hint"] = hint;
    return out;
  });
}

void TelegramSource::logout() {
  auto core = core_;
  const double limit = core->opt.timeouts.login;
  _run<bool>("logout", limit, [core, limit](const GuardPtr&) {
    auto c = core->connect(core->opt.timeouts.connect);
    // The default `Client::log_out` throws, and then the caches and client are left as they were.
    c->log_out(limit);
    {
      std::lock_guard lock(core->mu);
      core->pending_phone.reset();
      core->names.clear();
      core->failed.clear();
    }
    // Dropping the client makes the next operation start from the factory with no session.
    core->drop_client(core->opt.timeouts.close);
    return true;
  });
  log::info("telegram: signed out");
}

std::shared_ptr<TelegramSource> open_telegram(const json& cfg, const config::Env& env) {
  // An empty id turns the source off without a warning.
  const std::string raw = text::strip(config::get(env, "TG_API_ID"));
  if (raw.empty()) return nullptr;
  long long id = 0;
  // The id must fit a positive 32-bit int: "0", "-3" or "abc" only log a warning and return
  // nullptr. TG_API_HASH is taken as given.
  if (!text::parse_int(raw, id) || id <= 0 || id > 2147483647LL) {
    log::warn("telegram: TG_API_ID is not a whole number; the Telegram source stays off");
    return nullptr;
  }
  TelegramSource::Options o;
  o.api_id = id;
  o.api_hash = config::get(env, "TG_API_HASH");
  o.whisper = config::whisper(cfg);
  return std::make_shared<TelegramSource>(std::move(o));
}

}  // namespace kelvory
