// The relay link on Boost.Beast. Beast stays in this one file: it compiles slowly.
#include "relay/relay_link.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "core/i18n.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"

namespace kelvory::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// Dumps without indentation and replaces invalid UTF-8 with U+FFFD instead of throwing, so a
// malformed string from the local server still yields a sendable frame.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Truncates to at most n bytes without splitting a UTF-8 sequence: it steps back over continuation
// bytes (10xxxxxx) until s[i] starts a character. Example: "ab" + "é" (C3 A9) + "c" with n = 3;
// s[3] is A9, so i drops to 2, where s[2] is the lead byte C3, and the result is "ab".
std::string cut(std::string s, size_t n) {
  if (s.size() <= n) return s;
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  s.resize(i);
  return s;
}

// Carries its type name from the throw site (e.g. "ConnectionClosed"), so the name fail() records
// is chosen by the code that threw.
class LinkError : public Error {
 public:
  LinkError(std::string type, const std::string& what) : Error(what), type_(std::move(type)) {}
  const char* type() const noexcept override { return type_.c_str(); }

 private:
  std::string type_;
};

// One per running phone request. The loop sets cancel when that phone closes or the connection
// ends, and the worker's serve_request polls it through its cancelled callback.
struct Task {
  std::atomic<bool> cancel{false};
};

// The most recently started link, reached by the free push_watch/push_digest functions; guarded by
// current_mu.
std::mutex current_mu;
RelayLink* current_link = nullptr;

}  // namespace

// One per connection attempt, held by shared_ptr so that worker threads spawned for requests keep
// it alive after run_connection returns.
struct RelayLink::Conn {
  asio::io_context ioc;
  asio::steady_timer wake{ioc};
  std::map<std::string, std::string> keys;
  // Kept so the pushes carried to the next connection are only replayed under the same secret.
  std::string secret;
  relay::LocalClient local;
  // On the loop only:
  std::deque<std::pair<bool, std::string>> queue;  // {is push, frame}
  // Keyed by the JSON dump of the phone's "c" value, like open.
  std::map<std::string, std::set<std::shared_ptr<Task>>> tasks;  // by phone connection
  std::set<std::string> open;
  // Shuts the socket down; set by the session and cleared by the runner once the stream is gone,
  // and only ever called on the loop.
  std::function<void()> close;
  bool ending = false;
  bool up = false;
  // Set from kick() on another thread; the session reads them to end quietly and to skip carrying
  // pushes.
  std::atomic<bool> kicked{false};
  std::atomic<bool> kicked_unpaired{false};
  // Tasks still running (any thread).
  std::mutex mu;
  std::condition_variable cv;
  // Counted under mu before a worker starts; run_connection waits for zero.
  int running = 0;

  // Puts a frame on the send queue from any thread.
  void post(std::string frame, bool is_push) {
    // The queue is touched only on the loop, so the frame is posted there. Cancelling wake resumes
    // the sender's wait; once ending is set, new frames are discarded.
    asio::post(ioc, [this, f = std::move(frame), is_push]() mutable {
      if (ending) return;
      queue.emplace_back(is_push, std::move(f));
      wake.cancel();
    });
  }
};

// The default jitter source: a uniform value in [0, 1) from a per-thread generator.
RelayLink::RelayLink(Options opt) : opt_(std::move(opt)) {
  if (!opt_.random01) {
    opt_.random01 = [] {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      return std::uniform_real_distribution<double>(0, 1)(rng);
    };
  }
}

RelayLink::~RelayLink() { stop(); }

// Does nothing while the thread runs; registers this link as current_link for the free push
// functions.
void RelayLink::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = threads::start("relay", [this] { loop(); });
  std::lock_guard lock(current_mu);
  current_link = this;
}

// Deregistering comes first so no free push call reaches a stopping link. wake() ends a backoff
// sleep and kick() closes a live or connecting socket so ioc.run() returns; only then can join
// finish.
void RelayLink::stop() {
  {
    std::lock_guard lock(current_mu);
    if (current_link == this) current_link = nullptr;
  }
  stop_ = true;
  wake();
  kick();
  if (thread_.joinable()) thread_.join();
}

void RelayLink::wake() {
  {
    std::lock_guard lock(wait_mu_);
    woken_ = true;
  }
  wait_cv_.notify_all();
}

