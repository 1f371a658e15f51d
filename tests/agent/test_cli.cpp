// The terminal chat driven through a pipe against the fake model server and the WhatsApp fixture.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent/cli.h"
#include "core/util/process.h"
#include "core/util/timefmt.h"
#include "support/fake_business.h"
#include "support/fake_chat_model.h"
#include "support/fake_model.h"
#include "support/fake_programs.h"
#include "support/temp_home.h"
#include "support/wa_fixture.h"
#include "test_paths.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using testkit::turn;

constexpr const char* JID = "79990000001@s.whatsapp.net";

struct CliTest : ::testing::Test {
  testkit::TempHome home;
  testkit::FakeModel model;
  fs::path container = home.path() / "wa";

  void SetUp() override {
    home.write("config.yaml",
               "connectors:\n  telegram: false\n  teams: false\n  mail: false\n"
               "whatsapp:\n  - jid: \"" + std::string(JID) + "\"\n    name: Анна\n");
  }

  process::Result chat(std::vector<std::string> args, const std::string& input = "",
                       std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {KELVORY_BINARY, "chat"};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options o;
    o.timeout = 60;
    o.input = input;
    o.env = {"BREVANT_HOME=" + home.path().string(), "OPENAI_BASE_URL=" + model.base_url(),
             "WHATSAPP_CONTAINER=" + container.string(), "BREVANT_BASE_URL=", "BREVANT_API_KEY=",
             "OPENAI_API_KEY=sk-test", "TG_API_ID="};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return process::run(argv, o);
  }
};

TEST_F(CliTest, MissingKeyExitsWithStatusOne) {
  auto r = chat({"--ask", "привет"}, "", {"OPENAI_API_KEY="});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find(cli::NO_KEY), std::string::npos) << r.err;
  EXPECT_EQ(model.count(), 0u);
}

TEST_F(CliTest, AskPrintsTheAnswerAndTheStatusLine) {
  model.script({turn().text({"Всё ", "спокойно"}).done(testkit::usage(1000, 100))});
  auto r = chat({"--ask", "что нового?"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Всё спокойно"), std::string::npos);
  EXPECT_NE(r.err.find("через OpenAI напрямую; источники: whatsapp; home="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("¢]"), std::string::npos);
  ASSERT_EQ(model.count(), 1u);
  EXPECT_NE(model.bodies()[0]["input"][0]["content"].get<std::string>().find("что нового?"), std::string::npos);
}

TEST_F(CliTest, DigestCommandAndCheck) {
  model.script({turn().text("ок").done()});
  auto r = chat({}, "\n/digest 3\n/quit\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(model.count(), 1u);
  EXPECT_NE(model.bodies()[0]["input"][0]["content"].get<std::string>().find("за последние 3 дн."),
            std::string::npos);
  EXPECT_EQ(cli::digest_days("/digest"), 1);
  EXPECT_EQ(cli::digest_days("/digest 3"), 3);
  EXPECT_FALSE(cli::digest_days("/digestive"));

  home.write("config.yaml", "connectors:\n  whatsapp: false\n  telegram: false\n  teams: false\n  mail: false\n");
  auto c = chat({"--check"});
  EXPECT_EQ(c.exit_code, 0);
  // No connector to check: the line of the local embedding model, not downloaded here, and the
  // recorder's line (not signed in, an empty mirror).
  EXPECT_EQ(c.out, "✗ embed: модель e5 не скачана (скачается после первой синхронизации)\n"
                   "✗ plaud: не подключено · записей в зеркале: 0\n");
}

// --check also lists the configured business connections, each checked by a real request; the
// refusal shows without the key.
TEST_F(CliTest, CheckListsConfiguredIntegrations) {
  testkit::FakeZendesk zd;
  testkit::FakePipedrive pd;
  home.write("config.yaml", "connectors:\n  whatsapp: false\n  telegram: false\n  teams: false\n  mail: false\n");
  home.write("data/secrets.json", json{{"zendesk_subdomain", "acme"}, {"zendesk_email", zd.email}, {"zendesk_token", zd.token},
                                       {"pipedrive_domain", "acme"}, {"pipedrive_token", "pd-wrong-token-31337"}}.dump());
  auto c = chat({"--check"}, "", {"ZENDESK_BASE_URL=" + zd.origin(), "PIPEDRIVE_BASE_URL=" + pd.origin()});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out,
            "✗ embed: модель e5 не скачана (скачается после первой синхронизации)\n✓ zendesk: Anna\n✗ pipedrive: "
            "HttpError: pipedrive HTTP 401\n✗ plaud: не подключено · записей в зеркале: 0\n");
}

// The confirmation prompt through a pipe: "да" and "y" open the file, "n" does not.
TEST_F(CliTest, ConfirmationAnswersThroughThePipe) {
  testkit::FakePrograms programs;
  programs.add("xdg-open", "echo \"$@\" >> \"" + (home.path() / "opened.txt").string() + "\"");
  {
    testkit::WaFixture wa(container);
    auto c = wa.chat(JID, "Анна", timefmt::now());
    wa.doc(c, timefmt::now() - 60, "Media/a/offer.pdf", "offer.pdf");
  }
  struct Case {
    const char* answer;
    bool opened;
  } cases[] = {{"да", true}, {"y", true}, {"n", false}};
  for (const auto& c : cases) {
    fs::remove(home.path() / "opened.txt");
    model.clear();
    model.script({turn().call("open_attachment", R"({"ref": "wa:Media/a/offer.pdf"})").done(),
                  turn().text("готово").done()});
    auto r = chat({"--ask", "открой оферту"}, std::string(c.answer) + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Открыть файл offer.pdf? [y/N] "), std::string::npos) << r.out << r.err;
    std::string output;
    auto bodies = model.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    for (const auto& item : bodies[1]["input"])
      if (item.value("type", "") == "function_call_output") output = item["output"];
    if (c.opened) {
      EXPECT_EQ(output, "Открыто: offer.pdf") << c.answer;
      for (int i = 0; i < 100 && !fs::exists(home.path() / "opened.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_NE(home.read("opened.txt").find("offer.pdf"), std::string::npos);
    } else {
      EXPECT_EQ(output, "Пользователь отказался.") << c.answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(fs::exists(home.path() / "opened.txt"));
    }
  }
  EXPECT_TRUE(cli::is_yes(" Да ") && cli::is_yes("YES") && cli::is_yes("д"));
  EXPECT_FALSE(cli::is_yes("") || cli::is_yes("n") || cli::is_yes("нет"));
}

// An answer cut at the length limit is printed with the line that says so.
TEST_F(CliTest, CutAnswerSaysSo) {
  model.script({turn().text("Часть ответа").incomplete("max_output_tokens")});
  auto r = chat({"--ask", "расскажи всё"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Часть ответа\n\nОтвет обрезан: модель упёрлась в предел длины."), std::string::npos) << r.out;
}

// Ctrl+C during an answer stops the turn and the chat goes on; at the prompt it leaves the chat
// in the ordinary way (connectors closed, status 0), not killed by the signal.
TEST_F(CliTest, InterruptStopsTheAnswerThenLeaves) {
  model.script({turn().text("Начинаю").stall(30), turn().text("Второй ответ").done()});
  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  std::vector<std::string> env = {"BREVANT_HOME=" + home.path().string(), "OPENAI_BASE_URL=" + model.base_url(),
                                  "WHATSAPP_CONTAINER=" + container.string(), "OPENAI_API_KEY=sk-test",
                                  "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin")};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 2);
    ::close(in[1]);
    ::close(out[0]);
    std::vector<char*> ev;
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KELVORY_BINARY), const_cast<char*>("chat"), nullptr};
    ::execve(KELVORY_BINARY, argv, ev.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string seen;
  // Reads the chat's output until `what` shows up after position `from`.
  auto wait_for = [&](const std::string& what, size_t from, double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen.find(what, from) == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) seen.append(buf, size_t(n));
        else if (n == 0) break;
      }
    }
    return seen.find(what, from) != std::string::npos;
  };
  auto type = [&](const std::string& line) { ASSERT_EQ(::write(in[1], line.data(), line.size()), ssize_t(line.size())); };

  ASSERT_TRUE(wait_for("> ", 0, 20)) << seen;
  type("расскажи подробно\n");
  ASSERT_TRUE(wait_for("Начинаю", 0, 20)) << seen;
  size_t mark = seen.size();
  ::kill(pid, SIGINT);
  EXPECT_TRUE(wait_for("> ", mark, 10)) << seen;  // the turn stopped: back at the prompt
  type("ещё\n");
  EXPECT_TRUE(wait_for("Второй ответ", mark, 20)) << seen;
  mark = seen.find("Второй ответ");
  ASSERT_TRUE(wait_for("> ", mark, 10)) << seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGINT);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the chat did not leave on Ctrl+C at the prompt";
  }
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(in[1]);
  ::close(out[0]);
  EXPECT_EQ(model.count(), 2u);
}

