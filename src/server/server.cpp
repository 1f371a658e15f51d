/*
 * Holds the server's shared state and its local HTTP server: the access token, the conversation
 * store, the event stream, confirmations, identity and credentials, and background work. The
 * constructor loads the configuration, language and environment, wires sign-in and connector
 * hooks, builds the toolbox factory, opens the sources and loads the saved conversations. With
 * start_background it also starts the checks, index sync and the scheduler with its registered
 * jobs; the relay link and metrics are set up in both cases. Each kind of state has its own mutex
 * (mu_, conv_mu_, confirm_mu_, carry_mu_, window_mu_ and one save lock per file), and the getters
 * return copies taken under it. install_routes sets the host and token checks and the error
 * mapping before the route groups. bind_local runs before listening, and the destructor stops the
 * relay, index sync, the turn and the scheduler before it waits on spawned tasks and stops the
 * server.
 */
#include "server/server.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/backend.h"
#include "core/i18n.h"
#include "employees/roles.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "memory/embed.h"
#include "agent/cli.h"
#include "automation/index_sync.h"
#include "automation/narration.h"
#include "automation/scheduler.h"
#include "memory/events.h"
#include "memory/facts.h"
#include "connectors/engine.h"
#include "connectors/registry.h"
#include "memory/msg_index.h"
#include "memory/projects.h"
#include "memory/tasks.h"
#include "auth/msgraph.h"
#include "media/transcribe.h"
#include "sources/message.h"
#include "sources/telegram.h"
#include "agent/loop.h"
#include "agent/tools.h"
#include "server/instance.h"
#include "server/routes.h"
#include "server/routes_plaud.h"
#include "server/routes_wa_backup.h"
#include "server/scheduled.h"
#include "relay/relay_link.h"
#include "server/watch_state.h"
#include "ops/metrics.h"
#include "ops/update.h"

namespace kelvory::server {

namespace fs = std::filesystem;

std::string new_token() {
  // 24 random bytes encode to exactly 32 base64 characters, with no padding.
  unsigned char raw[24];
  // Throws rather than fall back to a weaker source.
  if (RAND_bytes(raw, sizeof raw) != 1) throw Error("no secure random source");
  unsigned char b64[64];
  // EVP_EncodeBlock writes 4 bytes for every 3 plus a terminating NUL, 33 here, which fits in 64;
  // n excludes the NUL.
  int n = EVP_EncodeBlock(b64, raw, sizeof raw);
  std::string s(reinterpret_cast<char*>(b64), size_t(n));
  // + and / become - and _, the URL-safe alphabet, so the token can sit in the ?t= query.
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Computed on the first call and fixed for the life of the process; value_or evaluates new_token
// even when a handoff value is present.
const std::string& TOKEN() {
  // After a self-update the predecessor hands its token over, so an open page keeps working.
  static const std::string token = update::take_handoff().value_or(new_token());
  return token;
}

// The length is compared first, and CRYPTO_memcmp then takes the same time wherever the bytes
// differ. An empty string never matches, so a missing header or query never equals the token.
bool token_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// n hex digits need (n+1)/2 bytes: n 12 draws 6 bytes, and an odd n such as 5 draws 3 bytes and
// cuts off the sixth digit.
std::string random_hex(size_t n) {
  std::string raw((n + 1) / 2, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size())) != 1)
    throw Error("no secure random source");
  return text::hex(raw).substr(0, n);
}

