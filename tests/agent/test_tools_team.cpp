// The team's tools over loopback fakes: web search and the known-problem base on a fake
// back-end, the submission register over a fake Teams connector with its cache, and the analyst
// employee on the fake model.
#include <gtest/gtest.h>

#include "agent/loop.h"
#include "agent/tools.h"
#include "core/config.h"
#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "employees/usage.h"
#include "support/fake_graph.h"
#include "support/fake_http.h"
#include "sources/teams.h"
#include "support/fake_model.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::turn;

// The fake HTTP back-end serves the web and knowledge-base endpoints, and FakeTeams records every
// fetch. lines and blocks collect progress output and the blocks sent to the user.
struct TeamTools : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeHttpServer backend;
  config::Shared cfg{json::object()};
  std::vector<std::string> lines;
  std::vector<json> blocks;
  std::shared_ptr<testkit::FakeTeams> teams = std::make_shared<testkit::FakeTeams>();

  // With with_backend false, proxy_base and the token stay unset, which gives the not_configured
  // errors. The progress and on_blocks callbacks in passed options are always overwritten.
  std::unique_ptr<Toolbox> make(bool with_backend = true, Toolbox::Options o = {}) {
    o.progress = [this](const std::string& l) { lines.push_back(l); };
    o.on_blocks = [this](json b) { blocks.push_back(std::move(b)); };
    if (with_backend) {
      o.proxy_base = backend.url("/v1/");
      o.token_provider = [] { return std::string("tok-1"); };
    }
    return std::make_unique<Toolbox>(tools::Sources{{"teams", teams}}, cfg, std::move(o));
  }
};

