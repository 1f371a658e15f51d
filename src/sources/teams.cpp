/*
 * Reads Microsoft Teams chats and team channels through Graph with a delegated token and turns
 * them into time-sorted Message records, and can post plain text into a chat. Chat reading goes
 * from `fetch` to `_read_chat`, serially for small selections and through the `_pool` thread pool
 * otherwise. Channel reading lists root posts with `_roots` and then their replies with
 * `_replies`. `active_chats` finds chats with recent traffic by trying three strategies in turn.
 * The user's identity and the last active-chat result are shared state behind `mu_`, and `_me`
 * drops both when the signed-in account changes, so `_me` has to run before any per-user decision.
 */
#include "sources/teams.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory {
namespace teams {

namespace {

// A missing or empty field gives nullopt without calling the parser, so callers can skip undated
// items.
std::optional<double> _time(const json& j, const char* key) {
  std::string v = json_store::str_at(j, {key});
  if (v.empty()) return std::nullopt;
  return timefmt::parse_iso(v);
}

}  // namespace

// The chat-list cache file used when the options give no path.
std::filesystem::path default_cache_file() { return paths::DATA / CACHE_FILE; }

// Walks the text after "PT" as digit runs, each followed by a unit letter. The letter search
// starts after the last unit used, so H, M and S must come in that order and at most once each.
// For "PT1M15S", 1 matches M (total 60, next unit S), then 15 matches S (total 75). For "PT5S3M",
// M is searched for only after S and is not found, so the result is nullopt.
std::optional<long long> call_seconds(std::string_view d) {
  // Rejects a bare "PT" and any text that does not start with it.
  if (d.size() < 3 || d.substr(0, 2) != "PT") return std::nullopt;
  size_t i = 2;
  const char units[] = {'H', 'M', 'S'};
  const long long mult[] = {3600, 60, 1};
  int next_unit = 0;
  bool any = false;
  long long total = 0;
  while (i < d.size()) {
    size_t start = i;
    long long n = 0;
    while (i < d.size() && d[i] >= '0' && d[i] <= '9') {
      n = n * 10 + (d[i] - '0');
      // Each number is capped at 1e9, so n*10 cannot overflow and even 1e9 hours (3.6e12 seconds)
      // fits in a long long.
      if (n > 1000000000LL) return std::nullopt;
      ++i;
    }
    // A unit letter with no digits before it ("PTM") fails, and so do digits with no unit after
    // them ("PT15").
    if (i == start || i >= d.size()) return std::nullopt;
    int u = next_unit;
    while (u < 3 && units[u] != d[i]) ++u;
    if (u == 3) return std::nullopt;
    total += n * mult[u];
    next_unit = u + 1;
    any = true;
    ++i;
  }
  if (!any) return std::nullopt;
  return total;
}

std::string call_text(const json& detail) {
  std::string duration;
  auto secs = call_seconds(json_store::str_at(detail, {"callDuration"}));
  // Durations of 60 seconds or more are split into minutes and zero-padded seconds: 75 gives "1
  // мин 15 сек", 605 gives "10 мин 05 сек", and 45 gives "45 сек".
  if (!secs) duration = "длительность неизвестна";
  else if (*secs >= 60) duration = fmt::format("{} мин {:02} сек", *secs / 60, *secs % 60);
  else duration = fmt::format("{} сек", *secs);
  std::string initiator = json_store::str_at(detail, {"initiator", "user", "displayName"});
  // Without an initiator name, the initiator part is left out entirely.
  if (initiator.empty()) return "📞 [звонок завершён: " + duration + "]";
  return "📞 [звонок завершён: " + duration + ", инициатор: " + initiator + "]";
}

// The map is static, so it is built once. Its values are string literals, so the string_views
// never dangle.
std::string reaction_symbol(std::string_view type) {
  static const std::map<std::string_view, std::string_view> m = {
      {"like", "👍"}, {"heart", "❤"}, {"laugh", "😂"}, {"surprised", "😮"}, {"sad", "😢"}, {"angry", "😠"}};
  // An unknown reaction type is returned unchanged, so new types still show as their raw name.
  if (type.empty()) return "?";
  auto it = m.find(type);
  return std::string(it == m.end() ? type : it->second);
}

std::string chat_name(const json& chat, const std::string& me_id) {
  // The topic is stripped, so a whitespace-only topic falls through to the member names.
  std::string topic = text::strip(json_store::str_at(chat, {"topic"}));
  if (!topic.empty()) return topic;
  std::vector<std::string> names;
  for (auto& m : json_store::array_at(chat, "members")) {
    std::string uid = json_store::str_at(m, {"userId"});
    // With an empty me_id no member is excluded, so the user's own name can appear in the chat
    // name.
    if (!me_id.empty() && uid == me_id) continue;
    std::string n = text::strip(json_store::str_at(m, {"displayName"}));
    if (!n.empty()) names.push_back(n);
  }
  return names.empty() ? std::string(NO_TOPIC) : text::join(names, ", ");
}

std::string channel_label(const ChannelSel& ch) {
  if (!ch.name.empty()) return ch.name;
  // The id is cut to 20 characters with no ellipsis suffix.
  return "канал " + text::cut(ch.channel, 20, "");
}

namespace {

// Reads pages from `url` (following @odata.nextLink, always on the Graph origin) and hands each
// page's "value" to `page`, which returns false to stop.
void _pages(const std::string& token, std::string url, msgraph::Params params,
            const std::function<bool(const json&, bool more)>& page, const CancelFn& cancelled = {},
            int max_pages = 0) {
  // n counts the pages read. A max_pages of 0 means no limit; with 40, reading ends after page 40
  // even if a next link remains.
  for (int n = 1;; ++n) {
    json body = msgraph::get(token, url, params, msgraph::DEFAULT_TIMEOUT, msgraph::DEFAULT_TRIES, cancelled);
    std::string next = json_store::str_at(body, {"@odata.nextLink"});
    // The callback sees every page, including the last one, and `more` tells it whether another
    // page follows.
    if (!page(json_store::array_at(body, "value"), !next.empty())) return;
    if (next.empty() || (max_pages > 0 && n >= max_pages)) return;
    // Cancellation is checked only between pages, after the callback has handled the current one.
    if (cancelled && cancelled()) return;
    url = next;
    // The next link is used as the complete URL including its query, so the first page's
    // parameters must not be sent again.
    params.clear();
  }
}

// Uses the user's name, then an application's name, and otherwise the system sender label.
std::string _author(const json& m) {
  std::string a = json_store::str_at(m, {"from", "user", "displayName"});
  if (a.empty()) a = json_store::str_at(m, {"from", "application", "displayName"});
  return a.empty() ? std::string(SYSTEM_SENDER) : a;
}

bool _from_me(const json& m, const std::string& me_id) {
  // An empty me_id never matches, so messages that have no user id are not counted as the user's.
  return !me_id.empty() && json_store::str_at(m, {"from", "user", "id"}) == me_id;
}

bool _mentions_me(const json& m, const std::string& me_id) {
  if (me_id.empty()) return false;
  for (auto& x : json_store::array_at(m, "mentions"))
    if (json_store::str_at(x, {"mentioned", "user", "id"}) == me_id) return true;
  return false;
}

// Message bodies arrive as HTML and are reduced to text here.
std::string _body(const json& m) { return msgraph::html_text(json_store::str_at(m, {"body", "content"})); }

// Read-only input shared by every pool worker reading chats. `since` is on the same time scale as
// the values parse_iso returns.
struct Ctx {
  std::string token;
  std::string me_id;
  double since = 0;
};

// One chat, newest created first, until the window start. An HTTP error answer ends the chat
// with a skipped-chat line; other failures propagate.
std::vector<Message> _read_chat(const Ctx& ctx, const ChatSel& chat, const CancelFn& cancelled,
                                bool* skipped = nullptr) {
  std::vector<Message> out;
  // Falls back to the chat id so that notes and messages always carry a name.
  const std::string chat_name = chat.name.empty() ? chat.id : chat.name;
  std::string url = "/me/chats/" + msgraph::segment(chat.id, "chat id") + "/messages";
  // Newest created first: in Graph's default order (last modified) one old message that was
  // edited or got a reaction would end the read before newer messages.
  msgraph::Params params = {{"$top", std::to_string(PAGE_SIZE)}, {"$orderby", "createdDateTime desc"}};
  try {
    _pages(
        ctx.token, url, params,
        [&](const json& value, bool) {
          for (auto& m : value) {
            // An undated message is skipped but does not end the read.
            auto created = _time(m, "createdDateTime");
            if (!created) continue;
            // The order is newest created first, so the first message older than the window ends
            // the whole chat: returning false stops _pages.
            if (*created < ctx.since) return false;
            std::string type = json_store::str_at(m, {"messageType"});
            Message msg;
            msg.source = std::string(SRC_TEAMS);
            msg.chat_id = chat.id;
            msg.chat_name = chat_name;
            msg.id = json_store::str_at(m, {"id"});
            msg.ts = *created;
            if (type == "systemEventMessage") {
              // Among system events only call-ended events are kept, as kind "call". Every other
              // event is dropped.
              const json& detail = m.contains("eventDetail") ? m["eventDetail"] : json();
              if (json_store::str_at(detail, {"@odata.type"}).find("callEnded") == std::string::npos) continue;
              msg.kind = "call";
              msg.sender = std::string(SYSTEM_SENDER);
              msg.text = call_text(detail);
              out.push_back(std::move(msg));
              continue;
            }
            // A missing messageType is treated as an ordinary message. Other types are skipped.
            if (!type.empty() && type != "message") continue;
            msg.sender = _author(m);
            msg.is_me = _from_me(m, ctx.me_id);
            std::string body = _body(m);
            std::vector<std::string> names;
            for (auto& a : json_store::array_at(m, "attachments")) {
              std::string n = json_store::str_at(a, {"name"});
              if (!n.empty()) names.push_back(n);
            }
            // Attachment names go in front of the text. The strip removes the trailing space when
            // the body is empty, so a lone "a.pdf" gives "[вложения: a.pdf]".
            if (!names.empty()) body = text::strip("[вложения: " + text::join(names, ", ") + "] " + body);
            std::vector<std::string> reactions;
            for (auto& r : json_store::array_at(m, "reactions")) reactions.push_back(reaction_symbol(json_store::str_at(r, {"reactionType"})));
            if (!reactions.empty()) body += " [реакции: " + text::join(reactions, " ") + "]";
            // The mention mark goes only on other people's messages.
            if (!msg.is_me && _mentions_me(m, ctx.me_id)) body += " " + std::string(ME_MARK);
            // Messages whose text, attachments and reactions are all empty are dropped.
            if (text::strip(body).empty()) continue;
            msg.text = body;
            if (auto w = json_store::str_at(m, {"webUrl"}); !w.empty()) msg.link = w;
            if (auto r = json_store::str_at(m, {"replyToId"}); !r.empty()) msg.reply_to = r;
            out.push_back(std::move(msg));
          }
          // Cancellation is checked after every page, so a stop takes effect within one page per
          // chat.
          return !(cancelled && cancelled());
        },
        cancelled);
  } catch (const HttpError& e) {
    // A status of 0 or less means no HTTP answer came, and it propagates. A real answer keeps the
    // messages read so far and appends a note dated at the window start.
    if (e.status() <= 0) throw;
    out.push_back(message::note(SRC_TEAMS, chat.id, chat_name, ctx.since,
                                "[чат пропущен: HTTP " + std::to_string(e.status()) + "]"));
    if (skipped) *skipped = true;
  }
  return out;
}

// Runs task(i) for every i < n on up to POOL threads. on_done(i) runs on the calling thread as
// tasks finish. When should_stop() (polled on the calling thread) turns true, no further task
// starts and on_done is no longer called; `stopping` is raised for the running tasks. Returns
// once every started task has finished.
void _pool(size_t n, const std::function<void(size_t)>& task, const std::function<void(size_t)>& on_done,
           const std::function<bool()>& should_stop, std::atomic<bool>& stopping) {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<size_t> finished;
  // The shared counter hands each index to exactly one worker.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  // There are never more threads than tasks. With n = 0 no thread starts and the wait loop is
  // skipped.
  size_t nthreads = std::min<size_t>(POOL, n);
  for (size_t w = 0; w < nthreads; ++w) {
    // Workers capture the locals by reference. This holds only because every worker is joined
    // before the function returns.
    workers.emplace_back([&] {
      pthread_setname_np(pthread_self(), "teams-read");
      for (;;) {
        // The flag is checked before each new index is taken. A running task is not interrupted
        // and has to watch `stopping` itself.
        if (stopping) return;
        size_t i = next++;
        if (i >= n) return;
        // An exception that escapes a std::thread terminates the process, so both callers catch
        // inside `task`.
        task(i);
        // Pushing under `mu` makes the task's writes visible to on_done, which reads the index on
        // the calling thread after taking the same mutex.
        std::lock_guard lock(mu);
        finished.push_back(i);
        cv.notify_all();
      }
    });
  }
  size_t done = 0;
  while (done < n) {
    std::deque<size_t> batch;
    {
      std::unique_lock lock(mu);
      // The wait lasts at most 50 ms, so should_stop is polled even when no task finishes.
      cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !finished.empty(); });
      // Swapping takes every finished index at once, so on_done runs without the lock and does not
      // block the workers.
      batch.swap(finished);
    }
    for (size_t i : batch) {
      ++done;
      on_done(i);
    }
    // The stop is checked only after a batch has been reported, and never once all n are done.
    // Tasks that finish after the break are never passed to on_done.
    if (done < n && should_stop && should_stop()) {
      stopping = true;
      break;
    }
  }
  // Waits for the tasks that were already running when the stop came.
  for (auto& t : workers) t.join();
}

