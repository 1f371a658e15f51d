// The role catalogue, the tool sets, dispatch and the chat tools over fake connectors, the
// WhatsApp fixture and the fake model server.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "agent/loop.h"
#include "agent/tools.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/timefmt.h"
#include "employees/prompts.h"
#include "employees/roles.h"
#include "sources/whatsapp.h"
#include "support/fake_model.h"
#include "support/fake_sources.h"
#include "support/temp_home.h"
#include "support/wa_fixture.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using testkit::make_msg;
using testkit::turn;

// Fake messages are stamped relative to this fixed clock, so they fall inside the "days" windows
// the tools are asked for.
constexpr double NOW = 1767225600;  // 2026-01-01 00:00 UTC

// Reads "name" with a checked lookup, so a schema without a name makes the test throw rather than
// add an empty string.
std::set<std::string> names_of(const json& schemas) {
  std::set<std::string> out;
  for (const auto& s : schemas) out.insert(s["name"].get<std::string>());
  return out;
}

// ---- roles

TEST(Roles, HiringStateFromConfiguration) {
  // Maps an employees config to the hired set. With no section, assistant and expert are hired;
  // false removes expert; an object with "at" hires unless "on" is false; "meetings" never joins
  // the set, and assistant stays hired despite false.
  struct Case {
    const char* employees;
    std::set<std::string> hired;
  } cases[] = {
      {"null", {"assistant", "expert"}},
      {R"({"expert": false})", {"assistant"}},
      {R"({"support": true})", {"assistant", "expert", "support"}},
      {R"({"analyst": {"at": 1700000000}})", {"assistant", "expert", "analyst"}},
      {R"({"analyst": {"on": false, "at": 1700000000}})", {"assistant", "expert"}},
      {R"({"meetings": true, "assistant": false})", {"assistant", "expert"}},
  };
  for (const auto& c : cases) {
    json cfg = json::object();
    json e = json::parse(c.employees);
    // A JSON null leaves the key out entirely, testing a config with no employees section at all.
    if (!e.is_null()) cfg["employees"] = e;
    EXPECT_EQ(roles::hired(cfg), c.hired) << c.employees;
  }
  // hired_at gives a time only for an object holding "at"; a bare true and an unlisted role both
  // give nothing.
  json cfg = {{"employees", {{"support", true}, {"analyst", {{"on", true}, {"at", 42.5}}}}}};
  EXPECT_FALSE(roles::hired_at(cfg, "support"));
  EXPECT_EQ(roles::hired_at(cfg, "analyst"), 42.5);
  EXPECT_FALSE(roles::hired_at(cfg, "expert"));
}

TEST(Roles, ActiveNeedsCapabilities) {
  json cfg = {{"employees", {{"support", true}, {"analyst", true}}}};
  json caps = {{"support", {{"ok", false}, {"detail", "no key"}}}, {"velto", {{"ok", true}}}};
  // A capability reported with ok false leaves support missing it, and active() then drops support
  // while keeping the analyst, whose "velto" is ok.
  EXPECT_EQ(roles::missing("support", true, caps), std::vector<std::string>{"support"});
  EXPECT_TRUE(roles::missing("analyst", false, caps).empty());
  EXPECT_EQ(roles::active(cfg, true, caps), (std::set<std::string>{"assistant", "expert", "analyst"}));
  // A capability absent from caps counts as missing, the same as one reported not ok.
  EXPECT_EQ(roles::missing("analyst", true, json::object()), std::vector<std::string>{"velto"});
}

TEST(Roles, TextsInEveryLanguageWithFallback) {
  // An empty text for assistant's "fits" in English comes back as empty.
  EXPECT_EQ(roles::txt("fits", "assistant", "en"), "");
  EXPECT_EQ(roles::txt("title", "analyst", "en"), "Data Analyst");
  // An unknown language falls back to the Russian text.
  EXPECT_EQ(roles::txt("title", "analyst", "xx"), "Аналитик данных");
  EXPECT_EQ(roles::txt("blocked", "projects", "en"), "requires Jira access — being sorted out");
  // Every language has a non-empty title, one-liner and KPI for every role, and every quick prompt
  // has an entry per language.
  for (auto lang : i18n::LANGS)
    for (const auto& r : roles::ROLES()) {
      for (const char* f : {"title", "one_liner", "kpi"})
        EXPECT_FALSE(r.texts[f][std::string(lang)].get<std::string>().empty()) << r.key << f << lang;
      for (const auto& q : r.quick) EXPECT_TRUE(q.prompt.contains(std::string(lang))) << q.key << lang;
    }
  EXPECT_EQ(roles::DELEGATED_TOOLS(), (std::set<std::string>{"velto_query", "velto_ask"}));
  EXPECT_EQ(roles::CORE_ROLE_TOOLS().at("support"), std::vector<std::string>{"support_tickets"});
}

