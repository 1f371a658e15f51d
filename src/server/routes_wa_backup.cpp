// WhatsApp from an iPhone: the Connections screen makes a backup of a connected phone (or takes
// an existing backup folder), asks for the backup password when the backup is encrypted, and
// takes the WhatsApp files out into the private container the WhatsApp source then reads.
//
// One job at a time, on its own thread: "backup" (idevicebackup2 running, with its percentage),
// "extract" (files taken out), then "done" or a stop state ("password", "no_device", "trust",
// "error", ...). The password lives in the job's memory only for its extraction.
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>

#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/routes_wa_backup.h"
#include "server/server.h"
#include "sources/ios_backup.h"
#include "sources/wa_backup.h"

namespace kelvory::server {

namespace {

constexpr size_t MAX_PASSWORD = 256;
constexpr size_t MAX_PATH_CHARS = 4096;

void metric(State&, const std::string& name, const json& props) { metrics::track(name, props); }

struct Job {
  std::mutex mu;
  std::string phase = "idle";  // idle, backup, extract, password, done, error
  std::string code;            // the stop state: no_device, trust, password, wrong_password, ...
  std::string detail;          // short text from the program or the extraction (never a secret)
  int percent = 0;
  std::string folder;          // the backup folder awaiting its password
  std::atomic<bool> cancel{false};
  bool running = false;
  double finished = 0;

