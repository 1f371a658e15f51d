// The facts registry over a temporary index with a scripted model: chunking and marks, answer
// validation, dialogue facts, the search table and meaning matches through a fake embedder.
#include <gtest/gtest.h>

#include <cmath>

#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "memory/msg_index.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

// Seconds in one day, used to place messages and windows relative to NOW.
constexpr double DAY = 86400;
constexpr double NOW = 1781600400;  // 2026-06-16 09:00 UTC

// t is public so a test can move "now" forward between runs, as the insertion-order test does.
struct Clock {
  double t = NOW;
  Clock() { timefmt::set_clock([this] { return t; }); }
  ~Clock() { timefmt::set_clock({}); }
};

// chat_name is "Chat " plus the id, which the "## Chat a" chunk headers checked below rely on.
Message msg(const std::string& chat, const std::string& id, double ts, const std::string& text,
            const std::string& source = "telegram", const std::string& sender = "Иван") {
  Message m;
  m.source = source;
  m.chat_id = chat;
  m.chat_name = "Chat " + chat;
  m.id = id;
  m.ts = ts;
  m.sender = sender;
  m.text = text;
  return m;
}

// The labels of the lines of a model input that contain `needle`.
std::vector<std::string> labels_of(const std::string& input, const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& line : text::split(input, '\n')) {
    if (line.find(needle) == std::string::npos) continue;
    // The label sits between ⟨ and ⟩. The opening bracket is three bytes in UTF-8, so a + 3 starts
    // at "c" and b - a - 3 is the label's length. rfind takes the last label on the line.
    size_t a = line.rfind("\u27E8c");
    size_t b = line.rfind("\u27E9");
    if (a != std::string::npos && b != std::string::npos && b > a) out.push_back(line.substr(a + 3, b - a - 3));  // "c12"
  }
  return out;
}

// A model that states one fact per message whose text holds a key of `facts` (its fields; the
// cite is filled in), and counts its calls.
struct Scripted {
  // Keys are substrings searched in each input line. A key found on several lines yields one fact
  // per line, each with that line's label.
  std::map<std::string, json> facts;
  int calls = 0;
  std::vector<std::string> inputs;
  // The returned call captures this, so the Scripted object must outlive it. The instruction text
  // is ignored and the answer is always a JSON object with a facts array.
  facts::ModelCall fn() {
    return [this](const std::string&, const std::string& input) {
      ++calls;
      inputs.push_back(input);
      json out = {{"facts", json::array()}};
      for (const auto& [needle, f] : facts)
        for (const auto& l : labels_of(input, needle)) {
          json item = f;
          item["cite"] = l;
          out["facts"].push_back(item);
        }
      return out.dump();
    };
  }
};

// Sets only the model; personal_chat and hooks keep their defaults unless a test fills them in.
facts::ExtractOptions opts(const facts::ModelCall& model) {
  facts::ExtractOptions o;
  o.model = model;
  return o;
}

TEST(Facts, RunsOfFortyChunksContinueWhereTheyStopped) {
  testkit::TempHome home;
  Clock clock;
  std::vector<Message> ms;
  // 45 chats with one message each; each chat becomes its own chunk.
  for (int i = 0; i < 45; ++i) ms.push_back(msg("chat" + std::to_string(i), "1", NOW - DAY + i, "Сообщение номер " + std::to_string(i)));
  msg_index::write(ms);
  Scripted model;
  // A run stops after 40 chunks and reports the 5 it left for the next run.
  auto first = facts::extract_pending(opts(model.fn()));
  EXPECT_EQ(first.chunks, 40);
  EXPECT_EQ(first.left, 5);
  // Not a full run: "processed up to" stays at the first pass's edge.
  EXPECT_DOUBLE_EQ(facts::pending_window().first, NOW - 90 * DAY);
  auto second = facts::extract_pending(opts(model.fn()));
  EXPECT_EQ(second.chunks, 5);
  EXPECT_EQ(second.left, 0);
  // Once a run finishes with nothing left, the window's start moves up to now.
  EXPECT_DOUBLE_EQ(facts::pending_window().first, NOW);
  // Every chat was read exactly once.
  std::set<std::string> heads;
  // The first line of an input is its chunk header, unique per chat. 45 distinct headers, with 45
  // calls in total after a third, empty run, show that no chat was sent twice.
  for (const auto& in : model.inputs) heads.insert(in.substr(0, in.find('\n')));
  EXPECT_EQ(heads.size(), 45u);
  EXPECT_EQ(facts::extract_pending(opts(model.fn())).chunks, 0);
  EXPECT_EQ(model.calls, 45);
}

