// The digest and task tools over a temporary data home: the checklist, the yes/no path of the
// terminal, timeouts, declined proposals and the pending digest records of a turn.
#include <gtest/gtest.h>

#include "agent/tools.h"
#include "core/util/timefmt.h"
#include "memory/context.h"
#include "memory/digests.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "memory/tasks.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

// The fixed clock every test runs under. SetUp installs it so that task ages ("0d"), due dates and
// the dates of user notes in rendered output stay the same from run to run.
constexpr double NOW = 1781600400;  // 2026-06-16 09:00 UTC

// Each test gets its own temporary data home and an empty shared config, plus recorders for what
// the toolbox asks. `answer` is what the yes/no confirm returns, and nullopt is expected to come
// back as confirm_timeout. `checklist_answer` is what the checklist callback returns.
struct MemoryTools : ::testing::Test {
  testkit::TempHome home;
  config::Shared cfg{json::object()};
  std::vector<std::string> questions;
  std::optional<bool> answer = true;
  std::vector<json> shown;
  json checklist_answer;
  // When false, make() leaves confirm_tasks unset, and add_tasks then asks through the yes/no
  // confirm with a text question instead.
  bool use_checklist = true;

  void SetUp() override { timefmt::set_clock([] { return NOW; }); }
  // An empty function restores the default clock, so later tests are not pinned to NOW.
  void TearDown() override { timefmt::set_clock({}); }

  // The callbacks capture this and read answer and checklist_answer at call time. Tests can
  // therefore change the reply between calls on the same toolbox.
  std::unique_ptr<Toolbox> make() {
    Toolbox::Options o;
    o.progress = [](const std::string&) {};
    o.confirm = [this](const std::string& q) {
      questions.push_back(q);
      return answer;
    };
    if (use_checklist)
      o.confirm_tasks = [this](const json& items) {
        shown.push_back(items);
        return checklist_answer;
      };
    return std::make_unique<Toolbox>(tools::Sources{}, cfg, std::move(o));
  }
};

// Item 0 has a citation mark, a due date and a source chat, and item 1 is bare text. Checklist
// answers refer to them by these indices.
json two_items() {
  return {{"items",
           {{{"text", "Send the offer to Anna [[c12]]"}, {"due", "2026-06-18"}, {"source", {{"chat", "Sales"}}}},
            {{"text", "Book the flight"}}}}};
}

TEST_F(MemoryTools, ChecklistSelectsDeclinesAndComments) {
  auto tb = make();
  // Index 5 in selected, index 9 in declined and comment key "7" are all outside the two shown
  // items. The expectations show that only item 0 is added, with its comment, and that item 1 is
  // declined with its reason trimmed.
  checklist_answer = {{"ok", true},
                      {"selected", {0, 5}},
                      {"declined", {{{"i", 1}, {"reason", " not mine "}}, {{"i", 9}}}},
                      {"comments", {{"0", "ask about VAT"}, {"7", "ignored"}}}};
  std::string out = tb->call("add_tasks", two_items());
  ASSERT_EQ(shown.size(), 1u);
  ASSERT_EQ(shown[0].size(), 2u);
  EXPECT_EQ(shown[0][0]["text"], "Send the offer to Anna");  // the mark and the space before it are gone
  // The new task gets id t1 and age 0d under the fixed clock. The user's comment is dated by that
  // same clock and placed under the task.
  EXPECT_TRUE(out.starts_with("Добавлено:\n- [t1] Send the offer to Anna (0d · due 2026-06-18) — Sales\n"
                              "    заметка пользователя (2026-06-16): ask about VAT"))
      << out;
  EXPECT_NE(out.find("\nОтклонено пользователем (не предлагай снова): «Book the flight» (not mine)"), std::string::npos);
  json open = tasks::list_tasks();
  ASSERT_EQ(open.size(), 1u);
  // Declined texts are keyed by their lower-cased form, and the stored reason is trimmed.
  EXPECT_EQ(tasks::declined_norms().at("book the flight"), "not mine");

  // Open and declined texts are not proposed again; nothing is asked.
  json again = json::parse(tb->call("add_tasks", two_items()));
  EXPECT_EQ(again["added"], 0);
  EXPECT_EQ(again["note"],
            "all already in the list; ранее отклонено пользователем, НЕ предлагай снова: «Book the flight» (not mine)");
  // The second call showed no checklist at all, because every proposal was filtered out first.
  EXPECT_EQ(shown.size(), 1u);

  // With force the declined one is asked again; an unanswered checklist adds nothing.
  checklist_answer = nullptr;
  // The doubled space and capitals still normalize to the declined key, and force lets the text
  // through to the checklist. A null checklist answer counts as a timeout: nothing is added, yet
  // the declined entry is cleared.
  json timeout = json::parse(tb->call("add_tasks", {{"items", {{{"text", "book  the FLIGHT"}}}}, {"force", true}}));
  EXPECT_EQ(timeout["error"], "confirm_timeout");
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(tasks::declined_norms().empty());
  EXPECT_EQ(tasks::list_tasks().size(), 1u);

  // A refusal carries ok false.
  checklist_answer = {{"ok", false}};
  // A refusal comes back as plain text, not as JSON.
  EXPECT_EQ(tb->call("add_tasks", {{"items", {{{"text", "New thing"}}}}}), "Пользователь отказался.");
}