// The user's own model server from the terminal: --base-url and --model, no provider key; the
// server speaks only Chat Completions (found out once), the model's slightly broken arguments are
// mended, and the answer cites the WhatsApp message that the chat tool showed it.
TEST_F(CliTest, OwnModelServerAnswersWithACitation) {
  {
    testkit::WaFixture wa(container);
    auto c = wa.chat(JID, "Анна", timefmt::now());
    wa.text(c, timefmt::now() - 3600, "Счёт на 120 000 пришлю завтра");
  }
  testkit::FakeChatModel own;
  own.on_request([](const testkit::ojson& body) {
    const auto& m = body["messages"];
    if (m.back()["role"] == "tool") {
      std::string out = m.back()["content"];
      auto line = out.find("Счёт на 120 000 пришлю завтра");
      auto label = out.find("⟨c1⟩");
      if (line != std::string::npos && label != std::string::npos)
        return testkit::chat_turn().text({"Анна пришлёт счёт ", "завтра [[c1]]."});
      return testkit::chat_turn().text("не нашёл");
    }
    return testkit::chat_turn().call("fetch_messages", R"({"days": 2, "sources": ['whatsapp'],})", "", 2, 6);
  });
  auto r = chat({"--base-url", own.base_url(), "--model", "qwen-local", "--ask", "Что со счётом?"}, "",
                {"OPENAI_API_KEY=", "OPENAI_BASE_URL=http://127.0.0.1:9/v1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Анна пришлёт счёт завтра [[c1]]."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("модель qwen-local через свой сервер " + own.base_url()), std::string::npos) << r.err;
  EXPECT_EQ(own.count("POST", ".*/responses"), 1u);
  EXPECT_EQ(own.count("POST", ".*/chat/completions"), 2u);
  for (auto& rq : own.requests()) EXPECT_EQ(rq.header("authorization"), "") << rq.path;
}

}  // namespace
}  // namespace kelvory
