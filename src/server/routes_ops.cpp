// Operations: product metrics (the sender's hooks, the launch record, the page's and the phone's
// events) and the self-update endpoints.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>

#include "core/backend.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/version.h"
#include "ops/metrics.h"
#include "ops/update.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace fs = std::filesystem;

// Metrics stay on unless metrics_enabled is explicitly false.
bool State::metrics_on() const {
  return cfg.read([](const json& c) { return config::read_bool(c, "metrics_enabled", true); });
}

// Properties sent with the launch record: language, enabled connectors and a few settings flags.
json State::user_props() const {
  json c = cfg.snapshot();
  json connectors = json::array();
  // Only the enabled ones among these six connector names are listed.
  for (const char* name : {"whatsapp", "telegram", "teams", "mail", "calendar", "maccal"})
    if (config::connector_enabled(c, name)) connectors.push_back(name);
  bool paired = false;
  // A failed secret read leaves phone_paired false instead of failing the launch.
  try {
    auto secret = config::secret_get("phone_secret");
    paired = secret && !secret->empty();
  } catch (const std::exception&) {
  }
  // morning_set is true only when morning_at is a string that is not blank.
  std::string morning = c.contains("morning_at") && c["morning_at"].is_string() ? c["morning_at"].get<std::string>() : "";
  return {{"lang", std::string(i18n::LANG())},
          {"connectors", connectors},
          {"watch_on", config::read_bool(c, "watch_enabled", true)},
          {"morning_set", !text::strip(morning).empty()},
          {"audio_auto", config::read_bool(c, "digest_audio_auto", true)},
          {"story_format", story_mode()},
          {"phone_paired", paired}};
}

// Returns a stable 32-character hex device id, creating and saving one on first use.
std::string State::metrics_device() {
  json id = cfg.get("metrics_device", "");
  // Fast path: an existing 32-character id is returned without a write.
  if (id.is_string() && id.get<std::string>().size() == 32) return id.get<std::string>();
  std::string fresh;
  // Checked again inside the update, so an id stored in the meantime is kept instead of replaced;
  // anything not exactly 32 characters long is replaced.
  cfg.update_and_save([&](json& c) {
    if (c.contains("metrics_device") && c["metrics_device"].is_string() && c["metrics_device"].get<std::string>().size() == 32)
      fresh = c["metrics_device"].get<std::string>();
    else
      c["metrics_device"] = fresh = random_hex(32);
  });
  return fresh;
}

// Each getter runs its read inside life->run and returns false or an empty string unless that
// inner lambda executes.
void State::start_metrics(bool sender) {
  metrics::Setup m;
  auto life = lifeline();
  m.owner = this;
  m.sender = sender;
  m.on = [this, life] {
    bool on = false;
    life->run([&] { on = metrics_on(); });
    return on;
  };
  m.base_url = [this, life] {
    std::string base;
    life->run([&] { base = backend::base_url(env()); });
    return base;
  };
  m.token = [this, life] {
    std::string t;
    life->run([&] { t = bearer(); });
    return t;
  };
  m.device_id = [this, life] {
    std::string id;
    life->run([&] { id = metrics_device(); });
    return id;
  };
  // The language is read directly, without the lifeline.
  m.lang = [] { return std::string(i18n::LANG()); };
  metrics::start(std::move(m));

  // The launch record; the stored version also shows whether users actually update.
  metrics::track("app_open", {{"how", "launch"}}, user_props());
  // The running version is compared with the one saved at the previous launch.
  std::string running(APP_VERSION);
  json last = cfg.get("last_version", "");
  std::string prev = last.is_string() ? last.get<std::string>() : "";
  // app_update is sent only when an earlier version was recorded and differs; the very first
  // launch records its version silently.
  if (!prev.empty() && prev != running) metrics::track("app_update", {{"from", prev}, {"to", running}});
  // Saved only on change; a failed save is logged so startup goes on.
  if (prev != running) {
    try {
      cfg.update_and_save([&](json& c) { c["last_version"] = running; });
    } catch (const std::exception& e) {
      log::failure("metrics", e);
    }
  }
}

