// Context cards (find rules, remembering, forgetting, file names) and people cards (assembly,
// entity list with namesakes, last contact, alias stitching) over a temporary data home.
#include <gtest/gtest.h>

#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/cards.h"
#include "memory/context.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
constexpr double NOW = 1781600400;  // 2026-06-16 09:00 UTC

// Pins timefmt's clock to t while alive; the installed lambda captures this, so the Clock must
// outlive every timefmt call in the test, and the destructor installs an empty function.
struct Clock {
  double t = NOW;
  Clock() { timefmt::set_clock([this] { return t; }); }
  ~Clock() { timefmt::set_clock({}); }
};

// Keeps the cards' order, so comparisons check both which cards were found and in what order.
std::vector<std::string> names(const std::vector<json>& cards) {
  std::vector<std::string> out;
  for (const auto& c : cards) out.push_back(c["name"]);
  return out;
}

// Builds one entry in the shape remember takes; each fact may be a plain string or an object with
// text and source.
json item(const std::string& name, const std::string& kind, json facts, json aliases = json::array()) {
  return {{"name", name}, {"kind", kind}, {"aliases", aliases}, {"facts", facts}};
}

// Per the cases, a query matches when it contains a whole name or alias, or when a name contains a
// query word of three or more letters as a whole word; case and outer spaces do not matter.
TEST(Context, FindRules) {
  testkit::TempHome home;
  context::remember(json::array({item("Иван", "person", {"Менеджер по закупкам"}),
                                 item("Анна Смирнова", "person", {"Юрист"}, {"Anna Smirnova"}),
                                 item("Velto", "project", {"Платформа"})}));
  using V = std::vector<std::string>;
  struct Case {
    const char* q;
    V want;
  };
  std::vector<Case> cases = {
      {"И", {}},                                // one character
      {"Иван Сергеевич", {"Иван"}},             // the query contains the name
      {"Ива", {}},                              // only the beginning of a word
      {"смирнова", {"Анна Смирнова"}},          // the name contains a word of three or more
      {"anna smirnova", {"Анна Смирнова"}},     // an alias
      {"  VELTO ", {"Velto"}},
      {"Петров", {}},
  };
  // Streaming c.q names the failing query in the message.
  for (const auto& c : cases) EXPECT_EQ(names(context::find(c.q)), c.want) << c.q;
}

TEST(Context, RememberDeduplicatesKeepsFortyAndHonoursAliases) {
  testkit::TempHome home;
  Clock clock;
  json first = context::remember(json::array({item("Иван Петров", "person", {"Отвечает за поставки"})}));
  ASSERT_EQ(first.size(), 1u);
  // The id joins kind and the lower-cased, hyphenated name; the same id names the card's file
  // under context/.
  EXPECT_EQ(first[0]["id"], "person-иван-петров");
  // Case and spacing differences are the same fact; an alias equal to the name is not added.
  context::remember(json::array({item("иван петров", "org", {"  ОТВЕЧАЕТ   за поставки", {{"text", "Любит звонки"}, {"source", "user"}}},
                                      {"Ivan Petrov", "ИВАН ПЕТРОВ"})}));
  // The second call used another case and kind, yet the name matched the existing card, so there
  // is still only one.
  auto cards = context::all();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["kind"], "person");  // an existing card keeps its kind
  EXPECT_EQ(cards[0]["aliases"], json::array({"Ivan Petrov"}));
  // The re-spaced, upper-case copy of the first fact merged into it; only the object fact was
  // added.
  ASSERT_EQ(cards[0]["facts"].size(), 2u);
  EXPECT_EQ(cards[0]["facts"][1]["source"], "user");
  // A name carried as an alias updates that card.
  context::remember(json::array({item("Ivan Petrov", "person", {"Говорит по-английски"})}));
  // Found through its alias, the card now holds three facts.
  EXPECT_EQ(context::all().size(), 1u);
  // The 41st fact pushes out the oldest.
  json many = json::array();
  // Three existing facts plus 39 new ones make 42; keeping 40 drops the two oldest, so the fact
  // added through the alias becomes first and the last new one closes the list.
  for (int i = 0; i < 39; ++i) many.push_back("Факт номер " + std::to_string(i));
  context::remember(json::array({item("Иван Петров", "person", many)}));
  auto card = context::all()[0];
  ASSERT_EQ(card["facts"].size(), 40u);
  EXPECT_EQ(card["facts"][0]["text"], "Говорит по-английски");
  EXPECT_EQ(card["facts"][39]["text"], "Факт номер 38");
  // The stored form: indent 1, non-ASCII kept, no temporary left behind.
  std::string raw = home.read("context/person-иван-петров.json");
  // Indent of one space, with Cyrillic written as is rather than escaped.
  EXPECT_TRUE(raw.starts_with("{\n \"id\": \"person-иван-петров\""));
  EXPECT_FALSE(fs::exists(home.path() / "context" / "person-иван-петров.tmp"));
  EXPECT_EQ(context::render({}), "Карточек нет.");
  // The heading shows aliases and kind; each fact line ends with its day, taken from the pinned
  // clock, and the default source chat.
  EXPECT_TRUE(context::render({card}).starts_with("### Иван Петров (он же: Ivan Petrov) — person\n- Говорит по-английски [2026-06-16, chat]"));
}