void _sort(std::vector<Message>& v) {
  // The sort is stable, so messages with equal times keep their collection order.
  std::stable_sort(v.begin(), v.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; });
}

// Root posts of a channel (newest first). With a window start, reading stops after a non-empty
// page whose posts were all last changed before it: Graph lists channel posts by last change, so
// nothing created in the window can follow such a page.
std::vector<json> _roots(const std::string& token, const ChannelSel& ch, std::optional<double> since) {
  std::vector<json> out;
  std::string url = "/teams/" + msgraph::segment(ch.team, "team id") + "/channels/" +
                    msgraph::segment(ch.channel, "channel id") + "/messages";
  _pages(
      token, url, {{"$top", std::to_string(PAGE_SIZE)}},
      [&](const json& value, bool) {
        // An empty page is never "all old", so it cannot end the read by itself.
        bool all_old = !value.empty();
        for (auto& m : value) {
          out.push_back(m);
          auto changed = _time(m, "lastModifiedDateTime");
          auto created = _time(m, "createdDateTime");
          // Uses the later of the last-change and creation times, or whichever one is present.
          std::optional<double> t = changed && created ? std::max(*changed, *created) : changed ? changed : created;
          // Without a window, or without any timestamp, a post counts as recent.
          if (!since || !t || *t >= *since) all_old = false;
        }
        // Posts of every age are returned, up to CHANNEL_MAX_PAGES pages, so callers must filter
        // by creation time themselves.
        return !(since && all_old);
      },
      {}, CHANNEL_MAX_PAGES);
  return out;
}