// Scaled by time_scale and cut short by wake() or stop. woken_ is reset afterwards, so a wake()
// that came before the sleep makes exactly one sleep return at once.
void RelayLink::sleep_for(double seconds) {
  if (opt_.wait) opt_.wait(seconds);
  std::unique_lock lock(wait_mu_);
  double scaled = seconds * opt_.time_scale;
  wait_cv_.wait_for(lock, std::chrono::duration<double>(scaled), [&] { return woken_ || stop_.load(); });
  woken_ = false;
}

// Keeps at most 200 bytes of "type: message" for status(); the string is guarded by err_mu_, the
// time is atomic.
void RelayLink::fail(const std::string& type, const std::string& what) {
  std::string text = cut(type + ": " + what, 200);
  {
    std::lock_guard lock(err_mu_);
    last_error_ = text;
  }
  last_error_at_ = timefmt::now();
  log::warn("relay: {}", text);
}

json RelayLink::status() const {
  std::string err;
  {
    std::lock_guard lock(err_mu_);
    err = last_error_;
  }
  return {{"connected", connected_.load()},
          {"phones", phones_.load()},
          {"last_seen", last_seen_.load()},
          {"last_error", err},
          {"last_error_at", last_error_at_.load()}};
}

// Backoff: each ended or failed connection sleeps delay plus up to half of it again, then doubles
// delay up to BACKOFF_MAX_S: 1–1.5 s, then 2–3 s, 4–6 s and so on. A connection that lasted over
// LONG_CONNECTION_S resets delay to 1 before the sleep.
void RelayLink::loop() {
  double delay = 1;
  while (!stop_) {
    // Read again each round, so a changed relay address takes effect at the next attempt.
    config::Env env = opt_.env ? opt_.env() : config::Env{};
    if (!opt_.secret() || ws_url(env).empty()) {
      sleep_for(IDLE_WAIT_S);
      continue;
    }
    std::string bearer;
    try {
      bearer = opt_.bearer ? opt_.bearer() : "";
    } catch (const std::exception& e) {
      log::failure("relay bearer", e);
    }
    if (bearer.empty()) {
      sleep_for(TOKEN_WAIT_S);
      continue;
    }
    auto started = std::chrono::steady_clock::now();
    try {
      run_connection();
    } catch (const std::exception& e) {
      fail(error_type(e), e.what());
    }
    if (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() > LONG_CONNECTION_S)
      delay = 1;
    connected_ = false;
    phones_ = 0;
    if (stop_) break;
    sleep_for(delay + opt_.random01() * delay / 2);
    delay = std::min(delay * 2, BACKOFF_MAX_S);
  }
}