TEST(Facts, ChunkingCutsAtTheCharacterLimitAndKeepsAHugeMessageAlone) {
  std::vector<facts::Pending> p;
  // 31000 characters exceed the chunk limit, so this message gets a chunk of its own. The short
  // message on either side lands in a separate chunk, and chat b starts a fourth.
  std::string huge(31000, 'x');
  p.push_back({msg("a", "1", NOW - 30, "short message one"), 1});
  p.push_back({msg("a", "2", NOW - 20, huge), 2});
  p.push_back({msg("a", "3", NOW - 10, "short message two"), 3});
  p.push_back({msg("b", "1", NOW - 5, "other chat message"), 4});
  CiteBook book;
  auto chunks = facts::make_chunks(p, book);
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_TRUE(chunks[0].text.starts_with("## Chat a\n"));
  EXPECT_NE(chunks[1].text.find(huge), std::string::npos);
  // last_rowid is the rowid paired with the message in Pending, here 2.
  EXPECT_EQ(chunks[1].last_rowid, 2);
  // The mark key is "fwm:" + source + ":" + chat id, one per chat.
  EXPECT_EQ(chunks[3].mark_key, "fwm:telegram:b");
  // Lines carry their labels.
  EXPECT_NE(chunks[0].text.find("| Иван: short message one \u27E8c1\u27E9"), std::string::npos);
}

TEST(Facts, AnswersAreValidatedAgainstTheChunkSent) {
  testkit::TempHome home;
  Clock clock;
  // Two chats give two chunks, and the model below answers each one in turn.
  msg_index::write({msg("a", "1", NOW - 100, "Цена за лицензию 500 евро, платим мы"),
                    msg("b", "1", NOW - 50, "Договорились встретиться в пятницу")});
  int call = 0;
  auto model = [&](const std::string&, const std::string& input) -> std::string {
    ++call;
    if (call == 1) {
      // The first chunk (chat a holds c1): a fact, its duplicate, a bad kind, an empty text and a
      // label that is not in this chunk; fenced.
      return "```json\n" + json{{"facts",
                                  {{{"kind", "price"}, {"text", "Лицензия стоит 500 евро"}, {"who", "Иван"},
                                    {"amount", "500 EUR"}, {"money", " OUT "}, {"cite", "⟨c1⟩"}},
                                   {{"kind", "price"}, {"text", "Лицензия стоит 500 евро"}, {"cite", "c1"}},
                                   {{"kind", "rumour"}, {"text", "Что-то слышали"}, {"cite", "c1"}},
                                   {{"kind", "decision"}, {"text", "  "}, {"cite", "c1"}},
                                   {{"kind", "decision"}, {"text", "Чужая метка"}, {"cite", "c2"}},
                                   "not an object"}}}
                                 .dump() +
             "\n```";
    }
    (void)input;
    // An unparsable answer yields no facts, but the chunk still counts as read, so the run on the
    // last line of this test finds nothing left.
    return "Вот что я нашёл: ничего полезного";  // garbage: no facts, but the chunk is consumed
  };
  auto st = facts::extract_pending(opts(model));
  EXPECT_EQ(st.chunks, 2);
  EXPECT_EQ(st.facts, 1);
  json all = facts::recent();
  ASSERT_EQ(all.size(), 1u);
  // " OUT " is trimmed and lowercased into money_dir.
  EXPECT_EQ(all[0]["money_dir"], "out");
  EXPECT_EQ(all[0]["ref"], "telegram:a:1");
  // who_key is source|chat|lowercased who.
  EXPECT_EQ(all[0]["who_key"], "telegram|a|иван");
  EXPECT_EQ(all[0]["chat"], "Chat a");
  EXPECT_DOUBLE_EQ(all[0]["ts"].get<double>(), NOW - 100);
  // No personal-chat test is set, so the fact is scoped "team".
  EXPECT_EQ(all[0]["scope"], "team");
  EXPECT_EQ(facts::extract_pending(opts(model)).chunks, 0);

  // parse_answer on its own: the object inside prose, and a list that is not one.
  json p = facts::parse_answer("Ответ: {\"facts\": [{\"kind\": \"price\"}], \"events\": 5} спасибо");
  EXPECT_EQ(p["facts"].size(), 1u);
  EXPECT_TRUE(p["events"].empty());
  EXPECT_TRUE(facts::parse_answer("[1, 2]")["facts"].empty());
}