TEST(Roles, AnalystPrompt) {
  std::string p = prompts::build("analyst", "  CEO of a small firm \n", "Europe/Moscow");
  EXPECT_NE(p.find("velto_query"), std::string::npos);
  EXPECT_NE(p.find("\n\n# Окружение\nВремя — локальное время пользователя (Europe/Moscow)."), std::string::npos);
  EXPECT_TRUE(p.ends_with("\n\n# О пользователе\nCEO of a small firm"));
  EXPECT_EQ(prompts::build("analyst", "", "UTC").find("# О пользователе"), std::string::npos);
  EXPECT_THROW(prompts::build("expert", "", "UTC"), NotFound);
}

// ---- tool sets

TEST(ToolSets, HiredRolesCutTheMainSet) {
  // A synthetic catalogue holding just the tools whose placement depends on hiring.
  json cat = json::array();
  for (const char* n : {"list_chats", "poc_card", "support_tickets", "known_problems", "velto_query", "velto_ask",
                        "search_messages", "send_message"})
    cat.push_back({{"type", "function"}, {"name", n}});
  // Hiring the analyst moves both velto tools out of the main set and adds ask_analyst; expert's
  // tools are present, and support_tickets stays out because support is not hired.
  auto with_analyst = names_of(tools::select_main(cat, {"assistant", "expert", "analyst"}));
  EXPECT_TRUE(with_analyst.count("ask_analyst"));
  EXPECT_FALSE(with_analyst.count("velto_query") || with_analyst.count("velto_ask"));
  EXPECT_TRUE(with_analyst.count("known_problems") && with_analyst.count("poc_card"));
  EXPECT_FALSE(with_analyst.count("support_tickets"));

  // With only the assistant, the velto tools stay in the main set and neither ask_analyst nor
  // expert's tools appear.
  auto plain = names_of(tools::select_main(cat, {"assistant"}));
  EXPECT_TRUE(plain.count("velto_query") && plain.count("velto_ask"));
  EXPECT_FALSE(plain.count("ask_analyst") || plain.count("known_problems") || plain.count("poc_card"));

  EXPECT_EQ(names_of(tools::select_role(cat, "analyst")), (std::set<std::string>{"velto_query", "velto_ask"}));
  // The voice set keeps only these three from the main set; send_message is not among them.
  auto voice = names_of(tools::select_voice(tools::select_main(cat, {"assistant", "analyst"})));
  EXPECT_EQ(voice, (std::set<std::string>{"list_chats", "search_messages", "ask_analyst"}));
  // The real catalogue keeps its order.
  json real = tools::TOOLS();
  EXPECT_EQ(real[0]["name"], "list_chats");
  EXPECT_EQ(real[2]["name"], "digest_history");
  // The last six catalogue entries are pinned in this order, checked from the end.
  EXPECT_EQ(real[real.size() - 6]["name"], "update_task");
  EXPECT_EQ(real[real.size() - 5]["name"], "poc_card");
  EXPECT_EQ(real[real.size() - 4]["name"], "web_search");
  EXPECT_EQ(real[real.size() - 3]["name"], "known_problems");
  EXPECT_EQ(real[real.size() - 2]["name"], "velto_query");
  EXPECT_EQ(real[real.size() - 1]["name"], "velto_ask");
}

// ---- toolbox over fake connectors

class SendingSource : public testkit::FakeSource, public CanSend {
 public:
  using FakeSource::FakeSource;
  // Records chat and text under the base class's lock; the reply target is ignored.
  void send(const std::string& chat_id, const std::string& text, const std::optional<std::string>& reply) override {
    std::lock_guard lock(mu_);
    sent.push_back({chat_id, text});
  }
  std::vector<std::pair<std::string, std::string>> sent;
};

// Records each path instead of opening a file.
class RecordingOpener : public tools::FileOpener {
 public:
  void open(const fs::path& f) override { opened.push_back(f); }
  std::vector<fs::path> opened;
};

