#include "core/i18n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "core/resources.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/text.h"

namespace kelvory::i18n {
namespace {

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { set_lang("ru"); }
  void TearDown() override { set_lang("ru"); }
};

// The whole table, read straight from the embedded file so that a missing or empty text cannot
// hide behind the lookup's fallback to "ru".
TEST(I18nTable, EveryKeyHasEveryLanguageWithTheSamePlaceholders) {
  auto raw = resources::get("i18n/strings.json");
  ASSERT_TRUE(raw) << "i18n/strings.json is not embedded";

  // A key written twice would silently replace the first row: count the keys as the parser sees them.
  size_t key_events = 0;
  json doc = json::parse(*raw, [&](int depth, json::parse_event_t ev, json&) {
    if (depth == 1 && ev == json::parse_event_t::key) ++key_events;
    return true;
  });
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(key_events, doc.size()) << "duplicate keys in the string table";
  EXPECT_EQ(keys().size(), doc.size());

  const std::regex key_shape("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  for (auto row = doc.begin(); row != doc.end(); ++row) {
    const std::string& key = row.key();
    EXPECT_TRUE(std::regex_match(key, key_shape)) << "key shape: " << key;
    ASSERT_TRUE(row->is_object()) << key;
    EXPECT_EQ(row->size(), LANGS.size()) << key << ": languages other than the seven";
    std::set<std::string> ru_names;
    for (auto lang : LANGS) {
      auto it = row->find(std::string(lang));
      if (it == row->end() || !it->is_string()) {
        ADD_FAILURE() << key << "." << lang << ": missing";
        continue;
      }
      const std::string text = it->get<std::string>();
      EXPECT_FALSE(text::strip(text).empty()) << key << "." << lang << ": empty";
      EXPECT_TRUE(text::valid_utf8(text)) << key << "." << lang;
      EXPECT_EQ(text, text::strip(text)) << key << "." << lang << ": leading or trailing space";
      auto names = placeholders(text);
      if (lang == "ru") ru_names = names;
      else EXPECT_EQ(names, ru_names) << key << "." << lang << ": placeholders differ from ru";
      // A brace outside a placeholder is almost always a typo ("{n" or "n}").
      std::string rest = text;
      for (auto& n : names) rest = text::replace_all(rest, "{" + n + "}", "");
      EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << key << "." << lang << ": stray brace";
    }
  }
}

TEST_F(I18nTest, LanguageSelectionAndLookup) {
  EXPECT_EQ(LANG(), "ru");
  EXPECT_EQ(t("checking"), "проверяю…");
  set_lang("en");
  EXPECT_EQ(LANG(), "en");
  EXPECT_EQ(t("checking"), "checking…");
  // Codes outside the list, and no code at all, select ru.
  for (std::string_view code : {"xx", "", "EN", "ru-RU", "en "}) {
    set_lang("de");
    set_lang(code);
    EXPECT_EQ(LANG(), "ru") << "code '" << code << "'";
  }
  for (auto lang : LANGS) {
    set_lang(lang);
    EXPECT_EQ(LANG(), lang);
    EXPECT_EQ(t("cancelled"), t_in(lang, "cancelled"));
  }
  // An explicit language outside the list reads the ru text, like the current language would.
  EXPECT_EQ(t_in("xx", "off"), "выключено");
  EXPECT_EQ(t_in("en", "off"), "off");
}

TEST_F(I18nTest, PlaceholdersAreFilledOnlyWhenValuesAreGiven) {
  struct Case {
    std::string_view lang, key;
    Vars vars;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ru", "add_tasks_q", {}, "Добавить в список задач ({n}):\n{items}"},
      {"ru", "add_tasks_q", {{"n", 2}, {"items", "• a\n• b"}}, "Добавить в список задач (2):\n• a\n• b"},
      {"en", "add_tasks_q", {{"n", 1}, {"items", "x"}}, "Add to your task list (1):\nx"},
      {"en", "st_read_n", {{"name", "Telegram"}, {"d", 3}, {"t", 10}}, "Telegram: 3 of 10 chats…"},
      // Values that look like placeholders are copied as they are: one pass, never expanded again.
      {"ru", "st_msgs", {{"name", "{n}"}, {"n", "{name}"}}, "{n}: {name} сообщений"},
      {"en", "wa_last", {{"ts", "{ts}{ts}"}}, "last message {ts}{ts}"},
      // Values with no placeholder in the text are ignored.
      {"en", "wa_last", {{"ts", "12:00"}, {"extra", "x"}}, "last message 12:00"},
      {"en", "st_found", {{"name", "WhatsApp"}, {"n", -1LL}, {"more", ""}}, "WhatsApp: found -1 active chats"},
  };
  for (auto& c : cases) {
    set_lang(c.lang);
    EXPECT_EQ(t(c.key, c.vars), c.expected) << c.lang << " " << c.key;
  }
}

TEST_F(I18nTest, FailuresRaise) {
  EXPECT_THROW(t("no_such_key"), NotFound);
  EXPECT_THROW(t("no_such_key", {{"n", 1}}), NotFound);
  EXPECT_THROW(t_in("en", "no_such_key"), NotFound);
  // A value under another name leaves {ts} without one.
  EXPECT_THROW(t("wa_last", {{"time", "12:00"}}), ValueError);
  EXPECT_THROW(t("add_tasks_q", {{"n", 3}}), ValueError);
  EXPECT_THROW(NAMES.at("xx"), NotFound);
  EXPECT_THROW(dump_key("no_such_key"), NotFound);
  EXPECT_THROW(dump_key("checking", "xx"), ValueError);
}

TEST(I18nKeys, PrefixesAreSortedAndComplete) {
  auto ph = keys("ph_");
  EXPECT_EQ(ph.size(), 186u);
  EXPECT_TRUE(std::is_sorted(ph.begin(), ph.end()));
  for (auto& k : ph) EXPECT_TRUE(k.starts_with("ph_")) << k;
  EXPECT_EQ(ph.front(), "ph_act_add_task");

  const std::vector<std::string> cap = {
      "cap_connect_hint", "cap_context_detail", "cap_context_empty", "cap_needs_ms",     "cap_needs_token",
      "cap_no_server",    "cap_poc_detail",     "cap_poc_lazy",      "cap_support_detail", "cap_tasks_detail",
      "cap_tasks_empty",  "cap_velto_detail",   "cap_wiki_detail",   "cap_wiki_empty"};
  EXPECT_EQ(keys("cap_"), cap);
  EXPECT_TRUE(keys("zz_").empty());
  auto all = keys();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(I18nConstants, NamesAndModelHints) {
  ASSERT_EQ(LANGS.front(), "ru");
  for (size_t i = 0; i < LANGS.size(); ++i) {
    EXPECT_EQ(NAMES.rows[i].first, LANGS[i]);
    EXPECT_EQ(MODEL_HINT.rows[i].first, LANGS[i]);
    EXPECT_FALSE(MODEL_HINT.at(LANGS[i]).empty());
  }
  EXPECT_EQ(NAMES.at("pt"), "Português (Brasil)");
  EXPECT_EQ(NAMES.at("el"), "Ελληνικά");
  // The hints name the digest headings the model must use.
  for (auto [lang, heading] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"en", "«FYI»"}, {"pt", "«Para conhecimento»"}, {"es", "«Requiere acción hoy/mañana»"}})
    EXPECT_NE(MODEL_HINT.at(lang).find(heading), std::string_view::npos) << lang;
}

TEST_F(I18nTest, DumpKeyShowsOneOrAllLanguages) {
  EXPECT_EQ(dump_key("checking", "en"), "checking…");
  auto all = dump_key("checking");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 6);
  EXPECT_TRUE(all.starts_with("ru: проверяю…\nen: checking…\npt: "));
}

// Lookups on many threads while another one keeps switching the language never see a torn
// language: every text is one of the two languages' texts.
TEST_F(I18nTest, LookupsWhileTheLanguageChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        auto s = t("checking");
        auto l = LANG();
        if ((s != "checking…" && s != "проверяю…") || (l != "en" && l != "ru")) ++bad;
      }
    });
  for (int i = 0; i < 20000; ++i) set_lang(i % 2 ? "en" : "ru");
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kelvory::i18n