TEST_F(MemoryTools, TerminalAsksYesNoAndCloseNeedsAYes) {
  use_checklist = false;
  auto tb = make();
  std::string out = tb->call("add_tasks", two_items());
  ASSERT_EQ(questions.size(), 1u);
  // The question gives the count and each item with its due date. The citation mark and the source
  // chat are left out.
  EXPECT_EQ(questions[0], "Добавить в список задач (2):\n• Send the offer to Anna (due 2026-06-18)\n• Book the flight");
  EXPECT_TRUE(out.starts_with("Добавлено:\n- [t1]")) << out;

  answer = std::nullopt;
  // With no answer, closing reports a timeout and the question includes the reason. Both tasks
  // stay open, as the next check confirms.
  EXPECT_EQ(json::parse(tb->call("close_task", {{"task_id", "t2"}, {"reason", "booked"}}))["error"], "confirm_timeout");
  EXPECT_EQ(questions.back(), "Закрыть задачу t2 «Book the flight»?\n(booked)");
  EXPECT_EQ(tasks::list_tasks().size(), 2u);
  answer = true;
  EXPECT_EQ(tb->call("close_task", {{"task_id", "t2"}}), "Закрыто: [t2] Book the flight");
  // An unknown id gives an error that names it.
  EXPECT_EQ(json::parse(tb->call("close_task", {{"task_id", "t7"}}))["error"], "no task t7");

  // link_task replies with a fixed JSON string. The note linked to t1 shows up in list_tasks as
  // "+1 msg", while the unknown t9 reports linked false.
  EXPECT_EQ(tb->call("link_task", {{"task_id", "t1"}, {"note", "reminder"}}), R"({"linked": true, "task_id": "t1"})");
  EXPECT_EQ(tb->call("link_task", {{"task_id", "t9"}}), R"({"linked": false, "task_id": "t9"})");
  EXPECT_EQ(tb->call("list_tasks", json::object()),
            "Открытые задачи (1):\n- [t1] Send the offer to Anna (0d · due 2026-06-18 · +1 msg) — Sales");
  // The only closed task is t2, closed above, and the query is matched after trimming its spaces.
  EXPECT_EQ(json::parse(tb->call("task_archive", {{"query", " flight "}}))["closed_total"], 1);
}

