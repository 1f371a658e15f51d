// Voice: the realtime call's server side (the session key from the back-end, the call's tool
// calls run here, the call's spend, the tasks collected during the call) and dictation (a
// recording transcribed locally into the input field; the phone sends the same request).
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "agent/loop.h"
#include "agent/tools.h"
#include "auth/msgraph.h"
#include "core/backend.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "employees/usage.h"
#include "media/transcribe.h"
#include "memory/tasks.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

namespace fs = std::filesystem;

constexpr size_t VOICE_OUTPUT_MAX = 6000;  // code points of a tool output the voice model gets
constexpr const char* VOICE_OUTPUT_CUT = " …(обрезано)";
constexpr size_t USER_CONTEXT_MAX = 2000;
constexpr size_t VOICE_IN_MAX = 1'500'000;  // bytes of dictated audio
constexpr size_t VOICE_IN_MIN = 1000;       // fewer bytes are silence
constexpr double SESSION_TIMEOUT_S = 30;
constexpr double USAGE_TIMEOUT_S = 20;
constexpr const char* TASKS_SAY =
    "Задачи записаны как кандидаты. Скажи пользователю: подтвердить добавление приложение попросит сразу "
    "после звонка. НЕ говори, что задачи уже добавлены.";
constexpr const char* BUSY_SAY =
    "Ассистент сейчас занят другой задачей — попроси меня чуть позже или дождись, пока он закончит.";

void metric(const httplib::Request& req, const std::string& name, const json& props) {
  metrics::track_at(surface(req), name, props);
}

// The back-end's error text as the page gets it: its first 200 characters.
std::string head(const std::string& body) { return text::cut(body, 200, ""); }

http::Response backend_post(State& s, const std::string& path, const json& body, double timeout) {
  config::Env env = s.env();
  http::Request rq;
  rq.method = "POST";
  rq.url = backend::url(env, path);
  rq.timeout = timeout;
  rq.headers = backend::version_headers();
  rq.headers.emplace_back("Authorization", "Bearer " + s.bearer());
  rq.headers.emplace_back("Content-Type", "application/json");
  rq.body = body.dump();
  try {
    return http::send(rq);
  } catch (const HttpError& e) {
    if (e.status() == 0) throw ApiError(502, "server unreachable");
    throw;
  }
}

std::shared_ptr<loop::Agent> main_agent(State& s) {
  if (auto a = s.agent()) return a;
  return s.make_agent();
}

