// The team endpoints and the team's part of a chat turn: hiring and firing, refusals, waiting
// lists, the proposal from the user's own tasks and questions, the offer after a turn, and a
// question addressed to the analyst directly.
#include <gtest/gtest.h>

#include <thread>

#include "connectors/registry.h"
#include "core/util/http.h"
#include "core/util/timefmt.h"
#include "employees/usage.h"
#include "memory/tasks.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_business.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

// Each test gets its own home and a server whose OpenAI settings point at the model server.
struct TeamApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = state->start_background_server();
  }
  void TearDown() override {
    // The clock override is cleared first so later tests see real time.
    timefmt::set_clock(nullptr);
    model.release();
    state->stop_turn();
    wait_idle();
  }
  void wait_idle() {
    for (int i = 0; i < 500 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  http::Response call(const std::string& method, const std::string& path, const json& body = nullptr) {
    return testkit::api_call(port, method, path, body);
  }
  json team() { return json::parse(call("GET", "/api/team").body); }
  // Posts a chat and returns its events.
  std::vector<json> chat(const json& body) {
    auto r = call("POST", "/api/chat", body);
    std::vector<json> ev;
    size_t pos = 0;
    while ((pos = r.body.find("data: ", pos)) != std::string::npos) {
      size_t end = r.body.find("\n\n", pos);
      ev.push_back(json::parse(r.body.substr(pos + 6, end - pos - 6)));
      pos = end;
    }
    wait_idle();
    return ev;
  }
  // Returns the first event of the given type, or nullptr.
  static const json* find(const std::vector<json>& ev, const std::string& type) {
    for (const auto& e : ev)
      if (e["type"] == type) return &e;
    return nullptr;
  }
};

TEST_F(TeamApi, HireFireAndTheRefusals) {
  json t = team();
  ASSERT_EQ(t["employees"].size(), 4u);
  std::vector<std::string> keys;
  for (const auto& e : t["employees"]) keys.push_back(e["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"assistant", "expert", "support", "analyst"}));
  EXPECT_EQ(t["employees"][0]["always"], true);
  EXPECT_EQ(t["employees"][1]["hired"], true);
  EXPECT_EQ(t["employees"][3]["face"], "sana");
  // The analyst lists velto as missing because no engine connector is saved in this test.
  EXPECT_EQ(t["employees"][3]["missing"], json::array({"velto"}));
  EXPECT_FALSE(t["employees"][3]["quick"].empty());
  ASSERT_EQ(t["soon"].size(), 2u);
  EXPECT_EQ(t["soon"][1]["key"], "projects");
  EXPECT_TRUE(t["proposal"].is_null());

  // Firing stores false for the role and adds it to proposals_declined.
  auto r = call("POST", "/api/team/expert", {{"hired", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"hired", false}}));
  EXPECT_EQ(state->cfg.get("employees")["expert"], false);
  EXPECT_EQ(state->cfg.get("proposals_declined"), json::array({"expert"}));
  EXPECT_EQ(team()["employees"][1]["hired"], false);
  // Rehiring clears proposals_declined and stores an object with on=true, counted from day 0.
  call("POST", "/api/team/expert", {{"hired", true}});
  EXPECT_EQ(state->cfg.get("proposals_declined"), json::array());
  EXPECT_EQ(state->cfg.get("employees")["expert"]["on"], true);
  EXPECT_EQ(team()["employees"][1]["hired_days"], 0);

  struct Case {
    const char* key;
    json body;
    int status;
    const char* detail;
  } cases[] = {
      {"assistant", {{"hired", false}}, 400, "role is permanent"},
      {"analyst", json::object(), 400, "unknown action"},   // an empty body fires nobody
      {"analyst", {{"waitlist", true}}, 400, "unknown action"},
      {"nobody", {{"hired", true}}, 404, "unknown role"},
      {"meetings", {{"hired", true}}, 404, "unknown role"},
  };
  for (const auto& c : cases) {
    auto res = call("POST", std::string("/api/team/") + c.key, c.body);
    EXPECT_EQ(res.status, c.status) << c.key << " " << c.body;
    EXPECT_EQ(json::parse(res.body)["detail"], c.detail) << c.key;
  }
  // None of the refused requests changed the expert's hiring.
  EXPECT_TRUE(state->cfg.get("employees")["expert"]["on"] == true);

  r = call("POST", "/api/team/projects", {{"waitlist", true}});
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"waitlisted", true}}));
  // A repeated waitlist request is stored once.
  call("POST", "/api/team/projects", {{"waitlist", true}});
  EXPECT_EQ(state->cfg.get("waitlist"), json::array({"projects"}));
  EXPECT_EQ(team()["soon"][1]["waitlisted"], true);
}