TEST(Facts, AFailingModelCallKeepsTheMarks) {
  testkit::TempHome home;
  Clock clock;
  msg_index::write({msg("a", "1", NOW - 100, "Первое сообщение чата"), msg("b", "1", NOW - 50, "Второе сообщение чата")});
  int call = 0;
  auto model = [&](const std::string&, const std::string&) -> std::string {
    // The second chunk's call throws. extract_pending lets the exception out, but chat a's chunk
    // was already marked.
    if (++call == 2) throw std::runtime_error("model down");
    return "{\"facts\": []}";
  };
  EXPECT_THROW(facts::extract_pending(opts(model)), std::runtime_error);
  Scripted again;
  auto st = facts::extract_pending(opts(again.fn()));
  // Only chat b is sent again, so marks are kept per chunk and not per run.
  EXPECT_EQ(st.chunks, 1);  // only chat b is left
  ASSERT_EQ(again.inputs.size(), 1u);
  EXPECT_TRUE(again.inputs[0].starts_with("## Chat b"));
}

TEST(Facts, InsertionOrderReadsLateChatsAndSurvivesReusedRowids) {
  testkit::TempHome home;
  Clock clock;
  msg_index::write({msg("a", "1", NOW - 100, "Сообщение первого чата")});
  Scripted model;
  facts::extract_pending(opts(model.fn()));
  ASSERT_EQ(model.calls, 1);
  // A chat selected later brings messages older than the last full run: they are still read.
  clock.t = NOW + 3600;
  msg_index::write({msg("late", "1", NOW - 30 * DAY, "Старое сообщение нового чата")});
  auto st = facts::extract_pending(opts(model.fn()));
  EXPECT_EQ(st.chunks, 1);
  EXPECT_TRUE(model.inputs.back().starts_with("## Chat late"));
  // The newest row goes (a purged source): SQLite gives its rowid to the next row, which is still read.
  {
    sqlite::Db db = msg_index::connect();
    // Deleting the newest row lets SQLite give its rowid to the next insert. The assertion below
    // shows that a reused rowid is still read.
    db.exec("DELETE FROM messages WHERE chat_id = 'late'");
  }
  msg_index::write({msg("c", "1", NOW, "Сообщение на месте удалённого")});
  st = facts::extract_pending(opts(model.fn()));
  EXPECT_EQ(st.chunks, 1);
  EXPECT_TRUE(model.inputs.back().starts_with("## Chat c"));
  EXPECT_EQ(facts::extract_pending(opts(model.fn())).chunks, 0);
}

TEST(Facts, PersonalChatsProjectsAndEventsGoThroughTheHooks) {
  testkit::TempHome home;
  Clock clock;
  // The "home" chat is marked personal for personal_chat_test; "work" is not.
  json cfg = {{"telegram", {{{"id", "home"}, {"name", "Семья"}, {"tier", 2}}, {{"id", "work"}, {"name", "Работа"}}}}};
  msg_index::write({msg("home", "1", NOW - 10, "Купить молоко и хлеб домой"), msg("work", "1", NOW - 5, "Проект Альфа: сдаём макет 20 июня")});
  Scripted model;
  model.facts["молоко"] = {{"kind", "promise_mine"}, {"text", "Купить молоко"}, {"who", "Мама"}};
  model.facts["макет"] = {{"kind", "deadline"}, {"text", "Макет к 20 июня"}, {"due", "2026-06-20"}};
  auto o = opts(model.fn());
  o.personal_chat = facts::personal_chat_test(cfg);
  // project_of names the project for "work" and throws for any other chat. The throw does not stop
  // extraction: the home fact is stored with an empty project.
  o.hooks.project_of = [](const std::string&, const std::string& chat, const std::string&,
                          const std::string&) -> std::optional<std::string> {
    if (chat == "work") return std::string("Альфа");
    throw std::runtime_error("lookup failed");
  };
  json seen_events;
  auto base = model.fn();
  // Wraps the scripted model so every answer also carries one event citing c1.
  o.model = [&](const std::string& i, const std::string& in) {
    json a = json::parse(base(i, in));
    a["events"] = {{{"title", "Событие"}, {"date", "2026-06-20"}, {"cite", "c1"}}};
    return a.dump();
  };
  // The hook's return value is what the run adds to its events total. Two chunks returning 1 each
  // give events == 2.
  o.hooks.events = [&](const json& items, const std::map<std::string, Message>& by_ref, const json& cites,
                       const facts::PersonalChat& personal, const std::string& origin) {
    seen_events.push_back({{"n", items.size()}, {"cites", cites}, {"origin", origin}, {"has_test", bool(personal)},
                           {"refs", by_ref.size()}});
    return 1;
  };
  auto st = facts::extract_pending(o);
  EXPECT_EQ(st.facts, 2);
  EXPECT_EQ(st.events, 2);
  ASSERT_EQ(seen_events.size(), 2u);
  EXPECT_EQ(seen_events[0]["origin"], "chat");
  EXPECT_TRUE(seen_events[0]["has_test"].get<bool>());
  // Each hook call sees only the labels of its own chunk, here one.
  EXPECT_EQ(seen_events[0]["cites"].size(), 1u);  // only the chunk's own labels
  facts::Query all;
  // A nullopt scope searches every scope; without it search keeps to team facts.
  all.scope = std::nullopt;
  json found = facts::search(all);
  ASSERT_EQ(found.size(), 2u);
  // The work fact comes first; it is the newer message (NOW - 5 against NOW - 10).
  EXPECT_EQ(found[0]["project"], "Альфа");
  EXPECT_EQ(found[0]["scope"], "team");
  EXPECT_EQ(found[1]["project"], "");
  EXPECT_EQ(found[1]["scope"], "personal");
}

