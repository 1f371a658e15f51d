#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "core/util/errors.h"
#include "sources/message.h"
#include "support/temp_home.h"

using namespace kelvory;

namespace {

Message msg(std::string source, std::string chat_id, std::string chat_name, std::string id, double ts,
            std::string sender, std::string text, bool is_me = false) {
  Message m;
  m.source = std::move(source);
  m.chat_id = std::move(chat_id);
  m.chat_name = std::move(chat_name);
  m.id = std::move(id);
  m.ts = ts;
  m.sender = std::move(sender);
  m.text = std::move(text);
  m.is_me = is_me;
  return m;
}

// 2025-02-03 06:15:00 UTC = 09:15 in Moscow.
constexpr double T0 = 1738563300;

}  // namespace

TEST(MessageRef, ParseRule) {
  struct Case {
    const char* ref;
    std::optional<MsgRef> want;
  } cases[] = {
      {"whatsapp:7999@s.whatsapp.net:42", MsgRef{"whatsapp", "7999@s.whatsapp.net", "42"}},
      // Attachment entries keep "#att:" and a file name (which may hold colons) in the message id.
      {"whatsapp:7999@s.whatsapp.net:42#att:report:v2.pdf", MsgRef{"whatsapp", "7999@s.whatsapp.net", "42#att:report:v2.pdf"}},
      {"telegram:-1001234:77", MsgRef{"telegram", "-1001234", "77"}},
      // Teams chat identifiers hold colons: the message id is after the last one.
      {"teams:19:abc_def@thread.v2:1700000000000", MsgRef{"teams", "19:abc_def@thread.v2", "1700000000000"}},
      {"teams_channel:team-1/19:chan@thread.tacv2:1700000000001",
       MsgRef{"teams_channel", "team-1/19:chan@thread.tacv2", "1700000000001"}},
      {"teams:chat:5", MsgRef{"teams", "chat", "5"}},
      {"tavi:conv-1:3", MsgRef{"tavi", "conv-1", "3"}},
      {"whatsapp:onlyone", std::nullopt},
      {"nocolon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = message::parse_ref(c.ref);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.ref;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.ref;
    }
  }
  // A reference built from a message parses back to its parts.
  Message m = msg("teams", "19:x@thread.v2", "T", "99", T0, "A", "x");
  EXPECT_EQ(m.ref(), "teams:19:x@thread.v2:99");
  EXPECT_EQ(*message::parse_ref(m.ref()), (MsgRef{"teams", "19:x@thread.v2", "99"}));
}

TEST(MessageLine, LocalTimeAuthorAndText) {
  testkit::TempHome home("Europe/Moscow");
  Message m = msg("whatsapp", "c", "Chat", "1", T0, "Анна", "привет  как дела");
  EXPECT_EQ(message::line(m), "03.02.25 09:15 | Анна: привет  как дела");
  // The user's own message shows "Я" even when the sender holds the user's name.
  m.is_me = true;
  m.sender = "Иван Петров";
  EXPECT_EQ(message::line(m), "03.02.25 09:15 | Я: привет  как дела");
  // 23:30 UTC is the next day three hours east.
  Message late = msg("whatsapp", "c", "Chat", "2", 1738625400 /* 2025-02-03 23:30 UTC */, "B", "x");
  EXPECT_EQ(message::line(late), "04.02.25 02:30 | B: x");
}

TEST(CiteBook, StableLabelsPerReference) {
  testkit::TempHome home("UTC");
  CiteBook book;
  Message a = msg("whatsapp", "c1", "A", "10", T0, "X", "one");
  Message b = msg("telegram", "c2", "B", "10", T0, "Y", "two");
  EXPECT_EQ(book.mark(a), "⟨c1⟩");
  EXPECT_EQ(book.mark(b), "⟨c2⟩");
  Message a_edited = a;
  a_edited.text = "changed text";
  EXPECT_EQ(book.mark(a_edited), "⟨c1⟩");
  EXPECT_EQ(book.line(b), "03.02.25 06:15 | Y: two ⟨c2⟩");
  EXPECT_EQ(book.refs().dump(), R"({"c1":"whatsapp:c1:10","c2":"telegram:c2:10"})");
  EXPECT_EQ(book.resolve("[[c2]]"), "telegram:c2:10");
  EXPECT_EQ(book.resolve("⟨c1⟩"), "whatsapp:c1:10");
  EXPECT_EQ(book.resolve("c3"), std::nullopt);
  EXPECT_EQ(book.resolve("c0"), std::nullopt);
}