// Replies of one root, every page (the user's answer may sit behind the newest 50); nullopt
// when they could not be read (unknown differs from none).
std::optional<std::vector<json>> _replies(const std::string& token, const ChannelSel& ch, const std::string& root_id) {
  // Only HttpError and Timeout turn into nullopt. Any other exception propagates to the caller.
  try {
    std::string url = "/teams/" + msgraph::segment(ch.team, "team id") + "/channels/" +
                      msgraph::segment(ch.channel, "channel id") + "/messages/" +
                      msgraph::segment(root_id, "message id") + "/replies";
    std::vector<json> out;
    _pages(
        token, url, {{"$top", std::to_string(PAGE_SIZE)}},
        [&](const json& value, bool) {
          // Every page is collected, up to CHANNEL_MAX_PAGES, with no filtering by time.
          out.insert(out.end(), value.begin(), value.end());
          return true;
        },
        {}, CHANNEL_MAX_PAGES);
    return out;
  } catch (const HttpError&) {
    return std::nullopt;
  } catch (const Timeout&) {
    return std::nullopt;
  }
}

// Used as a sort key. With a default of 0, undated items sort first.
double _created_or(const json& m, double def) { return _time(m, "createdDateTime").value_or(def); }

}  // namespace
}  // namespace teams

// ---------------------------------------------------------------------------------------------