// The voice model's arguments: an object, or the JSON text of one (realtime function calls
// carry their arguments as text). Anything else is no arguments.
json arguments_of(const json& body) {
  if (!body.contains("arguments")) return json::object();
  const json& a = body["arguments"];
  if (a.is_object()) return a;
  if (a.is_string()) {
    json parsed = json::parse(a.get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return json::object();
}

std::string queue_key(const json& item) { return text::lower(text::strip(item["text"].get<std::string>())); }

std::string add_candidates(State& s, const json& args) {
  json given = args.contains("items") && args["items"].is_array() ? args["items"] : json::array();
  size_t taken = 0, total = 0;
  {
    std::lock_guard lock(s.voice_mu);
    std::set<std::string> have;
    for (const json& q : s.voice_tasks) have.insert(queue_key(q));
    for (const json& it : given) {
      if (!it.is_object() || !it.contains("text") || !it["text"].is_string() || text::strip(it["text"].get<std::string>()).empty())
        continue;
      ++taken;
      if (have.insert(queue_key(it)).second) s.voice_tasks.push_back(it);
    }
    total = s.voice_tasks.size();
  }
  return json{{"queued", taken}, {"pending_total", total}, {"say", TASKS_SAY}}.dump();
}

// One tool of the call, run through the main agent's toolbox while the busy lock is held.
std::string run_voice_tool(State& s, const std::string& name, const json& args) {
  if (std::find(tools::VOICE_TOOL_NAMES.begin(), tools::VOICE_TOOL_NAMES.end(), name) == tools::VOICE_TOOL_NAMES.end())
    return json{{"error", "tool not available in voice: " + name}}.dump();
  if (!s.busy.try_acquire()) return json{{"error", "assistant_busy"}, {"say", BUSY_SAY}}.dump();
  BusyGuard guard(&s.busy);
  s.busy_set(std::nullopt, "voice", i18n::t("busy_voice_title"));
  auto agent = main_agent(s);
  auto* tb = dynamic_cast<Toolbox*>(&agent->toolbox());
  std::set<std::string> before = tb ? tb->used_roles : std::set<std::string>{};
  // The request already runs on one of the server's worker threads, which nothing else waits on.
  std::string out = agent->toolbox().dispatch(name, args);
  if (tb) {
    std::set<std::string> fresh;
    for (const auto& r : tb->used_roles)
      if (!before.count(r)) fresh.insert(r);
    if (!fresh.empty()) {
      try {
        usage::turn(fresh);
      } catch (const std::exception& e) {
        log::failure("employees usage", e);
      }
    }
  }
  return text::cut(out, VOICE_OUTPUT_MAX, VOICE_OUTPUT_CUT);
}

// "M4A!!" -> "m4a": letters a-z and digits, at most five, "m4a" when nothing is left.
std::string audio_format(const json& body) {
  std::string in = body.contains("format") && body["format"].is_string() ? body["format"].get<std::string>() : "";
  std::string out;
  for (char c : in) {
    char l = char(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) out += l;
    if (out.size() == 5) break;
  }
  return out.empty() ? "m4a" : out;
}

}  // namespace

void install_voice_routes(State& s, httplib::Server& svr) {
  svr.Post("/api/voice/session", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!config::read_bool(s.cfg.snapshot(), "voice_enabled", false)) throw ApiError(400, "voice is off in settings");
    if (!backend::available(s.env())) throw ApiError(400, "server is not set");
    auto agent = main_agent(s);
    json tools = json::array();
    if (auto* tb = dynamic_cast<Toolbox*>(&agent->toolbox())) {
      tools = tb->tools_for_voice(s.active_roles());
    } else {
      for (const json& t : agent->toolbox().tool_schemas())
        if (t.contains("name") && t["name"].is_string() &&
            std::find(tools::VOICE_TOOL_NAMES.begin(), tools::VOICE_TOOL_NAMES.end(), t["name"].get<std::string>()) != tools::VOICE_TOOL_NAMES.end())
          tools.push_back(t);
    }
    json ask = {{"lang", i18n::LANG()}, {"tools", tools}, {"user_context", text::cut(s.user_context(), USER_CONTEXT_MAX, "")}};
    auto r = backend_post(s, "/realtime/session", ask, SESSION_TIMEOUT_S);
    if (r.status >= 400) throw ApiError(r.status, head(r.body));
    json session = json::parse(r.body, nullptr, false);
    if (session.is_discarded()) throw ApiError(502, "the server's answer is not JSON");
    metric(req, "voice_call", {{"step", "session"}});
    // The short-lived key inside goes to the page only; it is never logged.
    res.set_content(r.body, "application/json");
  });

  svr.Post("/api/voice/tool", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string name = body.contains("name") && body["name"].is_string() ? body["name"].get<std::string>() : "";
    json args = arguments_of(body);
    std::string out = name == "add_tasks" ? add_candidates(s, args) : run_voice_tool(s, name, args);
    reply_json(res, {{"output", out}});
  });

  svr.Post("/api/voice/usage", [&s](const httplib::Request& req, httplib::Response& res) {
    if (!backend::available(s.env())) throw ApiError(400, "server is not set");
    json body = body_json(req);
    auto r = backend_post(s, "/realtime/usage", body, USAGE_TIMEOUT_S);
    json answer = r.status < 400 ? json::parse(r.body, nullptr, false) : json();
    if (r.status >= 400 || !answer.is_object()) {
      // Not counted: the page shows the error, the spend stays as it was.
      reply_json(res, {{"error", head(r.status >= 400 ? r.body : "the server's answer is not JSON")}}, 502);
      return;
    }
    if (answer.contains("cents") && answer["cents"].is_number()) {
      double cents = answer["cents"].get<double>();
      if (cents > 0) s.voice_cents.fetch_add(cents);
    }
    reply_json(res, answer);
  });

  svr.Post("/api/voice/pending_tasks", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::lock_guard lock(s.voice_mu);
    if (body.value("peek", false) == true) {
      reply_json(res, {{"items", s.voice_tasks}});
      return;
    }
    json added = json::array();
    if (body.value("accept", false) == true && !s.voice_tasks.empty()) {
      json items = s.voice_tasks;
      for (json& it : items)
        if (!it.contains("source") || it["source"].is_null()) it["source"] = {{"chat", i18n::t("voice_source")}};
      // The queue is emptied only once the registry took the tasks: a failed write keeps them.
      added = tasks::add_tasks(items);
    }
    s.voice_tasks = json::array();
    reply_json(res, {{"added", added}});
  });

  svr.Post("/api/voice/transcribe", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    const std::string b64 =
        body.contains("audio_b64") && body["audio_b64"].is_string() ? body["audio_b64"].get<std::string>() : "";
    // Refused before decoding when even the text is longer than the Base64 of the limit.
    if (b64.size() > (VOICE_IN_MAX + 2) / 3 * 4) throw ApiError(413, "too_long");
    auto audio = msgraph::b64decode(b64);
    if (!audio) throw ApiError(400, "bad audio");
    if (audio->size() < VOICE_IN_MIN) throw ApiError(422, "empty");
    if (audio->size() > VOICE_IN_MAX) throw ApiError(413, "too_long");
    auto settings = config::whisper(s.cfg.snapshot());
    if (!transcribe::available(settings)) throw ApiError(409, "whisper_missing");

    const std::string key = "dict-" + random_hex(10);
    const fs::path dir = paths::DATA / "voice_in";
    const fs::path file = dir / (key + "." + audio_format(body));
    const fs::path cached = transcribe::cache_file(paths::VOICE_CACHE, key);
    struct Cleanup {
      fs::path a, b;
      ~Cleanup() {
        std::error_code ec;
        fs::remove(a, ec);
        fs::remove(b, ec);
      }
    } cleanup{file, cached};
    std::error_code ec;
    fs::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    json_store::write_atomic(file, *audio, 0600, false);

    std::optional<std::string> said;
    auto t0 = std::chrono::steady_clock::now();
    try {
      std::lock_guard lock(s.transcribe_mu);  // one dictation at a time; never cancelled
      said = transcribe::voice_or_throw(file, key, settings);
    } catch (const std::exception& e) {
      std::string code = text::cut(error_type(e), 40, "");
      metric(req, "voice_input", {{"ok", false}, {"code", code}});
      log::warn("dictation: {}", code);
      reply_json(res, {{"detail", "transcription failed"}, {"code", code}}, 500);
      return;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string text = said ? text::strip(*said) : "";
    metric(req, "voice_input", {{"ok", !text.empty()}, {"duration", metrics::secs_bucket(seconds)}});
    if (text.empty()) throw ApiError(422, "empty");
    reply_json(res, {{"text", text}, {"seconds", std::round(seconds * 10) / 10}});
  });
}

}  // namespace kelvory::server