// Accepts exactly what random_hex(12) makes, 12 lower-case hex digits; save checks it before
// building a file name from the id.
bool valid_conversation_id(std::string_view id) {
  if (id.size() != 12) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Only an X-Via header equal to phone marks a phone request; any other value, or none, gives mac.
std::string surface(const httplib::Request& req) {
  return req.get_header_value("X-Via") == "phone" ? "phone" : "mac";
}

json body_json(const httplib::Request& req) {
  // An empty or whitespace-only body is read as an empty object.
  if (text::strip(req.body).empty()) return json::object();
  json body;
  try {
    // The parser reports the depth of every value; a body nested deeper than a person or the
    // page would ever send is refused before it is built.
    body = json::parse(req.body, [](int depth, json::parse_event_t ev, json&) {
      // `depth` counts the containers around the one that starts: 64 means a 65th level.
      bool opens = ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start;
      if (opens && depth >= MAX_BODY_DEPTH)
        throw ApiError(400, "the JSON body is nested deeper than " + std::to_string(MAX_BODY_DEPTH) + " levels");
      return true;
    });
  } catch (const json::exception&) {
    throw ApiError(400, "invalid JSON body");   // syntax, or text that is not UTF-8
  }
  // Arrays, strings and numbers at the top level are refused, so routes can read fields by key.
  if (!body.is_object()) throw ApiError(400, "the JSON body must be an object");
  return body;
}

void reply_json(httplib::Response& res, const json& body, int status) {
  res.status = status;
  res.set_content(json_store::dump(body), "application/json");
}

namespace {

// Order: KELVORY_STATIC when set and non-empty, then static next to the executable found through
// /proc/self/exe, then static relative to the working directory.
fs::path default_static_dir() {
  if (const char* s = std::getenv("KELVORY_STATIC"); s && *s) return s;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path() / "static";
  return "static";
}

// Single instance per data home: an advisory lock held for the life of the process.
int take_instance_lock() {
  paths::ensure();
  fs::path p = paths::HOME / "app.lock";
  // The descriptor stays open in lock_fd_ until the destructor closes it, which drops the flock.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // When the file cannot be opened, the process runs without the lock and lock_fd_ stays -1.
  if (fd < 0) return -1;
  // With LOCK_NB a held lock fails at once instead of waiting for the other process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A second launch brings the running application's window forward instead.
    if (instance::ask_show()) {
      std::fprintf(stderr, "Kelvory Assistant уже запущен — его окно открыто.\n");
      std::fflush(stderr);
      // _Exit skips destructors and atexit handlers; the status is 0 when the running instance
      // took the show request, and 1 otherwise.
      std::_Exit(0);
    }
    std::fprintf(stderr,
                 "Kelvory Assistant уже запущен (возможно, установленная копия). Закройте её или работайте в "
                 "открытом окне — два экземпляра портят данные друг друга.\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return fd;
}

}  // namespace

State::State(Options opt) : opt_(std::move(opt)) {
  if (opt_.single_instance) lock_fd_ = take_instance_lock();
  transcribe::install();
  embed::install();
  cfg.replace(config::load());
  {
    json lang = cfg.get("language", "ru");
    // The language falls back to ru when the setting is missing or is not a string.
    i18n::set_lang(lang.is_string() ? lang.get<std::string>() : "ru");
  }
  rebuild_env();
  // An empty static_dir option means default_static_dir().
  static_dir_ = opt_.static_dir.empty() ? default_static_dir() : opt_.static_dir;
  // A failing sign-in setup is logged and leaves graph null; the hooks below then stay empty, and
  // signed_in() returns false.
  try {
    graph = std::make_shared<GraphAuth>();
  } catch (const std::exception& e) {
    log::failure("microsoft sign-in", e);
  }
  if (graph) {
    // Each hook captures its own copy of the shared pointer, so the sign-in object lives as long
    // as any of them.
    signed_in_hook = [g = graph] { return g->signed_in(); };
    id_token_hook = [g = graph] { return g->id_token(); };
    account_hook = [g = graph] {
      return std::pair<std::string, std::string>{g->display_name().value_or(""), g->account_name().value_or("")};
    };
    logout_hook = [g = graph] { g->logout(); };
    auto fresh_flow = std::make_shared<std::atomic<bool>>(false);  // a started sign-in not yet seen done
    connector_actions["teams"] = [this, g = graph, fresh_flow](const json& body,
                                                               const httplib::Request&) -> std::optional<json> {
      std::string action = body.value("action", "");
      // A login, status or logout flag set to true overrides action; when several are set, the
      // last one in this list wins.
      for (const char* k : {"login", "status", "logout"})
        if (body.contains(k) && body[k] == true) action = k;
      if (action == "login") {
        try {
          *fresh_flow = true;
          return g->login_start();
        } catch (const std::exception& e) {
          // Errors from starting the sign-in reach the page as 400 with their text.
          throw ApiError(400, e.what());
        }
      }
      if (action == "status") {
        json st = g->login_status();
        // The account changed: the agent (and its toolbox's idea of "me") and the checks follow,
        // once per completed sign-in however often the page polls.
        if (st.value("state", "") == "done" && fresh_flow->exchange(false)) {
          drop_agent();
          start_check_all();
        }
        return st;
      }
      if (action == "logout") {
        g->logout();
        // Logging out forgets the employees, drops the agent with false, and marks teams as signed
        // out when that source exists.
        forget_employees();
        drop_agent(false);
        if (source("teams")) set_status("teams", {{"ok", false}, {"detail", i18n::t("signed_out")}});
        return json{{"ok", true}};
      }
      // Any other action is not handled here and gives nullopt.
      return std::nullopt;
    };
  }
  if (!opt_.open_sources) {
    // The default opener captures graph, possibly null, and hands it to cli::open_sources on each
    // call.
    opt_.open_sources = [g = graph](const json& c, const config::Env& e) { return cli::open_sources(c, e, g); };
  }
  // Each call builds a new Toolbox whose callbacks reach back into s for status, confirmations,
  // blocks, identity and spend.
  toolbox_factory = [](State& s) -> std::shared_ptr<ToolHost> {
    Toolbox::Options to;
    to.progress = [&s](const std::string& line) { s.emit_status(line); };
    to.confirm = [&s](const std::string& q) { return s.ask_confirm(q); };
    to.on_blocks = [&s](json payload) { s.emit_blocks(std::move(payload)); };
    // Mentions of the user in chat turns are marked by his Microsoft name as in the hourly sync.
    to.display_name = [&s]() -> std::optional<std::string> {
      if (!s.graph || !s.signed_in()) return std::nullopt;
      return s.graph->display_name();
    };
    to.confirm_tasks = [&s](const json& items) { return s.ask_confirm_tasks(items); };
    to.graph = [&s] { return s.graph; };
    // The analytics engine of the user's "engine" connection (own token, else the sign-in).
    if (connectors::configured("engine"))
      to.analytics = connectors::engine::client(connectors::engine::creds(), integration_token(s));
    // The team: the back-end's web search and known-problem base, the employee agents (those of
    // the conversation carried over from the previous agent), an employee joining the turn.
    if (std::string base = backend::base_url(s.env()); !base.empty()) to.proxy_base = base;
    // token_provider calls bearer() on each use, so a change of sign-in is picked up by a toolbox
    // already built.
    to.token_provider = [&s] { return s.bearer(); };
    // The confirmation endpoint records tasks_confirm with the user's answer; the toolbox's other
    // events (a task closed by the agent) are recorded as they come.
    to.on_metric = [](const std::string& name, const json& props) {
      if (name != "tasks_confirm") metrics::track(name, props);
    };
    to.employee_factory = [&s](const std::string& role) { return s.make_employee(role); };
    to.on_join = [&s](const std::string& role) { s.emit_joined(role); };
    // The live map: a connector switched on or off reaches the next tool call.
    auto tb = std::make_shared<Toolbox>(Toolbox::SourcesFn([&s] { return s.sources(); }), s.cfg, to);
    tb->set_employees(s.take_employee_carry());
    return tb;
  };
  cites_of = [](ToolHost& t) { return t.cites(); };
  connector_actions["telegram"] = [this](const json& body, const httplib::Request&) -> std::optional<json> {
    std::string action = body.value("action", "");
    for (const char* k : {"state", "logout"})
      if (body.contains(k) && body[k] == true) action = k;
    // recheck is not handled here and gives nullopt.
    if (action == "recheck") return std::nullopt;
    // An empty action goes on to the login steps below; any other unknown action gives nullopt.
    if (!action.empty() && action != "state" && action != "logout") return std::nullopt;
    auto src = source("telegram");
    // capability<HasLogin> yields null when the source cannot log in, and that is refused with
    // 400.
    auto* login = src ? capability<HasLogin>(*src) : nullptr;
    if (!login) throw ApiError(400, "telegram disabled or no TG_API_ID");
    // tg is null when the source is not a TelegramSource: state and logout need it, and the login
    // steps do not.
    auto* tg = dynamic_cast<TelegramSource*>(src.get());
    auto field = [&](const char* k) {
      return body.contains(k) && body[k].is_string() ? body[k].get<std::string>() : std::string();
    };
    // Phone numbers, codes and passwords are never logged nor put into an answer: an error
    // carries only the client's own error text.
    json result;
    try {
      if (action == "state") {
        if (!tg) throw ApiError(400, "unknown action");
        return tg->login_state();
      }
      if (action == "logout") {
        if (!tg) throw ApiError(400, "unknown action");
        tg->logout();
        drop_agent();
        set_status("telegram", src->check().to_json());
        return json{{"ok", true}};
      }
      // The body picks the step: a phone field sends the code, a password field signs in with it,
      // and otherwise the code field is used.
      if (body.contains("phone")) {
        login->login_send_code(field("phone"));
        return json{{"ok", true}, {"step", "code"}};
      }
      if (body.contains("password")) result = login->login_sign_in("", field("password"));
      else result = login->login_sign_in(field("code"));
    } catch (const ApiError&) {
      throw;
    } catch (const std::exception& e) {
      throw ApiError(400, std::string(error_type(e)) + ": " + e.what());
    }
    // Only a successful sign-in rechecks the source and drops the agent.
    if (result.value("ok", false)) {
      set_status("telegram", src->check().to_json());
      drop_agent();
    }
    return result;
  };
  {
    // Sources are opened outside mu_ and swapped in under it; each starts with status ok null and
    // the checking detail.
    auto opened = opt_.open_sources(cfg.snapshot(), env());
    std::lock_guard lock(mu_);
    sources_ = std::move(opened);
    for (auto& [name, src] : sources_) status_[name] = {{"ok", nullptr}, {"detail", i18n::t("checking")}};
  }
  shows_state = std::make_shared<ShowsState>();
  paths::ensure();
  load_conversations();
  try {
    // prune returns how many episodes it removed; a failure is logged and startup goes on.
    if (int n = narration::prune(timefmt::now())) log::info("narration: {} old episode(s) removed", n);
  } catch (const std::exception& e) {
    log::failure("narration prune", e);
  }
  purge_index_hook = [](const std::string& name) { msg_index::purge_source(name); };
  // The facts extraction tags each fact with the project of its chat and hands the dated things it
  // finds to the events store.
  facts_hooks.project_of = [this](const std::string& source, const std::string& chat_id, const std::string& chat_name,
                                  const std::string& who) -> std::optional<std::string> {
    json p = cfg.read([&](const json& c) { return projects::project_of(c, source, chat_id, chat_name, who); });
    if (!p.is_object()) return std::nullopt;
    return p.value("name", "");
  };
  facts_hooks.events = [](const json& items, const std::map<std::string, Message>& by_ref, const json& cites,
                          const facts::PersonalChat& personal, const std::string& origin) {
    events::ByRef refs(by_ref.begin(), by_ref.end());
    return events::add_from_model(items, refs, cites, personal, origin);
  };
  // Without start_background none of the checks, tasks preload, index sync or scheduler run, and
  // the relay link is made but not started.
  if (opt_.start_background) {
    start_check_all();
    // A large task archive is parsed once here rather than in the first answer that needs it.
    spawn("tasks-preload", [] { tasks::preload(); });
    index_sync::Deps deps;
    deps.cfg = &cfg;
    deps.sources = [this] { return sources(); };
    // busy lets index sync see whether the busy lock is held.
    deps.busy = [this] { return busy.held(); };
    deps.signed_in = [this] { return signed_in(); };
    deps.display_name = [this]() -> std::optional<std::string> {
      if (!graph || !signed_in()) return std::nullopt;
      return graph->display_name();
    };
    deps.env = [this] { return env(); };
    // The facts callback ignores its argument and runs facts_pass.
    deps.facts = [this](const std::optional<std::string>&) { facts_pass(); };
    index_sync_ = std::make_unique<index_sync::IndexSync>(deps);
    scheduler::Scheduler::Options so;
    so.period_s = opt_.scheduler_period_s;
    scheduler_ = std::make_unique<scheduler::Scheduler>(so);
    // All jobs are registered before start.
    register_scheduled(*this, *scheduler_);
    scheduler_->start();
  }
  {
    relay::RelayLink::Options ro;
    // The relay uses the same token as the local pages.
    ro.token = TOKEN();
    // local_port is read on each call, since it is set only when bind_local runs.
    ro.local_port = [this] { return local_port.load(); };
    ro.bearer = [this] { return bearer(); };
    ro.env = [this] { return env(); };
    ro.mac_id = [this] { return relay::mac_id(cfg); };
    relay = std::make_shared<relay::RelayLink>(std::move(ro));
    if (opt_.start_background) relay->start();
    // New watch cards reach the paired phones as sealed pushes (nothing when none is linked).
    relay_watch_push = [link = relay](const json& cards) { link->push_watch(cards); };
  }
  start_metrics(opt_.start_background);
}

// Ends at once: background passes are told to stop and joined (they check between sources,
// chats, files and batches), the running turn is stopped, the other tasks get a short while, and
// what may still run later (a connector check stuck in a library) finds the state gone.
State::~State() {
  metrics::release(this);
  // Wakes background work that waits on the lifeline before anything is stopped.
  life_->notify();
  stop_story(*this);
  if (relay) relay->stop();
  if (index_sync_) index_sync_->stop();
  try {
    // stop_turn may throw; the error is logged so the teardown goes on.
    stop_turn();
  } catch (const std::exception& e) {
    log::failure("exit", e);
  }
  if (scheduler_) scheduler_->stop();
  index_sync_.reset();
  // end waits up to END_WAIT and returns how many tasks are still inside; those tasks keep the
  // Lifeline alive through their own shared copy.
  if (int left = life_->end(END_WAIT)) log::warn("exit: {} background task(s) still running", left);
  // The HTTP server stops last, after the work that could still use it.
  stop();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void State::spawn(const std::string& name, std::function<void()> fn) {
  // A local copy of life_ goes into the thread, so the Lifeline outlives this State while a task
  // runs.
  auto life = life_;
  // When enter() refuses, fn is not run and nothing is reported.
  if (!life->enter()) return;
  try {
    threads::spawn(name, [life, fn = std::move(fn)] {
      // Leave's destructor runs when fn returns or unwinds, matching each enter with one leave.
      struct Leave {
        Lifeline* l;
        ~Leave() { l->leave(); }
      } leave{life.get()};
      fn();
    });
  } catch (...) {
    life->leave();
    throw;
  }
}

// ---------------------------------------------------------------- environment and sources

config::Env State::env() const {
  // Returns a copy taken under mu_, so a caller keeps a consistent environment while another
  // thread sets a new one.
  std::lock_guard lock(mu_);
  return env_;
}

void State::set_env(config::Env e) {
  std::lock_guard lock(mu_);
  env_ = std::move(e);
}

void State::rebuild_env() { set_env(config::effective_env()); }

// The whole map is copied under the lock; its shared pointers keep each source alive while a
// caller uses it.
std::map<std::string, std::shared_ptr<Source>> State::sources() const {
  std::lock_guard lock(mu_);
  return sources_;
}

std::shared_ptr<Source> State::source(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(name);
  return it == sources_.end() ? nullptr : it->second;
}

void State::set_source(const std::string& name, std::shared_ptr<Source> src) {
  std::lock_guard lock(mu_);
  // A null source removes the name.
  if (src) sources_[name] = std::move(src);
  else sources_.erase(name);
}

json State::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void State::set_status(const std::string& name, json st) {
  std::lock_guard lock(mu_);
  // A null status removes the entry.
  if (st.is_null()) status_.erase(name);
  else status_[name] = std::move(st);
}

// ---------------------------------------------------------------- busy lock

void State::busy_set(const std::optional<std::string>& conv, const std::string& via, const std::string& title,
                     const std::string& label) {
  std::string t = title;
  // A non-empty title of the conversation itself replaces the title given.
  if (conv) {
    // conversation() takes conv_mu_ and returns before mu_ is taken, so this function never holds
    // both locks at once.
    if (auto c = conversation(*conv); c && !c->value("title", "").empty()) t = c->value("title", "");
  }
  std::lock_guard lock(mu_);
  // label names the kind of work; request_digest's refusal checks it for digest.
  busy_info_ = {{"conversation_id", conv ? json(*conv) : json(nullptr)},
                {"title", t},
                {"via", via},
                {"since", timefmt::now()},
                {"label", label}};
}

json State::busy_info() const {
  std::lock_guard lock(mu_);
  return busy_info_;
}

json State::busy_public() const {
  // Null when the lock is free, even though busy_info_ still holds the last holder's details.
  if (!busy.held()) return nullptr;
  json info = busy_info();
  if (info.is_null()) return nullptr;
  if (info["conversation_id"].is_string()) {
    // The title is read again from the conversation, so a title given after busy_set is shown.
    if (auto c = conversation(info["conversation_id"].get<std::string>())) {
      std::string t = c->value("title", "");
      if (!t.empty()) info["title"] = t;
    }
  }
  return info;
}

// ---------------------------------------------------------------- conversations

void State::load_conversations() {
  std::vector<fs::path> files;
  std::error_code ec;
  // A missing history directory sets ec and yields no files.
  for (auto& e : fs::directory_iterator(paths::HISTORY, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // Files are read in name order; when two files carry the same id, the later name wins.
  std::sort(files.begin(), files.end());
  std::lock_guard lock(conv_mu_);
  for (auto& f : files) {
    json c = json_store::read_json(f, nullptr);
    // Files without a string id are skipped, and a missing messages array is replaced by an empty
    // one.
    if (!c.is_object() || !c.contains("id") || !c["id"].is_string()) continue;
    std::string id = c["id"].get<std::string>();
    if (!c.contains("messages") || !c["messages"].is_array()) c["messages"] = json::array();
    // Every change drops the folded search text of that id and bumps conv_gen_, which also
    // invalidates last_digest's cache.
    folded_.erase(id);
    ++conv_gen_;
    conversations_[id] = std::move(c);
  }
}

json State::new_conversation() {
  // The id comes from random_hex(12) and passes valid_conversation_id; the conversation lives only
  // in memory until save.
  json c = {{"id", random_hex(12)}, {"title", ""}, {"created", timefmt::now()}, {"messages", json::array()}};
  std::lock_guard lock(conv_mu_);
  folded_.erase(c["id"].get<std::string>());
  ++conv_gen_;
  conversations_[c["id"].get<std::string>()] = c;
  return c;
}

std::optional<json> State::conversation(const std::string& id) const {
  std::lock_guard lock(conv_mu_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) return std::nullopt;
  // Returns a copy, so callers read it without holding conv_mu_.
  return it->second;
}

bool State::has_conversation(const std::string& id) const {
  std::lock_guard lock(conv_mu_);
  return conversations_.count(id) > 0;
}

// f runs with conv_mu_ held, so it must not call methods that take conv_mu_. An unknown id throws
// NotFound before f runs.
void State::update_conversation(const std::string& id, const std::function<void(json&)>& f) {
  std::lock_guard lock(conv_mu_);
  auto it = conversations_.find(id);
  if (it == conversations_.end()) throw NotFound("conversation " + id);
  folded_.erase(id);
  ++conv_gen_;
  f(it->second);
}

void State::save(const std::string& id) {
  // The id becomes part of a file name, so only ids of the generated form reach the disk.
  if (!valid_conversation_id(id)) throw ValueError("bad conversation id");
  std::shared_ptr<std::mutex> file_mu;
  {
    std::lock_guard lock(save_locks_mu_);
    // One mutex per id, made on the first save and kept, orders writes of the same file while
    // different conversations save in parallel.
    auto& m = save_locks_[id];
    if (!m) m = std::make_shared<std::mutex>();
    file_mu = m;
  }
  std::lock_guard file_lock(*file_mu);
  std::string text;
  {
    std::lock_guard lock(conv_mu_);
    auto it = conversations_.find(id);
    if (it == conversations_.end()) throw NotFound("conversation " + id);
    // The text is built under conv_mu_ and written after that lock is released, so disk work does
    // not hold up other conversation access.
    text = json_store::dump(it->second);
  }
  json_store::make_private_dir(paths::HISTORY);
  // Written with mode 0600 through write_atomic into the private history directory.
  json_store::write_atomic(paths::HISTORY / (id + ".json"), text, 0600, true);
}

std::vector<json> State::conversations_snapshot() const {
  std::lock_guard lock(conv_mu_);
  std::vector<json> out;
  out.reserve(conversations_.size());
  for (auto& [id, c] : conversations_) out.push_back(c);
  return out;
}

// f runs under conv_mu_, with the same rule as for update_conversation.
void State::each_conversation(const std::function<void(const json&)>& f) const {
  std::lock_guard lock(conv_mu_);
  for (const auto& [id, c] : conversations_) f(c);
}

// Called only while search_conversations holds conv_mu_; it fills folded_ on the first search
// after a change.
const State::Folded& State::folded(const std::string& id, const json& c) const {
  auto it = folded_.find(id);
  if (it != folded_.end()) return it->second;
  Folded f;
  f.title = text::lower(c.value("title", ""));
  if (c.contains("messages") && c["messages"].is_array()) {
    f.starts.reserve(c["messages"].size());
    for (const json& m : c["messages"]) {
      // starts[i] is the offset of message i in texts; the search maps a hit back to its message
      // through it.
      f.starts.push_back(f.texts.size());
      f.texts += text::lower(m.is_object() ? m.value("text", "") : "");
      f.texts += '\0';  // a match never runs from one message into the next
    }
  }
  return folded_.emplace(id, std::move(f)).first->second;
}

namespace {
bool contains(const std::string& hay, const std::string& needle, size_t* at = nullptr) {
  const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  if (p && at) *at = size_t(static_cast<const char*>(p) - hay.data());
  return p != nullptr;
}
}  // namespace

json State::search_conversations(const std::string& q, long limit) const {
  std::string needle = text::lower(text::strip(q));
  // limit is clamped to 1..200: 0 allows one result and 500 allows 200.
  size_t cap = size_t(std::clamp<long>(limit, 1, 200));
  std::string new_title = i18n::t("new_conversation");
  json items = json::array();
  std::lock_guard lock(conv_mu_);
  // Newest first; the folded (lower-case) texts are kept between searches and dropped when a
  // conversation changes, so a search is a byte scan.
  std::vector<std::pair<double, const std::pair<const std::string, json>*>> order;
  order.reserve(conversations_.size());
  for (const auto& kv : conversations_) {
    const json& c = kv.second;
    order.emplace_back(c.contains("created") && c["created"].is_number() ? c["created"].get<double>() : 0.0, &kv);
  }
  // stable_sort keeps the store's iteration order for equal created times; a missing created
  // counts as 0 and sorts last.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [created, kv] : order) {
    const json& c = kv->second;
    std::string title = c.value("title", "");
    std::string snippet;
    // An empty query matches every conversation, with an empty snippet.
    bool found = needle.empty();
    if (!needle.empty()) {
      const Folded& f = folded(kv->first, c);
      size_t at = 0;
      // A hit in the title takes precedence, and the snippet is then the whole title.
      if (contains(f.title, needle)) {
        snippet = title;
        found = true;
      } else if (contains(f.texts, needle, &at)) {
        // upper_bound finds the first start after the hit, and the message before it holds the
        // hit. Example: starts 0, 10, 25 with at 12 give i 1.
        size_t i = size_t(std::upper_bound(f.starts.begin(), f.starts.end(), at) - f.starts.begin()) - 1;
        // Only the hit is converted to code points, for a snippet cut on character bounds.
        std::string t = c["messages"][i].value("text", "");
        std::u32string low = text::to_u32(text::lower(t));
        size_t k = low.find(text::to_u32(needle));
        // Lower-casing can change the text's length, so the code-point search may miss; the
        // snippet then starts at the text's beginning.
        if (k == std::u32string::npos) k = 0;
        std::u32string orig = text::to_u32(t);
        // The snippet runs from up to 60 code points before the match to up to 100 after its
        // start: k 80 in a 300-point text gives points 20 to 180.
        size_t from = k > 60 ? k - 60 : 0;
        size_t to = std::min(orig.size(), k + 100);
        std::u32string piece = from < orig.size() ? orig.substr(from, to - from) : std::u32string();
        for (auto& ch : piece)
          if (ch == U'\n' || ch == U'\r') ch = U' ';
        snippet = text::from_u32(piece);
        found = true;
      }
    }
    if (!found) continue;
    items.push_back({{"id", c.value("id", "")},
                     {"title", title.empty() ? new_title : title},
                     {"created", c.contains("created") && c["created"].is_number() ? c["created"] : json(0)},
                     {"n", c.contains("messages") && c["messages"].is_array() ? c["messages"].size() : 0},
                     {"snippet", snippet},
                     {"show", c.contains("show") && !c["show"].is_null()},
                     {"dig", c.contains("dig_of") && !c["dig_of"].is_null()}});
    // The cap counts matches, not conversations scanned.
    if (items.size() >= cap) break;
  }
  return {{"items", items}};
}

json State::conversation_heads(size_t n, const std::string& untitled) const {
  std::lock_guard lock(conv_mu_);
  std::vector<std::pair<double, const json*>> order;
  order.reserve(conversations_.size());
  for (const auto& [id, c] : conversations_) order.emplace_back(c.value("created", 0.0), &c);
  // Only the first k entries are sorted: newest created first, with ties broken by ascending id.
  size_t k = std::min(n, order.size());
  std::partial_sort(order.begin(), order.begin() + long(k), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second->value("id", "") < b.second->value("id", ""));
  });
  json list = json::array();
  for (size_t i = 0; i < k; ++i) {
    const json& c = *order[i].second;
    std::string title = c.value("title", "");
    list.push_back({{"id", c.value("id", "")},
                    {"title", title.empty() ? untitled : title},
                    {"created", c.contains("created") ? c["created"] : json(0)}});
  }
  return list;
}

json State::last_digest() const {
  json best = nullptr;
  double best_ts = -1;
  std::lock_guard lock(conv_mu_);
  // Polled by the page every few seconds: the answer is kept until a conversation changes.
  if (digest_gen_ == conv_gen_) return digest_cache_;
  for (auto& [id, c] : conversations_) {
    if (!c.contains("messages") || !c["messages"].is_array()) continue;
    for (const json& m : c["messages"]) {
      if (m.value("role", "") != "assistant" || !m.contains("digest") || m["digest"].is_null()) continue;
      // Among equal timestamps the first digest met is kept; a message without ts counts as 0.
      double ts = m.value("ts", 0.0);
      if (ts > best_ts) {
        best_ts = ts;
        best = {{"conversation_id", id},
                {"ts", m["ts"]},
                {"at", m["digest"].is_object() && m["digest"].contains("at") ? m["digest"]["at"] : json(nullptr)},
                {"audio", m.contains("audio") ? m["audio"] : json(nullptr)}};
      }
    }
  }
  // The result is stored with the generation it was computed at. new_conversation,
  // update_conversation and load_conversations bump conv_gen_ and force a new scan. No digest
  // anywhere gives null.
  digest_cache_ = best;
  digest_gen_ = conv_gen_;
  return best;
}

// ---------------------------------------------------------------- events

std::shared_ptr<EventQueue> State::open_events() {
  // Replaces events_ with the new queue and clears the turn's blocks.
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(mu_);
  events_ = q;
  turn_blocks_ = json::array();
  return q;
}

void State::close_events() {
  std::shared_ptr<EventQueue> q;
  {
    std::lock_guard lock(mu_);
    // The queue is taken out under mu_, and the closing event is put after mu_ is released.
    q = std::move(events_);
    events_.reset();
  }
  if (q) q->put(Event{"", nullptr, true});
}

bool State::streaming() const {
  std::lock_guard lock(mu_);
  // True between open_events and close_events; confirmations need it.
  return events_ != nullptr;
}

void State::emit(const std::string& kind, json data) {
  std::shared_ptr<EventQueue> q;
  {
    std::lock_guard lock(mu_);
    q = events_;
  }
  // With no open queue the event is dropped.
  if (q) q->put(Event{kind, std::move(data)});
}

void State::emit_status(const std::string& text) { emit("status", text); }

void State::emit_blocks(json payload) {
  // An employee's card carries the employee's name, face and icon.
  if (payload.is_object() && payload.contains("employee") && payload["employee"].is_string())
    if (const roles::Role* r = roles::find(payload["employee"].get<std::string>())) {
      payload["name"] = roles::txt("title", r->key, i18n::LANG());
      // A role without an icon gets velto.
      payload["icon"] = r->icon.empty() ? "velto" : r->icon;
      payload["face"] = r->face;
    }
  {
    std::lock_guard lock(mu_);
    // Blocks are kept for the turn as well as streamed, so run_digest can attach them to its
    // message through turn_blocks.
    turn_blocks_.push_back(payload);
  }
  emit("blocks", std::move(payload));
}

json State::turn_blocks() const {
  std::lock_guard lock(mu_);
  return turn_blocks_;
}

void State::clear_turn_blocks() {
  std::lock_guard lock(mu_);
  turn_blocks_ = json::array();
}

// ---------------------------------------------------------------- confirmations

std::optional<bool> State::ask_confirm(const std::string& question) {
  // With no open stream nobody can answer, so the result is nullopt at once.
  if (!streaming()) return std::nullopt;
  // 32 hex digits identify the question; answer_confirm finds the waiter by them.
  std::string id = random_hex(32);
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(confirm_mu_);
    confirms_[id] = w;
    // confirm_pending_ holds the open question for confirm_pending() until the wait ends.
    confirm_pending_ = {{"id", id}, {"question", question}};
  }
  emit("confirm", {{"id", id}, {"question", question}});
  w->wait(confirm_wait);
  std::lock_guard lock(confirm_mu_);
  confirm_pending_ = nullptr;
  confirms_.erase(id);
  auto it = confirm_answers_.find(id);
  // After the wait, an id with no stored answer gives nullopt.
  if (it == confirm_answers_.end()) return std::nullopt;
  json a = std::move(it->second);
  confirm_answers_.erase(it);
  if (a.is_boolean()) return a.get<bool>();
  if (a.is_object()) return a.value("ok", false);
  // For any other type, every value but null, false or 0 counts as yes.
  return !a.is_null() && a != false && a != 0;
}

json State::ask_confirm_tasks(const json& items) {
  if (!streaming()) return nullptr;
  std::string id = random_hex(32);
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(confirm_mu_);
    confirms_[id] = w;
  }
  json shown = json::array();
  // Only the text and due of each item are sent to the page.
  for (const json& it : items)
    shown.push_back({{"text", it.value("text", "")}, {"due", it.contains("due") ? it["due"] : json(nullptr)}});
  emit("confirm", {{"id", id}, {"kind", "tasks"}, {"items", shown}});
  w->wait(confirm_wait);
  std::lock_guard lock(confirm_mu_);
  confirms_.erase(id);
  auto it = confirm_answers_.find(id);
  if (it == confirm_answers_.end()) return nullptr;
  json a = std::move(it->second);
  confirm_answers_.erase(it);
  // An object answer (from selected or declined) is passed on as it is; a plain answer becomes
  // {ok: bool}, where a non-boolean counts as yes when it is not empty.
  if (a.is_object()) return a;
  if (a.is_null()) return nullptr;
  return {{"ok", a.is_boolean() ? a.get<bool>() : !a.empty()}};
}