namespace {

// Update information from the back-end: {latest, url} or the error type name.
struct Latest {
  // Both stay null when the back-end's reply lacks the field.
  json latest = nullptr, url = nullptr;
  bool outdated = false;
};

// Any status other than 200 throws HttpError; a reply that is not JSON fails in json_body.
Latest ask_latest(const config::Env& env, double timeout) {
  http::Request rq;
  rq.url = backend::url(env, "/version");
  rq.timeout = timeout;
  auto r = http::send(rq);
  if (r.status != 200) throw HttpError(r.status, "HTTP " + std::to_string(r.status));
  json v = r.json_body();
  Latest out;
  if (v.contains("latest_version")) out.latest = v["latest_version"];
  if (v.contains("download_url")) out.url = v["download_url"];
  // outdated only when latest is a string that version_newer rates above APP_VERSION.
  out.outdated = out.latest.is_string() && version_newer(out.latest.get<std::string>(), std::string(APP_VERSION));
  return out;
}

}  // namespace

void install_ops_routes(State& s, httplib::Server& svr) {
  // Accepts event batches from the page or the phone and hands them to metrics::add.
  svr.Post("/api/metrics", [](const httplib::Request& req, httplib::Response& res) {
    // A blank body is refused before parsing.
    if (text::strip(req.body).empty()) throw ApiError(400, "expected a JSON body");
    json body;
    try {
      body = body_json(req);
    } catch (const ApiError& e) {
      // Valid JSON that is not an object, or not JSON at all.
      bool parsed = json::accept(req.body);
      throw ApiError(400, parsed ? "expected an object" : "expected a JSON body");
    }
    if (!body.contains("events") || !body["events"].is_array()) throw ApiError(400, "events must be a list");
    // Only "phone" is kept; any other or missing platform becomes "mac".
    std::string platform = body.value("platform", json("")) == "phone" ? "phone" : "mac";
    json meta = json::object();
    // Only these three keys are copied into meta; the rest of the body besides events is ignored.
    for (const char* k : {"app_version", "device_id", "lang"})
      if (body.contains(k)) meta[k] = body[k];
    metrics::add(body["events"], platform, meta);
    reply_json(res, {{"ok", true}});
  });

  // Combines the install check, the updater's current state and, when a back-end is configured,
  // the latest version.
  svr.Get("/api/update", [&s](const httplib::Request&, httplib::Response& res) {
    auto check = update::can_install();
    json out = {{"version", std::string(APP_VERSION)}, {"latest", nullptr}, {"url", nullptr},
                {"can_install", check.ok}, {"why", check.reason}};
    json st = update::state();
    // Keys from update::state overwrite the defaults set just above.
    for (auto& [k, v] : st.items()) out[k] = v;
    config::Env env = s.env();
    // Without a back-end, latest and url stay null and outdated is left out.
    if (backend::available(env)) {
      try {
        Latest l = ask_latest(env, 8);
        out["latest"] = l.latest;
        out["url"] = l.url;
        out["outdated"] = l.outdated;
      } catch (const std::exception& e) {
        // An update's own failure stays visible over a failed check.
        if (st.value("stage", "") != "error") out["error"] = error_type(e);
      }
    }
    reply_json(res, out);
  });

  svr.Post("/api/update", [&s](const httplib::Request&, httplib::Response& res) {
    auto check = update::can_install();
    if (!check.ok) throw ApiError(400, check.reason);
    // While an update is running, its state is returned instead of starting another.
    if (update::running()) {
      reply_json(res, update::state());
      return;
    }
    config::Env env = s.env();
    if (!backend::available(env)) throw ApiError(400, "server is not set");
    Latest l = ask_latest(env, 10);
    // Needs a string version, a non-empty download URL and a newer version; anything else is
    // answered as up to date.
    if (!l.latest.is_string() || !l.url.is_string() || l.url.get<std::string>().empty() || !l.outdated)
      throw ApiError(400, "already up to date");
    // Before this process ends, the metrics queue is kept on disk.
    update::run(l.url.get<std::string>(), l.latest.get<std::string>(), [] { metrics::save(); }, TOKEN());
    reply_json(res, update::state());
  });
}

}  // namespace kelvory::server

