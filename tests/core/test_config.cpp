#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/backend.h"
#include "core/config.h"
#include "core/paths.h"
#include "support/temp_home.h"

using namespace kelvory;
using testkit::TempHome;

namespace {
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(DataHome, EarlierFoldersMoveOnlyWithoutOverride) {
  testkit::TempDir root;
  const char* old_home = std::getenv("BREVANT_HOME");
  std::string saved_home = old_home ? old_home : "";
  std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  ::setenv("XDG_DATA_HOME", root.path().c_str(), 1);
  auto def = root.path() / "Kelvory";

  struct Case {
    bool digital, assistant, override_set;
    const char* expect_moved;  // which earlier folder's marker ends up in the default
  } cases[] = {
      {true, false, false, "DigitalBrevant"},
      {true, true, false, "DigitalBrevant"},
      {false, true, false, "KelvoryAssistant"},
      {true, false, true, nullptr},
  };
  for (auto& c : cases) {
    std::filesystem::remove_all(root.path());
    std::filesystem::create_directories(root.path());
    for (auto [present, name] : {std::pair{c.digital, "DigitalBrevant"}, std::pair{c.assistant, "KelvoryAssistant"}}) {
      if (!present) continue;
      std::filesystem::create_directories(root.path() / name);
      std::ofstream(root.path() / name / "marker") << name;
    }
    if (c.override_set) ::setenv("BREVANT_HOME", (root.path() / "elsewhere").c_str(), 1);
    else ::unsetenv("BREVANT_HOME");
    paths::init();
    if (c.expect_moved) {
      EXPECT_EQ(paths::HOME, def);
      std::ifstream f(def / "marker");
      std::string m;
      f >> m;
      EXPECT_EQ(m, c.expect_moved);
    } else {
      EXPECT_EQ(paths::HOME, root.path() / "elsewhere");
      EXPECT_FALSE(std::filesystem::exists(def));
      EXPECT_TRUE(std::filesystem::exists(root.path() / "DigitalBrevant"));
    }
  }
  if (saved_home.empty()) ::unsetenv("BREVANT_HOME");
  else ::setenv("BREVANT_HOME", saved_home.c_str(), 1);
  if (saved_xdg.empty()) ::unsetenv("XDG_DATA_HOME");
  else ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  paths::init();
}

TEST(Config, LoadSaveRoundTripKeepsOrderTypesAndCyrillic) {
  TempHome home;
  EXPECT_EQ(config::load(), json::object());  // missing file
  home.write("config.yaml", "");
  EXPECT_EQ(config::load(), json::object());  // empty document

  json cfg = json::object();
  cfg["user_context"] = "Я руковожу отделом продаж";
  cfg["morning_at"] = "07:30";
  cfg["whatsnew_seen"] = "1.10";
  cfg["answer"] = "yes";
  cfg["story_speed"] = 1.0;
  cfg["watch_every_min"] = 15;
  cfg["metrics_enabled"] = false;
  cfg["eula_accepted"] = "2026-12-01";
  cfg["empty"] = "";
  cfg["multi"] = "line one\nline two";
  cfg["teams"] = "all";
  cfg["whatsapp"] = json::array({{{"jid", "79001234567@s.whatsapp.net"}, {"name", "Команда"}, {"tier", 1}}});
  cfg["connectors"] = json::object();
  config::save(cfg);

  std::string text = home.read("config.yaml");
  EXPECT_NE(text.find("Я руковожу отделом продаж"), std::string::npos) << text;  // not escaped
  EXPECT_NE(text.find("\"07:30\""), std::string::npos) << text;
  json back = config::load();
  EXPECT_EQ(back, cfg);
  std::vector<std::string> keys;
  for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "user_context");
  EXPECT_EQ(keys.back(), "connectors");
  EXPECT_TRUE(back["story_speed"].is_number_float());
}

TEST(Config, SyntaxErrorNamesFileAndLine) {
  TempHome home;
  home.write("config.yaml", "me:\n  - Иван\nlanguage: [ru\n");
  try {
    config::load();
    FAIL() << "expected an error";
  } catch (const config::ConfigError& e) {
    std::string what = e.what();
    EXPECT_NE(what.find("config.yaml"), std::string::npos) << what;
    EXPECT_NE(what.find("line "), std::string::npos) << what;
  }
}