using namespace teams;

TeamsSource::TeamsSource(std::shared_ptr<GraphAuth> auth, Options opt)
    : auth_(std::move(auth)), cache_file_(opt.cache_file ? *opt.cache_file : default_cache_file()) {
  if (!auth_) throw ValueError("teams: no Microsoft sign-in");
}

SourceStatus TeamsSource::check() { return auth_->check(); }

TeamsSource::Me TeamsSource::_me(const std::string& token) {
  // With no signed-in account the key is the empty string, which still pairs the identity with "no
  // account".
  const std::string account = auth_->account_id().value_or("");
  {
    std::lock_guard lock(mu_);
    // The cached identity is reused only for the same account.
    if (me_ && me_->account == account) return *me_;
    if (me_) {
      // Another account: nothing learnt about the previous one holds.
      me_.reset();
      active_.reset();
      std::error_code ec;
      std::filesystem::remove(cache_file_, ec);
    }
  }
  // /me is fetched outside the lock so that other threads are not held up by the network call. Two
  // concurrent callers may both fetch, and the last one stored wins.
  json me = msgraph::get(token, "/me");
  Me m{json_store::str_at(me, {"id"}), json_store::str_at(me, {"displayName"}), account};
  // An id is required because every "mine", mention and answered decision compares against it.
  if (m.id.empty()) throw ValueError("teams: /me has no id");
  std::lock_guard lock(mu_);
  me_ = m;
  return m;
}