json State::answer_confirm(const json& body) {
  std::string id = body.value("id", "");
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(confirm_mu_);
    auto it = confirms_.find(id);
    // An unknown or already answered id reports expired.
    if (it == confirms_.end()) return {{"ok", false}, {"expired", true}};
    w = it->second;
    confirms_.erase(it);
    // Task answers keep the whole body. Others keep only ok made boolean: absent, null, 0 and the
    // empty string give false.
    if (body.contains("selected") || body.contains("declined")) confirm_answers_[id] = body;
    else {
      const json& ok = body.contains("ok") ? body["ok"] : json(false);
      confirm_answers_[id] = ok.is_boolean() ? ok.get<bool>() : (!ok.is_null() && ok != 0 && ok != "");
    }
  }
  // set() runs after confirm_mu_ is released; the asker then takes the lock to read the answer.
  w->set();
  return {{"ok", true}};
}

json State::confirm_pending() const {
  std::lock_guard lock(confirm_mu_);
  return confirm_pending_;
}

// ---------------------------------------------------------------- identity, spend, features

bool State::signed_in() const {
  try {
    // A throwing hook counts as signed out.
    return signed_in_hook && signed_in_hook();
  } catch (const std::exception&) {
    return false;
  }
}

std::string State::bearer() const {
  config::Env e = env();
  std::string key = config::get(e, "BREVANT_API_KEY");
  if (key.empty()) key = config::get(e, "OPENAI_API_KEY");
  // Order: a configured API key wins while not signed in; when signed in the id token is used;
  // when the token is empty or fails, the key is returned, possibly empty.
  if (!key.empty() && !signed_in()) return key;
  if (id_token_hook) {
    try {
      std::string t = id_token_hook();
      if (!t.empty()) return t;
    } catch (const std::exception& ex) {
      log::failure("bearer", ex);
    }
  }
  return key;
}