// Every last_digest call writes a digest record file that stays pending until the turn ends.
// discard_pending_digests removes the ones save_digest never stored.
TEST_F(MemoryTools, PendingDigestsOfATurn) {
  auto tb = make();
  // A failed turn with two last_digest calls leaves nothing pending.
  std::string first = tb->call("last_digest", json::object());
  EXPECT_EQ(first, "Прошлого дайджеста нет — это первый.\n\nОткрытых задач нет.");
  tb->call("last_digest", json::object());
  // One pending file for each of the two calls.
  EXPECT_EQ(digests::files().size(), 2u);
  tb->discard_pending_digests();
  EXPECT_TRUE(digests::files().empty());

  // An ordinary question that only looked at the last digest does not move the window.
  tb->call("last_digest", json::object());
  // Ending a turn that saved nothing drops the pending record.
  tb->end_turn(false);
  EXPECT_TRUE(digests::files().empty());

  // A digest turn that saved: the record stays and the server can read what was saved.
  tasks::add_tasks(json::array({{{"text", "Pay the invoice"}}}));
  std::string shown = tb->call("last_digest", json::object());
  EXPECT_NE(shown.find("ОТКРЫТЫЕ ЗАДАЧИ (сверь КАЖДУЮ"), std::string::npos);
  EXPECT_NE(shown.find("\n- [t1] Pay the invoice (0d)"), std::string::npos);
  json saved = json::parse(tb->call("save_digest", {{"items", {{{"chat", "Ops"}, {"gist", "Invoice paid"}}}}}));
  EXPECT_EQ(saved["saved"], 1);
  EXPECT_EQ(tb->digest_saved()["items"], 1);
  // digest_saved reports what save_digest stored, stamped with the same time as the tool's reply.
  EXPECT_EQ(tb->digest_saved()["at"], saved["at"]);
  tb->end_turn(false);
  tb->discard_pending_digests();  // nothing left to discard: the saved record stays
  EXPECT_EQ(digests::files().size(), 1u);
  EXPECT_EQ(json::parse(tb->call("digest_history", {{"limit", 5}}))["digests"].size(), 1u);
  tb->clear_digest_saved();
  EXPECT_TRUE(tb->digest_saved().is_null());
}

// ---- context cards and facts

json card_items() {
  // The first card has an alias and a fact over 300 characters. The second has a blank name, and
  // the third has no facts. The expectations count only the first card.
  return {{"items",
           {{{"name", "Анна Смирнова"},
             {"kind", "person"},
             {"aliases", {"Anna"}},
             {"facts", {{{"text", std::string(280, 'x') + " и ещё хвост длиннее трёхсот символов"}}, {{"text", "Юрист"}}}}},
            {{"name", "  "}, {"facts", {"пусто"}}},
            {{"name", "Без фактов"}, {"facts", json::array()}}}}};
}

TEST_F(MemoryTools, RememberAsksWithEverythingItStores) {
  auto tb = make();
  answer = std::nullopt;
  json timeout = json::parse(tb->call("remember", card_items()));
  EXPECT_EQ(timeout["error"], "confirm_timeout");
  // A timeout stores nothing.
  EXPECT_TRUE(context::all().empty());
  ASSERT_EQ(questions.size(), 1u);
  // Each fact as it will be kept (cut at 300 characters, not the whole line), with the aliases.
  EXPECT_EQ(questions[0], "Запомнить в карточках контекста (1):\n• Анна Смирнова (он же: Anna): " + std::string(280, 'x') +
                              " и ещё хвост длиннее; Юрист");
  answer = false;
  EXPECT_EQ(tb->call("remember", card_items()), "Пользователь отказался.");
  EXPECT_TRUE(context::all().empty());
  answer = true;
  std::string out = tb->call("remember", card_items());
  EXPECT_TRUE(out.starts_with("Запомнено:\n### Анна Смирнова (он же: Anna) — person\n- "));
  EXPECT_EQ(context::all().size(), 1u);
  // A card with no facts stores nothing, and the tool replies with remembered 0.
  EXPECT_EQ(json::parse(tb->call("remember", {{"items", {{{"name", "X"}}}}})), (json{{"remembered", 0}}));
  // recall renders the card; facts without any gives the empty text.
  std::string recall = tb->call("recall", {{"names", {"anna", "Незнакомец"}}});
  // The alias matches regardless of case and is shown lower-cased. An unknown name gets a
  // placeholder card of kind org.
  EXPECT_NE(recall.find("### Анна Смирнова — person (он же: anna)\n- "), std::string::npos);
  EXPECT_NE(recall.find("\n\n### Незнакомец — org\n- фактов пока нет"), std::string::npos);
  EXPECT_EQ(tb->call("recall", {{"names", json::array()}}), "Карточек нет.");
  EXPECT_EQ(tb->call("facts", {{"query", "договор"}}), "Фактов не найдено.");
}

