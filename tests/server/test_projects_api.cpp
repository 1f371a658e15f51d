// The projects endpoints: everything checked before a write, and a save reaching the next turn.
#include <gtest/gtest.h>

#include <thread>

#include "core/util/http.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

TEST(ProjectsApi, SaveRefusalsAndTheNextTurnsInstructions) {
  testkit::TempHome home;
  testkit::FakeModel model;
  // The .env file points the OpenAI client at the fake model, so the chat turn at the end stays
  // local.
  home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
  server::State state(server::Options{.single_instance = false, .start_background = false});
  int port = state.start_background_server();
  auto call = [&](const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  };

  // With nothing saved, the response gives the default profile builder, an empty item list, and
  // the fixed lists of tiers and stages.
  json empty = json::parse(call("GET", "/api/projects").body);
  EXPECT_EQ(empty, (json{{"profile", "builder"},
                         {"items", json::array()},
                         {"tiers", {"feeds", "drives", "tail", "personal"}},
                         {"stages", {"idea", "active", "paused", "done"}}}));

  // A valid save returns ok with the stored profile and items, and writes the project name into
  // config.yaml.
  json ok = json::parse(call("POST", "/api/projects",
                             {{"profile", "employee"},
                              {"items", json::array({{{"name", "Касса"}, {"tier", "feeds"}, {"goal", "выручка"}}})}})
                            .body);
  ASSERT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["profile"], "employee");
  ASSERT_EQ(ok["items"].size(), 1u);
  const std::string saved = home.read("config.yaml");
  EXPECT_NE(saved.find("Касса"), std::string::npos);

  // 51 items is one more than the limit of 50.
  json fifty_one = json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back({{"name", "P" + std::to_string(i)}});
  // Each case is posted in turn. The refusals must leave config.yaml byte for byte as saved. The
  // unknown profile answers 200 but also changes nothing, as the comparison after the loop checks.
  struct Case {
    json body;
    int status;
  } cases[] = {{{{"profile", "builder"}, {"items", fifty_one}}, 400},
               {{{"profile", "builder"}, {"items", "Касса"}}, 400},
               {json::array({1, 2}), 400},
               {{{"profile", "nobody"}}, 200}};  // an unknown profile is ignored
  for (const auto& c : cases) {
    auto r = call("POST", "/api/projects", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    // The items-limit detail is checked only where items is an array, which among these cases is
    // the 51-item body.
    if (c.status == 400 && c.body.is_object() && c.body["items"].is_array())
      EXPECT_EQ(json::parse(r.body)["detail"], "items: list up to 50");
  }
  EXPECT_EQ(home.read("config.yaml"), saved);  // nothing changed
  EXPECT_EQ(json::parse(call("GET", "/api/projects").body)["profile"], "employee");

  model.script({turn().text("ok").done()});
  http::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
  rq.body = json{{"text", "Что по проектам?"}}.dump();
  rq.timeout = 30;
  http::send(rq);
  // The chat request returns before the turn finishes. Polling the busy lock, up to about five
  // seconds, waits until the model has received the request.
  for (int i = 0; i < 500 && state.busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(model.bodies().empty());
  std::string instructions = model.bodies().back()["instructions"];
  // The saved profile and project reach the next turn's instructions. The profile, tier and stage
  // appear as localised words, and the goal follows the name.
  EXPECT_NE(instructions.find("Столбы внимания пользователя (профиль: сотрудник"), std::string::npos);
  EXPECT_NE(instructions.find("- Касса [кормит, в работе]: цель — выручка"), std::string::npos);
  model.release();
}

}  // namespace