std::string TeamsSource::me() { return _me(auth_->token()).name; }

std::optional<std::vector<Chat>> TeamsSource::cached_chats() const {
  json j = json_store::read_json(cache_file_, nullptr);
  // Any file that is not an object with a numeric "ts" and a "chats" array counts as no cache.
  if (!j.is_object() || !j.contains("ts") || !j["ts"].is_number() || !j.contains("chats") || !j["chats"].is_array())
    return std::nullopt;
  // A file written CACHE_TTL (6 hours) or more ago is ignored.
  if (timefmt::now() - j["ts"].get<double>() >= CACHE_TTL) return std::nullopt;
  std::vector<Chat> out;
  for (auto& c : j["chats"]) {
    // Entries that are not objects or have no id are skipped, while the rest of the list is kept.
    if (!c.is_object() || json_store::str_at(c, {"id"}).empty()) continue;
    Chat chat;
    chat.source = std::string(SRC_TEAMS);
    chat.id = json_store::str_at(c, {"id"});
    chat.name = json_store::str_at(c, {"name"});
    chat.kind = json_store::str_at(c, {"kind"});
    chat.last = _time(c, "last");
    out.push_back(std::move(chat));
  }
  return out;
}

std::vector<Chat> TeamsSource::list_chats(const ListOptions& opt) {
  // Without `refresh`, a fresh cache file answers the call with no network access.
  if (!opt.refresh)
    if (auto cached = cached_chats()) return *cached;
  std::string token = auth_->token();
  Me me = _me(token);
  std::vector<Chat> out;
  _pages(token, "/me/chats", {{"$top", std::to_string(PAGE_SIZE)}, {"$expand", "members,lastMessagePreview"}},
         [&](const json& value, bool more) {
           for (auto& c : value) {
             Chat chat;
             chat.source = std::string(SRC_TEAMS);
             chat.id = json_store::str_at(c, {"id"});
             if (chat.id.empty()) continue;
             chat.name = chat_name(c, me.id);
             // Only "oneOnOne" chats become "dm". Every other chat type is "group".
             chat.kind = json_store::str_at(c, {"chatType"}) == "oneOnOne" ? "dm" : "group";
             const json& preview = c.contains("lastMessagePreview") ? c["lastMessagePreview"] : json();
             chat.last = _time(preview, "createdDateTime");
             // When there is no preview time, the chat's last-update time is used instead.
             if (!chat.last) chat.last = _time(c, "lastUpdatedDateTime");
             out.push_back(std::move(chat));
           }
           // Progress is reported once per page with the running count and whether more pages
           // follow.
           if (opt.progress) opt.progress(int(out.size()), more);
           return true;
         });
  json rows = json::array();
  for (auto& c : out)
    rows.push_back(json{{"id", c.id},
                        {"name", c.name},
                        {"kind", c.kind},
                        {"last", c.last ? json(timefmt::iso_utc(*c.last)) : json(nullptr)}});
  // A failed cache write is only logged, and the freshly read list is still returned.
  try {
    json_store::write_json(cache_file_, json{{"ts", timefmt::now()}, {"chats", rows}});
  } catch (const std::exception& e) {
    log::failure("teams cache", e);
  }
  return out;
}