// TempHome isolates paths::HOME; the confirm callback records every question and returns `answer`,
// where nullopt stands for no reply in time (the send test expects confirm_timeout for it).
struct ToolboxTest : ::testing::Test {
  testkit::TempHome home;
  config::Shared cfg{json::object()};
  std::shared_ptr<SendingSource> tg = std::make_shared<SendingSource>("telegram");
  std::vector<std::string> questions;
  std::optional<bool> answer = true;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  void SetUp() override { timefmt::set_clock([] { return NOW; }); }
  // Restores the real clock so later tests see real time.
  void TearDown() override { timefmt::set_clock({}); }

  std::unique_ptr<Toolbox> make(tools::Sources s) {
    Toolbox::Options o;
    o.progress = [](const std::string&) {};
    o.confirm = [this](const std::string& q) {
      questions.push_back(q);
      return answer;
    };
    o.opener = opener;
    return std::make_unique<Toolbox>(std::move(s), cfg, std::move(o));
  }
  fs::path sent_log() const { return paths::HOME / "sent_log.jsonl"; }
};

TEST_F(ToolboxTest, DispatchNeverThrows) {
  auto tb = make({});
  // call() reports every failure as text: an unknown tool and an unexpected argument both come
  // back as JSON errors, the latter named with a TypeError prefix.
  EXPECT_EQ(json::parse(tb->call("nope", json::object()))["error"], "unknown tool nope");
  std::string bad = json::parse(tb->call("list_chats", {{"colour", "red"}}))["error"];
  EXPECT_TRUE(bad.starts_with("TypeError: ")) << bad;
  EXPECT_NE(bad.find("colour"), std::string::npos);
  // With no sources, list_chats still lists every connector, each marked as off.
  EXPECT_EQ(tb->call("list_chats", json::object()),
            "- whatsapp: коннектор выключен или не подключён\n- telegram: коннектор выключен или не подключён\n"
            "- teams: коннектор выключен или не подключён");
  // Values of token and key parameters are masked.
  EXPECT_EQ(tools::scrub("GET /x?api_token=abc123&key=zz failed, token=qq"),
            "GET /x?api_token=***&key=*** failed, token=***");
}

TEST_F(ToolboxTest, SendResolvesTheChatAndConfirmsTheWholeText) {
  Message hello = make_msg("telegram", "100", "1", NOW - 60, "привет", "Борис");
  hello.chat_name = "Борис";
  tg->add(hello);
  auto tb = make({{"telegram", tg}});
  // The invented chat_name must be ignored; the name shown to the user comes from the messages.
  auto send = [&](const std::string& chat_id, const std::string& text) {
    return tb->call("send_message", {{"source", "telegram"}, {"chat_id", chat_id}, {"chat_name", "Придуманное имя"},
                                      {"text", text}});
  };
  // Refused before anyone is asked.
  EXPECT_NE(send("999", "ok").find("unknown chat_id 999"), std::string::npos);
  // Text holding a placeholder such as "<имя>" is rejected, and the reply mentions the gaps.
  EXPECT_NE(send("100", "Здравствуйте, <имя>!").find("пропуски"), std::string::npos);
  EXPECT_EQ(json::parse(tb->call("send_message", {{"source", "mail"}, {"chat_id", "x"}, {"chat_name", "x"},
                                                  {"text", "hi"}}))["error"],
            "source unavailable: mail");
  EXPECT_TRUE(questions.empty());

  // Declined and timed out: nothing sent, nothing logged.
  answer = false;
  // A refusal returns a sentence, not an error, and a timeout returns a JSON error; neither sends
  // a message nor writes the log.
  EXPECT_EQ(send("100", "Да, завтра"), "Пользователь отказался.");
  answer = std::nullopt;
  EXPECT_EQ(json::parse(send("100", "Да, завтра"))["error"], "confirm_timeout");
  EXPECT_TRUE(tg->sent.empty());
  EXPECT_FALSE(fs::exists(sent_log()));

  // Confirmed: the question names the real chat and holds the whole long text.
  answer = true;
  // Angle brackets and a 1500-character tail check that the confirmation question shows the text
  // whole, without escaping or truncation.
  std::string long_text = "a < b\nи c > d " + std::string(1500, 'x');
  EXPECT_EQ(send("100", long_text), "Отправлено в «Борис» (Telegram).");
  // One question each for the refusal, the timeout and the confirmation.
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_NE(questions.back().find("«Борис»"), std::string::npos);
  EXPECT_NE(questions.back().find(long_text), std::string::npos);
  EXPECT_EQ(questions.back().find("Придуманное"), std::string::npos);
  ASSERT_EQ(tg->sent.size(), 1u);
  json line = json::parse(*json_store::read_text(sent_log()));
  EXPECT_EQ(line["chat"], "Борис");
  EXPECT_EQ(line["chat_id"], "100");
  EXPECT_EQ(line["via"], "telegram");
  // A send not tied to a finding logs a null finding_id.
  EXPECT_TRUE(line["finding_id"].is_null());
}

