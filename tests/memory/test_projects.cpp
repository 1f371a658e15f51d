// Projects: cleaning, matching, tier scores, the prompt block and suggestions from the index.
#include <gtest/gtest.h>

#include "core/util/timefmt.h"
#include "memory/msg_index.h"
#include "memory/projects.h"
#include "sources/message.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

// Table test for list_projects. Of the five entries, only two are kept: the string entry, the
// blank name and the missing name are dropped. Unknown values such as "gold" and "later" fall back
// to "tail" and "active". Name and goal are cut to MAX_NAME and MAX_GOAL.
TEST(Projects, CleaningTable) {
  json cfg = {{"projects", json::array({
                               {{"id", "a"}, {"name", "  Стройка  "}, {"tier", "gold"}, {"stage", "later"}},
                               {{"id", "b"}, {"name", "   "}},
                               {{"id", "c"}},
                               {{"id", 42}, {"name", std::string(100, 'x')}, {"goal", std::string(400, 'g')},
                                {"tier", "feeds"}, {"stage", "paused"},
                                {"chats", json::array({{{"source", "telegram"}, {"chat_id", "1"}, {"name", "Чат"}},
                                                       {{"source", "telegram"}},
                                                       {{"chat_id", "2"}}})},
                                {"people", json::array({" Иван ", "", 7, "Пётр"})}},
                               "not an object",
                           })}};
  json list = projects::list_projects(cfg);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Стройка");
  EXPECT_EQ(list[0]["tier"], "tail");
  EXPECT_EQ(list[0]["stage"], "active");
  // The numeric id 42 comes back as the string "42".
  EXPECT_EQ(list[1]["id"], "42");
  EXPECT_EQ(list[1]["name"].get<std::string>().size(), projects::MAX_NAME);
  EXPECT_EQ(list[1]["goal"].get<std::string>().size(), projects::MAX_GOAL);
  EXPECT_EQ(list[1]["tier"], "feeds");
  EXPECT_EQ(list[1]["stage"], "paused");
  ASSERT_EQ(list[1]["chats"].size(), 1u);  // entries without source or chat id are dropped
  // The empty string and the number 7 are dropped, and " Иван " is trimmed.
  EXPECT_EQ(list[1]["people"], json::array({"Иван", "Пётр"}));

  json many = json::array();
  for (int i = 0; i < 150; ++i) many.push_back({{"source", "s"}, {"chat_id", std::to_string(i)}});
  // clean is called directly on one project. Its 150 chats are cut to MAX_CHATS, so the saved list
  // stays bounded however long the input is.
  auto capped = projects::clean({{"name", "n"}, {"chats", many}}, false);
  ASSERT_TRUE(capped);
  EXPECT_EQ((*capped)["chats"].size(), projects::MAX_CHATS);
}

// Of the two entries with id "p1", only the first is saved. Each entry without an id gets "p" plus
// six lowercase hex digits, distinct within one save. The returned list is also written into
// cfg["projects"].
TEST(Projects, SaveKeepsFirstOfRepeatedIdAndGivesFreshIds) {
  json cfg = json::object();
  json saved = projects::save_projects(cfg, json::array({{{"id", "p1"}, {"name", "Первый"}},
                                                         {{"id", "p1"}, {"name", "Второй"}},
                                                         {{"name", "Без id"}},
                                                         {{"name", "Ещё без id"}}}));
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0]["name"], "Первый");
  std::string a = saved[1]["id"], b = saved[2]["id"];
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 7u);
    EXPECT_EQ(id[0], 'p');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(cfg["projects"], saved);
}

TEST(Projects, MatchingOrderAndTierBonus) {
  json cfg = {{"projects", json::array({
                               {{"id", "p1"}, {"name", "Альфа"}, {"people", json::array({"Иван  Петров"})}},
                               {{"id", "p2"}, {"name", "Бета"},
                                {"chats", json::array({{{"source", "telegram"}, {"chat_id", "-100"}, {"name", "Бета  Команда"}}})}},
                           })}};
  // A linked chat wins over a person listed in another project.
  EXPECT_EQ(projects::project_of(cfg, "telegram", "-100", "", "Иван Петров")["id"], "p2");
  // By chat name (normalised), then by person only.
  EXPECT_EQ(projects::project_of(cfg, "whatsapp", "x", "бета команда", "")["id"], "p2");
  // Person names are compared after normalisation too. Case and the double space in "Иван  Петров"
  // do not stop the match.
  EXPECT_EQ(projects::project_of(cfg, "whatsapp", "x", "Другой", "ИВАН ПЕТРОВ")["id"], "p1");
  // No linked chat, chat name or person matches, so the result is null rather than an empty
  // object.
  EXPECT_TRUE(projects::project_of(cfg, "whatsapp", "x", "Другой", "Некто").is_null());
  // "й" decomposes and stays distinct from "и".
  EXPECT_NE(projects::norm("Йод"), projects::norm("Иод"));

  // Under the default profile the tier bonuses are 15 for feeds, 8 for drives, 0 for tail and -10
  // for personal. Only personal changes under "employee", becoming +10.
  EXPECT_EQ(projects::tier_bonus(cfg, "feeds"), 15);
  EXPECT_EQ(projects::tier_bonus(cfg, "drives"), 8);
  EXPECT_EQ(projects::tier_bonus(cfg, "tail"), 0);
  EXPECT_EQ(projects::tier_bonus(cfg, "personal"), -10);
  cfg["attention_profile"] = "employee";
  EXPECT_EQ(projects::tier_bonus(cfg, "personal"), 10);
  cfg["attention_profile"] = "someone";
  // An unknown profile name reads back as the default "builder".
  EXPECT_EQ(projects::profile(cfg), "builder");
}