// Both Greek names slug to x and both long names cut to sixty a's, so the second of each pair gets
// a -2 suffix and its own file.
TEST(Context, CollidingSlugsGetTheirOwnFiles) {
  testkit::TempHome home;
  std::string long_a = std::string(70, 'a') + " один", long_b = std::string(70, 'a') + " два";
  context::remember(json::array({item("Νίκος", "person", {"Από την Αθήνα"}), item("Γιώργος", "person", {"Λογιστής"}),
                                 item(long_a, "org", {"первая"}), item(long_b, "org", {"вторая"})}));
  auto cards = context::all();
  ASSERT_EQ(cards.size(), 4u);
  std::set<std::string> ids;
  for (const auto& c : cards) ids.insert(c["id"]);
  EXPECT_TRUE(ids.count("person-x") && ids.count("person-x-2"));
  EXPECT_TRUE(ids.count("org-" + std::string(60, 'a')) && ids.count("org-" + std::string(60, 'a') + "-2"));
  // Greek names are words like any other.
  EXPECT_EQ(names(context::find("Γιώργος")), std::vector<std::string>{"Γιώργος"});
  EXPECT_EQ(names(context::find("νίκος")), std::vector<std::string>{"Νίκος"});
  // Outer spaces go, letters are lower-cased, Ё ends up as е followed by a hyphen, and the & and .
  // leave only single hyphens.
  EXPECT_EQ(context::slug("  Ёлка & Co.  "), "е-лка-co");
}

// forget with a pattern removes the facts whose text contains it, ignoring case, and returns the
// card as it was; without a pattern it removes the card, and an unknown name gives null.
TEST(Context, ForgetChangesTheCardItNames) {
  testkit::TempHome home;
  context::remember(json::array({item("Анна", "person", {"Любит чай", "Любит кофе", "Живёт в Казани"}),
                                 item("Анна Ли", "person", {"Дизайнер"})}));
  std::vector<json> several;
  // "Анна" is one card's exact name, though "Анна Ли" contains it too.
  auto exact = context::resolve("анна", &several);
  ASSERT_TRUE(exact);
  EXPECT_EQ((*exact)["name"], "Анна");
  // Matching is a case-insensitive substring test over the fact texts, kept in stored order.
  EXPECT_EQ(context::matching_facts(*exact, "любит"), (std::vector<std::string>{"Любит чай", "Любит кофе"}));
  json before = context::forget("анна", "ЛЮБИТ");
  EXPECT_EQ(before["name"], "Анна");
  auto left = context::resolve("Анна");
  ASSERT_EQ((*left)["facts"].size(), 1u);
  EXPECT_EQ(context::all().size(), 2u);
  EXPECT_TRUE(context::forget("Борис").is_null());
  context::forget("Анна");
  EXPECT_EQ(names(context::all()), std::vector<std::string>{"Анна Ли"});
}

// Every message comes from telegram; chat_name is what entity labels and last contact show.
Message msg(const std::string& chat, const std::string& id, double ts, const std::string& text,
            const std::string& sender, const std::string& chat_name) {
  Message m;
  m.source = "telegram";
  m.chat_id = chat;
  m.chat_name = chat_name;
  m.id = id;
  m.ts = ts;
  m.sender = sender;
  m.text = text;
  return m;
}

// Facts through the extraction path: one fact per message, its fields given by the message text.
struct People : ::testing::Test {
  testkit::TempHome home;
  Clock clock;
  // Maps each message text to the fact the fake model reports for it.
  std::map<std::string, json> by_text;
  // Counter that gives each message a fresh id and a timestamp one second later than the previous
  // one, all shortly before NOW.
  int n = 0;