TEST(CiteBook, ConcurrentMarkingGivesOneLabelPerReference) {
  testkit::TempHome home("UTC");
  CiteBook book;
  constexpr int N = 200;
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> seen(4, std::vector<std::string>(N));
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < N; ++i) {
        int k = (t % 2) ? N - 1 - i : i;
        seen[t][k] = book.mark(msg("whatsapp", "c", "C", std::to_string(k), T0, "s", "x"));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(book.size(), size_t(N));
  std::set<std::string> labels;
  for (int k = 0; k < N; ++k) {
    for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t][k], seen[0][k]) << k;
    labels.insert(seen[0][k]);
  }
  EXPECT_EQ(labels.size(), size_t(N));
  auto refs = book.refs();
  for (int k = 0; k < N; ++k) {
    std::string label = seen[0][k].substr(3, seen[0][k].size() - 6);  // strip ⟨ ⟩ (3 bytes each)
    EXPECT_EQ(refs[label], "whatsapp:c:" + std::to_string(k));
  }
}

TEST(Render, GroupsSortsAndLabels) {
  testkit::TempHome home("UTC");
  EXPECT_EQ(message::render({}), "");
  EXPECT_EQ(message::render({}, std::string("# Заголовок")), "# Заголовок");

  std::vector<Message> ms = {
      msg("whatsapp", "w1", "Работа", "3", T0 + 120, "A", "third"),
      msg("telegram", "t1", "Дом", "1", T0, "B", "home"),
      msg("whatsapp", "w1", "Работа", "1", T0, "A", "first"),
      // Same display name from another source joins the same group.
      msg("telegram", "t2", "Работа", "2", T0 + 60, "C", "second", true),
      // Same time as "first": keeps input order after it.
      msg("whatsapp", "w1", "Работа", "4", T0, "A", "tie"),
  };
  auto groups = message::group_by_chat(ms);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].chat_name, "Работа");
  EXPECT_EQ(groups[0].messages.size(), 4u);
  EXPECT_EQ(groups[0].messages[0].text, "third");  // input order inside the group
  EXPECT_EQ(groups[1].chat_name, "Дом");

  EXPECT_EQ(message::render(ms, std::string("H")),
            "H\n"
            "\n## Работа\n"
            "03.02.25 06:15 | A: first\n"
            "03.02.25 06:15 | A: tie\n"
            "03.02.25 06:16 | Я: second\n"
            "03.02.25 06:17 | A: third\n"
            "\n## Дом\n"
            "03.02.25 06:15 | B: home");

  CiteBook book;
  book.mark(ms[1]);  // "home" is c1 already
  EXPECT_EQ(message::render(ms, std::nullopt, &book),
            "\n## Работа\n"
            "03.02.25 06:15 | A: first ⟨c2⟩\n"
            "03.02.25 06:15 | A: tie ⟨c3⟩\n"
            "03.02.25 06:16 | Я: second ⟨c4⟩\n"
            "03.02.25 06:17 | A: third ⟨c5⟩\n"
            "\n## Дом\n"
            "03.02.25 06:15 | B: home ⟨c1⟩");
}

TEST(MessageRecords, JsonRoundTripAndStatus) {
  Message m = msg("whatsapp", "c", "Chat", "7", 1700000000.5, "A", "t");
  m.kind = "photo";
  m.media_ref = "wa:Media/x.jpg";
  Message back = Message::from_json(m.to_json());
  EXPECT_EQ(back.to_json(), m.to_json());
  json iso = m.to_json();
  iso["ts"] = "2023-11-14T22:13:20.5Z";
  EXPECT_DOUBLE_EQ(Message::from_json(iso).ts, 1700000000.5);
  EXPECT_THROW(Message::from_json(json{{"source", "x"}}), ValueError);

  auto sels = selections_from_json(json::parse(
      R"([{"jid":"a@s.whatsapp.net","name":"A","tier":3},{"id":"-100","name":"B"},{"name":"no id"},"junk"])"));
  ASSERT_EQ(sels.size(), 2u);
  EXPECT_EQ(sels[0].id, "a@s.whatsapp.net");
  EXPECT_EQ(sels[0].tier, 3);
  EXPECT_EQ(sels[1].id, "-100");
  EXPECT_EQ(sels[1].tier, 1);

  EXPECT_EQ(SourceStatus{}.to_json().dump(), R"({"ok":null,"detail":""})");
  EXPECT_EQ((SourceStatus{true, "x", true}).to_json().dump(), R"({"ok":true,"detail":"x","stale":true})");
  EXPECT_EQ((SourceStatus{false, "y"}).to_json().dump(), R"({"ok":false,"detail":"y"})");
}