TEST_F(TeamTools, WebSearchAnswersWithSourcesAndKeepsThePerQuestionLimit) {
  backend.reply_json("POST", "/v1/web/search", {{"answer", "Конкурент выпустил X."}, {"sources", {"a.com", "b.org"}}});
  auto tb = make();
  // The request asks for 50 results, but the back-end is sent 8, so k is capped. The answer is
  // followed by its sources.
  EXPECT_EQ(tb->call("web_search", {{"query", "конкурент"}, {"k", 50}}), "Конкурент выпустил X.\n\nИсточники: a.com, b.org");
  auto req = backend.requests("POST", "/v1/web/search").at(0);
  EXPECT_EQ(req.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(req.json()["k"], 8);

  // A digest question: one search; an ordinary one: two, the third refused without a request.
  for (int limit : {1, 2}) {
    // Clearing the recorded requests makes the count below cover only this round.
    backend.clear();
    // start_question sets the search budget for the question. The call after the budget is used up
    // returns web_limit_turn without sending a request.
    tb->start_question(limit);
    for (int i = 0; i < limit; ++i) EXPECT_EQ(tb->call("web_search", {{"query", "q"}}).rfind("Конкурент", 0), 0u);
    EXPECT_NE(tb->call("web_search", {{"query", "q"}}).find("web_limit_turn"), std::string::npos);
    EXPECT_EQ(backend.count("POST", "/v1/web/search"), static_cast<size_t>(limit));
  }
}

TEST_F(TeamTools, WebSearchAndKnownProblemsFailures) {
  EXPECT_EQ(make(false)->call("web_search", {{"query", "q"}}), R"({"error": "web_not_configured"})");
  EXPECT_EQ(make(false)->call("known_problems", {{"symptom", "q"}}), R"({"error": "kb_not_configured"})");
  // Both 503 and 404 become web_disabled, while 500 is reported as an HttpError text.
  for (int status : {503, 404}) {
    backend.reply("POST", "/v1/web/search", {status, R"({"detail":"off"})"});
    EXPECT_EQ(make()->call("web_search", {{"query", "q"}}), R"({"error": "web_disabled"})");
  }
  backend.reply("POST", "/v1/web/search", {500, R"({"detail":"boom"})"});
  EXPECT_NE(make()->call("web_search", {{"query", "q"}}).find("web: HttpError"), std::string::npos);
  // An empty answer with no sources becomes web_empty.
  backend.reply_json("POST", "/v1/web/search", {{"answer", ""}, {"sources", json::array()}});
  EXPECT_EQ(make()->call("web_search", {{"query", "q"}}), R"({"error": "web_empty"})");
  backend.reply("POST", "/v1/kb/search", {502, "bad gateway"});
  EXPECT_NE(make()->call("known_problems", {{"symptom", "q"}}).find("kb: HttpError"), std::string::npos);
}

TEST_F(TeamTools, KnownProblemsRendersHitsAndTheEmptyBase) {
  // The 900-character hit text is cut to 700 characters plus an ellipsis, as the next checks show.
  std::string long_text(900, 'x');
  backend.reply_json("POST", "/v1/kb/search",
                     {{"hits", {{{"score", 0.83}, {"doc", "player.md"}, {"title", "Чёрный экран"}, {"text", long_text}}}},
                      {"chunks", 120},
                      {"built", "2026-01-02"}});
  std::string out = make()->call("known_problems", {{"symptom", "чёрный экран"}});
  EXPECT_EQ(out.rfind("База известных проблем (обновлена 2026-01-02), ближайшие записи:\n- (0.83) player.md › Чёрный экран\n  xxx", 0), 0u);
  EXPECT_NE(out.find(std::string(700, 'x') + "…"), std::string::npos);
  EXPECT_EQ(out.find(std::string(701, 'x')), std::string::npos);
  // The knowledge-base search always asks for 5 hits here.
  EXPECT_EQ(backend.requests("POST", "/v1/kb/search").at(0).json()["k"], 5);
  backend.reply_json("POST", "/v1/kb/search", {{"hits", json::array()}});
  // With no hits and no chunks count, the reply reports a base of 0 records.
  EXPECT_EQ(make()->call("known_problems", {{"symptom", "x"}}), "В базе (0 записей) ничего близкого не нашлось.");
}

TEST_F(TeamTools, PocCardFindsDeepMatchesNewestFirstAndReusesTheCache) {
  const double now = timefmt::now();
  const std::string chat = "19:poc@thread.v2";
  // poc_chat names the chat that poc_card reads.
  cfg.set("poc_chat", {{"id", chat}, {"name", "POC"}});
  auto add = [&](const std::string& id, double ts, const std::string& text, const std::string& who) {
    teams->add(testkit::make_msg("teams", chat, id, ts, text, who));
  };
  // Messages 1, 2 and 4 open with a submission header in varying case and punctuation. Message 3
  // mentions acme but is not a submission, so ACME finds 2.
  add("1", now - 20 * 86400, "New POC submission: Acme Retail\nDevices: 40\nGoal: measure visitors at Zeta mall", "Ann");
  add("2", now - 5 * 86400, "new poc submission - Acme Retail\nDevices: 120", "Bob");
  add("3", now - 4 * 86400, "just chatting about acme", "Cid");
  add("4", now - 3 * 86400, "New POC submission: Beta Corp\nNotes", "Dan");

  auto tb = make();
  std::string out = tb->call("poc_card", {{"query", "ACME"}});
  EXPECT_EQ(out.rfind("Анкет найдено: 2 (показаны последние 2)\n\n### new poc submission - Acme Retail", 0), 0u) << out;
  // Newest first: Bob's message from 5 days ago comes before Ann's from 20 days ago.
  EXPECT_LT(out.find("(Bob)"), out.find("(Ann)"));
  // Only deep inside the text (past the first 160 characters).
  add("5", now - 2 * 86400, "New POC submission: Gamma\n" + std::string(200, '.') + " special-hardware-xyz", "Eve");
  auto tb2 = make();
  std::string deep = tb2->call("poc_card", {{"query", "special-hardware"}});
  EXPECT_EQ(deep.rfind("Анкет найдено: 1", 0), 0u) << deep;
  // The second toolbox fetched from one day before the cache's newest message.
  auto calls = teams->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NEAR(calls[0].since, now - 400 * 86400, 5);
  // With no cache, the first fetch went back 400 days. The second started from the cache's newest
  // message (message 4, 3 days old) minus one day, which is now minus 4 days.
  EXPECT_NEAR(calls[1].since, now - 3 * 86400 - 86400, 5);
  // Within one toolbox the chat is read once.
  tb2->call("poc_card", {{"query", "beta"}});
  EXPECT_EQ(teams->calls().size(), 2u);

  json none = json::parse(tb2->call("poc_card", {{"query", "nothing-like-this"}}));
  EXPECT_EQ(none["found"], 0);
  // The hint lists recent submission titles, newest first.
  EXPECT_EQ(none["hint"], "нет анкеты с таким названием; последние анкеты: Acme Retail; Beta Corp; Gamma");

  // A failed fetch keeps the cache and answers from it.
  teams->fail("graph down");
  std::string cached = make()->call("poc_card", {{"query", "beta"}});
  EXPECT_EQ(cached.rfind("Анкет найдено: 1", 0), 0u) << cached;
  json file = json::parse(home.read("poc_cache.json"));
  EXPECT_EQ(file["chat_id"], chat);
  // All five messages are cached, including the one that is not a submission.
  EXPECT_EQ(file["msgs"].size(), 5u);
  // Without a cache the failure is the answer.
  std::filesystem::remove(home.path() / "poc_cache.json");
  EXPECT_NE(make()->call("poc_card", {{"query", "beta"}}).find("poc chat unavailable"), std::string::npos);
}

TEST_F(TeamTools, AskAnalystReusesOneEmployeeAndShowsItsCard) {
  testkit::FakeModel model;
  // Two scripted replies, each reporting 1000 input and 100 output tokens.
  model.script({turn().text("Платформ 12.").done(testkit::usage(1000, 100)),
                turn().text("В Бразилии 3.").done(testkit::usage(1000, 100))});
  int made = 0;
  std::vector<std::string> joined;
  Toolbox::Options o;
  o.on_join = [&](const std::string& r) { joined.push_back(r); };
  // The factory counts how many employees it builds. Each one is an agent with its own toolbox for
  // the role, pointed at the fake model.
  o.employee_factory = [&](const std::string& role) {
    ++made;
    Toolbox::Options eo;
    eo.role_owner = role;
    auto etb = std::make_shared<Toolbox>(tools::Sources{}, cfg, eo);
    loop::Agent::Options ao;
    ao.instructions = "analyst prompt";
    ao.base_url = model.base_url();
    ao.role = role;
    ao.tools = etb->tools_for_role(role);
    ao.on_text = [](const std::string&) {};
    return std::make_shared<loop::Agent>(etb, ao);
  };
  auto tb = make(true, o);
  std::string a1 = tb->call("ask_analyst", {{"question", "Сколько платформ?"}});
  std::string a2 = tb->call("ask_analyst", {{"question", "А в Бразилии?"}});
  // One employee serves both questions, and on_join fires for each question.
  EXPECT_EQ(made, 1);
  EXPECT_EQ(joined, (std::vector<std::string>{"analyst", "analyst"}));
  // The first answer's text was already sent as a block, so the tool reply says it has been shown
  // instead of repeating it.
  EXPECT_NE(a1.find("УЖЕ показан"), std::string::npos);
  EXPECT_TRUE(text::ends_with(a2, "\n\nВ Бразилии 3.")) << a2;
  auto reqs = model.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) EXPECT_EQ(r.header("x-role"), "analyst");
  // The follow-up carries the first question and answer.
  EXPECT_NE(model.bodies()[1]["input"].dump().find("Сколько платформ?"), std::string::npos);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]["employee"], "analyst");
  EXPECT_EQ(blocks[0]["text"], "Платформ 12.");
  // The block carries a cost derived from the reported usage.
  EXPECT_GT(blocks[0]["cents"].get<double>(), 0);
  json j = usage::load();
  // Usage is counted per role, per day and per tool, along with the latest question.
  EXPECT_EQ(j["analyst"]["days"][timefmt::today()]["tools"]["ask_analyst"], 2);
  EXPECT_EQ(j["analyst"]["last_note"], "А в Бразилии?");
  EXPECT_EQ(tb->used_roles, (std::set<std::string>{"analyst"}));

  // Without a factory.
  EXPECT_EQ(make()->call("ask_analyst", {{"question", "x"}}), R"({"error": "analyst_unavailable"})");
}