bool State::has_credentials() const {
  config::Env e = env();
  // Any one is enough: sign-in, either API key, or an own server reported by
  // responses::own_server.
  return signed_in() || !config::get(e, "BREVANT_API_KEY").empty() || !config::get(e, "OPENAI_API_KEY").empty() ||
         responses::own_server(e).has_value();
}

std::string State::identity_line() const {
  if (!signed_in()) return "";
  std::string name, mail;
  if (account_hook) {
    try {
      // A failing account hook leaves both fields empty, and the line is then empty.
      std::tie(name, mail) = account_hook();
    } catch (const std::exception&) {
      name.clear();
      mail.clear();
    }
  }
  if (name.empty() && mail.empty()) return "";
  std::vector<std::string> aliases;
  json me = cfg.get("me", json::array());
  if (me.is_array()) {
    for (const json& a : me) {
      // Non-string entries of me are used as their JSON text.
      std::string s = a.is_string() ? a.get<std::string>() : a.dump();
      if (text::strip(s).empty()) continue;
      bool letter = false;
      for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        // An alias needs at least one letter, and any byte from 0x80 up counts as one, so
        // non-ASCII names pass.
        if (std::isalpha(c) || c >= 0x80) letter = true;
      }
      if (letter) aliases.push_back(s);
    }
  }
  // The line is built in Russian from the name, or from the mail when there is no name, then the
  // mail when both exist, then the aliases.
  std::string line = "Пользователь этого приложения — " + (name.empty() ? mail : name);
  if (!name.empty() && !mail.empty()) line += " (почта " + mail + ")";
  line += ".";
  if (!aliases.empty()) line += " В мессенджерах он же: " + text::join(aliases, ", ") + ".";
  line += " Реплики «Я» в выгрузках — его собственные сообщения.";
  return line;
}

