// Narration on the server: starting a story for a digest message, the story's snapshot in the
// status, its stop, and the episode files for the page's audio element.
#include <cmath>
#include <fstream>

#include "agent/responses.h"
#include "automation/narration.h"
#include "core/backend.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "media/transcribe.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace {

// Counts as a digest only an object whose "digest" key is present and not null, so a message with
// "digest": null is treated like one without it.
bool has_digest(const json& m) { return m.is_object() && m.contains("digest") && !m["digest"].is_null(); }

// The assistant message of `conv` at `ts` (within a millisecond), else the last one with a digest.
std::optional<json> story_message(const json& conv, const json& ts) {
  const json& msgs = conv["messages"];
  // Only a numeric ts is tried against the messages; a missing or string ts goes straight to the
  // digest fallback below.
  if (ts.is_number()) {
    double t = ts.get<double>();
    // The first assistant message within 0.001 wins: for ts 1700.0004, a message at 1700.0 matches
    // because the difference of 0.0004 is under the tolerance.
    for (const json& m : msgs)
      if (m.value("role", "") == "assistant" && m.contains("ts") && m["ts"].is_number() &&
          std::abs(m["ts"].get<double>() - t) < 0.001)
        return m;
  }
  // Walks from the end so the newest digest is chosen; this also runs when a numeric ts matched no
  // message.
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it)
    if (it->value("role", "") == "assistant" && has_digest(*it)) return *it;
  return std::nullopt;
}

}  // namespace

// Accepts a number or a numeric string, and anything unparseable or non-finite falls back to 1.15.
// The result is clamped to 0.8–1.4, so "2" gives 1.4, 0.5 gives 0.8, and "1.2x" gives 1.2 because
// stod parses the leading number.
double State::story_speed() const {
  json v = cfg.get("story_speed", 1.15);
  double x = 1.15;
  if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    try {
      x = std::stod(v.get<std::string>());
    } catch (const std::exception&) {
      x = 1.15;
    }
  }
  if (!std::isfinite(x)) x = 1.15;
  return std::clamp(x, 0.8, 1.4);
}

std::string State::story_mode() const {
  json v = cfg.get("story_format", "podcast");
  // Only the exact string "story" selects story mode; any other value, including a non-string,
  // yields podcast.
  return v.is_string() && v.get<std::string>() == "story" ? narration::MODE_STORY : narration::MODE_PODCAST;
}

json State::story_snapshot() const {
  auto st = story.load();
  // Null until a first story has been stored.
  return st ? st->snapshot() : json(nullptr);
}

json State::features_cached() const {
  std::lock_guard lock(mu_);
  return features_;
}

std::shared_ptr<narration::Story> State::start_story(const std::string& conversation, const json& message,
                                                     const std::string& error, StoryDone on_done,
                                                     const std::string& via, const std::string& surface_name) {
  // One story at a time: the newest wins.
  if (auto cur = story.load(); cur && cur->running()) cur->stop = true;
  // A missing or non-numeric ts becomes 0 and missing text becomes empty; the error paths pass
  // json(), so both are defaulted there.
  double ts = message.is_object() && message.contains("ts") && message["ts"].is_number() ? message["ts"].get<double>() : 0;
  std::string text = message.is_object() && message.contains("text") && message["text"].is_string()
                         ? message["text"].get<std::string>()
                         : "";
  auto st = narration::make_story(conversation, ts, i18n::LANG(), text);
  // With an error, the story is stored already failed and no worker is spawned, so on_done is
  // never called on this path.
  if (!error.empty()) {
    st->fail(error);
    story.store(st);
    return st;
  }
  story.store(st);
  const std::string mode = story_mode();
  log::info("narration: story {} ({}, {}, {})", st->id, mode, via, surface_name);

  auto life = lifeline();
  narration::Deps d;
  d.mode = mode;
  d.identity = identity_line();
  responses::CheapModel::Settings ms;
  ms.env = env();
  // The token is read once, so both the model and speech calls keep the bearer that was current at
  // start.
  std::string token = bearer();
  ms.bearer = [token] { return token; };
  // Model costs arrive as Cents and are unwrapped with value(), while the speech path below
  // reports plain double cents; both go through life before touching this state.
  ms.on_cost = [this, life](costs::Cents c) { life->run([&] { add_carry(c.value()); }); };
  auto model = std::make_shared<responses::CheapModel>(std::move(ms));
  d.ask = [model](const std::string& instructions, const std::string& input, const std::string& role) {
    return model->ask(instructions, input, role);
  };
  narration::SpeechSettings ss;
  ss.env = env();
  ss.bearer = token;
  ss.lang = st->lang;
  ss.speed = story_speed();
  // The settings are copied into the closure, so the speed and language are fixed when the story
  // starts.
  d.speak = [ss](const std::string& t, const std::string& voice, const std::function<bool()>& cancelled) {
    return narration::speak(ss, t, voice, cancelled);
  };
  d.on_cost = [this, life](double cents) { life->run([&] { add_carry(cents); }); };
  d.ffmpeg = transcribe::find_program("ffmpeg");
  d.jingles = static_dir() / "audio" / "jingle";

  // The story runs on a spawned worker; st is held by shared pointer, so its snapshot stays
  // readable from status while it runs.
  spawn("story", [this, life, st, d = std::move(d), on_done = std::move(on_done)] {
    json audio = narration::run(*st, d);
    life->run([&] {
      // A null result leaves the conversation untouched; the else branch only logs when the
      // snapshot's stage is "error".
      if (!audio.is_null()) {
        // Into the live record (a turn may have added messages meanwhile), then saved.
        try {
          // The message is found again by ts in the current record, not in the copy passed in,
          // using the same 0.001 tolerance. Only the first match gets the audio, and nothing is
          // saved if the message is gone.
          bool found = false;
          update_conversation(st->conversation_id, [&](json& c) {
            for (json& m : c["messages"])
              if (m.value("role", "") == "assistant" && m.contains("ts") && m["ts"].is_number() &&
                  std::abs(m["ts"].get<double>() - st->ts) < 0.001) {
                m["audio"] = audio;
                found = true;
                break;
              }
          });
          if (found) save(st->conversation_id);
        } catch (const std::exception& e) {
          // Errors from the update or save are logged, not rethrown, so on_done below still runs.
          log::failure("narration save", e);
        }
      } else {
        json snap = st->snapshot();
        if (snap["stage"] == "error") log::warn("narration: {}", snap["error"].get<std::string>());
      }
      // on_done runs whether or not audio was produced.
      if (on_done) {
        try {
          on_done(st);
        } catch (const std::exception& e) {
          log::failure("story on_done", e);
        }
      }
    });
  });
  return st;
}

