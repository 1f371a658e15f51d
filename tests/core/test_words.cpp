#include <gtest/gtest.h>

#include "core/util/text.h"
#include "core/util/words.h"

namespace kelvory {
namespace {

std::vector<std::string> keys(const words::Query& q) {
  std::vector<std::string> out;
  for (const auto& t : q.terms) out.push_back(t.key + (t.whole ? "|w" : ""));
  return out;
}

TEST(Words, QueriesBecomeStemsAndShortWords) {
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Договора с ООО «Ромашка»", {"договор", "ооо", "ромашк"}},  // "с" left out, endings off
      {"что по цене?", {"цен"}},
      {"и в", {"и|w", "в|w"}},                       // nothing but function words: kept
      {"доступ в 1С для HR", {"доступ", "1с|w", "hr|w"}},
      {"invoices approved deploying", {"invoic", "approv", "deploy"}},
      {"ёлка ЁЛКИ", {"елк"}},                         // one word once
      {"№ — …", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(words::parse(c.query)), c.want) << c.query;
  auto q = words::parse("Ковалёва");
  ASSERT_EQ(q.terms.size(), 1u);
  EXPECT_EQ(q.terms[0].key, "ковалев");
  EXPECT_EQ(q.terms[0].alt, "ковалёв");  // for senders stored with their "ё"
}

TEST(Words, ShortWordsMatchWhole) {
  words::Term hr{"hr", true, ""};
  EXPECT_TRUE(words::has("отдел hr, срочно", hr));
  EXPECT_TRUE(words::has("hr", hr));
  EXPECT_FALSE(words::has("through", hr));
  EXPECT_FALSE(words::has("hr2", hr));
  words::Term yo{"ок", true, ""};
  EXPECT_TRUE(words::has("ну ок.", yo));
  EXPECT_FALSE(words::has("окно", yo));
  EXPECT_FALSE(words::has("срок", yo));
}

TEST(Words, ScoresRankCloseWordsFirst) {
  auto q = words::parse("подписан договор");
  auto sc = [&](const char* t, const char* sender = "") {
    return words::score(q, text::fold(t), text::fold(sender));
  };
  auto together = sc("Договор подписан вчера");
  auto near = sc("договор вчера вечером подписан");
  auto far = sc("договор пришёл в понедельник, обсуждали долго и много, в итоге всё подписано");
  auto sender = sc("подписан", "Пётр Договоров");
  auto half = sc("договор пока нет");
  EXPECT_EQ(together.matched, 2u);
  EXPECT_EQ(half.matched, 1u);
  EXPECT_DOUBLE_EQ(sc("подписан договор").value, 1.0);
  EXPECT_GT(together.value, near.value);
  EXPECT_GT(near.value, far.value);
  EXPECT_GT(far.value, half.value);
  EXPECT_EQ(sender.matched, 2u);
  EXPECT_GT(sender.value, half.value);
  EXPECT_EQ(sc("ничего общего").matched, 0u);
}

}  // namespace
}  // namespace kelvory