std::string State::user_context() const {
  std::vector<std::string> parts;
  std::string id = identity_line();
  if (!id.empty()) parts.push_back(id);
  std::string block = cfg.read([](const json& c) { return projects::render(c); });
  if (!block.empty()) parts.push_back(block);
  json uc = cfg.get("user_context", "");
  std::string u = uc.is_string() ? text::strip(uc.get<std::string>()) : "";
  if (!u.empty()) parts.push_back(u);
  // Empty parts are left out, and the rest are joined by blank lines.
  return text::join(parts, "\n\n");
}

double State::spent_cents() const {
  double current = 0;
  // The current agent's spend plus that of its employees; 0 when there is no agent.
  if (auto a = agent()) current = a->spent_cents().value() + employees_spent(*a);
  double carry;
  {
    std::lock_guard lock(carry_mu_);
    carry = carry_;
  }
  // Rounded to four decimals: 12.345678 becomes 12.3457.
  return std::round((carry + voice_cents.load() + current) * 10000.0) / 10000.0;
}

void State::add_carry(double cents) {
  std::lock_guard lock(carry_mu_);
  carry_ += cents;
}

json State::features() {
  double now = timefmt::now();
  {
    std::lock_guard lock(mu_);
    // features_at_ 0 means the features were never fetched.
    if (features_at_ > 0 && now - features_at_ < FEATURES_TTL_S) return features_;
    features_at_ = now;  // also a failure waits a full period
  }
  // The default, kept when the back-end is unavailable or answers with anything else, is realtime
  // false.
  json value = {{"realtime", false}};
  config::Env e = env();
  if (backend::available(e) && (signed_in() || !config::get(e, "BREVANT_API_KEY").empty())) {
    try {
      http::Request rq;
      rq.url = backend::url(e, "/features");
      rq.bearer = bearer();
      rq.timeout = 8;
      rq.headers = backend::version_headers();
      auto r = http::send(rq);
      if (r.status == 200) {
        json j = r.json_body();
        // Only a 200 response with an object body replaces the default.
        if (j.is_object()) value = j;
      }
    } catch (const std::exception& ex) {
      // Only the exception type is logged.
      log::warn("features: {}", error_type(ex));
    }
  }
  std::lock_guard lock(mu_);
  features_ = value;
  features_at_ = now;
  return value;
}