TEST(Config, ConcurrentSavesNeverTearTheFile) {
  TempHome home;
  config::Shared shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        shared.update_and_save([&](json& c) {
          c["k" + std::to_string(t)] = i;
          c["text"] = std::string(200 + t * 10, 'a' + t);
        });
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      json c = config::load();  // must always parse
      if (!c.empty()) {
        ASSERT_TRUE(c.contains("text"));
      }
    }
  });
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  json final_cfg = config::load();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(final_cfg["k" + std::to_string(t)], 39);
  EXPECT_EQ(final_cfg, shared.snapshot());
}

TEST(Config, Accessors) {
  json empty = json::object();
  for (auto name : {"whatsapp", "telegram", "teams", "mail", "calendar"}) EXPECT_TRUE(config::connector_enabled(empty, name));
  EXPECT_FALSE(config::connector_enabled(empty, "maccal"));
  json on = {{"connectors", {{"maccal", true}, {"telegram", false}}}};
  EXPECT_TRUE(config::connector_enabled(on, "maccal"));
  EXPECT_FALSE(config::connector_enabled(on, "telegram"));

  json cfg = {{"teams", "all"},
              {"telegram", json::array({{{"id", 1}, {"name", "a"}}, {{"id", 2}, {"name", "b"}, {"tier", 2}}})}};
  EXPECT_EQ(config::whitelist(cfg, "teams", 2), "all");
  EXPECT_EQ(config::whitelist(cfg, "telegram", 1).size(), 1u);
  EXPECT_EQ(config::whitelist(cfg, "telegram", 1)[0]["id"], 1);
  EXPECT_EQ(config::whitelist(cfg, "telegram", 2)[0]["id"], 2);
  EXPECT_EQ(config::whitelist(cfg, "telegram", std::nullopt).size(), 2u);
  EXPECT_EQ(config::whitelist(cfg, "whatsapp", 1), json::array());

  EXPECT_FALSE(config::eula_accepted(empty));
  EXPECT_FALSE(config::eula_accepted({{"eula_accepted", ""}}));
  EXPECT_TRUE(config::eula_accepted({{"eula_accepted", "2026-12-16"}}));
}

TEST(Secrets, WriteRemoveModeAndMalformedFileKept) {
  TempHome home;
  EXPECT_EQ(config::secret_get("server_token"), std::nullopt);
  config::secret_set("server_token", "tok-1");
  config::secret_set("phone_secret", "abc");
  EXPECT_EQ(config::server_token(), "tok-1");
  EXPECT_EQ(mode_of(paths::DATA / "secrets.json"), 0600u);
  EXPECT_EQ(mode_of(paths::DATA), 0700u);
  config::secret_set("server_token", "");
  EXPECT_EQ(config::server_token(), std::nullopt);
  EXPECT_EQ(config::secret_get("phone_secret"), "abc");
  EXPECT_EQ(mode_of(paths::DATA / "secrets.json"), 0600u);

  home.write("data/secrets.json", "{not json");
  EXPECT_EQ(config::secret_get("phone_secret"), std::nullopt);
  config::secret_set("msal_cache", "c");
  EXPECT_EQ(config::secret_get("msal_cache"), "c");
  EXPECT_EQ(home.read("data/secrets.json.bad"), "{not json");
}

TEST(Env, PrecedenceAndDotenvParsing) {
  TempHome home;
  auto e = config::parse_dotenv(
      "# comment\nexport A=1\nB = \"two words\" \nC='x#y'\nD=plain # trailing\nEMPTY=\n=bad\nno equals\n"
      "E=\"unterminated\n9X=bad\n");
  EXPECT_EQ(e["A"], "1");
  EXPECT_EQ(e["B"], "two words");
  EXPECT_EQ(e["C"], "x#y");
  EXPECT_EQ(e["D"], "plain");
  EXPECT_FALSE(e.count("EMPTY"));
  EXPECT_FALSE(e.count("E"));
  EXPECT_FALSE(e.count("9X"));
  EXPECT_EQ(e.size(), 4u);

  ::unsetenv("BREVANT_API_KEY");
  config::set_server_token("saved");
  EXPECT_EQ(config::env()["BREVANT_API_KEY"], "saved");
  home.write(".env", "BREVANT_API_KEY=from-dotenv\nBREVANT_BASE_URL=https://api.example.test/v1/\n");
  EXPECT_EQ(config::env()["BREVANT_API_KEY"], "from-dotenv");
  ::setenv("BREVANT_API_KEY", "from-process", 1);
  auto eff = config::effective_env();
  ::unsetenv("BREVANT_API_KEY");
  EXPECT_EQ(eff["BREVANT_API_KEY"], "from-process");
  EXPECT_EQ(config::env()["BREVANT_API_KEY"], "from-dotenv");

  auto env = config::env();
  EXPECT_EQ(backend::base_url(env), "https://api.example.test/v1");
  EXPECT_EQ(backend::url(env, "/features"), "https://api.example.test/v1/features");
  EXPECT_EQ(backend::bearer(env), "from-dotenv");
  EXPECT_EQ(backend::bearer(env, "ms-id-token"), "ms-id-token");
  EXPECT_EQ(backend::bearer({{"OPENAI_API_KEY", "sk"}}), "sk");
  EXPECT_THROW(backend::url({}, "/me"), NotFound);
}

