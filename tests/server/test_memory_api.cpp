// The facts and cards endpoints, dialogue memory after an ordinary chat turn (through the fake
// model) and the context capability.
#include <gtest/gtest.h>

#include <thread>

#include "core/util/http.h"
#include "core/util/timefmt.h"
#include "memory/context.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_model.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::turn;

namespace {

struct MemoryApi : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  std::unique_ptr<server::State> state;
  int port = 0;

  void SetUp() override {
    // The .env sends model calls to the fake model's base URL, so every model request in these
    // tests is answered from the fake's script.
    home.write(".env", "OPENAI_API_KEY=sk-test\nOPENAI_BASE_URL=" + model.base_url() + "\n");
    // Two telegram chats are configured and only home carries a tier; seed hands this config's
    // snapshot to facts::personal_chat_test, and the personal scope later holds exactly one fact,
    // the one from home.
    home.write("config.yaml", "telegram:\n  - {id: home, name: Семья, tier: 2}\n  - {id: work, name: Работа}\n");
    state = std::make_unique<server::State>(server::Options{.single_instance = false, .start_background = false});
    port = state->start_background_server();
  }
  void TearDown() override {
    // The model is released before the turn is stopped; the test then waits up to about 5 s (500 ×
    // 10 ms) for the busy lock to drop, so the next test starts with an idle server.
    model.release();
    state->stop_turn();
    for (int i = 0; i < 500 && state->busy.held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A non-200 answer is reported, but its body still reaches json::parse, which throws if the body
  // is not JSON.
  json get(const std::string& path) {
    auto r = testkit::api_call(port, "GET", path);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // Two work facts about Иван and one personal fact, through the extraction path.
  void seed() {
    // Builds a telegram message from Иван, stamped `ago` seconds before now; the chat name is the
    // chat id itself.
    auto msg = [](const char* chat, const char* id, double ago, const char* text) {
      Message m;
      m.source = "telegram";
      m.chat_id = chat;
      m.chat_name = chat;
      m.id = id;
      m.ts = timefmt::now() - ago;
      m.sender = "Иван";
      m.text = text;
      return m;
    };
    // Ages are 300 s and 200 s for the work messages and 100 s for home, so the home message is
    // the newest; the card test depends on that for last_contact.
    msg_index::write({msg("work", "1", 300, "Счёт Romashka на 5000 руб оплатим в пятницу"),
                      msg("work", "2", 200, "Иван пришлёт акт сверки до среды"),
                      msg("home", "1", 100, "Купить подарок маме на выходных")});
    facts::ExtractOptions o;
    // The extraction model answers with one fact for each keyword found in its input, so the three
    // messages give exactly three facts however extract_pending groups them.
    o.model = [](const std::string&, const std::string& input) {
      json f = json::array();
      if (input.find("Romashka") != std::string::npos)
        f.push_back({{"kind", "price"}, {"text", "Счёт Romashka 5000 руб"}, {"who", "Иван"}, {"money", "out"}, {"cite", "c1"}});
      if (input.find("акт") != std::string::npos)
        f.push_back({{"kind", "promise_theirs"}, {"text", "Иван пришлёт акт сверки"}, {"who", "Иван"}, {"cite", "c2"}});
      if (input.find("подарок") != std::string::npos)
        f.push_back({{"kind", "promise_mine"}, {"text", "Купить подарок маме"}, {"who", "Мама"}, {"cite", "c3"}});
      return json{{"facts", f}}.dump();
    };
    o.personal_chat = facts::personal_chat_test(state->cfg.snapshot());
    // An ASSERT inside a void helper returns only from seed, not from the test, so a test goes on
    // running after a failed seed.
    ASSERT_EQ(facts::extract_pending(o).facts, 3);
  }
};

TEST_F(MemoryApi, FactsListSearchAndRetract) {
  seed();
  json all = get("/api/facts");
  ASSERT_EQ(all["items"].size(), 3u);  // the newest of any scope
  EXPECT_EQ(all["count"], 3);
  EXPECT_NEAR(all["parsed_until"].get<double>(), timefmt::now(), 5);
  EXPECT_EQ(get("/api/facts?scope=personal")["items"].size(), 1u);
  // An unknown scope is not refused: it falls back to listing every scope.
  EXPECT_EQ(get("/api/facts?scope=bogus")["items"].size(), 3u);
  json found = get("/api/facts?q=%D1%80%D0%BE%D0%BC%D0%B0%D1%88%D0%BA%D0%B0");  // "ромашка" finds "Romashka"
  ASSERT_EQ(found["items"].size(), 1u);
  // match reports which field of the fact the query hit.
  EXPECT_EQ(found["items"][0]["match"], "text");
  EXPECT_EQ(get("/api/facts?limit=1")["items"].size(), 1u);

  // None of these bodies carries a usable id (a non-numeric string, a fraction, no key, null), and
  // each gets 400 with "bad id".
  for (const json& bad : {json{{"id", "x"}}, json{{"id", 1.5}}, json::object(), json{{"id", nullptr}}}) {
    auto r = testkit::api_call(port, "POST", "/api/facts/retract", bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(json::parse(r.body)["detail"], "bad id");
  }
  std::int64_t id = found["items"][0]["id"];
  // A numeric string is accepted as the id.
  auto ok = testkit::api_call(port, "POST", "/api/facts/retract", {{"id", std::to_string(id)}});
  EXPECT_EQ(json::parse(ok.body)["ok"], true);
  // Retracting the same id a second time, now given as a number, answers ok false.
  auto again = testkit::api_call(port, "POST", "/api/facts/retract", {{"id", id}});
  EXPECT_EQ(json::parse(again.body)["ok"], false);
  // Search skips retracted facts, so the lowercase Latin query now finds nothing.
  EXPECT_EQ(get("/api/facts?q=romashka")["items"].size(), 0u);
  json listed = get("/api/facts");
  // count covers only facts that are still active, so it drops to 2 while items keeps all three.
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["items"].size(), 3u);  // retracted facts stay listed
}

TEST_F(MemoryApi, CardsAndTheContextCapability) {
  // Before seed no extraction has run: first_pass_done is false and the fact count is 0.
  json empty = get("/api/cards");
  EXPECT_EQ(empty["first_pass_done"], false);
  EXPECT_EQ(empty["facts"], 0);
  seed();
  json list = get("/api/cards");
  EXPECT_EQ(list["first_pass_done"], true);
  EXPECT_EQ(list["onb_done"], false);
  ASSERT_EQ(list["items"].size(), 1u);  // Мама has one fact only
  EXPECT_EQ(list["items"][0]["label"], "Иван");
  // The URL-encoded name and key select one person's card; its two facts include one money fact,
  // the price.
  json card = get("/api/cards?name=%D0%98%D0%B2%D0%B0%D0%BD&key=telegram%7Cwork%7C%D0%B8%D0%B2%D0%B0%D0%BD");
  EXPECT_EQ(card["facts_total"], 2);
  EXPECT_EQ(card["money"].size(), 1u);
  EXPECT_EQ(card["last_contact"]["chat"], "home");  // the newest message of anyone named so

  // Returns the capability named context from /api/state, or a null json when it is absent, so a
  // missing capability fails the comparisons instead of throwing.
  auto context_cap = [&] {
    json st = get("/api/state");
    for (const auto& c : st["capabilities"])
      if (c["name"] == "context") return c;
    return json();
  };
  // With no remembered cards the capability reports its empty-state text.
  EXPECT_EQ(context_cap()["detail"], "пока пусто — наполняется по ходу работы");
  // One remembered person card turns the capability ok and makes its count 1.
  context::remember(json::array({{{"name", "Иван"}, {"kind", "person"}, {"facts", {"Бухгалтер"}}}}));
  json cap = context_cap();
  EXPECT_EQ(cap["ok"], true);
  EXPECT_EQ(cap["detail"], "1 карточек: люди и проекты");
}

TEST_F(MemoryApi, AnOrdinaryTurnFeedsDialogueMemory) {
  // The fake hands replies out in order: the first answers the chat, the second is read by the
  // dialogue-memory extraction and yields one decision fact with citation c1.
  model.script({turn().text("Хорошо, так и запишу.").done(),
                turn().text(R"({"facts": [{"kind": "decision", "text": "Релиз переносится на июль", "cite": "c1"}]})").done()});
  http::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/api/chat";
  rq.headers = {{"X-Token", server::TOKEN()}, {"Content-Type", "application/json"}};
  rq.body = json{{"text", "Решено: переносим релиз на июль, клиента предупрежу сам"}}.dump();
  rq.timeout = 30;
  auto r = http::send(rq);
  ASSERT_EQ(r.status, 200);
  json found;
  // Memory is filled after the chat reply returns, so the test polls facts::recent for up to about
  // 6 s (300 × 20 ms).
  for (int i = 0; i < 300; ++i) {
    found = facts::recent();
    if (!found.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(found.size(), 1u);
  // A fact from the user's own dialogue is attributed to Я, and its ref starts with "tavi:" and
  // ends with ":0".
  EXPECT_EQ(found[0]["who"], "Я");
  EXPECT_TRUE(found[0]["ref"].get<std::string>().starts_with("tavi:"));
  EXPECT_TRUE(found[0]["ref"].get<std::string>().ends_with(":0"));
  EXPECT_TRUE(found[0]["chat"].get<std::string>().starts_with("Диалог с Tavi · "));
  auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The second request is the extraction; it uses a fixed model and its input quotes the user's
  // line after "| Я: ".
  EXPECT_EQ(bodies[1]["model"], "gpt-5.6-luna");
  EXPECT_NE(bodies[1]["input"].get<std::string>().find("| Я: Решено: переносим релиз на июль"), std::string::npos);

  // A short question does not reach the model a second time.
  model.script({turn().text("Да.").done()});
  rq.body = json{{"text", "Точно?"}}.dump();
  http::send(rq);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // 3 = the two requests of the first turn plus this chat reply; a fourth would mean the short
  // question was also sent to extraction. The 200 ms wait is fixed, not polled.
  EXPECT_EQ(model.count(), 3u);
}

}  // namespace