  void add(const std::string& chat, const std::string& chat_name, const std::string& text, json fact,
           const std::string& sender = "Кто-то") {
    msg_index::write({msg(chat, std::to_string(++n), NOW - 1000 + n, text, sender, chat_name)});
    by_text[text] = std::move(fact);
  }
  void extract() {
    // For every input line containing a known text, returns that text's fact with text set and
    // cite cut from between the last opening mark and the last closing mark; the opening bracket
    // takes three bytes in UTF-8, so a+3 lands on the letter c that starts the cite.
    auto model = [this](const std::string&, const std::string& input) {
      json out = {{"facts", json::array()}};
      for (const auto& line : text::split(input, '\n'))
        for (const auto& [t, f] : by_text)
          if (line.find(t) != std::string::npos) {
            size_t a = line.rfind("\u27E8c"), b = line.rfind("\u27E9");
            json x = f;
            x["cite"] = line.substr(a + 3, b - a - 3);
            x["text"] = t;
            out["facts"].push_back(x);
          }
      return out.dump();
    };
    facts::ExtractOptions o;
    o.model = model;
    // extract_pending feeds indexed messages to the model and stores the facts it returns, with
    // their cites.
    facts::extract_pending(o);
  }
};

TEST_F(People, CardCollectsFactsContextAndLastContact) {
  add("s", "Sales", "Иван Петров обещал счёт до пятницы", {{"kind", "promise_theirs"}, {"who", "Иван Петров"}});
  add("s", "Sales", "Иван Петров: лицензия 300 евро в месяц", {{"kind", "price"}, {"who", "Иван Петров"}, {"money", "out"}});
  add("s", "Sales", "Ivan Petrov — директор по закупкам Romashka", {{"kind", "contact"}, {"who", "Ivan Petrov"}});
  add("s", "Sales", "Иван Петров: договорились о пилоте на месяц", {{"kind", "agreement"}, {"who", "Иван Петров"}});
  add("s", "Sales", "Иван: я пришлю презентацию", {{"kind", "promise_mine"}, {"who", "Иван"}});
  extract();
  // A direct message from the person, ten seconds before NOW, is newer than every extracted one,
  // so it becomes the last contact.
  msg_index::write({msg("p", "99", NOW - 10, "Добрый день, по пилоту всё в силе", "Иван Петров", "Иван Петров")});
  context::remember(json::array({item("Иван Петров", "person", {"Директор по закупкам"}, {"Ivan Petrov"})}));
  json card = cards::build("Иван Петров");
  EXPECT_EQ(card["name"], "Иван Петров");
  EXPECT_EQ(card["kind"], "person");
  EXPECT_EQ(card["aliases"], json::array({"Ivan Petrov"}));
  EXPECT_EQ(card["facts_total"], 4);  // "Иван" alone is another person
  // Of the four facts, one is a contact and one a price; the only promise_mine fact belongs to the
  // bare first name.
  EXPECT_EQ(card["contacts"].size(), 1u);
  EXPECT_EQ(card["money"].size(), 1u);
  EXPECT_EQ(card["promises_mine"].size(), 0u);
  EXPECT_EQ(card["last_contact"]["chat"], "Иван Петров");
  EXPECT_EQ(card["context"].size(), 1u);
  CiteBook book;
  std::string text = cards::render(card, &book);
  EXPECT_NE(text.find("### Иван Петров — person (он же: Ivan Petrov)\n- Директор по закупкам ["), std::string::npos);
  EXPECT_NE(text.find("- последний контакт: 16.06.26 · Иван Петров: «Добрый день, по пилоту всё в силе»"), std::string::npos);
  // A price with money out renders with the paying-side arrow and a cite mark.
  EXPECT_NE(text.find("**Деньги**\n- 16.06.26 · цена: Иван Петров: лицензия 300 евро в месяц (Иван Петров · ← мы платим) \u27E8c"),
            std::string::npos);
  // Four cites were added to the book, one for each of the card's facts.
  EXPECT_EQ(book.size(), 4u);
  json nobody = cards::build("Незнакомец");
  // A name with no card and no facts comes back as kind org with a null last contact.
  EXPECT_EQ(nobody["kind"], "org");
  EXPECT_TRUE(nobody["last_contact"].is_null());
  EXPECT_EQ(cards::render(nobody), "### Незнакомец — org\n- фактов пока нет");
  // Last contact lower-cases with ICU on both sides (SQLite's lower() would miss Cyrillic).
  EXPECT_EQ(cards::last_contact({"ИВАН ПЕТРОВ"})["text"], "Добрый день, по пилоту всё в силе");
}