namespace {

// Handles one frame of the relay; on the loop.
template <class Self>
void handle_frame(Self& self, RelayLink::Conn& conn, const json& f, NonceWindow& nonces,
                  std::atomic<int>& phones, std::atomic<double>& last_seen) {
  std::string t = f.contains("t") && f["t"].is_string() ? f["t"].get<std::string>() : "";
  if (t == "conn") {
    if (!f.contains("c")) return;
    // The id is the dumped JSON value, so a number and a string ("1" vs 1) stay distinct ids.
    std::string c = f["c"].dump();
    bool open = f.contains("open") && f["open"] == true;
    if (open) {
      conn.open.insert(c);
    } else {
      // Closing a phone cancels its running requests; their entries are removed when each worker
      // posts back.
      conn.open.erase(c);
      auto it = conn.tasks.find(c);
      if (it != conn.tasks.end())
        for (auto& task : it->second) task->cancel = true;
    }
    phones = int(conn.open.size());
    return;
  }
  if (t != "d" || !f.contains("c")) return;
  last_seen = timefmt::now();
  json cval = f["c"];
  std::string c = cval.dump();
  // A data frame from an id not yet seen counts as an open phone.
  if (conn.open.insert(c).second) phones = int(conn.open.size());
  json req;
  try {
    if (!f.contains("b") || !f["b"].is_string()) return;
    std::string blob = b64decode(f["b"].get<std::string>());
    // Opening comes before the nonce check, so only blobs that authenticate under c2s enter the
    // replay window; the nonce is the blob's first NONCE_LEN bytes.
    std::string plain = open_(conn.keys.at("c2s"), blob);
    if (!nonces.fresh(std::string_view(blob).substr(0, NONCE_LEN))) return;  // a replay
    req = json_store::parse(plain);
    if (!req.is_object()) return;
  } catch (const std::exception&) {
    return;  // dropped without an answer; the phone times out
  }
  // Captures the id and s2c key by value; conn stays valid because the worker holds keep. Frames
  // go out as non-push, so they are not carried over a reconnect.
  auto send = [&conn, cval, key = conn.keys.at("s2c")](const json& frame) {
    json out = {{"t", "d"}, {"c", cval}, {"b", b64encode(seal(key, compact(frame)))}};
    conn.post(compact(out), false);
  };
  auto& running = conn.tasks[c];
  // Over the per-phone limit, the request is answered at once with 429, echoing req_id (null when
  // missing), and no thread is started.
  if (running.size() >= MAX_RUNNING_PER_PHONE) {
    send({{"req_id", req.contains("req_id") ? req["req_id"] : json(nullptr)},
          {"status", 429},
          {"body", {{"detail", "too many requests"}}}});
    return;
  }
  auto task = std::make_shared<Task>();
  running.insert(task);
  {
    std::lock_guard lock(conn.mu);
    ++conn.running;
  }
  auto keep = self;  // shared_ptr<Conn>: the loop and socket outlive every task
  threads::spawn("relay request", [keep, task, c, req, send] {
    try {
      serve_request(keep->local, req, send, [task] { return task->cancel.load(); });
    } catch (const std::exception& e) {
      log::failure("relay request", e);
    }
    // The tasks map belongs to the loop, so the removal is posted there rather than done on the
    // worker.
    asio::post(keep->ioc, [conn = keep.get(), task, c] {
      auto it = conn->tasks.find(c);
      if (it == conn->tasks.end()) return;
      it->second.erase(task);
      if (it->second.empty()) conn->tasks.erase(it);
    });
    {
      std::lock_guard lock(keep->mu);
      --keep->running;
    }
    // Wakes run_connection's wait for running to reach zero.
    keep->cv.notify_all();
  });
}

// Writes queued frames in order, one at a time, then waits on wake with no expiry until post() or
// the end of the connection cancels it. A failed write closes the socket, which also ends the
// reader.
template <class Ws>
awaitable<void> sender(RelayLink::Conn& conn, Ws& ws) {
  for (;;) {
    while (!conn.queue.empty() && !conn.ending) {
      std::string frame = std::move(conn.queue.front().second);
      conn.queue.pop_front();
      boost::system::error_code ec;
      ws.text(true);
      co_await ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (!conn.ending) log::warn("relay sender: {}", ec.message());
        if (conn.close) conn.close();
        co_return;
      }
    }
    if (conn.ending) co_return;
    conn.wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await conn.wake.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

}  // namespace

void RelayLink::run_connection() {
  auto secret = opt_.secret();
  if (!secret) return;
  config::Env env = opt_.env ? opt_.env() : config::Env{};
  std::string url = ws_url(env);
  http::Url u = http::parse_url(url);
  bool tls = u.scheme == "wss";
  if (!tls && !(u.scheme == "ws" && (http::is_loopback_host(u.host) || opt_.allow_plain_remote)))
    throw LinkError("InsecureRelay", "the relay address must use wss:// (ws:// only to this computer)");
  std::string bearer = opt_.bearer();
  std::string port = u.port.empty() ? (tls ? "443" : "80") : u.port;
  std::string target = u.path.empty() ? "/" : u.path;

  auto conn = std::make_shared<Conn>();
  conn->secret = *secret;
  conn->keys = derive_keys(*secret);
  // Port 0 when no local_port function is given.
  conn->local.base = "http://127.0.0.1:" + std::to_string(opt_.local_port ? opt_.local_port() : 0);
  conn->local.token = opt_.token;
  std::string mac = opt_.mac_id ? opt_.mac_id() : "";
  // The hello carries the SHA-256 hex of the derived auth key, not the secret.
  std::string hello = compact({{"t", "hello"}, {"mac", mac}, {"auth_hash", sha256_hex(conn->keys.at("auth"))}});

  std::exception_ptr error;
  ssl::context ctx(ssl::context::tls_client);
  if (tls) {
    ctx.set_default_verify_paths();  // the system's roots (SSL_CERT_FILE / SSL_CERT_DIR honoured)
    ctx.set_verify_mode(ssl::verify_peer);
  }

  // Generic over the plain and the TLS stream; runner instantiates it for each.
  auto session = [&](auto& ws) -> awaitable<void> {
    auto& lowest = beast::get_lowest_layer(ws);
    // Captures the lowest layer by reference, so it is valid only while ws exists; runner clears
    // it after the session returns.
    conn->close = [&lowest] {
      boost::system::error_code ec;
      lowest.socket().shutdown(tcp::socket::shutdown_both, ec);
      lowest.close();
    };
    tcp::resolver resolver(conn->ioc);
    auto hosts = co_await resolver.async_resolve(u.host, port, use_awaitable);
    // This deadline covers connecting and the TLS handshake; expires_never then hands timing to
    // the WebSocket timeouts.
    lowest.expires_after(std::chrono::seconds(int(CONNECT_TIMEOUT_S)));
    co_await lowest.async_connect(hosts, use_awaitable);
    // Compiled only for the TLS stream: sets SNI and checks the certificate against the host name.
    if constexpr (requires { ws.next_layer().native_handle(); }) {
      if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), u.host.c_str()))
        throw LinkError("TlsError", "cannot set the server name");
      ws.next_layer().set_verify_callback(ssl::host_name_verification(u.host));
      co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_awaitable);
    }
    lowest.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.read_message_max(MAX_MESSAGE);
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
      r.set(beast::http::field::authorization, "Bearer " + bearer);
      r.set("X-App-Version", app_version());
    }));
    std::string host = u.host + (u.port.empty() ? "" : ":" + u.port);
    co_await ws.async_handshake(host, target, use_awaitable);
    ws.text(true);
    co_await ws.async_write(asio::buffer(hello), use_awaitable);
    // A kick during connecting ends the session without an error.
    if (conn->kicked) co_return;
    conn->up = true;
    connected_ = true;
    {
      // Published under conn_mu_ so push() and kick() see it.
      std::lock_guard lock(conn_mu_);
      conn_ = conn;
      // Pushes left in the queue of a broken connection go out now, under the same secret.
      if (!carried_.empty() && carried_secret_ == conn->secret)
        for (auto& f : carried_) conn->queue.emplace_back(true, std::move(f));
      carried_.clear();
      carried_secret_.clear();
    }
    asio::co_spawn(conn->ioc, sender(*conn, ws), asio::detached);
    if (!conn->queue.empty()) conn->wake.cancel();
    std::exception_ptr ended;
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      co_await ws.async_read(buf, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        // Errors after a kick or stop are expected and not reported.
        if (!conn->kicked && !stop_) {
          if (ec == websocket::error::closed)
            ended = std::make_exception_ptr(LinkError("ConnectionClosed", "the relay closed the connection"));
          else
            ended = std::make_exception_ptr(LinkError("ConnectionError", ec.message()));
        }
        break;
      }
      if (!opt_.secret()) break;  // unpaired meanwhile: nothing more is processed
      json f;
      try {
        f = json_store::parse(beast::buffers_to_string(buf.data()));
      } catch (const std::exception&) {
        f = nullptr;
      }
      // A message that is not a JSON object ends the connection with ProtocolError.
      if (!f.is_object()) {
        ended = std::make_exception_ptr(LinkError("ProtocolError", "a relay message is not a JSON object"));
        break;
      }
      handle_frame(conn, *conn, f, nonces_, phones_, last_seen_);
    }
    // The end of the connection: the sender and every task stop, pushes still queued are kept.
    conn->ending = true;
    conn->wake.cancel();
    for (auto& [c, set] : conn->tasks)
      for (auto& task : set) task->cancel = true;
    conn->open.clear();
    phones_ = 0;
    connected_ = false;
    {
      std::lock_guard lock(conn_mu_);
      conn_.reset();
      // Pushes are carried only while still paired and not kicked for unpairing, newest
      // CARRY_PUSHES kept: with 5 queued and a limit of 3, the last 3 survive.
      if (opt_.secret() && !conn->kicked_unpaired) {
        std::vector<std::string> pushes;
        for (auto& [is_push, f] : conn->queue)
          if (is_push) pushes.push_back(std::move(f));
        if (pushes.size() > CARRY_PUSHES) pushes.erase(pushes.begin(), pushes.end() - CARRY_PUSHES);
        carried_ = std::move(pushes);
        carried_secret_ = conn->secret;
      }
    }
    conn->queue.clear();
    // Closing the socket makes any pending write of the sender fail so it returns.
    conn->close();
    if (ended) std::rethrow_exception(ended);
  };

  // Catches everything into error, so ioc.run() returns normally and the error is rethrown on this
  // thread afterwards.
  auto runner = [&]() -> awaitable<void> {
    try {
      if (tls) {
        websocket::stream<ssl::stream<beast::tcp_stream>> ws(conn->ioc, ctx);
        co_await session(ws);
      } else {
        websocket::stream<beast::tcp_stream> ws(conn->ioc);
        co_await session(ws);
      }
    } catch (...) {
      error = std::current_exception();
    }
    conn->close = nullptr;
  };
  {
    std::lock_guard lock(conn_mu_);
    // Registered before connecting so kick() can close a socket that is still resolving or
    // handshaking.
    pending_ = conn;  // a kick during connecting reaches it
  }
  asio::co_spawn(conn->ioc, runner(), asio::detached);
  // Blocks until the runner and sender coroutines finish and no posted work remains.
  conn->ioc.run();
  {
    std::lock_guard lock(conn_mu_);
    // Cleared only if it still points to this connection.
    if (pending_ == conn) pending_.reset();
    conn_.reset();
  }
  {
    std::unique_lock lock(conn->mu);
    // Waits at most 10 s for workers; any still running keep Conn alive themselves.
    conn->cv.wait_for(lock, std::chrono::seconds(10), [&] { return conn->running == 0; });
  }
  // Boost system errors become ConnectionError; other exceptions propagate unchanged.
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      throw LinkError("ConnectionError", e.code().message());
    }
  }
}