void State::set_pending_open(json v) {
  std::lock_guard lock(mu_);
  pending_open_ = std::move(v);
}

void State::set_window_show(std::function<void()> f) {
  std::lock_guard lock(window_mu_);
  window_show_ = std::move(f);
}

bool State::show_window() {
  std::lock_guard lock(window_mu_);
  if (!window_show_) return false;
  window_show_();
  return true;
}

json State::take_pending_open(bool phone) {
  std::lock_guard lock(mu_);
  // Phone requests never take the pending value; it stays for the desktop page.
  if (phone) return nullptr;
  json v = std::move(pending_open_);
  pending_open_ = nullptr;
  return v;
}

// ---------------------------------------------------------------- HTTP server

void State::install_routes() {
  http_ = std::make_unique<httplib::Server>();
  auto& svr = *http_;
  // Accepted connections are handled by a pool of SERVER_THREADS threads.
  svr.new_task_queue = [] { return new httplib::ThreadPool(SERVER_THREADS); };
  // 64u << 20 is 64 MiB, the largest body accepted.
  svr.set_payload_max_length(64u << 20);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_keep_alive_max_count(1000);
  // Headers and body go out as separate writes: without this the body of a larger answer waits
  // for the client's delayed acknowledgement (tens of milliseconds).
  svr.set_tcp_nodelay(true);
  // The library listens with a backlog of 5, which turns a burst of page requests into refused
  // connections retried a second later; the listening socket is kept to widen it after binding.
  svr.set_socket_options([this](socket_t sock) {
    httplib::default_socket_options(sock);
    int expected = -1;
    // Only the first socket handed to the callback is kept, through the compare with -1;
    // bind_local checks that it is the listening one before using it.
    listen_fd_.compare_exchange_strong(expected, int(sock));
  });

  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Answers travel over loopback only: compressing them costs far more than it saves (the
    // library compresses with Brotli at its slowest level whenever a client offers it: tens of
    // milliseconds for a few kilobytes). The request object is the library's own mutable one.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Content-Type-Options", "nosniff");
    // DNS rebinding: only our own names reach the server.
    int port = local_port.load();
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    if (port != 0 && host != "127.0.0.1:" + p && host != "localhost:" + p) {
      reply_json(res, {{"detail", "forbidden host"}}, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (text::starts_with(req.path, "/api/") || req.path == "/api") {
      // GET /api/eula is the one API route open without the token.
      if (req.method == "GET" && req.path == "/api/eula") return httplib::Server::HandlerResponse::Unhandled;
      std::string hdr = req.get_header_value("X-Token");
      std::string q = req.has_param("t") ? req.get_param_value("t") : "";
      // The token may come in the X-Token header or in the t query parameter.
      if (!token_equal(hdr, TOKEN()) && !token_equal(q, TOKEN())) {
        reply_json(res, {{"detail", "bad token"}}, 401);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Error mapping: ApiError keeps its own status, NotFound gives 404, ValueError and JSON type
  // errors give 400, and anything else gives 500, with std::exception text logged.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const ApiError& e) {
      reply_json(res, {{"detail", e.detail()}}, e.status());
    } catch (const NotFound& e) {
      reply_json(res, {{"detail", e.what()}}, 404);
    } catch (const ValueError& e) {
      reply_json(res, {{"detail", e.what()}}, 400);
    } catch (const json::type_error& e) {
      // A field of the request with another type than the route reads (a number for a text).
      reply_json(res, {{"detail", std::string("a field of the request has the wrong type: ") + e.what()}}, 400);
    } catch (const std::exception& e) {
      log::warn("{} {}: {}", req.method, req.path, error_text(e));
      reply_json(res, {{"detail", error_text(e)}}, 500);
    } catch (...) {
      reply_json(res, {{"detail", "internal error"}}, 500);
    }
  });

  // Only failures are logged, and never the query string (it carries the token).
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    if (res.status >= 500) log::warn("http {} {} -> {}", req.method, req.path, res.status);
  });

  // Every route group shares the host and token checks and the error mapping set above.
  install_core_routes(*this, svr);
  install_chat_routes(*this, svr);
  install_status_routes(*this, svr);
  install_source_routes(*this, svr);
  install_task_routes(*this, svr);
  install_project_routes(*this, svr);
  install_calendar_routes(*this, svr);
  install_memory_routes(*this, svr);
  install_integration_routes(*this, svr);
  install_watch_routes(*this, svr);
  install_story_routes(*this, svr);
  install_team_routes(*this, svr);
  install_phone_routes(*this, svr);
  install_voice_routes(*this, svr);
  install_show_routes(*this, svr);
  install_plaud_routes(*this, svr);
  install_wa_backup_routes(*this, svr);
  install_model_routes(*this, svr);
  install_ops_routes(*this, svr);
}