std::vector<ChatRef> TeamsSource::active_chats(double since, const ProgressFn& progress) {
  // Windows that start in the same minute share a key: since values of 120.0 and 179.9 both give
  // 2, while 180 gives 3.
  const long long key = (long long)std::floor(since / 60);
  const std::string account = auth_->account_id().value_or("");
  {
    std::lock_guard lock(mu_);
    // A kept result is reused only for the same account and minute key, and only while it is
    // younger than ACTIVE_TTL (180 s).
    if (active_ && me_ && me_->account == account && active_->key == key && timefmt::now() - active_->at < ACTIVE_TTL)
      return active_->chats;
  }
  std::string token = auth_->token();
  Me me = _me(token);
  // Names from the chat-list cache avoid one members request per chat.
  std::map<std::string, std::string> known;
  if (auto cached = cached_chats())
    for (auto& c : *cached) known[c.id] = c.name;
  // Tries the cached name, then the topic, then the member names. An HTTP error while reading
  // members gives the no-topic label.
  auto name_of = [&](const json& c) -> std::string {
    std::string id = json_store::str_at(c, {"id"});
    if (auto it = known.find(id); it != known.end() && !it->second.empty()) return it->second;
    std::string topic = text::strip(json_store::str_at(c, {"topic"}));
    if (!topic.empty()) return topic;
    try {
      json members = msgraph::get(token, "/me/chats/" + msgraph::segment(id, "chat id") + "/members");
      json chat = {{"members", json_store::array_at(members, "value")}};
      return chat_name(chat, me.id);
    } catch (const HttpError&) {
      return std::string(NO_TOPIC);
    }
  };
  // Stores the result under the lock with the current time, so the next call within 180 s can
  // reuse it.
  auto keep = [&](std::vector<ChatRef> r) {
    std::lock_guard lock(mu_);
    active_ = Active{key, timefmt::now(), r};
    return r;
  };
  const std::string window = timefmt::iso_utc(since);

  // First way: newest last message first, stop at the first chat older than the window.
  try {
    std::vector<ChatRef> out;
    int pages = 0;
    _pages(token, "/me/chats",
           {{"$top", std::to_string(PAGE_SIZE)},
            {"$expand", "lastMessagePreview"},
            {"$orderby", "lastMessagePreview/createdDateTime desc"}},
           [&](const json& value, bool) {
             ++pages;
             bool stop = false;
             for (auto& c : value) {
               const json& preview = c.contains("lastMessagePreview") ? c["lastMessagePreview"] : json();
               auto t = _time(preview, "createdDateTime");
               // Chats with no preview time are skipped without ending the scan.
               if (!t) continue;
               // The list is newest first, so the first chat older than the window ends this page
               // and every page after it.
               if (*t < since) {
                 stop = true;
                 break;
               }
               out.push_back({json_store::str_at(c, {"id"}), name_of(c)});
             }
             if (progress) progress(int(out.size()), pages);
             return !stop;
           });
    return keep(std::move(out));
  } catch (const HttpError& e) {
    // Only a real HTTP answer moves on to the next way; partial results from this way are
    // discarded.
    if (e.status() <= 0) throw;
    log::warn("teams: сортировка по свежести не принята ({}), иду фильтром", e.status());
  }

  // Second way: every chat updated after the window start.
  try {
    std::vector<ChatRef> out;
    int pages = 0;
    _pages(token, "/me/chats",
           {{"$top", std::to_string(PAGE_SIZE)}, {"$filter", "lastUpdatedDateTime gt " + window}},
           [&](const json& value, bool) {
             ++pages;
             for (auto& c : value) out.push_back({json_store::str_at(c, {"id"}), name_of(c)});
             if (progress) progress(int(out.size()), pages);
             return true;
           });
    return keep(std::move(out));
  } catch (const HttpError& e) {
    if (e.status() <= 0) throw;
    log::warn("teams: фильтр по дате не принят ({}), иду перебором", e.status());
  }

  // Last way: the whole list (cache allowed); this result is not kept.
  std::vector<ChatRef> out;
  // Default options let list_chats use the cache file. Chats with no known last time are left out.
  for (auto& c : list_chats())
    if (c.last && *c.last >= since) out.push_back({c.id, c.name});
  return out;
}