  json to_json() {
    std::lock_guard lock(mu);
    return {{"phase", phase}, {"code", code}, {"detail", detail}, {"percent", percent},
            {"folder", folder}, {"running", running}, {"finished", finished}};
  }
  void set(const std::string& p, const std::string& c = "", const std::string& d = "") {
    std::lock_guard lock(mu);
    phase = p;
    code = c;
    detail = text::cut(d, ios_backup::DETAIL_CHARS, "…");
  }
};

Job& job() {
  static Job j;
  return j;
}

constexpr int SCHEDULE_TICK_S = 30;            // how often the scheduled backup looks at the clock
constexpr int SCHEDULE_HOURS[] = {0, 6, 12, 24, 48};  // offered intervals; 0 = off

// config.yaml `wa_backup`: {every_h, udid, network, last}. The phone of the last backup made
// here, and the time of the last good one.
json schedule_cfg(State& s) {
  json c = s.cfg.get("wa_backup", json::object());
  return c.is_object() ? c : json::object();
}

void schedule_update(State& s, const std::function<void(json&)>& f) {
  s.cfg.update_and_save([&](json& cfg) {
    json& c = cfg["wa_backup"];
    if (!c.is_object()) c = json::object();
    f(c);
  });
}

std::string str(const json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

// Takes the WhatsApp files out of `folder` and points the WhatsApp source at the container.
void extract_step(State& s, const std::string& folder, std::string password) {
  Job& j = job();
  struct Scrub {
    std::string& p;
    ~Scrub() {
      if (!p.empty()) OPENSSL_cleanse(p.data(), p.size());
    }
  } scrub{password};
  {
    std::lock_guard lock(j.mu);
    j.phase = "extract";
    j.code.clear();
    j.detail.clear();
    j.percent = 0;
  }
  wa_backup::Options opt;
  if (!password.empty()) opt.password = password;
  opt.cancelled = [&] { return j.cancel.load() || s.stopping(); };
  opt.progress = [&](const wa_backup::Progress& p) {
    std::lock_guard lock(j.mu);
    j.percent = p.total ? int(p.done * 100 / p.total) : 100;
  };
  try {
    auto res = wa_backup::extract(folder, opt);
    try {
      use_whatsapp_container(s, res.container.string());
    } catch (const ApiError& e) {
      // WHATSAPP_CONTAINER fixed by the process environment: the container is ready but unused.
      log::warn("wa_backup: container not switched: {}", e.what());
    }
    {
      std::lock_guard lock(j.mu);
      j.phase = "done";
      j.folder.clear();
      j.percent = 100;
      j.detail = std::to_string(res.files);
    }
    metric(s, "wa_backup_done", {{"encrypted", bool(opt.password)}});
  } catch (const wa_backup::BackupError& e) {
    std::lock_guard lock(j.mu);
    if (e.code() == "password_needed" || e.code() == "wrong_password") {
      j.phase = "password";
      j.folder = folder;  // kept for the password; the last good container stays
    } else {
      j.phase = e.code() == "cancelled" ? "idle" : "error";
      j.folder.clear();
    }
    j.code = e.code();
    j.detail = text::cut(e.what(), ios_backup::DETAIL_CHARS, "…");
    log::info("wa_backup: {}", e.code());
  }
}

void start(State& s, std::function<void()> work) {
  Job& j = job();
  {
    std::lock_guard lock(j.mu);
    if (j.running) throw ApiError(409, "wa_backup_busy");
    j.running = true;
  }
  j.cancel = false;
  s.spawn("wa-backup", [&s, work = std::move(work)] {
    Job& jb = job();
    try {
      work();
    } catch (const std::exception& e) {
      log::failure("wa_backup", e);
      jb.set("error", "failed", e.what());
    }
    std::lock_guard lock(jb.mu);
    jb.running = false;
    jb.finished = timefmt::now();
  });
}

// The backup job: idevicebackup2 into DATA/ios_backup, then the extraction. A backup that
// reached the phone remembers it for the scheduled backup.
void start_backup(State& s, const std::string& udid, bool network) {
  start(s, [&s, udid, network] {
    Job& j = job();
    {
      std::lock_guard lock(j.mu);
      j.phase = "backup";
      j.code.clear();
      j.detail.clear();
      j.percent = 0;
      j.folder.clear();
    }
    auto out = ios_backup::run(
        udid, network, ios_backup::default_dir(),
        [&](int pct) {
          std::lock_guard lock(j.mu);
          j.percent = pct;
        },
        [&] { return j.cancel.load() || s.stopping(); });
    if (out.state != "done") {
      j.set(out.state == "cancelled" ? "idle" : "error", out.state, out.detail);
      metric(s, "wa_backup_failed", {{"state", out.state}});
      return;
    }
    std::string device = udid.empty() ? out.folder.filename().string() : udid;
    schedule_update(s, [&](json& c) {
      c["udid"] = device;
      c["network"] = network;
      c["last"] = timefmt::now();
    });
    extract_step(s, out.folder.string(), "");
  });
}

// Every SCHEDULE_TICK_S: when a scheduled backup is due, no job runs and the phone is reachable
// (listed by cable or network), a backup starts; otherwise it is tried at the next tick.
void schedule_loop(State& s) {
  while (!s.stopping()) {
    for (int i = 0; i < SCHEDULE_TICK_S * 10 && !s.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (s.stopping()) return;
    try {
      json c = schedule_cfg(s);
      int every = c.value("every_h", 0);
      std::string udid = c.value("udid", "");
      double last = c.contains("last") && c["last"].is_number() ? c["last"].get<double>() : 0;
      if (every <= 0 || udid.empty() || timefmt::now() - last < every * 3600.0) continue;
      {
        std::lock_guard lock(job().mu);
        if (job().running || job().phase == "password") continue;
      }
      std::optional<bool> network;
      for (const auto& d : ios_backup::devices())
        if (d.udid == udid) network = d.network;
      if (!network) continue;
      log::info("wa_backup: scheduled backup");
      start_backup(s, udid, *network);
    } catch (const std::exception& e) {
      log::failure("wa_backup schedule", e);
    }
  }
}

json _job_state() {
  json out = job().to_json();
  if (auto c = wa_backup::newest_container())
    if (auto meta = wa_backup::container_meta(*c)) out["backup"] = {{"device", (*meta)["device"]}, {"name", (*meta)["name"]},
                                                                   {"at", (*meta)["at"]}, {"encrypted", (*meta)["encrypted"]}};
  out["tool"] = process::which(ios_backup::BACKUP_PROGRAM).has_value();
  return out;
}

}  // namespace

json wa_backup_state(State& s) {
  json out = _job_state();
  json c = schedule_cfg(s);
  // The schedule is offered once a backup made here reached the phone.
  out["schedule"] = {{"every_h", c.value("every_h", 0)}, {"offered", !c.value("udid", std::string()).empty()}};
  return out;
}

void install_wa_backup_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/wa_backup", [&s](const httplib::Request&, httplib::Response& res) { reply_json(res, wa_backup_state(s)); });
  s.spawn("wa-backup-schedule", [&s] { schedule_loop(s); });

  svr.Get("/api/wa_backup/devices", [](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    try {
      for (const auto& d : ios_backup::devices()) list.push_back({{"udid", d.udid}, {"network", d.network}});
    } catch (const NotFound&) {
      reply_json(res, {{"devices", list}, {"code", "missing_tool"}});
      return;
    }
    reply_json(res, {{"devices", list}});
  });

  // Makes a backup now: {udid?, network?}; then takes the WhatsApp files out of it.
  svr.Post("/api/wa_backup/backup", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string udid = str(body, "udid");
    for (char c : udid)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) throw ApiError(400, "wa_backup_bad_device");
    if (udid.size() > 64) throw ApiError(400, "wa_backup_bad_device");
    bool network = body.contains("network") && body["network"] == true;
    start_backup(s, udid, network);
    reply_json(res, {{"ok", true}});
  });

