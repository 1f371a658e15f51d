// The sign-in dialogues of the terminal chat (/login telegram, /login microsoft), driven through
// their question-and-answer hooks against the fake Telegram account and the fake identity platform.
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "agent/cli.h"
#include "auth/msgraph.h"
#include "sources/telegram.h"
#include "support/fake_graph.h"
#include "support/fake_telegram.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

struct Script {
  std::deque<std::string> answers;
  std::vector<std::pair<std::string, bool>> prompts;  // prompt, secret
  std::vector<std::string> said;
  cli::Dialogue io() {
    cli::Dialogue d;
    d.ask = [this](const std::string& p, bool secret) -> std::optional<std::string> {
      prompts.emplace_back(p, secret);
      if (answers.empty()) return std::nullopt;
      std::string a = answers.front();
      answers.pop_front();
      return a;
    };
    d.say = [this](const std::string& line) { said.push_back(line); };
    return d;
  }
  std::string all_said() const {
    std::string out;
    for (const auto& l : said) out += l + "\n";
    return out;
  }
};

TEST(CliLogin, Targets) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/login telegram", "telegram"}, {"/login  TG ", "telegram"}, {"/login microsoft", "microsoft"},
      {"/login teams", "microsoft"},   {"/login", ""},               {"/login fax", "fax"},
      {"/loginx", std::nullopt},       {"login telegram", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(cli::login_target(line), want) << line;
}

TEST(CliLogin, TelegramErrorTexts) {
  auto text = [](const char* what) { return cli::telegram_error_text(telegram::ApiError(400, what)); };
  EXPECT_NE(text("Too Many Requests: retry after 35").find("подождать 35 с"), std::string::npos);
  EXPECT_NE(text("FLOOD_WAIT_120").find("120"), std::string::npos);
  EXPECT_EQ(text("PHONE_CODE_INVALID").rfind("Неверный код", 0), 0u);
  EXPECT_EQ(text("PASSWORD_HASH_INVALID").rfind("Неверный пароль", 0), 0u);
  EXPECT_EQ(text("PHONE_NUMBER_INVALID").rfind("Неверный номер", 0), 0u);
  EXPECT_EQ(text("CHAT_WRITE_FORBIDDEN"), "Telegram: CHAT_WRITE_FORBIDDEN");
}

TEST(CliLogin, TelegramAsksAgainAfterAWrongCodeAndPasswordAndShowsTheHint) {
  testkit::TempDir dir;
  auto tg = std::make_shared<testkit::FakeTgAccount>();
  tg->password = "pw";
  tg->password_hint = "кот";
  TelegramSource::Options o;
  o.session_dir = dir.path() / "tg";
  o.factory = tg->factory();
  TelegramSource src(std::move(o));

  Script s;
  s.answers = {"+79990000001", "00000", "12345", "wrong", "pw"};
  EXPECT_TRUE(cli::login_telegram(src, s.io()));
  EXPECT_TRUE(s.answers.empty());
  ASSERT_EQ(s.prompts.size(), 5u);
  EXPECT_FALSE(s.prompts[1].second);                                   // the code is shown as typed
  EXPECT_TRUE(s.prompts[3].second);                                    // the password is not echoed
  EXPECT_NE(s.prompts[3].first.find("кот"), std::string::npos);        // with its hint
  std::string said = s.all_said();
  EXPECT_NE(said.find("Неверный код"), std::string::npos) << said;
  EXPECT_NE(said.find("Неверный пароль"), std::string::npos) << said;
  EXPECT_NE(said.find("@anna"), std::string::npos) << said;
  for (const char* secret : {"79990000001", "00000", "12345", "wrong"}) EXPECT_EQ(said.find(secret), std::string::npos) << secret;

  // Signed in already: nothing is asked.
  Script again;
  EXPECT_TRUE(cli::login_telegram(src, again.io()));
  EXPECT_TRUE(again.prompts.empty());
}

TEST(CliLogin, MicrosoftShowsTheCodeAndWaitsForTheSignIn) {
  testkit::TempHome home;
  testkit::FakeGraph fake;
  home.write(".env", fake.env_text());
  GraphAuth auth;
  Script s;
  cli::Dialogue io = s.io();
  auto say = io.say;
  io.say = [&](const std::string& line) {
    say(line);
    if (line.find("devicelogin") != std::string::npos) fake.approve();  // the user signs in in a browser
  };
  EXPECT_TRUE(cli::login_microsoft(auth, io, 0.02));
  std::string said = s.all_said();
  EXPECT_NE(said.find("https://microsoft.com/devicelogin"), std::string::npos) << said;
  EXPECT_NE(said.find("KLV"), std::string::npos) << said;
  EXPECT_NE(said.find("Анна Петрова"), std::string::npos) << said;
  EXPECT_TRUE(auth.signed_in());

  // A declined sign-in ends with its reason.
  auth.logout();
  Script d;
  cli::Dialogue dio = d.io();
  auto dsay = dio.say;
  dio.say = [&](const std::string& line) {
    dsay(line);
    if (line.find("devicelogin") != std::string::npos) fake.decline();
  };
  EXPECT_FALSE(cli::login_microsoft(auth, dio, 0.02));
  EXPECT_NE(d.all_said().find("вход не выполнен"), std::string::npos) << d.all_said();
  EXPECT_FALSE(auth.signed_in());
}

}  // namespace
}  // namespace kelvory