// Values as people type them into config.yaml, read by the same loader and readers the
// application uses.
TEST(Config, HandWrittenValuesReadAsMeant) {
  struct Case {
    const char* yaml;   // the value after "x: "
    std::optional<bool> b;
    std::optional<double> n;
  };
  const Case cases[] = {
      {"true", true, {}},      {"no", false, {}},      {"Yes", true, {}},    {"off", false, {}},
      {"ON", true, {}},        {"1", true, 1},         {"0", false, 0},      {"'1'", true, 1},
      {"\"false\"", false, {}}, {"' yes '", true, {}}, {"42", {}, 42},       {"'42'", {}, 42},
      {"\"2.5\"", {}, 2.5},    {"1.5", {}, 1.5},       {"maybe", {}, {}},    {"[1]", {}, {}},
      {"{a: 1}", {}, {}},      {"2", {}, 2},
  };
  for (const auto& c : cases) {
    json cfg = config::from_yaml(std::string("x: ") + c.yaml + "\n");
    EXPECT_EQ(config::as_bool(cfg["x"]), c.b) << c.yaml;
    EXPECT_EQ(config::as_number(cfg["x"]), c.n) << c.yaml;
    EXPECT_EQ(config::read_bool(cfg, "x", true), c.b.value_or(true)) << c.yaml;
    EXPECT_EQ(config::read_bool(cfg, "x", false), c.b.value_or(false)) << c.yaml;
    EXPECT_EQ(config::read_number(cfg, "x", -7), c.n.value_or(-7)) << c.yaml;
  }
  EXPECT_EQ(config::read_bool(json::object(), "x", true), true);
  EXPECT_EQ(config::read_number(json{{"x", nullptr}}, "x", 3), 3);

  // Connector switches: "0" is off (it used to read as a non-empty text, so on), nonsense keeps
  // the default.
  json sw = config::from_yaml("connectors:\n  telegram: '0'\n  whatsapp: 0\n  teams: 'yes'\n  maccal: 1\n  mail: maybe\n");
  EXPECT_FALSE(config::connector_enabled(sw, "telegram"));
  EXPECT_FALSE(config::connector_enabled(sw, "whatsapp"));
  EXPECT_TRUE(config::connector_enabled(sw, "teams"));
  EXPECT_TRUE(config::connector_enabled(sw, "maccal"));
  EXPECT_TRUE(config::connector_enabled(sw, "mail"));

  // A tier written as text still selects.
  json tiers = config::from_yaml("telegram:\n  - {id: 1, tier: '2'}\n  - {id: 2}\n");
  EXPECT_EQ(config::whitelist(tiers, "telegram", 2).size(), 1u);
}

TEST(Config, PhoneNumbersInMeStayAsWritten) {
  TempHome home;
  home.write("config.yaml", "me:\n  - Иван\n  - +79161234567\n  - 0079161234567\n  - 79161234567\n  - ''\n");
  json cfg = config::load();
  EXPECT_EQ(config::me_list(cfg), (std::vector<std::string>{"Иван", "+79161234567", "0079161234567", "79161234567"}));
  // Saved and loaded again, they are texts (quoted), not numbers.
  config::save(cfg);
  EXPECT_EQ(config::load()["me"][1], "+79161234567");
  // A mapping built in code with numbers reads the same way.
  EXPECT_EQ(config::me_list(json{{"me", json::array({79161234567LL, "Анна"})}}),
            (std::vector<std::string>{"79161234567", "Анна"}));
  EXPECT_EQ(config::me_list(json{{"me", "Иван"}}), (std::vector<std::string>{"Иван"}));
}

TEST(Config, KeyThatIsAListOrMapIsAClearError) {
  TempHome home;
  for (const char* text : {"language: ru\n? [a, b]\n: 1\n", "language: ru\nconnectors:\n  ? {x: 1}\n  : true\n"}) {
    home.write("config.yaml", text);
    try {
      config::load();
      ADD_FAILURE() << "no error for " << text;
    } catch (const config::ConfigError& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("config.yaml: line "), std::string::npos) << what;
      EXPECT_NE(what.find("key"), std::string::npos) << what;
    }
  }
}