int State::bind_local(int port) {
  // Routes are installed on the first bind.
  if (!http_) install_routes();
  // Port 0 binds any free port; a fixed port that cannot be bound gives -1, which throws.
  int bound = port ? (http_->bind_to_port("127.0.0.1", port) ? port : -1) : http_->bind_to_any_port("127.0.0.1");
  if (bound <= 0) throw IoError("cannot listen on 127.0.0.1:" + std::to_string(port));
  // Setting local_port here switches on the Host check.
  local_port = bound;
  // listen() again on a listening socket only changes its backlog. Checked first: the socket
  // must be listening on our port.
  int fd = listen_fd_.load();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int accepting = 0;
  socklen_t alen = sizeof accepting;
  // The stored socket must be IPv4, bound to the port just returned, and accepting connections.
  if (fd >= 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.ss_family == AF_INET &&
      ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port) == bound &&
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen) == 0 && accepting) {
    // A failing listen is only logged, and the server goes on with the library's backlog.
    if (::listen(fd, LISTEN_BACKLOG) != 0) log::warn("http: backlog stays at the library's default");
  }
  return bound;
}

int State::start_background_server(int port) {
  int bound = bind_local(port);
  // listen_after_bind runs on server_thread_; the loop below waits until the server runs, so
  // callers can connect as soon as this returns.
  server_thread_ = std::thread([this] { http_->listen_after_bind(); });
  while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

int State::serve(int port, bool open_browser) {
  int bound = bind_local(port);
  std::string base = "http://127.0.0.1:" + std::to_string(bound) + "/";
  if (open_browser) {
    // The printed URL carries the token in t, so the opened page passes the API check.
    std::string url = base + "?t=" + TOKEN();
    std::printf("%s: %s\n", APP_TITLE, url.c_str());
    std::fflush(stdout);
    // A detached thread opens the browser with xdg-open after a second; a failure logs only its
    // type.
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      try {
        process::spawn_detached({"xdg-open", url});
      } catch (const std::exception& e) {
        log::warn("browser: {}", error_type(e));
      }
    }).detach();
  } else {
    std::printf("%s: %s\n", APP_TITLE, base.c_str());
    std::fflush(stdout);
  }
  // Blocks on this thread until stop() ends the listener.
  http_->listen_after_bind();
  return bound;
}

void State::stop() {
  if (http_) http_->stop();
  // Joins the thread started by start_background_server, if there is one.
  if (server_thread_.joinable()) server_thread_.join();
}

}  // namespace kelvory::server