namespace kelvory::server {

namespace {

// True when another process holds the data home's single-instance lock.
bool instance_running() {
  // Tries the single-instance lock without waiting and drops it at once.
  paths::ensure();
  // If the lock file cannot be opened, no other instance is assumed.
  int fd = ::open((paths::HOME / "app.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // With LOCK_NB, flock fails at once instead of blocking when another process holds the lock;
  // closing fd releases the lock if it was taken here.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The four known reasons get localized text; any other reason is shown as is.
std::string why_text(const std::string& reason) {
  if (reason == "package" || reason == "dev" || reason == "readonly" || reason == "no_key")
    return i18n::t("update_why_" + reason);
  return reason;
}

}  // namespace

// The command-line updater: returns 0 on success or when nothing is to be done, and 1 on any
// refusal or error.
int run_update_command(bool rollback) {
  {
    // Messages follow the configured language, defaulting to ru when it is missing or not a
    // string.
    json lang = config::load().value("language", json("ru"));
    i18n::set_lang(lang.is_string() ? lang.get<std::string>() : "ru");
  }
  const fs::path tree = update::running_tree();
  auto check = update::can_install(tree);
  if (!check.ok) {
    std::fprintf(stderr, "kelvory update: %s (%s)\n", why_text(check.reason).c_str(), check.reason.c_str());
    return 1;
  }
  // Refuses to replace files while the app itself holds the lock.
  if (instance_running()) {
    std::fprintf(stderr, "kelvory update: %s\n", i18n::t("update_instance_running").c_str());
    return 1;
  }
  try {
    // Rolling back needs no back-end; the version printed is read from the tree afterwards.
    if (rollback) {
      update::rollback(tree);
      std::string v = update::read_install(tree).value("version", "");
      std::printf("kelvory update: back to %s\n", v.c_str());
      return 0;
    }
    config::Env env = config::effective_env();
    if (!backend::available(env)) {
      std::fprintf(stderr, "kelvory update: server is not set\n");
      return 1;
    }
    Latest l = ask_latest(env, 10);
    // A missing or non-string version or URL, or no newer version, counts as up to date and exits
    // 0.
    if (!l.latest.is_string() || !l.url.is_string() || !l.outdated) {
      std::printf("kelvory update: already up to date (%s)\n", std::string(APP_VERSION).c_str());
      return 0;
    }
    update::Prepare p;
    p.url = l.url.get<std::string>();
    p.version = l.latest.get<std::string>();
    p.running_version = std::string(APP_VERSION);
    // Starts at -1 and -1/10 truncates to 0 in C++, so 0 to 9 percent are skipped and the first
    // line is 10%. After that, one line appears per ten-percent step: 37% prints only if the last
    // shown value was below 30.
    int shown = -1;
    p.progress = [&](std::uint64_t done, std::uint64_t total) {
      // An unknown total prints nothing and avoids dividing by zero.
      if (!total) return;
      int pct = int(done * 100 / total);
      if (pct / 10 == shown / 10) return;
      shown = pct;
      std::fprintf(stderr, "kelvory update: %d%%\n", pct);
    };
    // prepare must finish before exchange; the string it returns is the version printed below.
    std::string fresh = update::prepare(tree, p);
    update::exchange(tree);
    std::printf("kelvory update: %s installed (the previous version is kept for --rollback)\n", fresh.c_str());
    return 0;
  } catch (const std::exception& e) {
    // Any failure is reported with its error type and message and exits 1.
    std::fprintf(stderr, "kelvory update: %s: %s\n", error_type(e), e.what());
    return 1;
  }
}

}  // namespace kelvory::server