  // The scheduled backup: {every_h} among the offered intervals (0 switches it off). Offered once
  // a backup made here reached the phone.
  svr.Post("/api/wa_backup/schedule", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    if (!body.contains("every_h") || !body["every_h"].is_number_integer()) throw ApiError(400, "wa_backup_bad_schedule");
    int h = body["every_h"].get<int>();
    if (std::find(std::begin(SCHEDULE_HOURS), std::end(SCHEDULE_HOURS), h) == std::end(SCHEDULE_HOURS))
      throw ApiError(400, "wa_backup_bad_schedule");
    schedule_update(s, [&](json& c) { c["every_h"] = h; });
    reply_json(res, {{"ok", true}, {"every_h", h}});
  });

  // Uses an existing backup folder: {path, password?}.
  svr.Post("/api/wa_backup/folder", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string raw = text::strip(str(body, "path"));
    if (raw.empty() || raw.size() > MAX_PATH_CHARS) throw ApiError(400, "wa_backup_bad_folder");
    for (unsigned char c : raw)
      if (c < 0x20 || c == 0x7f) throw ApiError(400, "wa_backup_bad_folder");
    if (raw[0] == '~') raw = config::get(config::effective_env(), "HOME") + raw.substr(1);
    std::filesystem::path p(raw);
    std::error_code ec;
    if (!p.is_absolute() || !std::filesystem::is_regular_file(p / "Manifest.plist", ec))
      throw ApiError(400, "wa_backup_not_backup");
    std::string password = str(body, "password");
    if (password.size() > MAX_PASSWORD) throw ApiError(400, "wa_backup_bad_password");
    std::string folder = std::filesystem::canonical(p, ec).string();
    if (ec) throw ApiError(400, "wa_backup_not_backup");
    start(s, [&s, folder, password]() mutable { extract_step(s, folder, std::move(password)); });
    reply_json(res, {{"ok", true}});
  });

  // The password of the encrypted backup the job stopped at: {password}.
  svr.Post("/api/wa_backup/password", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string password = str(body, "password");
    if (password.empty() || password.size() > MAX_PASSWORD) throw ApiError(400, "wa_backup_bad_password");
    std::string folder;
    {
      std::lock_guard lock(job().mu);
      if (job().phase != "password" || job().folder.empty()) throw ApiError(409, "wa_backup_no_pending");
      folder = job().folder;
    }
    start(s, [&s, folder, password]() mutable { extract_step(s, folder, std::move(password)); });
    reply_json(res, {{"ok", true}});
  });

  svr.Post("/api/wa_backup/cancel", [](const httplib::Request&, httplib::Response& res) {
    Job& j = job();
    j.cancel = true;
    {
      std::lock_guard lock(j.mu);
      if (!j.running && j.phase == "password") {
        j.phase = "idle";
        j.folder.clear();
        j.code.clear();
      }
    }
    reply_json(res, {{"ok", true}});
  });
}

}  // namespace kelvory::server
