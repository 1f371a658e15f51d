/*
 * Exercises the voice endpoints of the background server over HTTP, against a fake model back-end
 * on loopback and a fake toolbox. The fixture writes an env file and config into a temporary home
 * and registers a realtime session route on the fake back-end. That route records the request body
 * and answers with a status the test can change. The fixture then starts the server and keeps its
 * port. Tests reach the server only through call and tool. They check side effects through the
 * shared State, the toolbox's recorded calls, the task registry and files under the home;
 * dictation runs against fake programs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/util/text.h"
#include "auth/msgraph.h"
#include "media/transcribe.h"
#include "memory/tasks.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/fake_programs.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

struct VoiceApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel backend;
  // Shared so that the factory set in SetUp hands the server this same object, letting tests
  // install handlers and read recorded calls.
  std::shared_ptr<testkit::FakeToolbox> toolbox = std::make_shared<testkit::FakeToolbox>();
  std::unique_ptr<server::State> state;
  int port = 0;
  // The last body the session route received; it is written on the fake back-end's thread and read
  // by the test after the call has returned.
  json session_request;
  // Atomic because the back-end's thread reads it while the test thread changes it; below 400 the
  // route answers the JSON object, otherwise 300 'x' characters as plain text.
  std::atomic<int> session_status{200};

  void SetUp() override {
    // The base URL points the voice back-end at the fake model; the session test later rewrites
    // this file without it to get "server is not set".
    home.write(".env", "BREVANT_BASE_URL=" + backend.base_url() + "\nBREVANT_API_KEY=key-1\n");
    home.write("config.yaml", "voice_enabled: true\nwatch_enabled: false\n");
    // A schema named send_message beside the toolbox's own; the session test expects it to be left
    // out of the tools sent to the back-end.
    json extra = {{"type", "function"}, {"name", "send_message"}, {"description", "send"},
                  {"parameters", {{"type", "object"}, {"properties", json::object()}}}};
    toolbox->schemas.push_back(extra);
    backend.http().on("POST", "/v1/realtime/session", [this](const httplib::Request& req, httplib::Response& res) {
      session_request = json::parse(req.body);
      res.status = session_status;
      if (res.status >= 400) {
        // 300 characters of error text, so the session test can check that the detail passed to
        // the page is cut to 200.
        res.set_content(std::string(300, 'x'), "text/plain");
        return;
      }
      res.set_content(R"({"client_secret":{"value":"ek_short"},"model":"rt-1","extra":[1,2]})", "application/json");
    });
    // No single-instance lock and no background jobs, so each test gets its own quiet server; the
    // toolbox factory is set before the server starts serving.
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    state->toolbox_factory = [this](server::State&) { return toolbox; };
    port = state->start_background_server();
  }
  void TearDown() override { state->stop(); }

  http::Response call(const std::string& path, const json& body = json::object()) {
    return testkit::api_call(port, "POST", path, body);
  }
  // Expects HTTP 200 even when the tool refuses, because refusals come back inside "output"; that
  // string is parsed with exceptions off, so non-JSON output yields a discarded value instead of
  // throwing.
  json tool(const std::string& name, const json& args) {
    auto r = call("/api/voice/tool", {{"name", name}, {"arguments", args}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.json_body()["output"].get<std::string>(), nullptr, false);
  }
};

TEST_F(VoiceApi, SessionRefusalsAndPassThrough) {
  auto r = call("/api/voice/session");
  ASSERT_EQ(r.status, 200) << r.body;
  // The back-end's object reaches the page as it came.
  EXPECT_EQ(r.json_body(), json::parse(R"({"client_secret":{"value":"ek_short"},"model":"rt-1","extra":[1,2]})"));
  json names = json::array();
  for (const auto& t : session_request["tools"]) names.push_back(t["name"]);
  // The order matters to this comparison: list_chats first, then search_messages.
  EXPECT_EQ(names, json::array({"list_chats", "search_messages"}));  // send_message is not a voice tool
  EXPECT_EQ(session_request["lang"], "ru");
  // The context handed to the back-end is held to at most 2000 as text::length counts it.
  EXPECT_LE(text::length(session_request["user_context"].get<std::string>()), 2000u);

  // The back-end's refusal status passes through unchanged (403 in, 403 out), while its
  // 300-character text is cut to 200.
  session_status = 403;
  r = call("/api/voice/session");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json_body()["detail"], std::string(200, 'x'));

  state->cfg.update([](json& c) { c["voice_enabled"] = false; });
  r = call("/api/voice/session");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["detail"], "voice is off in settings");

  state->cfg.update([](json& c) { c["voice_enabled"] = true; });
  // Removing BREVANT_BASE_URL only takes effect after rebuild_env; then both the session and the
  // usage routes answer 400 instead of calling out.
  home.write(".env", "BREVANT_API_KEY=key-1\n");
  state->rebuild_env();
  r = call("/api/voice/session");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body()["detail"], "server is not set");
  EXPECT_EQ(call("/api/voice/usage", {{"tokens", 1}}).status, 400);
}

TEST_F(VoiceApi, ToolsRunUnderTheBusyLockAndAreCut) {
  // Runs inside the server, so it can check that the busy lock is held and tagged "voice" during
  // the tool call; its 10000-character result feeds the cut check below.
  toolbox->handlers["list_chats"] = [this](const json&) {
    EXPECT_TRUE(state->busy.held());
    EXPECT_EQ(state->busy_info()["via"], "voice");
    return std::string(10000, 'a');
  };
  auto r = call("/api/voice/tool", {{"name", "list_chats"}, {"arguments", "{\"limit\":3}"}});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string out = r.json_body()["output"];
  // 10000 characters in, the first 6000 kept plus the cut marker out.
  EXPECT_EQ(out, std::string(6000, 'a') + " …(обрезано)");
  EXPECT_FALSE(state->busy.held());  // released after the call
  auto calls = toolbox->recorded_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The arguments arrived as the text "{\"limit\":3}" and reach the handler as the object
  // {"limit":3}.
  EXPECT_EQ(calls[0].second, json({{"limit", 3}}));  // arguments given as text are parsed

  // Not a voice tool: refused without touching the lock, even while it is held.
  ASSERT_TRUE(state->busy.try_acquire());
  // send_message is refused by name with HTTP 200 and an error naming it; search_messages is a
  // voice tool, finds the lock taken and reports assistant_busy instead of waiting.
  EXPECT_EQ(tool("send_message", json::object())["error"], "tool not available in voice: send_message");
  EXPECT_EQ(tool("search_messages", json::object())["error"], "assistant_busy");
  EXPECT_TRUE(state->busy.held());
  state->busy.release();
  // Still one recorded call: neither refused request reached the toolbox.
  EXPECT_EQ(toolbox->recorded_calls().size(), 1u);
}

TEST_F(VoiceApi, TasksAreCollectedThenAcceptedOrDeclined) {
  // Three items: a valid one with a due date, one whose text is only blanks, and a bare string;
  // only the first is queued.
  json a = tool("add_tasks", {{"items", json::array({{{"text", "Отправить отчёт"}, {"due", "2026-12-20"}},
                                                      {{"text", "  "}},
                                                      "not a task"})}});
  EXPECT_EQ(a["queued"], 1);
  EXPECT_EQ(a["pending_total"], 1);
  // Both items count as queued, yet the total becomes 2, not 3, because the case- and
  // space-variant of the first task merges with it.
  json b = tool("add_tasks", {{"items", json::array({{{"text", "отправить ОТЧЁТ "}}, {{"text", "Позвонить Анне"}}})}});
  EXPECT_EQ(b["queued"], 2);
  EXPECT_EQ(b["pending_total"], 2);  // the same task in other letters is queued once
  // The reply's "say" text carries an instruction containing "НЕ говори", checked only by
  // substring.
  EXPECT_NE(b["say"].get<std::string>().find("НЕ говори"), std::string::npos);
  EXPECT_TRUE(tasks::list_tasks().empty());  // nothing reaches the registry during the call

  // Peek lists the pending candidates without changing them; the first keeps the due date it was
  // given.
  auto peek = call("/api/voice/pending_tasks", {{"peek", true}}).json_body();
  ASSERT_EQ(peek["items"].size(), 2u);
  EXPECT_EQ(peek["items"][0]["due"], "2026-12-20");

  // Accept writes every pending candidate to the registry and returns them, each tagged with the
  // fixed call label as its source chat.
  auto added = call("/api/voice/pending_tasks", {{"accept", true}}).json_body()["added"];
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]["source"]["chat"], "звонок с Tavi");
  EXPECT_EQ(call("/api/voice/pending_tasks", {{"peek", true}}).json_body()["items"], json::array());

  tool("add_tasks", {{"items", json::array({{{"text", "Третья задача"}}})}});
  // Declining adds nothing and still clears the pending list, so the registry stays at the two
  // accepted tasks.
  EXPECT_EQ(call("/api/voice/pending_tasks", {{"accept", false}}).json_body()["added"], json::array());
  EXPECT_EQ(call("/api/voice/pending_tasks", {{"peek", true}}).json_body()["items"], json::array());
  EXPECT_EQ(tasks::list_tasks().size(), 2u);

  // A registry that cannot be written keeps the candidates for the next answer.
  tool("add_tasks", {{"items", json::array({{{"text", "Четвёртая"}}})}});
  // A non-empty directory at this path blocks the write, so accept fails with a 5xx; the candidate
  // must stay pending afterwards.
  fs::path blocker = paths::HOME / "tasks.tmp";  // where the registry's new text is written first
  fs::create_directories(blocker / "x");
  auto failed = call("/api/voice/pending_tasks", {{"accept", true}});
  fs::remove_all(blocker);
  EXPECT_GE(failed.status, 500);
  EXPECT_EQ(call("/api/voice/pending_tasks", {{"peek", true}}).json_body()["items"].size(), 1u);
}

TEST_F(VoiceApi, UsageAddsTheBackendsCents) {
  std::atomic<int> status{200};
  // Runs on the back-end's thread; it checks that the token count is forwarded unchanged and reads
  // the atomic status the test flips.
  backend.http().on("POST", "/v1/realtime/usage", [&](const httplib::Request& req, httplib::Response& res) {
    EXPECT_EQ(json::parse(req.body)["input_audio_tokens"], 1200);
    res.status = status;
    res.set_content(status < 400 ? R"({"cents":3.5})" : "quota exceeded", status < 400 ? "application/json" : "text/plain");
  });
  auto r = call("/api/voice/usage", {{"input_audio_tokens", 1200}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_DOUBLE_EQ(r.json_body()["cents"].get<double>(), 3.5);
  // A successful answer adds its cents to the running total: 0 + 3.5 = 3.5.
  EXPECT_DOUBLE_EQ(state->voice_cents.load(), 3.5);
  // With 402 the back-end's plain text comes back as "error" and the total stays at 3.5.
  status = 402;
  r = call("/api/voice/usage", {{"input_audio_tokens", 1200}});
  EXPECT_EQ(r.json_body()["error"], "quota exceeded");
  EXPECT_DOUBLE_EQ(state->voice_cents.load(), 3.5);
}

// Base64url text for `bytes` bytes of 0x11, so size cases are set in decoded bytes; for example,
// 2000 bytes encode to about 2667 characters.
std::string b64(size_t bytes) { return msgraph::b64url_encode(std::string(bytes, '\x11')); }

// Dictation with fake programs: ffmpeg succeeds, whisper-cli as each case sets it up.
TEST_F(VoiceApi, Dictation) {
  testkit::FakePrograms fakes(/*only=*/true);
  fakes.add("ffmpeg", "exit 0");
  fs::create_directories(home.path() / "models");
  // A model file is put in place, so the first request can only fail on the missing speech
  // program.
  std::ofstream(home.path() / "models" / transcribe::MODEL_NAME) << "model";
  auto dictate = [&](const json& body) { return call("/api/voice/transcribe", body); };

  {  // no speech program yet
    auto r = dictate({{"audio_b64", b64(2000)}, {"format", "m4a"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.json_body()["detail"], "whisper_missing");
  }
  fakes.whisper_echo("Привет, это диктовка");
  struct Case {
    std::string name;
    json body;
    int status;
    std::string detail;
  };
  // Each case is refused before any program runs: 999 bytes as empty (422), 1,500,001 bytes as too
  // long (413), 2.1 million characters as too long before decoding (413), and characters outside
  // base64 as bad audio (400).
  std::vector<Case> cases = {
      {"silence by size", {{"audio_b64", b64(999)}}, 422, "empty"},
      {"over the limit", {{"audio_b64", b64(1'500'001)}}, 413, "too_long"},
      {"text too long to decode", {{"audio_b64", std::string(2'100'000, 'A')}}, 413, "too_long"},
      {"bad base64", {{"audio_b64", "***not base64***"}}, 400, "bad audio"},
  };
  for (const auto& c : cases) {
    auto r = dictate(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.json_body()["detail"], c.detail) << c.name;
  }
  // The test expects the format "M4A!!" to reach ffmpeg as ".m4a " in its single recorded command
  // line.
  auto r = dictate({{"audio_b64", b64(4000)}, {"format", "M4A!!"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["text"], "Привет, это диктовка");
  EXPECT_TRUE(r.json_body()["seconds"].is_number());
  auto args = fakes.call_args("ffmpeg");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find(".m4a "), std::string::npos) << args[0];

  // A blank transcript is treated as no speech (422), and a failing whisper-cli as an IoError with
  // status 500.
  fakes.whisper_echo("  \n");
  r = dictate({{"audio_b64", b64(4000)}});
  EXPECT_EQ(r.status, 422);
  fakes.failing("whisper-cli");
  r = dictate({{"audio_b64", b64(4000)}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json_body()["code"], "IoError");

  // Two at once run one after the other.
  fakes.add("whisper-cli", "echo start >> \"" + (fakes.dir() / "order").string() + "\"; sleep 0.3; echo end >> \"" +
                               (fakes.dir() / "order").string() + "\"; echo текст");
  // The fake whisper writes start and end around a 0.3 s sleep; overlapping runs would leave
  // "start\nstart\nend\nend\n" in the order file.
  std::thread other([&] { EXPECT_EQ(dictate({{"audio_b64", b64(4000)}}).status, 200); });
  EXPECT_EQ(dictate({{"audio_b64", b64(4000)}}).status, 200);
  other.join();
  std::ifstream in(fakes.dir() / "order");
  std::string order((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(order, "start\nend\nstart\nend\n");

  // Nothing is kept: no recording, no transcript.
  EXPECT_TRUE(!fs::exists(paths::DATA / "voice_in") || fs::is_empty(paths::DATA / "voice_in"));
  for (const auto& e : fs::directory_iterator(paths::VOICE_CACHE))
    EXPECT_EQ(e.path().filename().string().rfind("dict-", 0), std::string::npos) << e.path();
}

}  // namespace
