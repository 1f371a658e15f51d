#include <gtest/gtest.h>

#include "agent/prompt.h"
#include "agent/tools.h"
#include "core/util/text.h"

namespace kelvory::prompt {

TEST(Prompt, BuildAddsZoneAndTrimmedUserContext) {
  const std::string base(BASE);
  EXPECT_EQ(build("", "Europe/Moscow"),
            base + "\n\n# Окружение\nВремя в сообщениях — локальное время пользователя (Europe/Moscow).");
  EXPECT_EQ(build("\n\n  Руковожу продажами.\nЛюблю краткость.  \n\n", "Asia/Dubai"),
            base + "\n\n# Окружение\nВремя в сообщениях — локальное время пользователя (Asia/Dubai)."
                   "\n\n# О пользователе\nРуковожу продажами.\nЛюблю краткость.");
  EXPECT_EQ(build(" \n ", "UTC").find("О пользователе"), std::string::npos);
  // The base is a stable prefix whatever the user context.
  EXPECT_EQ(build("a", "UTC").substr(0, base.size()), build("b", "Asia/Tokyo").substr(0, base.size()));
  EXPECT_EQ(digest_request(3), "Собери дайджест по всем выбранным рабочим чатам за последние 3 дн.");
}

TEST(Prompt, BaseHoldsSectionsInOrderAndEveryLiteralPhrase) {
  const std::string base(BASE);
  size_t at = 0;
  for (const char* heading : {"\n# Инструменты\n", "\n# Разбор сообщений\n", "\n# Формат дайджеста\n", "\n# Стиль\n"}) {
    size_t p = base.find(heading, at);
    ASSERT_NE(p, std::string::npos) << heading;
    at = p;
  }
  for (const char* phrase :
       {"\"Kelvory Assistant\"", "«да»", "«Черновик:»", "«<уточнить и сообщить>»", "«Сначала: …»",
        "«не транскрибировано; ref=...»", "\"... in Teams\"", "«продолжение: …»",
        "«С прошлого дайджеста (<когда>): N новых сообщений в K чатах»", "«Запомни: …»", "«контекст: …»",
        "«известная проблема: <класс>, статус <…>»", "«заметка пользователя: …»", "«‼️Я»", "«Я»",
        "«похоже, сделано — закрыть?»", "«ждут SDR»", "\"Orvane Agents\"", "\"telegram_not_connected\"", "«+1»",
        "**Требует действия сегодня-завтра**", "**На неделе**", "**К сведению**", "«возможно важное»",
        "«Ждут ответа от пользователя»", "**На вас висит**", "«похоже, сделано»", "«надеюсь, это поможет»",
        "⟨cN⟩", "[[cN]]", "`send_message`", "`save_digest`", "`last_digest`", "`ask_analyst`", "`money_report`"})
    EXPECT_NE(base.find(phrase), std::string::npos) << phrase;
  EXPECT_TRUE(text::valid_utf8(base));
}

namespace {
// Every word in backquotes: tool names, argument names, categories.
std::vector<std::string> quoted(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t a = s.find('`', at);
    if (a == std::string::npos) break;
    size_t b = s.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(s.substr(a + 1, b - a - 1));
    at = b + 1;
  }
  return out;
}
std::set<std::string> names_of(const json& schemas) {
  std::set<std::string> out;
  for (const auto& t : schemas) out.insert(t.value("name", ""));
  return out;
}
}  // namespace

// The prompt given to the model names no tool that its catalogue lacks: every quoted word of
// the built prompt is a tool of the catalogue, the employee tool (whose rule covers its absence)
// or a word that is no tool at all (categories, argument names).
TEST(Prompt, NamesOnlyToolsOfTheCatalogue) {
  const std::set<std::string> not_tools = {"deadline", "money", "bring", "schedule_change", "mention", "question",
                                           "decision", "mail", "due", "since", "at"};
  std::set<std::string> catalogue = names_of(tools::TOOLS());
  const std::string p = build("", "UTC", catalogue);
  for (const auto& w : quoted(p)) {
    bool ok = catalogue.count(w) || w == "ask_analyst" || (not_tools.count(w) && !CATALOGUE_TOOLS.count(w));
    EXPECT_TRUE(ok) << "the prompt names `" << w << "`, which the catalogue lacks";
  }
  // Each quoted word of the whole prompt is known: a new tool named in it must join the list.
  for (const auto& w : quoted(std::string(BASE)))
    EXPECT_TRUE(CATALOGUE_TOOLS.count(w) || w == "ask_analyst" || not_tools.count(w)) << w;

  // The core rules stay; rules of missing tools go as a whole bullet, or sentence by sentence
  // elsewhere (the digest format keeps its sections, only the task section goes).
  for (const char* kept : {"`send_message`", "«Черновик:»", "`search_messages` — когда спрашивают", "ЦИТИРОВАНИЕ",
                           "`transcribe_voice`", "**Требует действия сегодня-завтра**", "«Ждут ответа от пользователя»",
                           "# Разбор сообщений", "# Стиль", "КОЛЛЕГИ"})
    EXPECT_NE(p.find(kept), std::string::npos) << kept;
  if (!catalogue.count("list_tasks")) {
    EXPECT_EQ(p.find("РЕЕСТР ЗАДАЧ"), std::string::npos);
    EXPECT_EQ(p.find("**На вас висит**"), std::string::npos);
  }
  EXPECT_EQ(p.find("\n\n\n"), std::string::npos);  // no holes where rules went
  EXPECT_EQ(p, build("", "UTC", catalogue));        // a stable prefix

  // With every tool present the prompt is the whole text.
  std::set<std::string> all(CATALOGUE_TOOLS.begin(), CATALOGUE_TOOLS.end());
  EXPECT_EQ(build("ctx", "UTC", all), build("ctx", "UTC"));
  all.insert("list_tasks");
  all.erase("facts");
  std::string no_facts = base_for(all);
  EXPECT_EQ(no_facts.find("ФАКТЫ"), std::string::npos);
  EXPECT_NE(no_facts.find("**На вас висит**"), std::string::npos);
}

}  // namespace kelvory::prompt
