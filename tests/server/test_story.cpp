/*
 * Runs the story feature end to end through the HTTP server. A POST to /api/story starts
 * background work that asks the model for a podcast script of a digest message, sends each script
 * line to the speech route, and joins the intro jingle, the spoken parts and the outro into one
 * episode. The fixture points the env at the model server and registers a speech route whose
 * delay, failure and empty reply are set by atomics. It also copies the built jingles into a
 * temporary static dir and seeds one conversation whose second message is the digest. Tests poll
 * story_snapshot until the stage leaves "script" and "tts", then check the episode files, the
 * audio record on the digest message, the audio route, refusals, stopping, encoder and speech
 * failures, and a race with concurrent saves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <thread>

#include "automation/narration.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "server/routes.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/fake_programs.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"
#include "test_paths.h"

using namespace kelvory;
using testkit::turn;
namespace fs = std::filesystem;

namespace {

// Half a second of a quiet tone: the fake back-end's speech.
std::string tone(double seconds, int amplitude = 1000) {
  std::string s;
  // The sample count is seconds times the narration sample rate, so tone(0.5) yields SR/2 samples
  // of two bytes each.
  size_t n = size_t(seconds * narration::SR);
  for (size_t i = 0; i < n; ++i) {
    // A 440 Hz sine scaled by amplitude and rounded; the cast through int16_t keeps the
    // two's-complement bits of negative samples when they are stored as uint16_t.
    auto v = uint16_t(int16_t(std::lround(amplitude * std::sin(2 * M_PI * 440.0 * double(i) / narration::SR))));
    // Little-endian 16-bit PCM: low byte first, then high byte.
    s += char(v & 0xFF);
    s += char(v >> 8);
  }
  return s;
}

// Four script lines from three hosts, carrying markdown bold, [[cN]] citation markers and a URL,
// all of which the first test expects to be stripped before speech. Tavi has two of the lines.
const char* PODCAST_ANSWER =
    "Tavi: Это **дайджест** на понедельник [[c1]], и сейчас о главном.\n"
    "Theo: Нам должны за счёт, подробности тут https://billing.example.com/inv/7 .\n"
    "Sana: Мониторинг зелёный [[c2]].\n"
    "Tavi: На этом всё.";

struct StoryFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  testkit::TempDir statics;
  std::unique_ptr<server::State> state;
  int port = 0;
  // Read by the speech handler on the server thread while tests set them from the test thread,
  // hence atomic.
  std::atomic<double> speech_delay{0};
  std::atomic<bool> speech_fails{false}, speech_empty{false};
  std::string conv_id;
  // Timestamp of the seeded digest message. Tests either pass it as "ts" or omit ts, and both
  // select that message.
  double digest_ts = 1767600000.25;

  void SetUp() override {
    // Sends narration requests to the model server with key-1; the first test checks for "Bearer
    // key-1" on each speech request.
    home.write(".env", "BREVANT_BASE_URL=" + model.base_url() + "\nBREVANT_API_KEY=key-1\n");
    // Every model call returns the same four-line podcast script with 100/50 usage.
    model.on_request([](const testkit::Recorded&, const testkit::ojson&) {
      return turn().text(PODCAST_ANSWER).done(testkit::usage(100, 50));
    });
    model.http().on("POST", "/v1/audio/speech", [this](const httplib::Request& req, httplib::Response& res) {
      // The episode's first line comes at once, the others after `speech_delay`.
      double d = speech_delay.load();
      // Only the line containing "понедельник", which is the first script line, skips the delay.
      // The first spoken part therefore arrives at once, and the stop test can see two parts while
      // the next line is still pending.
      if (d > 0 && req.body.find("понедельник") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::duration<double>(d));
      if (speech_fails) {
        res.status = 502;
        res.set_content("{\"detail\":\"upstream down\"}", "application/json");
        return;
      }
      // Each spoken piece reports 0.25 cents, so four lines add up to the 1.0 cents the first test
      // expects.
      res.set_header("X-Cost-Cents", "0.25");
      // speech_empty makes the route answer with zero bytes; otherwise it sends half a second of
      // tone.
      res.set_content(speech_empty ? std::string() : tone(0.5), "application/octet-stream");
    });
    // The page's jingles, as the build makes them.
    fs::path built = fs::path(KELVORY_BINARY).parent_path() / "static" / "audio" / "jingle";
    // The jingles go into the temporary static dir that the server is given, so narration finds
    // intro.wav and outro.wav there.
    fs::create_directories(statics.path() / "audio" / "jingle");
    for (const char* n : {"intro.wav", "outro.wav"})
      fs::copy_file(built / n, statics.path() / "audio" / "jingle" / n);
    state = std::make_unique<server::State>(
        server::Options{.single_instance = false, .static_dir = statics.path(), .start_background = false});
    // Tests address the server by the port this returns.
    port = state->start_background_server();
    json c = state->new_conversation();
    conv_id = c["id"];
    state->update_conversation(conv_id, [&](json& cv) {
      // Message layout: index 0 is the user request, index 1 is the digest (it carries a "digest"
      // field), and index 2 is a plain reply. Tests expect audio only on index 1.
      cv["messages"].push_back({{"role", "user"}, {"text", "дайджест"}, {"ts", digest_ts - 10}});
      cv["messages"].push_back({{"role", "assistant"},
                                {"text", "## Дайджест\n**Счёт** от Acme оплачен [[c1]]."},
                                {"ts", digest_ts},
                                {"digest", {{"at", "2026-01-05T10:00:00+03:00"}}}});
      cv["messages"].push_back({{"role", "assistant"}, {"text", "просто ответ"}, {"ts", digest_ts + 5}});
    });
    // Saved so that the chat_history file exists on disk before any story writes to it.
    state->save(conv_id);
  }
  void TearDown() override {
    // Stops a running story before the state is destroyed, so story work never outlives it.
    server::stop_story(*state);
    state.reset();
  }

  http::Response post(const std::string& path, const json& body) { return testkit::api_call(port, "POST", path, body); }
  // Polls every 10 ms for seconds×100 rounds, so the default 30 s gives 3000 polls. It returns the
  // first object snapshot whose stage is neither "script" nor "tts", or the last snapshot on
  // timeout.
  json wait_end(double seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
      json s = state->story_snapshot();
      if (s.is_object() && s["stage"] != "script" && s["stage"] != "tts") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return state->story_snapshot();
  }
  // An episode lives in DATA/audio/<story id>; the refs in snapshots are relative to DATA/audio,
  // as the reads of "data/audio/" + ref show.
  fs::path story_dir(const json& snap) { return paths::DATA / "audio" / snap["id"].get<std::string>(); }
  // One recorded request for each spoken script line; jingles never reach this route.
  std::vector<testkit::Recorded> speech() { return model.http().requests("POST", "/v1/audio/speech"); }
};

}  // namespace

TEST_F(StoryFixture, ListenNarratesTheDigestAndKeepsTheEpisode) {
  auto r = post("/api/story", {{"conversation_id", conv_id}, {"ts", digest_ts}});
  ASSERT_EQ(r.status, 200) << r.body;
  json started = json::parse(r.body);
  EXPECT_EQ(started["conversation_id"], conv_id);
  // The start reply may already be past scripting, so either working stage is accepted.
  EXPECT_TRUE(started["stage"] == "script" || started["stage"] == "tts");

  json snap = wait_end();
  ASSERT_EQ(snap["stage"], "done") << snap.dump();
  // Intro, four lines, outro.
  EXPECT_EQ(snap["total"], 6);
  ASSERT_EQ(snap["parts"].size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(snap["parts"][i]["n"], i);
  // Four spoken pieces at 0.25 cents each.
  EXPECT_DOUBLE_EQ(snap["cents"].get<double>(), 1.0);

  // What was spoken: no markdown, links or citation markers; each host's own voice.
  auto sp = speech();
  // Only the four script lines are spoken; parts 0 and 5 are the jingles.
  ASSERT_EQ(sp.size(), 4u);
  std::vector<std::string> voices;
  for (auto& rq : sp) {
    json b = rq.json();
    std::string in = b["input"];
    for (const char* gone : {"*", "[[", "http", "example"}) EXPECT_EQ(in.find(gone), std::string::npos) << in;
    EXPECT_EQ(b["lang"], "ru");
    EXPECT_DOUBLE_EQ(b["speed"].get<double>(), 1.15);
    EXPECT_EQ(rq.header("authorization"), "Bearer key-1");
    EXPECT_FALSE(rq.header("x-app-version").empty());
    voices.push_back(b["voice"]);
  }
  std::sort(voices.begin(), voices.end());
  // Sorted, so the order in which host lines are spoken does not matter; the repeated voice
  // belongs to the host with two lines.
  EXPECT_EQ(voices, (std::vector<std::string>{"cedar", "marin", "marin", "sage"}));
  // The model was asked in the podcast role with the digest as input.
  auto calls = model.requests();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().header("x-role"), "podcast");
  // The podcast request embeds the digest markdown after a "Дайджест:" label.
  EXPECT_NE(calls.back().json()["input"].get<std::string>().find("Дайджест:\n## Дайджест"), std::string::npos);

  fs::path dir = story_dir(snap);
  EXPECT_TRUE(fs::exists(dir / "script.txt"));
  EXPECT_TRUE(fs::exists(dir / "p0.wav"));
  EXPECT_TRUE(fs::exists(dir / "p5.wav"));
  std::string ref = snap["ref"];
  // The m4a ref is expected only when ffmpeg is on the PATH; otherwise the episode may stay WAV,
  // which the content-type check below allows.
  if (process::which("ffmpeg")) {
    EXPECT_TRUE(text::ends_with(ref, "/full.m4a")) << ref;
  }

  // The audio record is in the digest message, in memory and on disk, and nowhere else. The
  // record reaches memory first and the file right after it.
  auto saved_audio = [&] {
    // Parsed without exceptions because the file may be read mid-write; a failed parse is not an
    // object, so the wait simply continues.
    json f = json::parse(home.read("data/chat_history/" + conv_id + ".json"), nullptr, false);
    return f.is_object() && f["messages"].size() > 1 && f["messages"][1].contains("audio");
  };
  // Waits up to 500 × 10 ms = 5 s for the record to appear both in memory and in the saved file.
  for (int i = 0; i < 500 && !(state->conversation(conv_id)->at("messages")[1].contains("audio") && saved_audio()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json conv = *state->conversation(conv_id);
  json audio = conv["messages"][1]["audio"];
  EXPECT_EQ(audio["ref"], ref);
  EXPECT_EQ(audio["story_id"], snap["id"]);
  // The cast is listed sorted by host name.
  EXPECT_EQ(audio["cast"], (json{"sana", "tavi", "theo"}));
  EXPECT_FALSE(conv["messages"][2].contains("audio"));
  json saved = json::parse(home.read("data/chat_history/" + conv_id + ".json"));
  EXPECT_EQ(saved["messages"][1]["audio"]["ref"], ref);

  // The page's audio element loads the files with the token in the query.
  http::Request rq;
  // The token travels as the t query parameter, the way the page's audio element loads the file.
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/story/audio?ref=" + http::escape(ref) + "&t=" + server::TOKEN();
  auto a = http::send(rq);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), text::ends_with(ref, ".m4a") ? "audio/mp4" : "audio/wav");
  std::string whole = home.read("data/audio/" + ref);
  ASSERT_GT(whole.size(), 100u);
  EXPECT_EQ(a.body, whole);
  // A seek asks for a range.
  rq.headers = {{"Range", "bytes=10-99"}};
  auto part = http::send(rq);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.substr(10, 90));
  rq.headers.clear();
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/story/audio?ref=" + http::escape(snap["parts"][1]["ref"].get<std::string>());
  // The same kind of request without the t token is refused with 401.
  EXPECT_EQ(http::send(rq).status, 401);
  // A path that climbs out and back in, a non-audio file inside the episode, and an unknown story
  // all get 404 "no such audio".
  for (std::string bad : {snap["id"].get<std::string>() + "/../" + snap["id"].get<std::string>() + "/p1.wav",
                          snap["id"].get<std::string>() + "/script.txt", std::string("x/p1.wav")}) {
    auto b = testkit::api_call(port, "GET", "/api/story/audio?ref=" + http::escape(bad));
    EXPECT_EQ(b.status, 404) << bad;
    EXPECT_NE(b.body.find("no such audio"), std::string::npos);
  }

  // The status poll carries the snapshot and the settings.
  json st = json::parse(testkit::api_call(port, "GET", "/api/state").body);
  EXPECT_EQ(st["story"]["id"], snap["id"]);
  EXPECT_EQ(st["story_format"], "podcast");
  EXPECT_DOUBLE_EQ(st["story_speed"].get<double>(), 1.15);
  // Total spending includes at least the 1.0 cents of speech.
  EXPECT_GE(state->spent_cents(), 1.0);
}

TEST_F(StoryFixture, Refusals) {
  json other = state->new_conversation();
  // This conversation has an assistant message at ts 5.0 with no "digest" field.
  state->update_conversation(other["id"], [](json& c) {
    c["messages"].push_back({{"role", "assistant"}, {"text", "не дайджест"}, {"ts", 5.0}});
  });
  struct Case {
    json body;
    int status;
    const char* detail;
  };
  // Unknown conversation gives 404. A new, empty conversation with no ts has no message to pick,
  // which gives 404. A message that is not a digest gives 400.
  std::vector<Case> cases = {
      {{{"conversation_id", "nope"}, {"ts", 1}}, 404, "no such conversation"},
      {{{"conversation_id", state->new_conversation()["id"]}}, 404, "no such message"},
      {{{"conversation_id", other["id"]}, {"ts", 5.0}}, 400, "not a digest"},
  };
  for (auto& c : cases) {
    auto r = post("/api/story", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_NE(r.body.find(c.detail), std::string::npos) << r.body;
  }
  speech_delay = 0.5;
  // With force the non-digest message is narrated anyway, and the 0.5 s delay per line keeps it
  // running for the busy check.
  ASSERT_EQ(post("/api/story", {{"conversation_id", other["id"]}, {"ts", 5.0}, {"force", true}}).status, 200);
  auto busy = post("/api/story", {{"conversation_id", conv_id}});
  // Only one story runs at a time; a second start while one is active gets 409.
  EXPECT_EQ(busy.status, 409);
  EXPECT_NE(busy.body.find("story in progress"), std::string::npos);
  // The forced story must finish before the env is changed below.
  EXPECT_EQ(wait_end()["stage"], "done");

  // Without a back-end or a provider key there is nobody to speak.
  config::Env e = state->env();
  e.erase("BREVANT_BASE_URL");
  e.erase("BREVANT_API_KEY");
  e.erase("OPENAI_API_KEY");
  // With all three keys removed, no speech back-end is configured, so a start is refused with 400.
  state->set_env(e);
  auto none = post("/api/story", {{"conversation_id", conv_id}});
  EXPECT_EQ(none.status, 400);
  EXPECT_NE(none.body.find("server is not set"), std::string::npos);
}

TEST_F(StoryFixture, StopKeepsSpokenPiecesAndMakesNoEpisode) {
  // Every line after the first waits 5 s, so the story stays in tts long enough to be stopped.
  speech_delay = 5;
  ASSERT_EQ(post("/api/story", {{"conversation_id", conv_id}}).status, 200);
  json snap;
  for (int i = 0; i < 1000; ++i) {
    snap = state->story_snapshot();
    // Polls up to 1000 × 5 ms.
    if (snap["parts"].size() >= 2) break;  // the intro and the first spoken piece
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(snap["parts"].size(), 2u);
  EXPECT_EQ(post("/api/story/stop", json::object()).status, 200);
  snap = wait_end();
  EXPECT_EQ(snap["stage"], "stopped");
  fs::path dir = story_dir(snap);
  // Pieces already spoken stay on disk, but no joined episode is written and no audio record is
  // attached.
  EXPECT_TRUE(fs::exists(dir / "p1.wav"));
  EXPECT_FALSE(fs::exists(dir / "full.wav"));
  EXPECT_FALSE(fs::exists(dir / "full.m4a"));
  EXPECT_LT(snap["parts"].size(), 6u);
  EXPECT_FALSE(state->conversation(conv_id)->at("messages")[1].contains("audio"));
}

TEST_F(StoryFixture, FailingEncoderKeepsTheWav) {
  testkit::FakePrograms progs;
  // ffmpeg fails while this object is alive, so encoding to m4a fails and the joined WAV becomes
  // the ref.
  progs.failing("ffmpeg");
  ASSERT_EQ(post("/api/story", {{"conversation_id", conv_id}}).status, 200);
  json snap = wait_end();
  ASSERT_EQ(snap["stage"], "done") << snap.dump();
  EXPECT_TRUE(text::ends_with(snap["ref"].get<std::string>(), "/full.wav"));
  // Encoding is tried exactly once, and the arguments show loudness normalisation to AAC at 64k.
  EXPECT_EQ(progs.calls("ffmpeg"), 1);
  auto args = progs.call_args("ffmpeg");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("-y -loglevel error -i "), std::string::npos) << args[0];
  EXPECT_NE(args[0].find("-af loudnorm=I=-16:TP=-1.5:LRA=9 -c:a aac -b:a 64k "), std::string::npos) << args[0];
  auto wav = narration::read_wav(story_dir(snap) / "full.wav");
  ASSERT_TRUE(wav);
  // Intro + 4 × 0.5 s of speech + 3 pauses + 0.5 s before the outro + outro.
  double want = 2.6 + 4 * 0.5 + 3 * narration::PART_GAP + narration::OUTRO_GAP + 2.8;
  // The WAV length in seconds is its byte size divided by BYTES_PER_SECOND, allowed within 10 ms
  // of the sum above.
  EXPECT_NEAR(double(wav->size()) / narration::BYTES_PER_SECOND, want, 0.01);
}

TEST_F(StoryFixture, SpeechFailuresEndInError) {
  struct Case {
    bool empty, fails;
    const char* error;
  };
  // An empty speech body ends with "empty audio"; an HTTP 502 from the speech route ends with an
  // error starting "tts 502: ".
  for (const Case& c : {Case{true, false, "empty audio"}, Case{false, true, "tts 502: "}}) {
    speech_empty = c.empty;
    speech_fails = c.fails;
    ASSERT_EQ(post("/api/story", {{"conversation_id", conv_id}}).status, 200);
    json snap = wait_end();
    EXPECT_EQ(snap["stage"], "error");
    EXPECT_NE(snap["error"].get<std::string>().find(c.error), std::string::npos) << snap["error"];
    // The script is written before speech starts, so it survives a speech error.
    EXPECT_TRUE(fs::exists(story_dir(snap) / "script.txt"));
  }
}

TEST_F(StoryFixture, NarrationSaveRacingATurnKeepsBoth) {
  // A short delay per line keeps the story running while the loop below saves.
  speech_delay = 0.05;
  ASSERT_EQ(post("/api/story", {{"conversation_id", conv_id}}).status, 200);
  // A turn of the same conversation keeps appending and saving while the story ends and stores
  // its audio record, and a little after.
  int added = 0, after = 0;
  auto has_audio = [&] { return state->conversation(conv_id)->at("messages")[1].contains("audio"); };
  // Saves keep going until 50 rounds after the audio record appears, capped at 20000 appended
  // turns.
  while (added < 20000 && after < 50) {
    state->update_conversation(conv_id, [&](json& c) {
      c["messages"].push_back({{"role", "user"}, {"text", "ещё " + std::to_string(added)}, {"ts", 2e9 + added}});
    });
    state->save(conv_id);
    ++added;
    if (has_audio()) ++after;
  }
  ASSERT_TRUE(has_audio());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the story thread's save is over
  json saved = json::parse(home.read("data/chat_history/" + conv_id + ".json"));
  EXPECT_TRUE(saved["messages"][1].contains("audio"));
  // Three seeded messages plus every appended turn: neither the story's save nor the turn saves
  // drop the other's changes.
  EXPECT_EQ(saved["messages"].size(), 3u + size_t(added));
}

TEST_F(StoryFixture, StartWithErrorEndsAtOnceAndChatNarrateWithoutDigest) {
  int done_calls = 0;
  // Starting with an error text ends the story at once in stage "error" without calling the done
  // callback.
  auto st = state->start_story(conv_id, json(), "cancelled", [&](auto&) { ++done_calls; }, "narrate", "mac");
  json snap = state->story_snapshot();
  EXPECT_EQ(snap["stage"], "error");
  EXPECT_EQ(snap["error"], "cancelled");
  EXPECT_EQ(done_calls, 0);

  // A chat turn with `narrate` that saved no digest ends the page's wait with "not_a_digest".
  auto toolbox = std::make_shared<testkit::FakeToolbox>();
  // Chat turns use this toolbox, whose tools save no digest.
  state->toolbox_factory = [toolbox](server::State&) { return toolbox; };
  model.script({turn().text("Обычный ответ").done(testkit::usage(10, 5))});
  http::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
  rq.body = json{{"text", "расскажи"}, {"narrate", true}}.dump();
  rq.timeout = 30;
  ASSERT_EQ(http::send(rq).status, 200);
  // Waits up to 3 s for the chat turn to release busy before reading the snapshot.
  for (int i = 0; i < 300 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  snap = state->story_snapshot();
  // The chat turn started a new story, distinct from the one above.
  EXPECT_NE(snap["id"], st->id);
  EXPECT_EQ(snap["stage"], "error");
  EXPECT_EQ(snap["error"], "not_a_digest");
}
