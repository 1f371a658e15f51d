// Status, chat selection, connector switches, settings, first-run setup, version information.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <thread>

#include "automation/shows.h"
#include "connectors/registry.h"
#include "core/backend.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "core/version.h"
#include "ops/metrics.h"
#include "memory/context.h"
#include "memory/embed.h"
#include "memory/msg_index.h"
#include "memory/tasks.h"
#include "server/autostart.h"
#include "server/routes.h"
#include "server/routes_plaud.h"
#include "server/routes_wa_backup.h"
#include "server/server.h"
#include "server/watch_state.h"
#include "media/transcribe.h"
#include "sources/message.h"

namespace kelvory::server {

namespace {

// SOURCE_NAMES fixes the order of the source rows in /api/state. Calendar rows are appended after
// them, and CAPABILITY_KEYS likewise orders the capability list.
inline const char* SOURCE_NAMES[] = {"whatsapp", "telegram", "teams", "mail"};
inline const char* CAPABILITY_KEYS[] = {"velto", "wiki", "support", "crm", "jira", "tasks", "context", "poc"};
// When one of these is absent from the capabilities, it is listed as "checking" with a null ok.
// tasks and context are skipped instead.
inline const char* CHECKED_CAPS[] = {"velto", "wiki", "support", "crm", "jira", "poc"};  // "checking…" until checked
// The knowledge-base status is reused for up to 300 seconds between queries.
constexpr double WIKI_TTL_S = 300;

// A null ok means the result is not known yet.
json st(std::optional<bool> ok, const std::string& detail) {
  return {{"ok", ok ? json(*ok) : json(nullptr)}, {"detail", detail}};
}

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// `.env` with NAME set to `value` (quoted), every other line kept as it is.
void set_dotenv_value(const std::string& name, const std::string& value) {
  // The value is wrapped in double quotes, with every quote and backslash escaped, so a"b\c is
  // written as "a\"b\\c".
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string out;
  bool done = false;
  // The existing file is rewritten line by line, and an "export " prefix is tolerated when
  // matching. The first line for NAME is replaced in place, and any later lines for the same name
  // are dropped.
  if (auto text = json_store::read_text(paths::ENV)) {
    for (const std::string& line : text::split(*text, '\n')) {
      std::string t = text::strip(line);
      if (text::starts_with(t, "export ")) t = text::strip(t.substr(7));
      if (text::starts_with(t, name + "=") || text::starts_with(t, name + " =")) {
        if (!done) out += name + "=" + quoted + "\n";
        done = true;
        continue;
      }
      // Blank lines before the first kept line are dropped. After the loop, trailing blank lines
      // are trimmed until the text ends with a single newline.
      if (!line.empty() || !out.empty()) out += line + "\n";
    }
    while (text::ends_with(out, "\n\n")) out.pop_back();
  }
  // With no matching line, or no file at all, the setting is appended at the end. The whole file
  // is written atomically with mode 0600.
  if (!done) out += name + "=" + quoted + "\n";
  json_store::write_atomic(paths::ENV, out, 0600);
}

}  // namespace

void write_dotenv_value(const std::string& name, const std::string& value) { set_dotenv_value(name, value); }

// The WhatsApp folder chosen on the Connections screen: an absolute path, resolved (links
// followed), a directory the user owns that holds ChatStorage.sqlite as a regular file. Only
// those facts are looked at here. Stored as WHATSAPP_CONTAINER in the data home's .env; the
// WhatsApp source is opened anew on it when switched on.
static json set_whatsapp_container(State& s, const json& value) {
  // The checks run in this order, each with its own error code: type, control characters, length,
  // tilde, absolute path, an override already set in the environment, an existing directory,
  // ownership by the effective user, and a regular database file.
  if (!value.is_string()) throw ApiError(400, "wa_folder_invalid");
  std::string raw = text::strip(value.get<std::string>());
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7f) throw ApiError(400, "wa_folder_invalid");
  if (raw.empty() || raw.size() > 4096) throw ApiError(400, "wa_folder_invalid");
  // Only a leading tilde is expanded: it is replaced by HOME from the effective environment, so
  // "~/x" becomes HOME followed by "/x".
  if (raw[0] == '~') raw = config::get(config::effective_env(), "HOME") + raw.substr(1);
  std::filesystem::path p(raw);
  if (!p.is_absolute()) throw ApiError(400, "wa_folder_not_absolute");
  // A non-empty WHATSAPP_CONTAINER already in the process environment wins over the stored value.
  // The choice is therefore refused with 409 before any disk access.
  if (const char* fixed = std::getenv("WHATSAPP_CONTAINER"); fixed && *fixed)
    throw ApiError(409, "wa_folder_env");
  std::error_code ec;
  // canonical fails for a path that does not exist, so a missing folder ends as wa_folder_missing,
  // the same as one that is not a directory.
  std::filesystem::path dir = std::filesystem::canonical(p, ec);
  struct stat st {};
  if (ec || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) throw ApiError(400, "wa_folder_missing");
  if (st.st_uid != ::geteuid()) throw ApiError(400, "wa_folder_not_owned");
  struct stat db {};
  // lstat does not follow links, so a symbolic link named ChatStorage.sqlite counts as no
  // database.
  if (::lstat((dir / "ChatStorage.sqlite").c_str(), &db) != 0 || !S_ISREG(db.st_mode))
    throw ApiError(400, "wa_folder_no_db");
  // The resolved path is stored, and rebuild_env makes it visible through env().
  set_dotenv_value("WHATSAPP_CONTAINER", dir.string());
  s.rebuild_env();
  log::info("whatsapp: folder set");
  // The source is reopened only when the connector is switched on: it is closed first, checks
  // start only if the reopening succeeded, and the agent is dropped either way.
  if (config::connector_enabled(s.cfg.snapshot(), "whatsapp")) {
    s.close_source("whatsapp");
    if (s.open_source("whatsapp")) s.start_check_all();
    s.drop_agent();
  }
  return {{"ok", true}, {"container", dir.string()}};
}