TEST_F(TeamApi, ProposalAndOfferFollowEvidenceAndStopWhenDeclined) {
  testkit::FakeEngine engine;
  connectors::save("engine", {{"url", engine.url()}, {"token", engine.token}});
  // Capabilities are checked again after the connector is saved, so velto reports ok.
  state->check_capabilities();
  ASSERT_EQ(state->capabilities()["velto"]["ok"], true) << state->capabilities().dump();
  tasks::add_tasks(json::array({{{"text", "Проверить traffic у Acme"}}}));
  for (const char* q : {"Сколько платформ онлайн?", "Что с платформой Beta?"}) {
    json c = state->new_conversation();
    std::string id = c["id"];
    state->update_conversation(id, [&](json& x) {
      x["messages"].push_back({{"role", "user"}, {"text", q}, {"ts", timefmt::now()}});
    });
  }
  json p = team()["proposal"];
  ASSERT_TRUE(p.is_object()) << team().dump();
  EXPECT_EQ(p["role"], "analyst");
  // The proposal's evidence totals the one task and the two analytics questions.
  EXPECT_EQ(p["total"], 3);
  EXPECT_EQ(p["examples"].size(), 2u);
  EXPECT_FALSE(p["fits"].get<std::string>().empty());

  // The main agent did the analyst's work itself: an offer, at most once in three days.
  json offer = state->maybe_offer({"velto_query"}, "");
  EXPECT_EQ(offer, (json{{"kind", "hire"}, {"role", "analyst"}, {"face", "sana"}, {"name", offer["name"]}}));
  state->mark_offer("analyst");
  // Once marked, the same offer is not made again.
  EXPECT_TRUE(state->maybe_offer({"velto_query"}, "").is_null());

  call("POST", "/api/team/analyst", {{"decline", true}});
  EXPECT_TRUE(team()["proposal"].is_null());
  // Ten days later, past the three-day window, the declined analyst is still not offered.
  timefmt::set_clock([] { return ::time(nullptr) + 10 * 86400.0; });
  EXPECT_TRUE(state->maybe_offer({"velto_query"}, "").is_null());
}

TEST_F(TeamApi, TicketNumberOffersTheWaitingListOncePerWeekAfterATurn) {
  double now = 1767261600;
  // A fixed clock that the test advances by hand.
  timefmt::set_clock([&] { return now; });
  model.script({turn().text("Смотрю.").done(testkit::usage(100, 10))});
  // Text with a ticket-like number makes the turn end with a waiting-list offer for projects.
  auto ev = chat({{"text", "Что с ADD-12345?"}});
  const json* offer = find(ev, "hire_offer");
  ASSERT_TRUE(offer) << ev.size();
  EXPECT_EQ((*offer)["data"]["kind"], "waitlist");
  EXPECT_EQ((*offer)["data"]["role"], "projects");
  EXPECT_EQ(ev.back()["type"], "done");
  // The journal counted the assistant's turn and its spend.
  json j = usage::load();
  EXPECT_EQ(j["assistant"]["calls"], 1);
  EXPECT_EQ(j["assistant"]["last_note"], "Что с ADD-12345?");
  EXPECT_GT(j["assistant"]["cents"].get<double>(), 0);

  // Still within the week after the turn's offer, so nothing is offered.
  EXPECT_TRUE(state->maybe_offer({}, "ADD-12345").is_null());
  // One week plus a second later, the offer is allowed again.
  now += 7 * 86400 + 1;
  EXPECT_FALSE(state->maybe_offer({}, "ADD-12345").is_null());
  EXPECT_TRUE(state->maybe_offer({}, "ADD-12").is_null());  // not a ticket number
  call("POST", "/api/team/projects", {{"waitlist", true}});
  // Once the user joins the waiting list, the offer stops.
  EXPECT_TRUE(state->maybe_offer({}, "ADD-12345").is_null());
}

TEST_F(TeamApi, AQuestionAddressedToTheAnalystComesBackAsItsCard) {
  testkit::FakeEngine engine;
  connectors::save("engine", {{"url", engine.url()}, {"token", engine.token}});
  state->check_capabilities();
  // Not hired yet: the field is ignored and the main agent answers.
  model.script({turn().text("Сам отвечу.").done()});
  // The analyst is not hired yet, so the employee field is ignored and no "joined" event is sent.
  auto ev = chat({{"text", "Сколько устройств?"}, {"employee", "analyst"}});
  EXPECT_FALSE(find(ev, "joined"));
  call("POST", "/api/team/analyst", {{"hired", true}});

  model.script({turn().text("Устройств 42.").done(testkit::usage(500, 50))});
  // The padded key still routes to the hired analyst.
  ev = chat({{"text", "Сколько устройств?"}, {"employee", " analyst "}});
  const json* joined = find(ev, "joined");
  ASSERT_TRUE(joined);
  EXPECT_EQ((*joined)["data"]["face"], "sana");
  EXPECT_EQ((*joined)["data"]["icon"], "velto");
  const json* card = find(ev, "blocks");
  ASSERT_TRUE(card);
  EXPECT_EQ((*card)["data"]["employee"], "analyst");
  EXPECT_EQ((*card)["data"]["text"], "Устройств 42.");
  EXPECT_EQ((*card)["data"]["face"], "sana");
  EXPECT_FALSE((*card)["data"]["name"].get<std::string>().empty());
  EXPECT_FALSE(find(ev, "hire_offer"));
  EXPECT_EQ(ev.back()["type"], "done");
  // The employee got only its own tools and the analyst's model.
  json body = model.bodies().back();
  // The last model request used the analyst's model and only the two velto tools.
  EXPECT_EQ(body["model"], "gpt-5.6-luna");
  std::set<std::string> names;
  for (const auto& t : body["tools"]) names.insert(t["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"velto_query", "velto_ask"}));
  std::string conv = ev.front()["data"]["conversation_id"];
  json saved = state->conversation(conv)->at("messages").back();
  // The saved message keeps the analyst's card in viz.
  EXPECT_EQ(saved["viz"][0]["employee"], "analyst");
  EXPECT_EQ(usage::load()["analyst"]["calls"], 1);
  EXPECT_EQ(usage::load()["assistant"]["calls"], 1);  // the direct question was not the assistant's turn
}

}  // namespace
