/*
 * Keeps one process-wide, bounded queue of sanitized event rows and sends them to the back-end.
 * `track_at`, `track` and `add` build rows through `make_row` and `bound`, which keep only
 * token-like strings, and append them under `g_mu`, dropping the oldest rows past MAX_QUEUE. The
 * sender thread started by `start` wakes every EVERY_S seconds; when the `on` hook allows, `flush`
 * takes BATCH rows at a time, posts them and puts them back at the front on a retryable failure,
 * and `save` then writes the queue through a temporary file. The hooks live in `g_setup` under
 * `g_hooks_mu` and are copied out before use, so no hook is called while a lock is held; `stop`
 * and `release` end the thread through `g_stop` and `g_stop_cv`.
 */
#include "ops/metrics.h"

#include <openssl/rand.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "core/backend.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "core/version.h"

namespace kelvory::metrics {

namespace fs = std::filesystem;

namespace {

// Guards only `g_queue`. It is never held while posting or while calling a hook.
std::mutex g_mu;                 // the queue
std::deque<json> g_queue;

// `start` takes `g_stop_mu` while holding this lock, so the order is always the hooks lock first,
// then the stop lock.
std::mutex g_hooks_mu;           // the hooks and the sender thread
Setup g_setup;
std::thread g_sender;
std::mutex g_stop_mu;
std::condition_variable g_stop_cv;
// Written under `g_stop_mu` and waited on by `sender_loop`. `start` sets it back to false before
// each new thread, so a stop left over from an earlier thread does not end the new one at once.
bool g_stop = false;

std::mutex g_log_mu;
// 0 means nothing has been logged yet, or the last outcome was not of a logged kind, so the next
// logged-kind status warns again.
int g_logged_status = 0;         // the status logged last (logged once while it repeats)

// Returns a copy so that callers can call the hooks after the lock is released.
Setup hooks() {
  std::lock_guard lock(g_hooks_mu);
  return g_setup;
}

// A missing hook, or one that throws, counts as not permitted, so nothing is recorded or sent
// until an owner installs a working `on`.
bool permitted(const Setup& s) {
  if (!s.on) return false;
  try {
    return s.on();
  } catch (...) {
    return false;
  }
}

// The permission test alone, without copying every hook (recording asks it on every event).
bool permitted_now() {
  std::function<bool()> on;
  {
    std::lock_guard lock(g_hooks_mu);
    on = g_setup.on;
  }
  // No hook installed means recording is off: events tracked before `start` are discarded, not
  // queued.
  if (!on) return false;
  try {
    return on();
  } catch (...) {
    return false;
  }
}

// Builds a random version 4 UUID as 36 characters in 8-4-4-4-12 groups.
std::string uuid() {
  unsigned char b[16];
  // When the random source fails the id is empty, and the row keeps an empty `insert_id`.
  if (RAND_bytes(b, sizeof b) != 1) return {};
  // These two lines set the version 4 bits and the variant bits that the UUID layout requires.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

// A string value as it may leave: cut to MAX_VALUE, kept only when token-like.
bool value_text(const std::string& in, std::string& out) {
  // The cut comes before the check. A 100-character token-like string keeps its first 64
  // characters, while a string with a space within its first 64 is dropped whole.
  std::string v = in.size() > MAX_VALUE ? in.substr(0, MAX_VALUE) : in;
  if (v.empty() || !token_like(v)) return false;
  out = std::move(v);
  return true;
}

bool list_item(const json& x, std::string& out) {
  if (x.is_string()) return value_text(x.get_ref<const std::string&>(), out);
  // Numbers and booleans become their JSON text (3.5 becomes "3.5", true becomes "true") and then
  // pass the same token test. Nulls, objects and arrays inside a list are skipped.
  if (x.is_boolean() || x.is_number()) return value_text(x.dump(), out);
  return false;
}

std::string str_of(const json& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// One row from a submitted or tracked event; null when it cannot be one.
json make_row(const json& ev, const std::string& platform, const json& meta, double now) {
  if (!ev.is_object()) return nullptr;
  auto it = ev.find("event");
  if (it == ev.end() || !it->is_string()) return nullptr;
  // Surrounding whitespace is stripped before the checks, so " chat.sent " is accepted as
  // "chat.sent".
  std::string name = text::strip(it->get<std::string>());
  if (name.empty() || name.size() > MAX_EVENT || !token_like(name)) return nullptr;
  json row = json::object();
  row["event"] = name;
  auto ts = ev.find("ts");
  // A caller's `ts` is taken without any range check; only a non-number falls back to `now`.
  row["ts"] = ts != ev.end() && ts->is_number() ? ts->get<double>() : now;
  std::string id;
  auto iid = ev.find("insert_id");
  // A supplied `insert_id` is kept only when it is token-like. Otherwise a fresh UUID is used, so
  // every row carries some id.
  if (iid == ev.end() || !iid->is_string() || !value_text(iid->get<std::string>(), id)) id = uuid();
  row["insert_id"] = id;
  row["platform"] = platform;
  auto props = ev.find("props");
  // `props` is always present in the row as a map, even when the event had none or had a non-map.
  row["props"] = bound(props != ev.end() ? *props : json());
  auto up = ev.find("user_props");
  if (up != ev.end() && up->is_object()) row["user_props"] = bound(*up);
  // Sender metadata wins over the event's own field. A meta value that fails the checks falls back
  // to the event's value, and when both fail the key is left out.
  for (const char* k : {"app_version", "device_id", "lang"}) {
    std::string v;
    if (meta.is_object() && meta.contains(k) && meta[k].is_string() && value_text(meta[k].get<std::string>(), v))
      row[k] = v;
    else if (ev.contains(k) && ev[k].is_string() && value_text(ev[k].get<std::string>(), v))
      row[k] = v;
  }
  return row;
}

// Rows join at the back and any excess leaves from the front. With 1990 rows queued and 20 added,
// the 10 oldest go.
void append(std::vector<json> rows) {
  if (rows.empty()) return;
  std::lock_guard lock(g_mu);
  for (auto& r : rows) g_queue.push_back(std::move(r));
  while (g_queue.size() > MAX_QUEUE) g_queue.pop_front();
}

fs::path saved_file() { return paths::DATA / "metrics.json"; }

// A missing file or unparseable content leaves the queue untouched. Rows without a numeric `ts`,
// or older than KEEP_S, are dropped.
void load_saved() {
  std::string raw;
  {
    std::FILE* f = std::fopen(saved_file().c_str(), "rb");
    if (!f) return;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raw.append(buf, n);
    std::fclose(f);
  }
  json list = json::parse(raw, nullptr, false);
  if (!list.is_array()) return;
  double cutoff = timefmt::now() - KEEP_S;
  std::vector<json> keep;
  for (auto& r : list)
    if (r.is_object() && r.contains("ts") && r["ts"].is_number() && r["ts"].get<double>() >= cutoff)
      keep.push_back(std::move(r));
  std::lock_guard lock(g_mu);
  // Saved rows go in front of any rows recorded since start, which keeps the queue oldest-first.
  // The cap then trims saved rows first.
  g_queue.insert(g_queue.begin(), std::make_move_iterator(keep.begin()), std::make_move_iterator(keep.end()));
  while (g_queue.size() > MAX_QUEUE) g_queue.pop_front();
}

// Moves up to `n` rows out of the queue. The caller owns them afterwards and must `put_back` any
// it still wants kept.
std::vector<json> take_front(std::size_t n) {
  std::lock_guard lock(g_mu);
  n = std::min(n, g_queue.size());
  std::vector<json> out(std::make_move_iterator(g_queue.begin()), std::make_move_iterator(g_queue.begin() + long(n)));
  g_queue.erase(g_queue.begin(), g_queue.begin() + long(n));
  return out;
}

void put_back(std::vector<json>& batch) {
  std::lock_guard lock(g_mu);
  g_queue.insert(g_queue.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  // Fresh rows are worth more: when the queue grew meanwhile, the oldest go.
  while (g_queue.size() > MAX_QUEUE) g_queue.pop_front();
}

// A status that is not of the logged kind resets the memory, so a repeated drop status is logged
// again after it. For example, 401, 401, 200, 401 logs two warnings.
void note_status(int status, bool logged_kind) {
  std::lock_guard lock(g_log_mu);
  if (!logged_kind) {
    g_logged_status = 0;
    return;
  }
  if (g_logged_status == status) return;
  g_logged_status = status;
  log::warn("metrics: server {}", status);
}

// With a predicate, `wait_for` returns true only once `g_stop` is set, so the loop ends between
// rounds and never in the middle of a flush. The first send happens EVERY_S after start.
void sender_loop() {
  for (;;) {
    {
      std::unique_lock lock(g_stop_mu);
      if (g_stop_cv.wait_for(lock, std::chrono::duration<double>(EVERY_S), [] { return g_stop; })) return;
    }
    try {
      // The hooks are copied each round, so a new `start` or a `release` takes effect on the next
      // round. The queue is saved to disk only in permitted rounds.
      if (permitted(hooks())) {
        flush();
        save();
      }
    } catch (const std::exception& e) {
      log::failure("metrics loop", e);
    }
  }
}

// The thread is moved out under the hooks lock, so when two callers race only one of them joins
// and the other finds nothing joinable. `g_stop` stays true afterwards until `start` clears it.
void end_sender() {
  std::thread t;
  {
    std::lock_guard lock(g_hooks_mu);
    t = std::move(g_sender);
  }
  if (!t.joinable()) return;
  {
    std::lock_guard lock(g_stop_mu);
    g_stop = true;
  }
  g_stop_cv.notify_all();
  t.join();
}

}  // namespace

bool token_like(std::string_view s) {
  if (s.empty() || s.size() > MAX_VALUE) return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == ':' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json bound(const json& props) {
  json out = json::object();
  if (!props.is_object()) return out;
  // The MAX_PROPS limit counts kept entries only. Keys rejected by the checks, and values that are
  // null or maps, are skipped without counting.
  for (auto it = props.begin(); it != props.end() && out.size() < MAX_PROPS; ++it) {
    const std::string& key = it.key();
    if (key.empty() || key.size() > MAX_KEY || !token_like(key)) continue;
    const json& v = it.value();
    if (v.is_boolean() || v.is_number()) {
      out[key] = v;
    } else if (v.is_string()) {
      std::string s;
      if (value_text(v.get_ref<const std::string&>(), s)) out[key] = s;
    } else if (v.is_array()) {
      json list = json::array();
      for (const json& x : v) {
        // A list is cut after MAX_LIST kept items. An array with no acceptable item still appears,
        // as an empty list.
        if (list.size() >= MAX_LIST) break;
        std::string s;
        if (list_item(x, s)) list.push_back(s);
      }
      out[key] = std::move(list);
    }
  }
  return out;
}

// Each bound is inclusive: 40 gives "s" and 41 gives "m".
std::string len_bucket(std::size_t n) {
  if (n <= 40) return "s";
  if (n <= 120) return "m";
  if (n <= 400) return "l";
  return "xl";
}

// Each lower bound is inclusive: 15 gives "s15_60".
std::string secs_bucket(double s) {
  if (s < 5) return "lt5";
  if (s < 15) return "s5_15";
  if (s < 60) return "s15_60";
  if (s < 180) return "s60_180";
  return "gt180";
}

std::string n_bucket(long long n) {
  // Negative counts fall into "n0" as well.
  if (n <= 0) return "n0";
  if (n == 1) return "n1";
  if (n <= 3) return "n2_3";
  if (n <= 9) return "n4_9";
  return "n10p";
}

void track_at(const std::string& surface, const std::string& event, const json& props, const json& user_props) {
  try {
    if (!permitted_now()) return;
    json ev = {{"event", event}, {"props", props}};
    if (user_props.is_object()) ev["user_props"] = user_props;
    // Any surface other than "phone" is recorded as "mac".
    json row = make_row(ev, surface == "phone" ? "phone" : "mac", nullptr, timefmt::now());
    if (row.is_null()) return;
    std::lock_guard lock(g_mu);
    g_queue.push_back(std::move(row));
    // Only one row is added here, so a single pop is enough to keep the cap.
    if (g_queue.size() > MAX_QUEUE) g_queue.pop_front();
  } catch (...) {
    // Recording never fails its caller.
  }
}

void track(const std::string& event, const json& props, const json& user_props) {
  track_at("mac", event, props, user_props);
}

void add(const json& events, const std::string& platform, const json& meta) {
  try {
    if (!permitted_now() || !events.is_array()) return;
    double now = timefmt::now();
    std::vector<json> rows;
    std::size_t seen = 0;
    for (const json& ev : events) {
      // `seen` counts every entry, including the ones skipped, so BATCH limits the entries
      // examined rather than the rows kept.
      if (seen++ >= BATCH) break;
      json row = make_row(ev, platform == "phone" ? "phone" : "mac", meta, now);
      if (!row.is_null()) rows.push_back(std::move(row));
    }
    append(std::move(rows));
  } catch (...) {
  }
}

Outcome post(const json& batch, double timeout) {
  Setup s = hooks();
  std::string base = s.base_url ? s.base_url() : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Without a base URL the batch is dropped, so `flush` discards it instead of keeping it forever.
  if (base.empty()) return Outcome::drop;
  std::string token;
  try {
    token = s.token ? s.token() : "";
  } catch (...) {
    return Outcome::retry;
  }
  // A token that is missing or that throws means retry: the rows stay queued until a token exists.
  if (token.empty()) return Outcome::retry;
  json body = {{"device_id", s.device_id ? s.device_id() : ""},
               {"platform", "mac"},
               {"app_version", std::string(APP_VERSION)},
               {"lang", s.lang ? s.lang() : ""},
               {"events", batch}};
  http::Request rq;
  rq.method = "POST";
  rq.url = base + "/metrics";
  rq.body = body.dump();
  rq.headers = {{"Content-Type", "application/json"}};
  for (auto& h : backend::version_headers()) rq.headers.push_back(h);
  rq.bearer = token;
  rq.timeout = timeout;
  // The connect time-out is capped at 10 s. At exit it follows the shorter EXIT_TIMEOUT_S.
  rq.connect_timeout = std::min(timeout, 10.0);
  http::Response r;
  try {
    r = http::send(rq);
  } catch (const std::exception&) {
    // A transport failure resets the logged status, just as other retryable outcomes do.
    note_status(0, false);
    return Outcome::retry;
  }
  if (r.status == 200) {
    note_status(200, false);
    return Outcome::ok;
  }
  // These statuses are treated as permanent. The batch is discarded, and the warning is logged
  // once while the same status repeats.
  if (r.status == 401 || r.status == 403 || r.status == 404 || r.status == 422) {
    note_status(r.status, true);
    return Outcome::drop;
  }
  // Any other status, such as 500, keeps the batch for a later round.
  note_status(r.status, false);
  return Outcome::retry;
}

std::size_t flush() {
  std::size_t sent = 0;
  for (;;) {
    std::vector<json> batch = take_front(BATCH);
    if (batch.empty()) return sent;
    // Rows are moved out before posting, so rows recorded during the post join behind the batch.
    Outcome o = post(json(batch));
    if (o == Outcome::ok) {
      sent += batch.size();
      continue;
    }
    // A drop loses the batch. Either failure ends this round, and the remaining rows wait for the
    // next one.
    if (o == Outcome::retry) put_back(batch);
    return sent;
  }
}

void save() {
  try {
    json list = json::array();
    {
      std::lock_guard lock(g_mu);
      // The queue is copied under the lock so that encoding and writing happen outside it.
      for (const json& r : g_queue) list.push_back(r);
    }
    std::error_code ec;
    fs::create_directories(paths::DATA, ec);
    fs::path tmp = paths::DATA / "metrics.tmp";
    // The `replace` handler substitutes invalid UTF-8 in strings instead of throwing.
    std::string data = list.dump(-1, ' ', false, json::error_handler_t::replace);
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
      fs::remove(tmp, ec);
      return;
    }
    // The rename replaces the saved file in one step, so a reader sees either the old queue or the
    // new one.
    fs::rename(tmp, saved_file(), ec);
  } catch (...) {
  }
}

void clear() {
  {
    std::lock_guard lock(g_mu);
    g_queue.clear();
  }
  std::error_code ec;
  fs::remove(saved_file(), ec);
  // Also removes a temporary file left behind by an interrupted `save`.
  fs::remove(paths::DATA / "metrics.tmp", ec);
}

void start(Setup setup) {
  // Read before `setup` is moved into `g_setup`.
  bool sender = setup.sender;
  {
    std::lock_guard lock(g_hooks_mu);
    g_setup = std::move(setup);
  }
  try {
    load_saved();
  } catch (...) {
  }
  if (!sender) return;
  std::lock_guard lock(g_hooks_mu);
  // A running thread is kept as it is, while the hooks above are still replaced.
  if (g_sender.joinable()) return;
  {
    std::lock_guard stop_lock(g_stop_mu);
    g_stop = false;
  }
  g_sender = threads::start("metrics", sender_loop);
}

void stop() {
  try {
    // The thread is ended first, so that the final post cannot overlap a `flush` from the loop.
    end_sender();
    save();
    Setup s = hooks();
    if (!permitted(s)) return;
    json batch = json::array();
    {
      std::lock_guard lock(g_mu);
      // The rows are copied, not moved, so they stay queued when the post fails.
      for (std::size_t i = 0; i < g_queue.size() && i < BATCH; ++i) batch.push_back(g_queue[i]);
    }
    if (batch.empty()) return;
    if (post(batch, EXIT_TIMEOUT_S) != Outcome::ok) return;
    {
      // Remove exactly the rows sent (new ones may have joined at the back meanwhile).
      std::lock_guard lock(g_mu);
      std::size_t n = 0;
      // Rows are compared by value from the front, which stops at the first row that differs.
      while (n < batch.size() && !g_queue.empty() && g_queue.front() == batch[n]) {
        g_queue.pop_front();
        ++n;
      }
    }
    save();
  } catch (...) {
  }
}

void release(const void* owner) {
  {
    std::lock_guard lock(g_hooks_mu);
    // This first check avoids ending the sender for an owner whose hooks were already replaced.
    if (g_setup.owner != owner) return;
  }
  end_sender();
  std::lock_guard lock(g_hooks_mu);
  // Checked again because another `start` may have installed new hooks while the lock was
  // released.
  if (g_setup.owner == owner) g_setup = Setup{};
}

json queue_snapshot() {
  std::lock_guard lock(g_mu);
  json out = json::array();
  for (const json& r : g_queue) out.push_back(r);
  return out;
}

std::size_t queue_size() {
  std::lock_guard lock(g_mu);
  return g_queue.size();
}

void reset() {
  {
    std::lock_guard lock(g_mu);
    g_queue.clear();
  }
  std::lock_guard lock(g_log_mu);
  // Also clears the logged status, so the next logged-kind status warns again.
  g_logged_status = 0;
}

}  // namespace kelvory::metrics