json use_whatsapp_container(State& s, const std::string& dir) { return set_whatsapp_container(s, dir); }

// Splits on dots into numbers, so "1.10.2" becomes {1, 10, 2}. Any part that is not a non-negative
// integer turns the whole result into {0}, so "1.x" reads as 0.
std::vector<long long> version_tuple(const std::string& v) {
  std::vector<long long> out;
  for (const std::string& part : text::split(v, '.')) {
    long long n;
    if (!text::parse_int(part, n) || n < 0) return {0};
    out.push_back(n);
  }
  return out.empty() ? std::vector<long long>{0} : out;
}

// Vectors compare element by element, so 1.10 is newer than 1.9, and 1.2.1 is newer than 1.2. A
// malformed a reads as {0} and is never newer than any b.
bool version_newer(const std::string& a, const std::string& b) { return version_tuple(a) > version_tuple(b); }

// ---------------------------------------------------------------- checks

void State::check_all() {
  connectors::clear_cache();  // the engine without its own token depends on the sign-in
  // Shared is owned jointly by this call and every check thread, so a thread that finishes after
  // the wait has given up still writes to live memory.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, bool> done;
  };
  auto shared = std::make_shared<Shared>();
  auto srcs = sources();
  for (auto& [name, src] : srcs) {
    {
      std::lock_guard lock(shared->mu);
      // Each entry is set to false before its thread is spawned, so all_done cannot report true
      // while a check is still to start.
      shared->done[name] = false;
    }
    // May outlive the state (a check stuck in a library call): it touches the state only
    // through the lifeline.
    threads::spawn("check-" + name, [this, life = lifeline(), shared, name = name, src = src] {
      auto t0 = std::chrono::steady_clock::now();
      json result;
      bool ok = false;
      try {
        SourceStatus s = src->check();
        result = s.to_json();
        // ok serves only the log line; a status with no ok is logged as a fail.
        ok = s.ok.value_or(false);
      } catch (const std::exception& e) {
        // An exception from the check becomes a failed status carrying its message.
        result = st(false, e.what());
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      log::info("check {}: {} {:.1f}s", name, ok ? "ok" : "fail", secs);
      // A source switched off (or replaced) meanwhile keeps the status of its successor.
      life->run([&] {
        if (source(name) == src) set_status(name, result);
      });
      std::lock_guard lock(shared->mu);
      shared->done[name] = true;
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(shared->mu);
    // The deadline is check_timeout_s seconds from now, converted from fractional seconds to the
    // clock's own duration.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(check_timeout_s));
    auto all_done = [&] {
      return std::all_of(shared->done.begin(), shared->done.end(), [](auto& kv) { return kv.second; });
    };
    // In short slices, so that the end of the state is not held up by a slow check.
    while (!all_done() && std::chrono::steady_clock::now() < until) {
      // The wait is cut into slices of at most 100 ms, and stopping is checked between them. A
      // stop returns at once, without timeout statuses or the capability check.
      if (stopping()) return;
      shared->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                            all_done);
    }
    if (stopping()) return;
    // A source still unfinished at the deadline gets a timeout status, unless it was replaced
    // meanwhile. The lock is released around set_status, so finishing threads are not held behind
    // it; a late thread may still write its real result afterwards.
    for (auto& [name, finished] : shared->done) {
      if (finished) continue;
      log::info("check {}: timeout {}s", name, int(check_timeout_s));
      lock.unlock();
      if (source(name) == srcs[name]) set_status(name, st(false, i18n::t("check_timeout")));
      lock.lock();
    }
  }
  // Capabilities are checked on the same thread after the sources, so a single start_check_all
  // refreshes both.
  check_capabilities();
  log::info("check: capabilities done");
}

void State::start_check_all() {
  // The checks run on a spawned thread, so callers return without waiting for them.
  spawn("check", [this] { check_all(); });
}

json State::capabilities() const {
  // A copy is returned under the lock, so callers never read the map while it is being replaced.
  std::lock_guard lock(mu_);
  return capabilities_;
}

void State::check_capabilities() {
  // The previous capabilities are kept so a recent wiki result can be reused.
  json caps = capabilities();
  json out = json::object();
  // The user's own business connections.
  try {
    // The business connections' results are merged key by key. If they throw, they are left out,
    // so any of them in CHECKED_CAPS reads as "checking" again.
    json business = business_capabilities(*this);
    for (auto& [k, v] : business.items()) out[k] = v;
  } catch (const std::exception& e) {
    log::failure("capabilities", e);
  }
  // Project submissions.
  try {
    if (!signed_in()) {
      out["poc"] = st(false, i18n::t("cap_needs_ms"));
    } else if (auto cache = json_store::read_text(paths::HOME / "poc_cache.json")) {
      json j = json_store::read_json(paths::HOME / "poc_cache.json");
      size_t n = j.contains("msgs") && j["msgs"].is_array() ? j["msgs"].size() : 0;
      out["poc"] = st(true, i18n::t("cap_poc_detail", {{"n", n}}));
    } else {
      out["poc"] = st(true, i18n::t("cap_poc_lazy"));
      out["poc"]["stale"] = true;
    }
  } catch (const std::exception& e) {
    out["poc"] = st(false, e.what());
  }
  // The back-end knowledge base, at most every five minutes.
  double now = timefmt::now();
  // The wiki result is reused only when less than 300 s have passed since the last query and a
  // wiki entry exists. With a last query at t=1000, a check at t=1200 reuses it and one at t=1300
  // queries again.
  if (now - caps_checked_at_.load() < WIKI_TTL_S && caps.contains("wiki")) {
    out["wiki"] = caps["wiki"];
  } else {
    config::Env e = env();
    // The server is asked only when the user is signed in or an API key is set, and only when a
    // backend is available.
    if (!signed_in() && config::get(e, "BREVANT_API_KEY").empty()) {
      out["wiki"] = st(false, i18n::t("cap_needs_ms"));
    } else if (!backend::available(e)) {
      out["wiki"] = st(false, i18n::t("cap_no_server"));
    } else {
      try {
        http::Request rq;
        rq.url = backend::url(e, "/kb/status");
        rq.bearer = bearer();
        rq.timeout = 10;
        auto r = http::send(rq);
        if (r.status != 200) throw HttpError(r.status, "HTTP " + std::to_string(r.status));
        json j = r.json_body();
        // A missing or zero chunk count reads as an empty knowledge base. The build time is cut to
        // its first 10 characters.
        long long chunks = j.contains("chunks") && j["chunks"].is_number() ? j["chunks"].get<long long>() : 0;
        if (chunks == 0) {
          out["wiki"] = st(false, i18n::t("cap_wiki_empty"));
        } else {
          std::string built = j.contains("built") && j["built"].is_string() ? j["built"].get<std::string>() : "";
          out["wiki"] = st(true, i18n::t("cap_wiki_detail", {{"n", chunks}, {"at", built.substr(0, 10)}}));
        }
      } catch (const std::exception& ex) {
        // The failed status shows only the error's type, not its message.
        out["wiki"] = st(false, error_type(ex));
      }
    }
    // The timestamp advances only when the TTL has passed, so a query forced by a missing wiki
    // entry does not restart the 300 s window.
    if (now - caps_checked_at_.load() >= WIKI_TTL_S) caps_checked_at_ = now;
  }
  {
    std::lock_guard lock(mu_);
    // The whole map is replaced. tasks and context are not part of out; refresh_local_caps adds
    // them right after.
    capabilities_ = out;
  }
  refresh_local_caps();
}

void State::refresh_local_caps() {
  // These counts are local, so they are also refreshed on every /api/state request, unlike the
  // remote capabilities.
  json task_cap;
  try {
    json open = tasks::list_tasks("open");
    int over = 0;
    for (const auto& t : open) over += tasks::is_overdue(t) ? 1 : 0;
    // The detail counts the open tasks and how many of them are overdue; an empty list gets its
    // own message.
    task_cap = open.empty() ? st(true, i18n::t("cap_tasks_empty"))
                            : st(true, i18n::t("cap_tasks_detail", {{"n", static_cast<int>(open.size())}, {"over", over}}));
  } catch (const std::exception& e) {
    task_cap = st(false, e.what());
  }
  json context_cap;
  try {
    size_t n = context::count();
    context_cap = n ? st(true, i18n::t("cap_context_detail", {{"n", static_cast<int>(n)}}))
                    : st(true, i18n::t("cap_context_empty"));
  } catch (const std::exception& e) {
    context_cap = st(false, e.what());
  }
  std::lock_guard lock(mu_);
  capabilities_["tasks"] = task_cap;
  capabilities_["context"] = context_cap;
}

std::shared_ptr<Source> State::open_source(const std::string& name) {
  if (!opt_.open_sources) return nullptr;
  // The hook opens every source the current config and env allow. Only the named one is kept, and
  // the others are closed with close errors ignored. The result is null when the hook is unset or
  // the name is not among the opened sources.
  auto opened = opt_.open_sources(cfg.snapshot(), env());
  std::shared_ptr<Source> keep;
  for (auto& [n, src] : opened) {
    if (n == name) keep = src;
    else if (src) {
      try {
        src->close();
      } catch (const std::exception&) {
      }
    }
  }
  if (keep) {
    // The kept source is registered with an unknown "checking" status until the next check fills
    // it in.
    set_source(name, keep);
    set_status(name, st(std::nullopt, i18n::t("checking")));
  }
  return keep;
}

void State::close_source(const std::string& name) {
  // The source is unregistered and its status cleared before it is closed, so no reader finds it
  // mid-close. Errors from close are ignored.
  auto src = source(name);
  set_source(name, nullptr);
  set_status(name, nullptr);
  if (src) {
    try {
      src->close();
    } catch (const std::exception&) {
    }
  }
}

// ---------------------------------------------------------------- routes

void install_status_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/state", [&s](const httplib::Request& req, httplib::Response& res) {
    // ui_seen records when the page last polled.
    s.ui_seen = timefmt::now();
    // Task and context counts are refreshed on every poll; the remote capabilities are not.
    s.refresh_local_caps();
    json cfg = s.cfg.snapshot();
    config::Env env = s.env();
    json status = s.status();
    json out = json::object();

    json connectors = json::array();
    for (const char* name : SOURCE_NAMES) {
      json c = {{"name", name}, {"enabled", config::connector_enabled(cfg, name)}};
      // Every field of the source's status (such as ok and detail) is copied onto its row, after
      // name and enabled.
      if (status.contains(name))
        for (auto it = status[name].begin(); it != status[name].end(); ++it) c[it.key()] = it.value();
      connectors.push_back(c);
    }
    for (json& row : calendar_connector_rows(s)) connectors.push_back(std::move(row));
    out["connectors"] = connectors;
    out["model"] = config::get(env, "BREVANT_MODEL", "gpt-5.6-terra");
    out["via"] = backend::available(env) ? config::get(env, "BREVANT_BASE_URL") : "OpenAI";
    add_model_server_state(env, out);
    out["spent_cents"] = s.spent_cents();

    json list = s.conversation_heads(50, i18n::t("new_conversation"));
    out["conversations"] = list;
    auto cur = s.current();
    out["current"] = cur ? json(*cur) : json(nullptr);
    out["busy"] = s.busy.held();
    out["busy_info"] = s.busy_public();
    // The pending open is taken, so it is answered once. The flag tells whether the asker is the
    // phone.
    out["pending_open"] = s.take_pending_open(surface(req) == "phone");
    out["user_context"] = cfg.contains("user_context") && cfg["user_context"].is_string() ? cfg["user_context"] : json("");
    out["language"] = i18n::LANG();
    // dev is true when either variable is set to a non-empty value.
    out["dev"] = (std::getenv("BREVANT_HOME") && *std::getenv("BREVANT_HOME")) ||
                 (std::getenv("BREVANT_DEV") && *std::getenv("BREVANT_DEV"));
    out["morning_at"] = cfg.contains("morning_at") && cfg["morning_at"].is_string() ? cfg["morning_at"] : json("");
    out["metrics"] = {{"on", config::read_bool(cfg, "metrics_enabled", true)}};
    out["tours_seen"] = cfg.contains("tours_seen") && cfg["tours_seen"].is_object() ? cfg["tours_seen"] : json::object();
    long selected = 0;
    // A selection stored as a string stands for all chats and counts as 1, while a list counts its
    // entries, and teams channels are added on top. All WhatsApp chats plus 3 Telegram chats give
    // 4.
    for (const char* src : {"whatsapp", "telegram", "teams"}) {
      json sel = config::whitelist(cfg, src, std::nullopt);
      selected += sel.is_string() ? 1 : long(sel.size());
    }
    selected += long(config::whitelist(cfg, "teams_channels", std::nullopt).size());
    out["chats_selected"] = selected;
    out["integrations"] = connectors::listing();  // cached statuses only: no network here
    out["plaud"] = plaud_state(s);
    if (cfg.contains("features_seen")) out["features_seen"] = cfg["features_seen"];
    json voice = s.features();
    voice["mic"] = s.mic_ok.load();
    voice["on"] = config::read_bool(cfg, "voice_enabled", false);
    out["voice"] = voice;
    out["confirm_pending"] = s.confirm_pending();
    out["last_digest"] = s.last_digest();
    out["digest_audio_auto"] = config::read_bool(cfg, "digest_audio_auto", true);
    out["story"] = s.story_snapshot();
    out["story_format"] = s.story_mode();
    out["story_speed"] = s.story_speed();
    // money_weekly is on unless it is stored as exactly false.
    out["money_weekly"] = !(cfg.contains("money_weekly") && cfg["money_weekly"] == false);
    out["show_times"] = json::array();
    for (const auto& t : shows::slots(cfg)) out["show_times"].push_back(t);
    out["show_on_calendar"] = cfg.contains("show_on_calendar") && cfg["show_on_calendar"] == true;
    out["start_at_login"] = autostart::enabled();
    json caps = s.capabilities();
    json capl = json::array();
    for (const char* key : CAPABILITY_KEYS) {
      // Capabilities come out in CAPABILITY_KEYS order. An absent key listed in CHECKED_CAPS gets
      // a "checking" row with a null ok.
      if (!caps.contains(key)) {
        if (std::find_if(std::begin(CHECKED_CAPS), std::end(CHECKED_CAPS),
                         [&](const char* k) { return std::string_view(k) == key; }) != std::end(CHECKED_CAPS))
          capl.push_back({{"name", key}, {"ok", nullptr}, {"detail", i18n::t("checking")}});
        continue;  // capabilities whose stores are not part of this build are not listed
      }
      json c = {{"name", key}};
      for (auto it = caps[key].begin(); it != caps[key].end(); ++it) c[it.key()] = it.value();
      capl.push_back(c);
    }
    out["capabilities"] = capl;
    // Any non-empty l10n parameter is passed to phone_state as true.
    out["phone"] = phone_state(s, !param(req, "l10n").empty());
    out["watch"] = watch_status(s);
    reply_json(res, out);
  });

  svr.Get("/api/chats", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string source = param(req, "source");
    auto src = s.source(source);
    // Chats can be listed only for a source that is currently open.
    if (!src) throw ApiError(404, "connector disabled");
    json selection = config::whitelist(s.cfg.snapshot(), source, std::nullopt);
    // A selection stored as a string means every chat is enabled, so no per-chat entries are read.
    bool all = selection.is_string();
    std::map<std::string, json> chosen;
    // WhatsApp entries are keyed by jid, the others by id. Non-string ids are compared by their
    // JSON dump, so Telegram's 123 matches chat id "123".
    std::string key = source == "whatsapp" ? "jid" : "id";
    if (!all)
      for (const json& e : selection)
        if (e.is_object() && e.contains(key))
          chosen[e[key].is_string() ? e[key].get<std::string>() : e[key].dump()] = e;
    ListOptions lo;
    lo.refresh = param(req, "refresh") == "1";
    std::vector<Chat> chats = src->list_chats(lo);
    json out = json::array();
    for (const Chat& c : chats) {
      auto it = chosen.find(c.id);
      int tier = 1;
      // A chat without an entry, or whose entry has no integer tier, shows tier 1.
      if (it != chosen.end() && it->second.contains("tier") && it->second["tier"].is_number_integer())
        tier = it->second["tier"].get<int>();
      out.push_back({{"id", c.id},
                     {"name", c.name},
                     {"kind", c.kind},
                     {"last", c.last ? timefmt::local_date(*c.last) : ""},
                     {"enabled", all || it != chosen.end()},
                     {"tier", tier}});
    }
    reply_json(res, {{"all", all}, {"chats", out}});
  });

  svr.Post("/api/chats", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string source = body.value("source", "");
    // Only these three sources keep chat lists in the config.
    if (source != "whatsapp" && source != "telegram" && source != "teams")
      throw ApiError(400, "unknown source: " + source);
    std::string key = source == "whatsapp" ? "jid" : "id";
    json ids = body.contains("ids") && body["ids"].is_array() ? body["ids"] : json::array();
    json names = body.contains("names") && body["names"].is_object() ? body["names"] : json::object();
    std::set<std::string> personal;
    if (body.contains("personal") && body["personal"].is_array())
      for (const json& p : body["personal"]) personal.insert(p.is_string() ? p.get<std::string>() : p.dump());
    size_t count = 0;
    // The list is rebuilt from ids in the given order. Known entries keep all their fields, new
    // ones get a name from names or else the id, and ids left out are dropped.
    s.cfg.update_and_save([&](json& cfg) {
      std::map<std::string, json> old;
      if (cfg.contains(source) && cfg[source].is_array())
        for (const json& e : cfg[source])
          if (e.is_object() && e.contains(key)) old[e[key].is_string() ? e[key].get<std::string>() : e[key].dump()] = e;
      json fresh = json::array();
      for (const json& idv : ids) {
        std::string id = idv.is_string() ? idv.get<std::string>() : idv.dump();
        json entry;
        if (auto it = old.find(id); it != old.end()) {
          entry = it->second;
        } else {
          json keyval = id;
          long long n;
          // Numeric Telegram ids are stored as numbers, so "-100123" becomes -100123, which reads
          // back through its dump as the same id.
          if (source == "telegram" && text::parse_int(id, n)) keyval = n;
          std::string name = names.contains(id) && names[id].is_string() ? names[id].get<std::string>() : id;
          entry = {{key, keyval}, {"name", name}};
        }
        int tier = entry.contains("tier") && entry["tier"].is_number_integer() ? entry["tier"].get<int>() : 1;
        // Chats listed as personal get tier 2, an entry at tier 2 that is no longer personal drops
        // back to 1, and any other tier, such as 3, is kept.
        if (personal.count(id)) entry["tier"] = 2;
        else if (tier == 2) entry["tier"] = 1;
        fresh.push_back(entry);
      }
      cfg[source] = fresh;
      count = fresh.size();
    });
    reply_json(res, {{"ok", true}, {"count", count}});
  });

  // Requests are dispatched in this order: a WhatsApp container, an enabled switch, a
  // connector-specific action, and finally recheck.
  svr.Post(R"(/api/connectors/([A-Za-z0-9_\-]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1].str();
    json body;
    try {
      // An empty body raises the same 400 as a malformed one.
      if (text::strip(req.body).empty()) throw ApiError(400, "");
      body = body_json(req);  // an object, not too deep
    } catch (const ApiError&) {
      throw ApiError(400, "expected a JSON body");
    }
    if (name == "whatsapp" && body.contains("container")) {
      reply_json(res, set_whatsapp_container(s, body["container"]));
      return;
    }
    if (body.contains("enabled")) {
      static const std::set<std::string> known = {"whatsapp", "telegram", "teams", "mail", "calendar", "maccal"};
      if (!known.count(name)) throw ApiError(404, "unknown connector: " + name);
      // A non-boolean enabled counts as on unless it is null, so "no" or 0 switch the connector
      // on.
      bool on = body["enabled"].is_boolean() ? body["enabled"].get<bool>() : !body["enabled"].is_null();
      s.cfg.update_and_save([&](json& cfg) {
        if (!cfg.contains("connectors") || !cfg["connectors"].is_object()) cfg["connectors"] = json::object();
        cfg["connectors"][name] = on;
      });
      metrics::track_at(surface(req), "connector_toggle", {{"name", name}, {"on", on}}, s.user_props());
      // The calendar connectors are handed to calendar_switched instead of being opened as
      // sources.
      if (name == "calendar" || name == "maccal") {
        calendar_switched(s, name, on);
        reply_json(res, {{"ok", true}});
        return;
      }
      // A source is opened only if none is registered under the name; switching on an already open
      // one changes nothing but the config.
      if (on && !s.source(name)) {
        if (s.open_source(name)) s.start_check_all();
      } else if (!on) {
        s.close_source(name);
        // Switching off also purges the connector's messages from the index when a hook is set. A
        // purge failure is only logged, and the reply is still ok.
        if (s.purge_index_hook) {
          try {
            s.purge_index_hook(name);
          } catch (const std::exception& e) {
            log::failure("index purge", e);
          }
        }
      }
      reply_json(res, {{"ok", true}});
      return;
    }
    if (auto it = s.connector_actions.find(name); it != s.connector_actions.end()) {
      // An action that returns no answer falls through to recheck or the unknown-action error.
      if (auto answer = it->second(body, req)) {
        reply_json(res, *answer);
        return;
      }
    }
    if (body.value("action", "") == "recheck") {
      // Forgetting the capability time makes the next check query the wiki again instead of
      // reusing it.
      s.forget_capability_time();
      calendar_recheck_all(s);
      s.start_check_all();
      reply_json(res, {{"ok", true}});
      return;
    }
    throw ApiError(400, "unknown action");
  });

  svr.Get("/api/about", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"version", std::string(APP_VERSION)}});
  });

  svr.Get("/api/whatsnew", [&s](const httplib::Request&, httplib::Response& res) {
    json releases = json::array();
    std::string version(APP_VERSION);
    bool has_current = false;
    try {
      // A missing or malformed whatsnew.json is only logged, leaving the release list empty.
      auto text = json_store::read_text(s.static_dir() / "whatsnew.json");
      if (!text) throw IoError("whatsnew.json is missing");
      json j = json_store::parse(*text);
      std::string lang = i18n::LANG();
      for (const json& r : j.value("releases", json::array())) {
        json items = json::array();
        if (r.contains("items") && r["items"].is_object()) {
          // Each release's items are taken in the UI language, else in English, else left empty.
          if (r["items"].contains(lang)) items = r["items"][lang];
          else if (r["items"].contains("en")) items = r["items"]["en"];
        }
        std::string v = r.value("version", "");
        if (v == version) has_current = true;
        releases.push_back({{"version", v}, {"date", r.value("date", "")}, {"items", items}});
      }
    } catch (const std::exception& e) {
      log::failure("whatsnew", e);
    }
    json cfg = s.cfg.snapshot();
    std::string seen = cfg.contains("whatsnew_seen") && cfg["whatsnew_seen"].is_string()
                           ? cfg["whatsnew_seen"].get<std::string>()
                           : "";
    // On a first visit before the EULA is accepted, the current version is recorded as seen, so a
    // fresh install does not show its own release as new.
    if (seen.empty() && !config::eula_accepted(cfg)) {
      seen = version;
      s.cfg.update_and_save([&](json& c) { c["whatsnew_seen"] = version; });
    }
    // unseen is true only when the current version is listed and differs from the one seen.
    reply_json(res, {{"version", version},
                     {"releases", releases},
                     {"seen", seen},
                     {"unseen", has_current && seen != version}});
  });

  svr.Get("/api/setup", [&s](const httplib::Request&, httplib::Response& res) {
    config::Env env = s.env();
    bool signed_in = s.signed_in();
    json account = nullptr;
    // The account is asked for only when signed in and a hook is set; a failure leaves it null.
    if (signed_in && s.account_hook) {
      try {
        account = s.account_hook().second;
      } catch (const std::exception&) {
      }
    }
    json out = {{"eula", config::eula_accepted(s.cfg.snapshot())},
                {"token", !config::get(env, "BREVANT_API_KEY").empty() || signed_in},
                {"signed_in", signed_in},
                {"account", account},
                {"version", std::string(APP_VERSION)},
                {"server", backend::base_url(env)},
                {"update", nullptr}};
    // The version check has a 5 s timeout, and any failure leaves update null. An update is
    // offered only for a strictly newer version, and min_client_version is passed through as it
    // is.
    if (backend::available(env)) {
      try {
        http::Request rq;
        rq.url = backend::url(env, "/version");
        rq.timeout = 5;
        auto r = http::send(rq);
        json v = r.status == 200 ? r.json_body() : json::object();
        std::string latest = v.contains("latest_version") && v["latest_version"].is_string() ? v["latest_version"].get<std::string>() : "";
        if (!latest.empty() && version_newer(latest, std::string(APP_VERSION)))
          out["update"] = {{"version", latest}, {"url", v.value("download_url", "")}};
        if (v.contains("min_client_version")) out["required"] = v["min_client_version"];
      } catch (const std::exception&) {
      }
    }
    reply_json(res, out);
  });

  svr.Post("/api/setup", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    if (body.contains("eula") && body["eula"] == true)
      s.cfg.update_and_save([](json& c) { c["eula_accepted"] = timefmt::today(); });
    if (body.contains("token")) {
      // An empty or non-string token clears the stored one.
      std::string token = body["token"].is_string() ? text::strip(body["token"].get<std::string>()) : "";
      config::set_server_token(token.empty() ? std::nullopt : std::optional<std::string>(token));
      s.rebuild_env();
      // The agent is dropped so the next turn is made with the new credentials.
      s.drop_agent();
      if (!token.empty()) {
        config::Env env = s.env();
        // The token is already stored when it is checked with /me; a rejection or an unreachable
        // server changes only the reply.
        try {
          http::Request rq;
          rq.url = backend::url(env, "/me");
          rq.bearer = token;
          rq.timeout = 8;
          auto r = http::send(rq);
          if (r.status != 200) {
            reply_json(res, {{"ok", false}, {"detail", i18n::t("token_rejected")}});
            return;
          }
          json me = r.json_body();
          reply_json(res, {{"ok", true}, {"name", me.contains("name") ? me["name"] : json(nullptr)}});
          return;
        } catch (const std::exception& e) {
          reply_json(res, {{"ok", false}, {"detail", i18n::t("server_unreachable", {{"e", error_type(e)}})}});
          return;
        }
      }
    }
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/eula", [&s](const httplib::Request&, httplib::Response& res) {
    auto text = json_store::read_text(s.static_dir() / "eula.md");
    if (!text) throw NotFound("eula.md is missing");
    // Ampersands are escaped first, so the entities written for < and > are not escaped twice.
    std::string esc = text::replace_all(text::replace_all(text::replace_all(*text, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
    res.set_content("<pre style=\"white-space:pre-wrap;font:inherit\">" + esc + "</pre>", "text/html; charset=utf-8");
  });

  svr.Post("/api/settings", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    if (!body.is_object()) throw ApiError(400, "expected a JSON object");
    // Time settings are checked before anything is stored: a bad one leaves the file unchanged.
    if (body.contains("morning_at")) {
      const json& v = body["morning_at"];
      std::string t = v.is_string() ? text::strip(v.get<std::string>()) : "";
      // A null or empty value is allowed and clears the time.
      if (!v.is_null() && !t.empty() && !timefmt::valid_hhmm(t))
        throw ApiError(400, "morning_at: expected HH:MM (00:00 to 23:59)");
    }
    // Each setting is saved in its own update, so settings stored before a later failure, such as
    // start_at_login, stay saved.
    auto save = [&](const std::string& key, json value) {
      s.cfg.update_and_save([&](json& c) { c[key] = std::move(value); });
    };
    const std::string via = surface(req);
    // Truthiness: false, 0, "", null and an empty array or object are off, and everything else is
    // on.
    auto as_bool = [](const json& v) {
      if (v.is_boolean()) return v.get<bool>();
      if (v.is_number()) return v.get<double>() != 0;
      if (v.is_string()) return !v.get<std::string>().empty();
      return !v.is_null() && !v.empty();
    };
    if (body.contains("user_context")) {
      save("user_context", body["user_context"].is_string() ? body["user_context"] : json(""));
      s.drop_agent();
    }
    if (body.contains("story_speed")) {
      // The speed is clamped to 0.8–1.4, so 2 becomes 1.4, and a non-number gives 1.15.
      double v = body["story_speed"].is_number() ? std::clamp(body["story_speed"].get<double>(), 0.8, 1.4) : 1.15;
      save("story_speed", v);
      metrics::track_at(via, "setting_change", {{"key", "story_speed"}, {"value", fmt::format("{:g}", v)}});
    }
    if (body.contains("story_format")) {
      std::string f = body["story_format"].is_string() ? body["story_format"].get<std::string>() : "";
      // Any value other than "story" is stored as "podcast".
      save("story_format", f == "story" ? "story" : "podcast");
      metrics::track_at(via, "setting_change", {{"key", "story_format"}, {"value", f == "story" ? "story" : "podcast"}},
                        s.user_props());
    }
    if (body.contains("onb_done") && body["onb_done"] == true) save("onb_done", true);
    if (body.contains("show_on_calendar")) save("show_on_calendar", as_bool(body["show_on_calendar"]));
    if (body.contains("show_times")) {
      // Typed as text ("9:00" is not a time; "13:00, 17:30" is two); a list is read the same way.
      const json& v = body["show_times"];
      std::string typed;
      if (v.is_string()) typed = v.get<std::string>();
      else if (v.is_array())
        for (const json& x : v)
          if (x.is_string()) typed += x.get<std::string>() + " ";
      json list = json::array();
      // parse_times decides which typed times are valid, and only those are stored.
      for (const auto& t : shows::parse_times(typed)) list.push_back(t);
      save("show_times", list);
    }
    if (body.contains("morning_at")) {
      const json& v = body["morning_at"];
      std::string at = v.is_string() ? text::strip(v.get<std::string>()) : "";
      save("morning_at", at);
      metrics::track_at(via, "setting_change", {{"key", "morning_at"}, {"value", at.empty() ? "cleared" : "set"}},
                        s.user_props());
    }
    if (body.contains("features_seen") && body["features_seen"].is_array()) {
      json list = json::array();
      for (const json& x : body["features_seen"]) {
        // At most 100 entries are kept, each cut to 40 characters, and non-strings are stored as
        // their dump.
        if (list.size() >= 100) break;
        list.push_back(text::cut(x.is_string() ? x.get<std::string>() : x.dump(), 40, ""));
      }
      save("features_seen", list);
    }
    if (body.contains("metrics_enabled")) {
      bool on = as_bool(body["metrics_enabled"]);
      save("metrics_enabled", on);
      // Events the user asked not to send never leave later.
      if (!on) metrics::clear();
    }
    if (body.contains("voice_enabled")) save("voice_enabled", as_bool(body["voice_enabled"]));
    if (body.contains("digest_audio_auto")) {
      bool on = as_bool(body["digest_audio_auto"]);
      save("digest_audio_auto", on);
      metrics::track_at(via, "setting_change", {{"key", "digest_audio_auto"}, {"value", on ? "on" : "off"}},
                        s.user_props());
    }
    if (body.contains("money_weekly")) save("money_weekly", as_bool(body["money_weekly"]));
    if (body.contains("start_at_login")) {
      try {
        // The login item lives outside the config. An IoError becomes a 500, and the settings
        // after it are not applied.
        autostart::set(as_bool(body["start_at_login"]), autostart::this_program());
      } catch (const IoError& e) {
        throw ApiError(500, e.what());
      }
    }
    if (body.contains("watch_enabled")) {
      bool on = as_bool(body["watch_enabled"]);
      s.cfg.update_and_save([&](json& c) {
        c["watch_enabled"] = on;
        // Switching watching on also records the current UTC time as its last run.
        if (on) c["watch_last_at"] = timefmt::iso_utc(timefmt::now());
      });
      metrics::track_at(via, "setting_change", {{"key", "watch_enabled"}, {"value", on ? "on" : "off"}},
                        s.user_props());
    }
    if (body.contains("watch_every_min")) {
      long long n = 15;
      const json& v = body["watch_every_min"];
      // A number is truncated toward zero, and an unparsable string keeps 15. The result is
      // clamped to 15–30, so 60 becomes 30 and 5 becomes 15.
      if (v.is_number()) n = (long long)v.get<double>();
      else if (v.is_string()) text::parse_int(text::strip(v.get<std::string>()), n);
      save("watch_every_min", std::clamp<long long>(n, 15, 30));
    }
    // The version is stored only when the value is truthy, cut to 16 characters.
    if (body.contains("whatsnew_seen") && as_bool(body["whatsnew_seen"])) {
      const json& v = body["whatsnew_seen"];
      save("whatsnew_seen", text::cut(v.is_string() ? v.get<std::string>() : v.dump(), 16, ""));
    }
    if (body.contains("tours_seen") && body["tours_seen"].is_object()) {
      json m = json::object();
      // Only the four known tours are kept, and only when they are exactly true.
      for (const char* k : {"conn", "chats", "chat", "team"})
        if (body["tours_seen"].contains(k) && body["tours_seen"][k] == true) m[k] = true;
      save("tours_seen", m);
    }
    if (body.contains("model_server")) save_model_server(s, body["model_server"]);
    if (body.contains("language") && body["language"].is_string()) {
      std::string lang = body["language"].get<std::string>();
      // Only a language listed in LANGS is applied. The change drops the agent, forgets the
      // capability time, marks every open source as checking and starts the checks again, so all
      // details return in the new language.
      if (std::find(i18n::LANGS.begin(), i18n::LANGS.end(), lang) != i18n::LANGS.end()) {
        save("language", lang);
        i18n::set_lang(lang);
        metrics::track_at(via, "lang_change", {{"to", lang}}, s.user_props());
        s.drop_agent();
        s.forget_capability_time();
        for (auto& [name, src] : s.sources()) s.set_status(name, st(std::nullopt, i18n::t("checking")));
        s.start_check_all();
      }
    }
    reply_json(res, {{"ok", true}});
  });

  svr.Post("/api/logout", [&s](const httplib::Request&, httplib::Response& res) {
    if (s.logout_hook) {
      try {
        // A failing logout hook is only logged; the local sign-out goes ahead.
        s.logout_hook();
      } catch (const std::exception& e) {
        log::failure("logout", e);
      }
    }
    config::set_server_token(std::nullopt);
    s.rebuild_env();
    s.drop_agent();
    // Teams, when open, is marked signed out right away instead of waiting for its next check.
    if (s.source("teams")) s.set_status("teams", st(false, i18n::t("signed_out")));
    connectors::clear_cache();  // the engine may have worked through the sign-in
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/whisper", [&s](const httplib::Request&, httplib::Response& res) {
    reply_json(res, transcribe::status(config::whisper(s.cfg.snapshot())));
  });

  svr.Post("/api/whisper/download", [&s](const httplib::Request&, httplib::Response& res) {
    try {
      transcribe::download_model(config::whisper(s.cfg.snapshot()));
    } catch (const ValueError& e) {
      // A ValueError from the download becomes a 400 with its message.
      throw ApiError(400, e.what());
    }
    reply_json(res, {{"ok", true}});
  });

  // The local embedding model: files, runtime, download progress and the index's vectors.
  svr.Get("/api/embed", [](const httplib::Request&, httplib::Response& res) {
    json j = embed::status();
    // The index's vector and pending counts are added to the model's status.
    auto c = msg_index::vector_counts();
    j["vectors"] = c.vectors;
    j["pending"] = c.pending;
    reply_json(res, j);
  });

  svr.Post("/api/embed/download", [](const httplib::Request&, httplib::Response& res) {
    embed::start_download();
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/diagnostics/whatsapp", [&s](const httplib::Request&, httplib::Response& res) {
    auto src = s.source("whatsapp");
    // The report is null-checked because the source may be off or may lack the diagnostics
    // capability; either case gets the same text.
    auto* diag = src ? capability<HasDiagnostics>(*src) : nullptr;
    if (!diag) {
      reply_json(res, {{"report", "Источник WhatsApp выключен."}});
      return;
    }
    std::string report;
    try {
      report = diag->diagnostics();
    } catch (const std::exception& e) {
      // A failure of the diagnostics is written into the report, and the reply is still sent with
      // 200.
      report = "## WhatsApp diagnostics\nОШИБКА " + std::string(error_type(e)) + ": " + e.what();
    }
    reply_json(res, {{"report", report}});
  });
}

}  // namespace kelvory::server