std::vector<Message> TeamsSource::fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt) {
  std::vector<Message> out;
  // With nothing selected, no token is requested and no /me lookup is made.
  if (chats.empty()) return out;
  Ctx ctx;
  ctx.token = auth_->token();
  ctx.me_id = _me(ctx.token).id;
  ctx.since = since;
  const int total = int(chats.size());

  // Fewer than PARALLEL_FROM (3) chats are read one after another on the calling thread.
  if (chats.size() < PARALLEL_FROM) {
    int done = 0;
    for (auto& chat : chats) {
      // Cancellation is checked before each chat, and the whole result is marked stopped.
      if (opt.cancelled && opt.cancelled()) {
        if (opt.gaps) opt.gaps->whole("stopped");
        break;
      }
      try {
        bool skipped = false;
        auto got = _read_chat(ctx, chat, opt.cancelled, &skipped);
        out.insert(out.end(), got.begin(), got.end());
        if (skipped && opt.gaps) opt.gaps->chat(chat.id, "chat skipped");
      } catch (const Cancelled&) {
        if (opt.gaps) opt.gaps->whole("stopped");
        break;
      }
      ++done;
      // Progress comes every PROGRESS_EVERY chats and at the last one: with 12 chats it fires at
      // 5, 10 and 12.
      if (opt.progress && (done % PROGRESS_EVERY == 0 || done == total)) opt.progress(done, total);
    }
    _sort(out);
    return out;
  }

  // Each chat has its own slot, so workers write without sharing any element.
  std::vector<std::vector<Message>> results(chats.size());
  std::vector<std::string> failures(chats.size());
  // These are vector<char> rather than vector<bool>, because vector<bool> packs bits and
  // concurrent writes to neighbouring flags would touch the same byte.
  std::vector<char> skipped(chats.size(), 0), reported(chats.size(), 0);
  std::atomic<bool> stopping{false};
  // In-flight chat reads watch `stopping`, so raising it ends them at their next page check.
  CancelFn task_cancel = [&stopping] { return stopping.load(); };
  int done = 0;
  _pool(
      chats.size(),
      [&](size_t i) {
        try {
          bool sk = false;
          results[i] = _read_chat(ctx, chats[i], task_cancel, &sk);
          skipped[i] = sk;
        } catch (const std::exception& e) {
          // A failed chat becomes a note instead of ending the whole fetch.
          failures[i] = error_type(e);
        }
      },
      [&](size_t i) {
        ++done;
        // Marks the chat as reported, so chats that are never reported show that a stop cut the
        // read short.
        reported[i] = 1;
        if (!failures[i].empty()) {
          const auto& c = chats[i];
          out.push_back(message::note(SRC_TEAMS, c.id, c.name.empty() ? c.id : c.name, since,
                                      "[чат пропущен: " + failures[i] + "]"));
          if (opt.gaps) opt.gaps->chat(c.id, "chat skipped: " + failures[i]);
        } else {
          out.insert(out.end(), results[i].begin(), results[i].end());
          if (skipped[i] && opt.gaps) opt.gaps->chat(chats[i].id, "chat skipped");
        }
        if (opt.progress && (done % PROGRESS_EVERY == 0 || done == total)) opt.progress(done, total);
      },
      opt.cancelled, stopping);
  // Chats not reported before a stop were not read (or only in part).
  if (opt.gaps && std::find(reported.begin(), reported.end(), 0) != reported.end()) opt.gaps->whole("stopped");
  // Results arrive in completion order, so the final sort is what restores time order.
  _sort(out);
  return out;
}

std::vector<Message> TeamsSource::fetch_channels(const std::vector<ChannelSel>& channels, double since,
                                                 const std::function<void(int, int, const std::string&)>& progress) {
  std::vector<Message> out;
  if (channels.empty()) return out;
  std::string token = auth_->token();
  Me me = _me(token);
  const int total = int(channels.size());
  int n = 0;
  for (auto& ch : channels) {
    ++n;
    const std::string label = channel_label(ch);
    if (progress) progress(n, total, label);
    // The id joins team and channel with '/'. send rejects such ids.
    const std::string chat_id = ch.team + "/" + ch.channel;
    auto make = [&](const json& m, double ts, std::string body) {
      Message msg;
      msg.source = std::string(SRC_TEAMS_CHANNEL);
      msg.chat_id = chat_id;
      msg.chat_name = label;
      msg.id = json_store::str_at(m, {"id"});
      msg.ts = ts;
      msg.sender = _author(m);
      msg.is_me = _from_me(m, me.id);
      msg.text = std::move(body);
      return msg;
    };
    std::vector<json> kept;
    // _roots also returns older posts, so roots are filtered here by creation time.
    for (auto& root : _roots(token, ch, since)) {
      auto created = _time(root, "createdDateTime");
      if (!created || *created < since) continue;
      std::string body = _body(root);
      if (body.empty()) continue;
      if (_mentions_me(root, me.id)) body += " " + std::string(ME_MARK);
      out.push_back(make(root, *created, std::move(body)));
      kept.push_back(root);
    }
    // Channels with no roots in the window make no replies requests.
    if (kept.empty()) continue;
    std::vector<std::optional<std::vector<json>>> replies(kept.size());
    // The flag is never raised and no should_stop is given, so every root's replies are read.
    std::atomic<bool> never{false};
    _pool(
        kept.size(),
        [&](size_t i) {
          try {
            replies[i] = _replies(token, ch, json_store::str_at(kept[i], {"id"}));
          } catch (const std::exception& e) {  // a bad root id: its replies stay unknown
            replies[i] = std::nullopt;
          }
        },
        [](size_t) {}, {},
        never);
    // Replies follow the order of the kept roots. Lists that could not be read are skipped without
    // a note.
    for (auto& list : replies) {
      if (!list) continue;
      for (auto& r : *list) {
        auto created = _time(r, "createdDateTime");
        if (!created || *created < since) continue;
        std::string body = _body(r);
        if (body.empty()) continue;
        // The reply prefix marks replies in the flat, time-sorted output.
        out.push_back(make(r, *created, std::string(REPLY_PREFIX) + body));
      }
    }
  }
  _sort(out);
  return out;
}