// One name has facts in two chats, so each chat gets its own entry labelled with the chat name and
// a source|chat|name key; a name found in one chat only gets a bare label and an empty key, and
// the name with a single fact is left out.
TEST_F(People, NamesakesInTwoChatsAreListedApart) {
  add("a", "Проект А", "Саша: отправлю макеты в среду", {{"kind", "promise_theirs"}, {"who", "Саша"}});
  add("a", "Проект А", "Саша: бюджет 100 тысяч", {{"kind", "price"}, {"who", "Саша"}});
  add("b", "Дача", "Саша: привезу доски в субботу", {{"kind", "promise_theirs"}, {"who", "Саша"}});
  add("c", "Склад", "Ольга: поставка 5 паллет", {{"kind", "agreement"}, {"who", "Ольга"}});
  add("c", "Склад", "Ольга: счёт на 40 тысяч", {{"kind", "price"}, {"who", "Ольга"}});
  add("c", "Склад", "Разовый Петя сказал про склад", {{"kind", "contact"}, {"who", "Петя"}});
  extract();
  json list = cards::entities(40, 2);
  std::vector<std::string> labels;
  for (const auto& e : list) labels.push_back(e["label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Саша (Проект А)", "Саша (Дача)", "Ольга"}));
  EXPECT_EQ(list[0]["facts"], 2);
  EXPECT_EQ(list[0]["key"], "telegram|a|саша");
  EXPECT_EQ(list[2]["key"], "");
  // A card of one identity holds only its facts.
  EXPECT_EQ(cards::build("Саша", 365, "telegram|b|саша")["facts_total"], 1);
  // A limit of 1 still gives two entries, since both belong to the one name.
  EXPECT_EQ(cards::entities(1, 2).size(), 2u);  // one name, split in two
}

// The model answers in a fenced JSON block; only aliases that are known names, and not bare names
// from another chat, survive, and the second group, which has no aliases, is not counted.
TEST_F(People, StitchingNeverJoinsABareNameFromAnotherChat) {
  add("a", "Проект А", "Анна Смирнова прислала договор", {{"kind", "agreement"}, {"who", "Анна Смирнова"}});
  add("a", "Проект А", "Анна подтвердила сроки", {{"kind", "deadline"}, {"who", "Анна"}});
  add("b", "Дача", "Аня из соседнего дома", {{"kind", "contact"}, {"who", "Аня"}});
  add("a", "Проект А", "Anna Smirnova signed", {{"kind", "agreement"}, {"who", "Anna Smirnova"}});
  extract();
  std::string input;
  auto model = [&](const std::string& instr, const std::string& in) {
    input = in;
    EXPECT_NE(instr.find("одно и то же имя в разных чатах"), std::string::npos);
    return "```json\n{\"groups\": [{\"kind\": \"person\", \"name\": \"Анна Смирнова\", \"aliases\": [\"Анна\", \"Аня\", "
           "\"Anna Smirnova\", \"Выдумка\"]}, {\"name\": \"Аня\", \"aliases\": []}]}\n```";
  };
  EXPECT_EQ(cards::stitch_aliases(model), 1);
  // Each name reaches the model with its source and chat beside it.
  EXPECT_NE(input.find("Анна Смирнова · telegram · Проект А"), std::string::npos);
  auto card = context::resolve("Анна Смирнова");
  ASSERT_TRUE(card);
  // The alias from another chat and the one that names nobody with facts were both dropped.
  EXPECT_EQ((*card)["aliases"], json::array({"Анна", "Anna Smirnova"}));
  EXPECT_EQ((*card)["kind"], "person");
  auto garbage = [](const std::string&, const std::string&) { return std::string("no json"); };
  // Output without JSON stitches nothing.
  EXPECT_EQ(cards::stitch_aliases(garbage), 0);
  // aliases_of returns the query as given, followed by the card's aliases.
  EXPECT_EQ(cards::aliases_of("анна смирнова"), (std::vector<std::string>{"анна смирнова", "Анна", "Anna Smirnova"}));
}

}  // namespace
}  // namespace kelvory