// A build failure is logged, not thrown. The push goes out only while connected, sealed with the
// push key under a generic localized alert, and marked as push so it can be carried to the next
// connection.
void RelayLink::push(const std::string& type, const json& items, const json& extra) {
  std::string plain;
  try {
    plain = build_push(items, type, extra);
  } catch (const std::exception& e) {
    log::failure("relay push", e);
    return;
  }
  std::lock_guard lock(conn_mu_);
  if (!conn_ || !connected_) return;  // pushes made while down are not kept
  json frame = {{"t", "push"}, {"blob", b64encode(seal(conn_->keys.at("push"), plain))}, {"alert", i18n::t("ph_push_generic")}};
  conn_->post(compact(frame), true);
}

void RelayLink::push_watch(const json& items) { push("watch", items); }

// Copies only the listed keys that are present and not null.
void RelayLink::push_digest(const json& details) {
  json extra = json::object();
  for (const char* k : {"conversation_id", "story_id", "seconds", "ts", "requested"})
    if (details.is_object() && details.contains(k) && !details[k].is_null()) extra[k] = details[k];
  push("digest", json::array(), extra);
}

// Unpairing also drops carried pushes and marks the connections so none are carried. Close is
// posted to each connection's loop because the socket belongs to that thread.
void RelayLink::kick(bool unpaired) {
  std::lock_guard lock(conn_mu_);
  if (unpaired) {
    carried_.clear();
    carried_secret_.clear();
  }
  for (auto* p : {&conn_, &pending_}) {
    auto c = *p;
    if (!c) continue;
    c->kicked = true;
    if (unpaired) c->kicked_unpaired = true;
    Conn* raw = c.get();
    asio::post(c->ioc, [raw] {
      if (raw->close) raw->close();
    });
  }
}

// Holding current_mu here means stop() cannot deregister the link while a call is forwarding to
// it.
void push_watch(const json& items) {
  std::lock_guard lock(current_mu);
  if (current_link) current_link->push_watch(items);
}

void push_digest(const json& details) {
  std::lock_guard lock(current_mu);
  if (current_link) current_link->push_digest(details);
}

}  // namespace kelvory::relay