TEST_F(MemoryTools, ForgetResolvesTheCardFirstAndChangesOnlyIt) {
  // Two cards share "Лим", so a partial name is ambiguous. "анна" is taken as the exact card
  // "Анна", even though "Анна Лим" also contains it.
  context::remember(json::array({{{"name", "Анна"}, {"kind", "person"}, {"facts", {"Любит чай", "Живёт в Казани"}}},
                                 {{"name", "Анна Лим"}, {"kind", "person"}, {"facts", {"Дизайнер"}}},
                                 {{"name", "Олег Лим"}, {"kind", "person"}, {"facts", {"Инженер"}}}}));
  auto tb = make();
  // No card: nothing to ask.
  EXPECT_EQ(json::parse(tb->call("forget", {{"name", "Борис"}})), (json{{"forgotten", false}, {"name", "Борис"}}));
  // Several cards and no exact name: the model must say which.
  json amb = json::parse(tb->call("forget", {{"name", "лим"}}));
  EXPECT_EQ(amb["error"], "ambiguous_name");
  EXPECT_EQ(amb["cards"], json::array({"Анна Лим", "Олег Лим"}));
  EXPECT_TRUE(questions.empty());
  answer = std::nullopt;
  EXPECT_EQ(json::parse(tb->call("forget", {{"name", "анна"}, {"fact", "чай"}}))["error"], "confirm_timeout");
  ASSERT_EQ(questions.size(), 1u);
  // With a fact filter, the question lists only the facts that match it.
  EXPECT_EQ(questions[0], "Забыть: Анна — «чай»?\n• Любит чай");
  answer = false;
  EXPECT_EQ(tb->call("forget", {{"name", "анна"}}), "Пользователь отказался.");
  // Without a fact filter, the question lists the whole card.
  EXPECT_EQ(questions[1], "Забыть: Анна?\n• Любит чай\n• Живёт в Казани");
  EXPECT_EQ(context::all().size(), 3u);
  answer = true;
  // The reply uses the card's stored name, not the query's lower-case form.
  EXPECT_EQ(json::parse(tb->call("forget", {{"name", "анна"}})), (json{{"forgotten", true}, {"name", "Анна"}}));
  std::vector<std::string> left;
  for (const auto& c : context::all()) left.push_back(c["name"]);
  EXPECT_EQ(left, (std::vector<std::string>{"Анна Лим", "Олег Лим"}));
  // A fact that matches nothing in the card is reported as a note.
  EXPECT_EQ(json::parse(tb->call("forget", {{"name", "Олег Лим"}, {"fact", "пилот"}}))["note"], "в карточке нет такого факта");
}

TEST_F(MemoryTools, FactsAreLabelledByTheirSourceMessages) {
  Message m;
  m.source = "teams";
  m.chat_id = "19:abc@thread.v2";
  m.chat_name = "Закупки";
  m.id = "1700";
  // One hour before NOW, so the fact's date label falls on the fixed day.
  m.ts = NOW - 3600;
  m.sender = "Ольга";
  m.text = "Поставщик выставил счёт на 1200 евро, оплата до 30 июня";
  msg_index::write({m});
  facts::ExtractOptions o;
  // The fake model returns the same single fact, citing c1, whatever the prompt.
  o.model = [](const std::string&, const std::string&) {
    return R"({"facts": [{"kind": "price", "text": "Счёт поставщика 1200 евро", "who": "Ольга", "amount": "1200 EUR", "money": "out", "due": "2026-06-30", "cite": "c1"}]})";
  };
  ASSERT_EQ(facts::extract_pending(o).facts, 1);
  auto tb = make();
  tb->book().mark(m);  // the turn already showed this message: the fact gets the same label
  std::string out = tb->call("facts", {{"query", "счёт"}, {"kinds", {"price"}}});
  // money "out" is rendered as "we pay", and the label appears in angle brackets.
  EXPECT_EQ(out, "- 16.06.26 · цена: Счёт поставщика 1200 евро (Ольга · 1200 EUR · ← мы платим · 2026-06-30) \u27E8c1\u27E9");
  // The book turns the label back into source:chat:message id.
  EXPECT_EQ(tb->book().resolve("c1"), "teams:19:abc@thread.v2:1700");
  // 0.001 days is about 86 seconds, but the fact is an hour old, so it is left out.
  EXPECT_EQ(tb->call("facts", {{"who", "ольга"}, {"days", 0.001}}), "Фактов не найдено.");
}

}  // namespace
}  // namespace kelvory