TEST(Facts, DialogueFactsAreTheUsersAndRetractedOnesNeverReturn) {
  testkit::TempHome home;
  Clock clock;
  std::vector<facts::Turn> turns = {
      {"user", "Решил: переносим релиз на июль, я сам предупрежу клиента", NOW - 60},
      {"assistant", "Понял, релиз в июле [[c3]]. Записать?", NOW - 30}};
  std::string seen_input;
  auto model = [&](const std::string& instr, const std::string& input) {
    seen_input = input;
    EXPECT_NE(instr.find("диалог пользователя с ассистентом Tavi"), std::string::npos);
    EXPECT_NE(instr.find("Поле text пиши на языке интерфейса пользователя — English;"), std::string::npos);
    // The c9 fact is dropped as an unknown label. Only the event citing the user's turn (c1)
    // reaches the sink; the one citing the assistant's reply (c2) does not.
    return json{{"facts",
                 {{{"kind", "decision"}, {"text", "Релиз переносится на июль"}, {"cite", "c1"}},
                  {{"kind", "promise_mine"}, {"text", "Предупредить клиента"}, {"money", "in"}, {"cite", "c1"}},
                  {{"kind", "decision"}, {"text", "Без метки"}, {"cite", "c9"}}}},
                {"events", {{{"title", "Из ответа"}, {"cite", "c2"}}, {{"title", "От пользователя"}, {"cite", "c1"}}}}}
        .dump();
  };
  int events = 0;
  auto sink = [&](const json& items, const std::map<std::string, Message>&, const json&, const facts::PersonalChat& p,
                  const std::string& origin) {
    EXPECT_FALSE(bool(p));
    EXPECT_EQ(origin, "dialog");
    events += int(items.size());
    return int(items.size());
  };
  // The 4 becomes the last part of each fact's ref. The two titles are joined as "Диалог с Tavi ·
  // План" for the chat field.
  int n = facts::extract_dialog(model, "conv1", "План", turns, "en", 4, "Диалог с Tavi", sink);
  EXPECT_EQ(n, 3);  // two facts and the user's event
  EXPECT_EQ(events, 1);
  EXPECT_NE(seen_input.find("| Tavi: Понял, релиз в июле. Записать? \u27E8c2\u27E9"), std::string::npos);
  json all = facts::recent();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ref"], "tavi:conv1:4");
  // A fact from the user's own turn is attributed to "Я".
  EXPECT_EQ(all[0]["who"], "Я");
  EXPECT_EQ(all[0]["chat"], "Диалог с Tavi · План");
  EXPECT_EQ(all[0]["who_key"], "tavi|conv1|я");

  for (const auto& f : all) EXPECT_TRUE(facts::retract(f["id"].get<std::int64_t>()));
  // Retracting an already retracted fact gives false.
  EXPECT_FALSE(facts::retract(all[0]["id"].get<std::int64_t>()));
  EXPECT_EQ(facts::count(), 0);
  EXPECT_TRUE(facts::search({.query = "релиз"}).empty());
  // The same dialogue read again stores nothing: the retracted facts keep their place.
  EXPECT_EQ(facts::extract_dialog(model, "conv1", "План", turns, "en", 4, "Диалог с Tavi"), 0);
  EXPECT_EQ(facts::recent().size(), 2u);
  EXPECT_EQ(facts::recent()[0]["status"], "retracted");
  // A failing call adds nothing.
  auto broken = [](const std::string&, const std::string&) -> std::string { throw std::runtime_error("down"); };
  // A throwing model makes extract_dialog return 0 instead of letting the exception out.
  EXPECT_EQ(facts::extract_dialog(broken, "conv2", "t", turns, "ru", 0, "Диалог с Tavi"), 0);
}

