// The money review over facts written straight into a temporary registry, with an injected clock.
#include <gtest/gtest.h>

#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "memory/money.h"
#include "memory/msg_index.h"
#include "sources/message.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

constexpr double DAY = 86400;
constexpr double NOW = 1781600400;  // 2026-06-16 09:00 UTC

// Pins the timefmt clock to NOW for the test's lifetime, so dates and ages are computed from one
// fixed instant; the destructor passes an empty function to undo it before the next test runs.
struct Clock {
  Clock() { timefmt::set_clock([] { return NOW; }); }
  ~Clock() { timefmt::set_clock({}); }
};

// One registry row to insert: age_days places its ts that many days before NOW, and due, who, org
// and dir (money direction) default to empty.
struct Fact {
  std::string kind, text;
  double age_days = 1;
  std::string due, who, org, dir;
};

void add(const std::vector<Fact>& facts) {
  sqlite::Db db = facts::open();
  // Everything but the bound values is fixed: amount and quote empty, chat 'Сделки', scope 'team',
  // status 'open'. text_lower receives the text exactly as written, without lowercasing.
  auto st = db.prepare(
      "INSERT INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, status, "
      "names_lower, who_key, money_dir, project) VALUES (?,?,?,?,?,'',?,?,'','Сделки',?,?,'team','open','','',?,'')");
  // The ref suffix counts from 1 again on every call, so each fact in one call gets a distinct
  // ref.
  int n = 0;
  for (const auto& f : facts) {
    // Resetting lets the one prepared statement be bound and run again for each fact.
    st.reset();
    // ts is NOW minus the age, e.g. age 7 gives NOW - 604800; created is always NOW.
    st.bind_all(f.kind, f.text, f.text, f.who, f.org, f.due, "telegram:-100:" + std::to_string(++n), NOW - f.age_days * DAY,
                NOW, f.dir);
    st.run();
  }
}

// Keeps the report's order, so the EXPECT_EQ checks below test ordering as well as membership.
std::vector<std::string> texts(const json& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f["text"]);
  return out;
}

TEST(Money, ReportBoundaries) {
  testkit::TempHome home;
  Clock clock;
  const std::string today = timefmt::today();
  auto in_days = [&](int d) { return timefmt::local_date(NOW + d * DAY); };
  // Facts come in pairs on either side of a limit: undated promises at 7 and 6 days, a deadline 14
  // and 15 days out, a price 5 and 40 days old, renewals due 30 and 31 days back, and one due that
  // cannot be read as a date.
  add({
      {"promise_theirs", "обещали акт, без срока, 7 дней", 7},
      {"promise_theirs", "обещали акт, без срока, 6 дней", 6},
      {"promise_theirs", "обещали оплату вчера", 3, in_days(-1)},
      {"promise_theirs", "обещали оплату сегодня", 3, today},
      {"promise_theirs", "обещали с нечитаемым сроком", 8, "к пятнице"},
      {"promise_mine", "мы обещали договор", 10},
      {"deadline", "сдать отчёт через 14 дней", 2, in_days(14)},
      {"deadline", "сдать отчёт через 15 дней", 2, in_days(15)},
      {"agreement", "созвон сегодня", 2, today},
      {"price", "счёт 100 000 нам", 5, "", "", "", "in"},
      {"price", "аренда 50 000 мы платим", 5, "", "", "", "out"},
      {"price", "старая цена без направления", 5},
      {"price", "цена вне окна", 40, "", "", "", "in"},
      {"agreement", "Продление лицензии, срок прошёл 31 день назад", 50, in_days(-31)},
      {"agreement", "продление лицензии, срок 30 дней назад", 50, in_days(-30)},
      {"decision", "Subscription renewal без срока", 3},
  });
  json r = money::report(30);
  using V = std::vector<std::string>;
  // The 6-day undated promise stays out while the 7-day one is in, and the unparsed due "к
  // пятнице" is treated as overdue at 8 days.
  EXPECT_EQ(texts(r["overdue_theirs"]),
            (V{"обещали оплату вчера", "обещали акт, без срока, 7 дней", "обещали с нечитаемым сроком"}));
  EXPECT_EQ(texts(r["overdue_mine"]), V{"мы обещали договор"});
  // Due today counts; equal dues keep the registry's order (newest first).
  EXPECT_EQ(texts(r["upcoming"]), (V{"созвон сегодня", "обещали оплату сегодня", "сдать отчёт через 14 дней"}));
  EXPECT_EQ(texts(r["money_in"]), V{"счёт 100 000 нам"});
  EXPECT_EQ(texts(r["money_out"]), V{"аренда 50 000 мы платим"});
  EXPECT_EQ(texts(r["money_unknown"]), V{"старая цена без направления"});
  EXPECT_EQ(r["money"].size(), 3u);
  // The renewal due 31 days ago drops out while the one due 30 days ago stays; the undated
  // decision is also listed.
  EXPECT_EQ(texts(r["renewals"]), (V{"Subscription renewal без срока", "продление лицензии, срок 30 дней назад"}));
  EXPECT_EQ(r["days"], 30);
  EXPECT_EQ(money::report(60)["money"].size(), 4u);  // the wider window reaches the older price
}