TEST_F(ToolboxTest, SummarizeLabelsFirstAndSkipsShortChats) {
  cfg.set("telegram", json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}}));
  tg->add(make_msg("telegram", "a", "1", NOW - 600, "короткое сообщение"));
  for (int i = 0; i < 9; ++i)
    tg->add(make_msg("telegram", "b", "b" + std::to_string(i), NOW - 500 + i, std::string(9000, 'z')));
  // Chat names come from the message records.
  auto tb = make({{"telegram", tg}});
  // Before connect(), no summarizer is set, so the tool returns an error instead of failing
  // inside.
  EXPECT_EQ(json::parse(tb->call("summarize_chats", {{"days", 1}, {"question", "q"}}))["error"],
            "summarizer not configured");
  std::atomic<int> calls{0};
  tb->connect([&](const std::string& text, const std::string&) { return "сжато " + std::to_string(++calls); },
              [] { return false; });
  std::string out = tb->call("summarize_chats", {{"days", 1}, {"question", "q"}});
  EXPECT_EQ(calls.load(), 3);  // 81,000+ characters of chat b: three pieces; chat a untouched
  // The short chat stays verbatim with its citation label, while chat b's raw text is replaced by
  // summaries.
  EXPECT_NE(out.find("короткое сообщение ⟨c1⟩"), std::string::npos) << out;
  EXPECT_NE(out.find("\nсжато "), std::string::npos);
  EXPECT_EQ(out.find("zzzz"), std::string::npos);
  // Labels were given in chat order before the condensing started.
  json refs = tb->cites();
  EXPECT_EQ(refs["c1"], "telegram:a:1");
  EXPECT_EQ(refs["c2"], "telegram:b:b0");
  // Ten labels: c1 for chat a and c2 to c10 for b0 to b8, so cited messages inside condensed text
  // still resolve.
  EXPECT_EQ(refs.size(), 10u);
}

TEST_F(ToolboxTest, AttachmentNamesStayInsideTheFolder) {
  auto mail = std::make_shared<testkit::FakeMail>();
  mail->add_attachment("m1", {"../../evil.pdf", "%PDF", "application/pdf"});
  mail->add_attachment("m1", {"..", "x", ""});
  mail->add_attachment("m1", {"", "x", ""});
  mail->add_attachment("m1", {"run.sh", "#!/bin/sh", ""});
  auto tb = make({{"mail", mail}});
  auto files = tools::resolve_attachments(tb->sources(), "mail:m1");
  // Of four attachments, ".." and the empty name are dropped, "../../evil.pdf" is cut down to its
  // file name, and run.sh is kept, yet every file lies under the attachments folder.
  ASSERT_EQ(files.size(), 2u);
  fs::path root = fs::weakly_canonical(paths::DATA / "attachments");
  for (const auto& f : files) EXPECT_TRUE(fs::weakly_canonical(f).string().starts_with(root.string() + "/")) << f;
  EXPECT_EQ(files[0].filename(), "evil.pdf");
  // A ref whose chat part holds "../" yields no files.
  EXPECT_TRUE(tools::resolve_attachments(tb->sources(), "tg:../x:1").empty());
  // Only documents and pictures are opened, after a yes.
  EXPECT_EQ(tb->call("open_attachment", {{"ref", "mail:m1"}}), "Открыто: evil.pdf");
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0].filename(), "evil.pdf");
  answer = false;
  EXPECT_EQ(tb->call("open_attachment", {{"ref", "mail:m1"}}), "Пользователь отказался.");
  // After a refusal nothing more is opened.
  EXPECT_EQ(opener->opened.size(), 1u);
}