TEST_F(TeamTools, ToolEventsGoToTheOwnerOrTheAssistant) {
  // An empty hit list lets known_problems succeed without any records.
  backend.reply_json("POST", "/v1/kb/search", {{"hits", json::array()}});
  auto tb = make();
  tb->call("known_problems", {{"symptom", "x"}});
  tb->call("list_tasks", json::object());
  tb->call("velto_query", {{"name", "x"}});  // the main agent doing the analyst's work
  json j = usage::load();
  const std::string d = timefmt::today();
  // known_problems is counted for the expert role and list_tasks for the assistant. velto_query is
  // only recorded as delegated, so no analyst usage appears.
  EXPECT_EQ(j["expert"]["days"][d]["tools"]["known_problems"], 1);
  EXPECT_EQ(j["assistant"]["days"][d]["tools"]["list_tasks"], 1);
  EXPECT_FALSE(j.contains("analyst"));
  EXPECT_EQ(tb->used_delegated, (std::set<std::string>{"velto_query"}));
  EXPECT_EQ(tb->used_roles, (std::set<std::string>{"expert"}));
}

// The register over the real Teams connector and the fake Graph: the submissions of the chat,
// newest first, and a second conversation that adds only what is new to the cache.
TEST(PocCardGraph, ReadsTheSubmissionChatThroughTeams) {
  namespace graph = testkit::graph;
  // The session provides the fake Graph, its auth and its own data home.
  testkit::GraphSession session;
  auto teams = std::make_shared<TeamsSource>(session.auth);
  config::Shared cfg{json{{"poc_chat", {{"id", "19:poc@thread.v2"}, {"name", "POC"}}}}};
  const std::string chat = "19:poc@thread.v2";
  session.fake.add_chat(graph::chat(chat, "POC", "group", {graph::member("u-a", "Анна")}, graph::ago(3600)));
  session.fake.add_chat_message(
      chat, graph::message("m1", graph::ago(5 * 86400.0), "u-a", "Анна", "<p>New POC submission: Acme</p><p>Devices: 40</p>"));
  session.fake.add_chat_message(chat, graph::message("m2", graph::ago(3600), "u-b", "Борис", "<p>New POC submission: Acme 2</p>"));
  Toolbox tb(tools::Sources{{"teams", teams}}, cfg, {});
  std::string out = tb.call("poc_card", {{"query", "acme"}});
  // The HTML bodies are read as text, and the newer Acme 2 submission comes first.
  EXPECT_EQ(out.rfind("Анкет найдено: 2 (показаны последние 2)\n\n### New POC submission: Acme 2", 0), 0u) << out;
  EXPECT_NE(out.find("(Анна)"), std::string::npos);
  // m3 arrives after the first toolbox has filled the cache. The second toolbox's fetch appends
  // it, so the cache holds three messages with m3 last.
  session.fake.add_chat_message(chat, graph::message("m3", graph::ago(60), "u-a", "Анна", "<p>New POC submission: Zeta</p>"));
  Toolbox tb2(tools::Sources{{"teams", teams}}, cfg, {});
  EXPECT_EQ(tb2.call("poc_card", {{"query", "zeta"}}).rfind("Анкет найдено: 1", 0), 0u);
  json cache = json::parse(session.home.read("poc_cache.json"));
  EXPECT_EQ(cache["msgs"].size(), 3u);
  EXPECT_EQ(cache["msgs"][2]["id"], "m3");
}

}  // namespace
}  // namespace kelvory