json TeamsSource::pending(const std::vector<ChannelSel>& channels, std::optional<double> since) {
  json out = json::array();
  if (channels.empty()) return out;
  std::string token = auth_->token();
  Me me = _me(token);
  for (auto& ch : channels) {
    const std::string label = channel_label(ch);
    std::vector<json> hits;
    for (auto& root : _roots(token, ch, since)) {
      auto created = _time(root, "createdDateTime");
      // Without a window, every root is considered.
      if (since && (!created || *created < *since)) continue;
      if (_mentions_me(root, me.id)) hits.push_back(root);
    }
    // Hits are listed oldest first.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const json& a, const json& b) { return _created_or(a, 0) < _created_or(b, 0); });
    for (auto& root : hits) {
      // Replies are read one root at a time on the calling thread.
      auto replies = _replies(token, ch, json_store::str_at(root, {"id"}));
      std::string status;
      json shown = json::array();
      if (!replies) {
        // A thread whose replies could not be read is still listed, because its status is unknown
        // rather than answered.
        status = std::string(STATUS_UNKNOWN);
      } else {
        bool answered = std::any_of(replies->begin(), replies->end(), [&](const json& r) { return _from_me(r, me.id); });
        // Any reply by the user removes the thread from the result.
        if (answered) continue;
        // Separates threads nobody answered from threads that have replies but none from the user.
        status = std::string(replies->empty() ? STATUS_NO_REPLIES : STATUS_NOT_ANSWERED);
        std::vector<json> sorted = *replies;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const json& a, const json& b) { return _created_or(a, 0) < _created_or(b, 0); });
        // Shows at most PENDING_REPLIES (3) of the oldest replies, each cut to PENDING_REPLY_MAX
        // characters.
        for (size_t i = 0; i < sorted.size() && i < PENDING_REPLIES; ++i)
          shown.push_back(_author(sorted[i]) + ": " + text::cut(_body(sorted[i]), PENDING_REPLY_MAX, ""));
      }
      // "when" keeps the first 16 characters of the ISO time, the date down to the minute.
      out.push_back(json{{"channel", label},
                         {"when", json_store::str_at(root, {"createdDateTime"}).substr(0, 16)},
                         {"author", _author(root)},
                         {"status", status},
                         {"text", text::cut(_body(root), PENDING_TEXT_MAX, "")},
                         {"replies", shown}});
    }
  }
  return out;
}

void TeamsSource::send(const std::string& chat_id, const std::string& text, const std::optional<std::string>&) {
  // Channel ids contain '/', so channel posting is refused before any token is requested. reply_to
  // is ignored.
  if (chat_id.find('/') != std::string::npos) throw ValueError("teams: channel messages are not sent");
  std::string path = "/me/chats/" + msgraph::segment(chat_id, "chat id") + "/messages";
  // A token with the chat-send scope is requested only for this call.
  std::string token = auth_->token(msgraph::SCOPES_CHAT_SEND);
  msgraph::post(token, path, json{{"body", {{"contentType", "text"}, {"content", text}}}});
}

}  // namespace kelvory