TEST(Projects, RenderedBlock) {
  json cfg = json::object();
  // With no projects, render returns an empty string and not just the header.
  EXPECT_EQ(projects::render(cfg), "");
  json chats = json::array();
  // Nine chats, the second with an empty name. The expected block shows that chat by its chat id
  // "c2" and lists only the first eight chats.
  for (int i = 1; i <= 9; ++i) chats.push_back({{"source", "s"}, {"chat_id", "c" + std::to_string(i)}, {"name", i == 2 ? "" : "Чат " + std::to_string(i)}});
  projects::save_projects(cfg, json::array({
                                   {{"id", "a"}, {"name", "Хвост"}, {"tier", "tail"}, {"stage", "idea"}},
                                   {{"id", "b"}, {"name", "Касса"}, {"tier", "feeds"}, {"goal", "выручка"}, {"chats", chats},
                                    {"people", json::array({"Анна", "Борис"})}},
                                   {{"id", "c"}, {"name", "Дом"}, {"tier", "personal"}, {"stage", "done"}},
                               }));
  // Saved in the order tail, feeds, personal, the projects are rendered feeds first, then tail,
  // then personal. The missing stage shows as "в работе". Goal, chats and people appear only for
  // the project that has them.
  EXPECT_EQ(projects::render(cfg),
            "Столбы внимания пользователя (профиль: билдер; 70 % внимания — проекты, 30 % — личное). Проекты — "
            "отдельные сущности: людей, факты и задачи одного проекта не приписывать другому; в дайджесте и находках "
            "группируй по проектам, начиная с яруса «кормит».\n"
            "- Касса [кормит, в работе]: цель — выручка; чаты: Чат 1, c2, Чат 3, Чат 4, Чат 5, Чат 6, Чат 7, Чат 8; "
            "люди: Анна, Борис\n"
            "- Хвост [длинный хвост, идея]\n"
            "- Дом [личное, закрыт]");
  // The employee profile changes the profile label and swaps which side gets the 70 % in the
  // header.
  cfg["attention_profile"] = "employee";
  EXPECT_NE(projects::render(cfg).find("(профиль: сотрудник; 70 % внимания — личное и текущая работа, 30 % — проекты)"),
            std::string::npos);
}

// Suggestions are built from the message index. Only the two telegram text chats with 60 and 40
// messages, plus the 25-message one, qualify. Excluded are a 15-message chat, mail, event-kind
// rows, messages 120 days old, a chat already linked to a project and a blank name.
TEST(Projects, SuggestionsFromBusyGroupChats) {
  testkit::TempHome home;
  const double now = timefmt::now();
  std::vector<Message> rows;
  auto chat = [&](const std::string& source, const std::string& id, const std::string& name, int n, int senders,
                  const std::string& kind = "text", double age_days = 1) {
    for (int i = 0; i < n; ++i) {
      Message m;
      m.source = source;
      m.chat_id = id;
      m.chat_name = name;
      m.id = id + "-" + std::to_string(i);
      m.ts = now - age_days * 86400 - i;
      // Sender k writes k+1 times as often, so the top three are known; the user writes too.
      int k = i % (senders * (senders + 1) / 2);
      int who = 0;
      for (int acc = 0; who < senders; ++who) {
        acc += who + 1;
        if (k < acc) break;
      }
      m.sender = "Человек " + std::to_string(who);
      // Messages 0, 10, 20 and so on come from the user and override the computed sender. In "Мало
      // людей" this makes the user the third sender.
      m.is_me = i % 10 == 0;
      if (m.is_me) m.sender = "Я";
      m.text = "сообщение";
      m.kind = kind;
      rows.push_back(m);
    }
  };
  chat("telegram", "big", "Большой чат", 60, 5);
  chat("telegram", "mid", "Средний", 25, 4);
  chat("telegram", "few", "Мало людей", 40, 2);       // two people and the user: three senders
  chat("telegram", "short", "Короткий", 15, 5);       // under 20 messages
  chat("mail", "inbox", "Входящие", 80, 6);            // mail is never a project
  chat("telegram", "events", "События", 50, 5, "event");
  chat("telegram", "old", "Старый", 50, 5, "text", 120);  // outside 90 days
  chat("telegram", "linked", "Уже проект", 70, 5);
  chat("whatsapp", "blank", "  ", 70, 5);
  msg_index::write(rows);

  json cfg = {{"projects", json::array({{{"name", "Есть"},
                                          {"chats", json::array({{{"source", "telegram"}, {"chat_id", "linked"}}})}}})}};
  json got = projects::suggest(cfg);
  std::vector<std::string> names;
  for (const auto& c : got) names.push_back(c["name"]);
  // "Мало людей" has two senders plus the user: three distinct senders, so it qualifies.
  EXPECT_EQ(names, (std::vector<std::string>{"Большой чат", "Мало людей", "Средний"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0]["messages"], 60);
  EXPECT_EQ(got[0]["tier"], "tail");
  EXPECT_EQ(got[0]["chats"][0]["chat_id"], "big");
  // People are the three most active non-user senders, most active first, and the user's "Я" does
  // not appear.
  EXPECT_EQ(got[0]["people"], json::array({"Человек 4", "Человек 3", "Человек 2"}));
  // Called with 90 and 1, suggest returns a single suggestion.
  EXPECT_EQ(projects::suggest(cfg, 90, 1).size(), 1u);
}

}  // namespace
}  // namespace kelvory