// A registry with people, a company written in Latin letters and a personal fact.
struct Registry : ::testing::Test {
  testkit::TempHome home;
  Clock clock;
  // Stores four facts: two from chat a, one from b and one from the personal "home" chat. The
  // assertion makes a failed setup stop each test.
  void SetUp() override {
    json cfg = {{"telegram", {{{"id", "home"}, {"name", "Семья"}, {"tier", 2}}}}};
    msg_index::write({msg("a", "1", NOW - 40, "Иван пришлёт договор завтра утром"),
                      msg("a", "2", NOW - 30, "Иван Петров: оплата Romashka 5000 руб до пятницы"),
                      msg("b", "1", NOW - 20, "ООО Ромашка — контакт бухгалтера Ольга"),
                      msg("home", "1", NOW - 10, "Купить молоко и хлеб домой")});
    Scripted model;
    model.facts["пришлёт"] = {{"kind", "promise_theirs"}, {"text", "Иван пришлёт договор"}, {"who", "Иван"}};
    model.facts["оплата"] = {{"kind", "price"},  {"text", "Оплата Romashka 5000 руб"}, {"who", "Иван Петров"},
                             {"org", "Romashka"}, {"amount", "5000 руб"},              {"money", "in"}};
    model.facts["бухгалтера"] = {{"kind", "contact"}, {"text", "Бухгалтер ООО «Ромашка» — Ольга"}, {"who", "Ольга"}};
    model.facts["молоко"] = {{"kind", "promise_mine"}, {"text", "Купить молоко"}, {"who", "Мама"}};
    auto o = opts(model.fn());
    o.personal_chat = facts::personal_chat_test(cfg);
    ASSERT_EQ(facts::extract_pending(o).facts, 4);
  }
  static std::vector<std::string> texts(const json& list) {
    std::vector<std::string> out;
    for (const auto& f : list) out.push_back(f["text"]);
    return out;
  }
};

