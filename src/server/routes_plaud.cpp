// The voice recorder's recordings: the connector actions (sign in, status, sign out, sync now),
// the recordings block of /api/state, the diagnostics report, the hourly autosync step of the
// scheduler, and the mirror's listing, search and transcripts for the page.
//
// One syncing flag per state, shared by the action and the autosync, keeps two syncs from
// overlapping. A sync runs on its own thread and may outlive the state: it holds the flag and
// the state's lifeline, never the state.
#include "server/routes_plaud.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include "connectors/plaud.h"
#include "connectors/plaud_store.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

struct Sync {
  std::atomic<bool> syncing{false};
  std::atomic<double> autosync_at{0};  // the last autosync start
};

// The sync record of a state, found by its lifeline (which outlives the state while a sync
// thread holds it, so a new state at the same address never inherits an old record).
std::shared_ptr<Sync> sync_of(State& s) {
  static std::mutex mu;
  static std::map<const Lifeline*, std::pair<std::weak_ptr<Lifeline>, std::shared_ptr<Sync>>> records;
  auto life = s.lifeline();
  std::lock_guard lock(mu);
  for (auto it = records.begin(); it != records.end();) {
    if (it->second.first.expired()) it = records.erase(it);
    else ++it;
  }
  auto& rec = records[life.get()];
  if (!rec.second || rec.first.lock() != life) rec = {life, std::make_shared<Sync>()};
  return rec.second;
}

// Starts a sync unless one runs; false when one was running.
bool start_sync(State& s) {
  auto rec = sync_of(s);
  bool expected = false;
  if (!rec->syncing.compare_exchange_strong(expected, true)) return false;
  auto life = s.lifeline();
  try {
    threads::spawn("plaud-sync", [rec, life] {
      struct Clear {
        std::atomic<bool>* f;
        ~Clear() { *f = false; }
      } clear{&rec->syncing};
      try {
        json r = plaud_store::sync({}, plaud_store::MAX_NEW, [life] { return life->stopping(); });
        int added = r.value("new", 0), errors = r.value("errors", 0);
        if (added > 0) log::info("plaud sync: +{} записей", added);
        if (errors > 0) log::warn("plaud sync: {} recording(s) failed, retried next time", errors);
      } catch (const std::exception& e) {
        log::failure("plaud sync", e);
      }
    });
  } catch (...) {
    rec->syncing = false;
    throw;
  }
  return true;
}

std::string action_of(const json& body) {
  std::string action = body.contains("action") && body["action"].is_string() ? body["action"].get<std::string>() : "";
  for (const char* k : {"login", "status", "logout", "sync"})
    if (body.contains(k) && body[k] == true) action = k;
  return action;
}

}  // namespace

json plaud_state(State& s) {
  json out = {{"connected", false}};
  bool connected = false;
  try {
    connected = plaud::connected();
  } catch (const std::exception&) {
    return out;  // the connection cannot be tested: not connected
  }
  out["connected"] = connected;
  if (!connected) return out;
  try {
    long long files = plaud_store::count();
    auto last = plaud_store::last_sync();
    out["files"] = files;
    out["last_sync"] = last ? timefmt::local(*last, "%H:%M") : "";
  } catch (const std::exception&) {
    // the mirror cannot be read: its keys are left out
  }
  out["syncing"] = plaud_syncing(s);
  return out;
}

bool plaud_syncing(State& s) { return sync_of(s)->syncing.load(); }

void plaud_autosync_tick(State& s) {
  auto rec = sync_of(s);
  double now = timefmt::now();
  if (now - rec->autosync_at.load() < PLAUD_AUTOSYNC_S || rec->syncing.load()) return;
  if (!plaud::connected()) return;
  rec->autosync_at = now;
  start_sync(s);
}

void install_plaud_routes(State& s, httplib::Server& svr) {
  s.connector_actions["plaud"] = [&s](const json& body, const httplib::Request&) -> std::optional<json> {
    std::string action = action_of(body);
    if (action == "login") {
      try {
        return plaud::login_start();
      } catch (const std::exception& e) {
        throw ApiError(400, e.what());
      }
    }
    if (action == "status") return plaud::login_status();
    if (action == "logout") {
      plaud::logout();
      return json{{"ok", true}};
    }
    if (action == "sync") {
      if (!start_sync(s)) return json{{"ok", true}, {"already", true}};
      return json{{"ok", true}};
    }
    return std::nullopt;
  };

  svr.Get("/api/diagnostics/plaud", [](const httplib::Request&, httplib::Response& res) {
    reply_json(res, {{"report", plaud::diagnostics()}});
  });

  // The page's Recordings screen: the catalogue (days: 14 by default, 0 = all; q: title filter).
  svr.Get("/api/recordings", [](const httplib::Request& req, httplib::Response& res) {
    long long days = 14;
    if (std::string d = text::strip(param(req, "days")); !d.empty() && !text::parse_int(d, days))
      throw ApiError(400, "days must be a whole number");
    std::optional<int> window;
    if (days > 0) window = int(std::min<long long>(days, 36500));
    std::optional<std::string> q;
    if (std::string t = text::strip(param(req, "q")); !t.empty()) q = t;
    reply_json(res, {{"items", plaud_store::catalog(window, q, plaud_store::CATALOG_MAX)},
                     {"total", plaud_store::count()}});
  });
  svr.Get("/api/recordings/search", [](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, {{"hits", plaud_store::search(param(req, "q"), plaud_store::SEARCH_MAX)}});
  });
  svr.Get(R"(/api/recordings/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    auto rec = plaud_store::transcript(req.matches[1].str());
    if (!rec) throw ApiError(404, "recording not found");
    reply_json(res, *rec);
  });
}

}  // namespace kelvory::server