void State::narrate_after_turn(const std::string& conv_id, const json& msg, bool narrate, bool cancelled,
                               const std::string& failure, const std::string& via) {
  // Any via other than "phone" is labelled "mac".
  const std::string where = via == "phone" ? "phone" : "mac";
  // When narration was requested, a story is always started; a failure, a cancel or a non-digest
  // becomes that story's error, so the client sees why there is no audio.
  if (narrate) {
    if (!failure.empty()) start_story(conv_id, json(), failure, nullptr, "narrate", where);
    else if (cancelled) start_story(conv_id, json(), "cancelled", nullptr, "narrate", where);
    else if (has_digest(msg)) start_story(conv_id, msg, "", nullptr, "narrate", where);
    else start_story(conv_id, json(), "not_a_digest", nullptr, "narrate", where);
    return;
  }
  // The automatic path needs a successful digest turn, digest_audio_auto (default true), the tts
  // feature, and no running story. Unlike an explicit request, it never preempts one.
  if (!failure.empty() || cancelled || !has_digest(msg)) return;
  if (!cfg.read([](const json& c) { return config::read_bool(c, "digest_audio_auto", true); })) return;
  json f = features_cached();
  if (!(f.is_object() && f.value("tts", false) == true)) return;
  if (auto cur = story.load(); cur && cur->running()) return;
  start_story(conv_id, msg, "", nullptr, "auto", where);
}

// Returns whether a running story was flagged to stop; the flag alone does not wait for it to end.
bool stop_story(State& s) {
  auto st = s.story.load();
  if (!st || !st->running()) return false;
  st->stop = true;
  return true;
}

void install_story_routes(State& s, httplib::Server& svr) {
  // The checks run in order: conversation 404, message 404, digest 400 unless force, running story
  // 409, then backend 400.
  svr.Post("/api/story", [&s](const httplib::Request& req, httplib::Response& res) {
    json body = body_json(req);
    std::string id = body.contains("conversation_id") && body["conversation_id"].is_string()
                         ? body["conversation_id"].get<std::string>()
                         : "";
    auto conv = id.empty() ? std::nullopt : s.conversation(id);
    if (!conv) throw ApiError(404, "no such conversation");
    // A body without ts passes null, so the newest digest message is picked.
    auto msg = story_message(*conv, body.contains("ts") ? body["ts"] : json());
    if (!msg) throw ApiError(404, "no such message");
    bool force = body.contains("force") && body["force"] == true;
    if (!has_digest(*msg) && !force) throw ApiError(400, "not a digest");
    if (auto cur = s.story.load(); cur && cur->running()) throw ApiError(409, "story in progress");
    config::Env e = s.env();
    // The server counts as set when either a backend base URL or an OPENAI_API_KEY is configured.
    if (backend::base_url(e).empty() && config::get(e, "OPENAI_API_KEY").empty())
      throw ApiError(400, "server is not set");
    auto st = s.start_story(id, *msg, "", nullptr, "listen", surface(req));
    reply_json(res, st->snapshot());
  });

  svr.Post("/api/story/stop", [&s](const httplib::Request&, httplib::Response& res) {
    // Answers ok even when nothing was running.
    stop_story(s);
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/story/audio", [](const httplib::Request& req, httplib::Response& res) {
    std::string ref = req.has_param("ref") ? req.get_param_value("ref") : "";
    auto file = narration::resolve_ref(ref);
    // Sent from the file in pieces (an episode is tens of megabytes; the player asks for ranges).
    auto in = file ? std::make_shared<std::ifstream>(*file, std::ios::binary) : nullptr;
    std::error_code ec;
    // A size error sets ec, which the check below turns into a 404.
    std::uintmax_t size = file ? std::filesystem::file_size(*file, ec) : 0;
    if (!file || !*in || ec) throw ApiError(404, "no such audio");
    res.set_header("Cache-Control", "no-cache");
    res.set_content_provider(
        size_t(size), file->extension() == ".m4a" ? "audio/mp4" : "audio/wav",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[64 * 1024];
          // Clears the eof or fail flags left by an earlier short read; otherwise seekg would do
          // nothing.
          in->clear();
          in->seekg(std::streamoff(offset));
          // At most 64 KiB per call: for a length of 200000, 65536 bytes are sent, and the
          // provider is called again from the next offset.
          in->read(buf, std::streamsize(std::min(length, sizeof buf)));
          std::streamsize got = in->gcount();
          return got > 0 && sink.write(buf, size_t(got));  // a file cut short ends the answer
        });
  });
}

}  // namespace kelvory::server