// Shows the who filter matching the whole name, case-insensitively, and queries matching across
// Cyrillic and Latin spellings.
TEST_F(Registry, SearchTable) {
  using V = std::vector<std::string>;
  struct Case {
    facts::Query q;
    V want;
  };
  facts::Query personal;
  personal.query = "молоко";
  personal.scope = "personal";
  facts::Query all_scopes;
  all_scopes.query = "молоко";
  all_scopes.scope = std::nullopt;
  // .days = 0.0001 is about 8.6 seconds, and every fact is at least 10 seconds old, so nothing
  // matches. A kinds list with one valid kind filters, while a list of only invalid kinds does not
  // filter at all.
  std::vector<Case> cases = {
      {{.who = "иван"}, {"Иван пришлёт договор"}},                       // a first name is not "Иван Петров"
      {{.who = "ИВАН ПЕТРОВ"}, {"Оплата Romashka 5000 руб"}},
      {{.query = "ромашка"}, {"Бухгалтер ООО «Ромашка» — Ольга", "Оплата Romashka 5000 руб"}},  // Cyrillic finds Latin
      {{.query = "ROMASHKA"}, {"Бухгалтер ООО «Ромашка» — Ольга", "Оплата Romashka 5000 руб"}},
      {{.query = "договор", .kinds = {"price", "bogus"}}, {}},
      {{.query = "договор", .kinds = {"bogus"}}, {"Иван пришлёт договор"}},  // no valid kind: no filter
      {{.query = "молоко"}, {}},                                             // team scope by default
      {personal, {"Купить молоко"}},
      {all_scopes, {"Купить молоко"}},
      {{.query = "romashka", .days = 0.0001}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(facts::search(c.q)), c.want) << c.q.query << "/" << c.q.who;
  // With limit 1 only the first match is returned; "match" records that it came from the word
  // search.
  json r = facts::search({.query = "ромашка", .limit = 1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["match"], "text");
  // Cyrillic gets a Latin transliteration, Latin gets a Cyrillic one, and both are lowercased. A
  // two-letter word and text mixing scripts get no second spelling.
  EXPECT_EQ(facts::variants("щука"), (V{"щука", "schuka"}));
  EXPECT_EQ(facts::variants("Jasha"), (V{"jasha", "джаша"}));
  EXPECT_EQ(facts::variants("ab"), (V{"ab"}));
  EXPECT_EQ(facts::variants("abc где"), (V{"abc где"}));

  // The archive replaced at the same path (a restore): searches read the new file, not the old
  // one their connection still holds.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(msg_index::db_path().string() + suffix);
  EXPECT_TRUE(facts::search({.query = "ромашка"}).empty());
  EXPECT_EQ(facts::count(), 0);
}

TEST_F(Registry, RenderAndKeys) {
  json r = facts::search({.who = "Иван Петров"});
  CiteBook book;
  std::string line = facts::render(r, &book);
  // One line per fact: date as dd.mm.yy, kind label, text, the details in parentheses and the
  // label the book assigned.
  EXPECT_EQ(line, "- 16.06.26 · цена: Оплата Romashka 5000 руб (Иван Петров · Romashka · 5000 руб · → нам платят) \u27E8c1\u27E9");
  EXPECT_EQ(book.resolve("c1"), "telegram:a:2");
  EXPECT_EQ(facts::render(json::array()), "Фактов не найдено.");
  // Names are trimmed, inner runs of spaces collapsed and lowercased. A blank name gives an empty
  // key.
  EXPECT_EQ(facts::who_key_of("teams", "19:x@thread", "  Анна   Ли "), "teams|19:x@thread|анна ли");
  EXPECT_EQ(facts::who_key_of("teams", "c", " "), "");
  // Keys given later to facts stored without one.
  {
    sqlite::Db db = facts::open();
    db.exec("UPDATE facts SET who_key = ''");
  }
  // All four facts get their keys back after the reset.
  EXPECT_EQ(facts::backfill_who_keys(), 4);
  // Only the a:1 fact matches; the a:2 fact's key ends in "иван петров".
  EXPECT_EQ(facts::search({.who_key = "telegram|a|иван"}).size(), 1u);
}

// A fake embedder: texts about money point one way, everything else another.
msg_index::Embedder money_embedder() {
  msg_index::Embedder e;
  e.available = [] { return true; };
  e.ready = [] { return true; };
  e.embed = [](const std::vector<std::string>& texts, std::string_view) {
    std::vector<float> out;
    for (const auto& t : texts) {
      std::vector<float> v(msg_index::DIM, 0.f);
      std::string l = text::lower(t);
      bool money = l.find("оплат") != std::string::npos || l.find("payment") != std::string::npos;
      v[money ? 0 : 1] = 1.f;
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  };
  return e;
}

TEST_F(Registry, MeaningMatchesFollowTheWordMatches) {
  // With no embedder set, embed_pending embeds nothing and returns 0.
  EXPECT_EQ(facts::embed_pending(), 0);  // no model: nothing
  EXPECT_TRUE(facts::search({.query = "payment"}).empty());
  msg_index::set_embedder(money_embedder());
  // The second call returns 0, so facts already embedded are not sent again.
  EXPECT_EQ(facts::embed_pending(), 4);  // the open team and personal facts
  EXPECT_EQ(facts::embed_pending(), 0);
  // "payment" matches no fact's words, so the only hit comes from meaning. Its vector equals the
  // payment fact's, giving score 1.0, and the other facts' orthogonal vectors do not match.
  json r = facts::search({.query = "payment"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["text"], "Оплата Romashka 5000 руб");
  EXPECT_EQ(r[0]["match"], "sense");
  EXPECT_DOUBLE_EQ(r[0]["score"].get<double>(), 1.0);
  // The exact-person rule holds for meaning matches too.
  EXPECT_TRUE(facts::search({.query = "payment", .who = "Иван"}).empty());
  // Clears the embedder so it does not carry into later tests.
  msg_index::set_embedder(std::nullopt);
}

}  // namespace
}  // namespace kelvory
