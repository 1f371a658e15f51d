#include <gtest/gtest.h>

#include "agent/prompt.h"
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

}  // namespace kelvory::prompt