TEST_F(ToolboxTest, FetchCutsToTheNewestAndMarksMentions) {
  cfg.set("telegram", json::array({{{"id", "a"}, {"name", "A"}}}));
  cfg.set("me", json::array({"Иван Петров"}));
  tg->add(make_msg("telegram", "a", "1", NOW - 3000, "Петров, посмотри"));
  tg->add(make_msg("telegram", "a", "2", NOW - 2000, "Петровский сказал"));
  tg->add(make_msg("telegram", "a", "3", NOW - 1000, "Петров, это я", "Я", true));
  for (int i = 0; i < 50; ++i) tg->add(make_msg("telegram", "a", "x" + std::to_string(i), NOW - 900 + i, "строка " + std::to_string(i)));
  auto tb = make({{"telegram", tg}});
  std::string all = tb->call("fetch_messages", {{"days", 1}});
  // Mentions match "Петров" as a whole word, so "Петровский" is not marked, and a message by the
  // user (the last make_msg argument is true) is never marked.
  EXPECT_NE(all.find("Петров, посмотри ‼️Я"), std::string::npos);
  EXPECT_EQ(all.find("Петровский сказал ‼️Я"), std::string::npos);
  EXPECT_EQ(all.find("это я ‼️Я"), std::string::npos);
  std::string cut = tb->call("fetch_messages", {{"days", 1}, {"max_chars", 1000}});
  EXPECT_NE(cut.find("[обрезано: показаны последние 1000 из "), std::string::npos);
  // The cut keeps the newest end: its last 200 characters match the full output's.
  EXPECT_TRUE(cut.ends_with(all.substr(all.size() - 200)));
  EXPECT_EQ(tg->calls().size(), 1u);  // the second fetch came from the cache
}

// ---- the agent with the WhatsApp fixture and the fake model

TEST(ToolboxAgent, TranscriptLabelsStayStableAcrossCalls) {
  testkit::TempHome home;
  // The real clock, because the fixture stamps messages relative to the current time.
  timefmt::set_clock({});
  double now = timefmt::now();
  fs::path container = home.path() / "wa";
  testkit::WaFixture wa(container);
  auto chat = wa.chat("79990000001@s.whatsapp.net", "Анна", now - 100);
  wa.text(chat, now - 3600, "Договор пришлю завтра");
  wa.text(chat, now - 1800, "Ок, жду", true);
  WhatsAppSource::Options wo;
  wo.container = container;
  auto src = std::make_shared<WhatsAppSource>(wo);
  config::Shared cfg(json{{"whatsapp", json::array({{{"jid", "79990000001@s.whatsapp.net"}, {"name", "Анна"}}})}});
  Toolbox::Options to;
  to.progress = [](const std::string&) {};
  auto tb = std::make_shared<Toolbox>(tools::Sources{{"whatsapp", src}}, cfg, to);

  testkit::FakeModel model;
  model.script({turn().call("fetch_messages", R"({"days": 1})", "c1").done(testkit::usage(10, 5)),
                turn().call("search_messages", R"({"query": "договор", "days": 1})", "c2").done(),
                turn().text("Анна пришлёт договор [[c1]]").done()});
  loop::Agent::Options ao;
  ao.api_key = "k";
  // With no base URL, the agent calls provider_url directly, which points at the fake model.
  ao.base_url = std::nullopt;
  ao.provider_url = model.base_url();
  ao.on_text = [](const std::string&) {};
  loop::Agent agent(tb, ao);
  EXPECT_EQ(agent.ask("что с договором?"), "Анна пришлёт договор [[c1]]");
  auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  std::string first, second;
  // The third request carries both tool outputs, in order: fetch first, then search.
  for (const auto& item : bodies[2]["input"])
    if (item.value("type", "") == "function_call_output") (first.empty() ? first : second) = item["output"];
  EXPECT_NE(first.find("Договор пришлю завтра ⟨c1⟩"), std::string::npos) << first;
  EXPECT_NE(first.find("Ок, жду ⟨c2⟩"), std::string::npos) << first;
  EXPECT_NE(second.find("» "), std::string::npos) << second;
  // The search result reuses label c1 for a message already labelled by the fetch, so across both
  // calls only two labels exist.
  EXPECT_NE(second.find("Договор пришлю завтра ⟨c1⟩"), std::string::npos) << second;
  json refs = tb->cites();
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs["c1"].get<std::string>().starts_with("whatsapp:79990000001@s.whatsapp.net:"));
}

}  // namespace
}  // namespace kelvory