TEST(Money, SilentClientsAndRenderedText) {
  testkit::TempHome home;
  Clock clock;
  // Empty registry: every block says there is nothing.
  std::string empty = money::render(money::report());
  // With no argument the report uses a 30-day window, as the heading shows.
  EXPECT_TRUE(empty.starts_with("# Где деньги лежат (окно 30 дн.)\n\n**Нам обещали и не сделали**\n- нет")) << empty;
  size_t nets = 0;
  for (size_t p = 0; (p = empty.find("- нет", p)) != std::string::npos; ++p) ++nets;
  // Eight "- нет" lines: one for each block of the report.
  EXPECT_EQ(nets, 8u);
  EXPECT_NE(empty.find("**Замолчали**\n- нет"), std::string::npos);

  // Acme was last heard from 14 days ago, Бета 13 days ago.
  auto msg = [](const std::string& chat, const std::string& sender, double age_days, const std::string& id) {
    Message m;
    m.source = "telegram";
    m.chat_id = chat;
    m.chat_name = chat;
    m.id = id;
    m.ts = NOW - age_days * DAY;
    m.sender = sender;
    m.text = "добрый день, по счёту";
    return m;
  };
  // These messages give each name its last contact: 14 days for Acme and 13 for Бета.
  msg_index::write({msg("Acme", "Acme", 14, "1"), msg("Бета", "Бета", 13, "2")});
  add({{"price", "Acme: счёт 200 000 за внедрение", 20, "", "", "Acme", "in"},
       {"agreement", "Бета: договорились о пилоте", 20, "", "", "Бета"},
       {"promise_theirs", "повторное упоминание Acme", 21, "", "", "ACME"}});
  json r = money::report();
  // Бета, at 13 days, stays under the 14-day threshold named in the heading.
  ASSERT_EQ(r["silent"].size(), 1u) << r["silent"].dump();
  EXPECT_EQ(r["silent"][0]["name"], "Acme");
  EXPECT_EQ(r["silent"][0]["fact"]["text"], "Acme: счёт 200 000 за внедрение");

  // Filled by render with the facts it cites, so the ⟨c marker in the text has an entry behind it.
  CiteBook book;
  std::string text = money::render(r, &book);
  EXPECT_NE(text.find("**Замолчали (нет контакта 14+ дней при открытых деньгах или договорённостях)**\n- Acme: последний "
                      "контакт " + timefmt::local(NOW - 14 * DAY, "%d.%m.%y") + " · Acme; повод: Acme: счёт 200 000 за внедрение ⟨c"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("**Нам платят / нам должны**\n- "), std::string::npos);
  EXPECT_GE(book.size(), 1u);
}

}  // namespace
}  // namespace kelvory
