/*
 * Exercises the server's source-facing endpoints: /api/msg turning message, conversation and cite
 * references into threads, /api/media keeping pictures inside their folders and converting HEIC
 * once, /api/feedback sending a redacted report to the back-end, and /api/debug/threads.
 * SourceFixture writes a .env that points the back-end at a FakeHttpServer, builds a State whose
 * sources, toolbox and image converter are test objects, and starts its HTTP server; get and post
 * call that port. Messages reach the endpoints through msg_index::write, and conversations through
 * the State's own conversation calls.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/loop.h"
#include "core/paths.h"
#include "core/util/http.h"
#include "core/util/threads.h"
#include "media/images.h"
#include "memory/msg_index.h"
#include "server/server.h"
#include "support/api_client.h"
#include "support/fake_http.h"
#include "support/fake_sources.h"
#include "support/fake_toolbox.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace fs = std::filesystem;

namespace {

// Base time that the test messages and conversation timestamps are offset from.
constexpr double NOW = 1765000000;

// A WhatsApp-like source that maps "wa:<path>" below a folder without any checks of its own, so
// the endpoint's own confinement is what is tested.
class LooseMedia : public testkit::FakeSource, public HasMediaPath {
 public:
  explicit LooseMedia(fs::path root) : testkit::FakeSource("whatsapp"), root_(std::move(root)) {}
  std::optional<fs::path> media_path(const std::string& ref) const override { return root_ / ref.substr(3); }

 private:
  fs::path root_;
};

// Counts to_jpeg calls so caching can be checked; with fail set it throws before writing, so a
// failed conversion leaves no output file.
class RecordingConverter : public images::Converter {
 public:
  void to_jpeg(const fs::path& in, const fs::path& out) override {
    ++calls;
    if (fail) throw Error("broken picture");
    std::ofstream(out, std::ios::binary) << "JPEG of " << in.filename().string();
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

struct SourceFixture : ::testing::Test {
  testkit::TempHome home;
  testkit::TempDir container;
  testkit::FakeHttpServer backend;
  std::shared_ptr<LooseMedia> wa;
  std::shared_ptr<testkit::FakeMail> mail = std::make_shared<testkit::FakeMail>();
  std::shared_ptr<testkit::FakeToolbox> toolbox = std::make_shared<testkit::FakeToolbox>();
  std::shared_ptr<RecordingConverter> conv = std::make_shared<RecordingConverter>();
  std::unique_ptr<server::State> state;
  int port = 0;

  // The .env is written before the State is built, so the State's environment sees the container
  // folder and the fake back-end's URL.
  void SetUp() override {
    fs::create_directories(container.path() / "Message" / "Media");
    wa = std::make_shared<LooseMedia>(container.path() / "Message");
    home.write(".env", "WHATSAPP_CONTAINER=" + container.path().string() + "\nOPENAI_API_KEY=sk-test\n" +
                           "BREVANT_BASE_URL=" + backend.url("/v1") + "\nBREVANT_API_KEY=bk-test\n");
    server::Options o;
    o.single_instance = false;
    o.start_background = false;
    o.open_sources = [this](const json&, const config::Env&) {
      return std::map<std::string, std::shared_ptr<Source>>{{"whatsapp", wa}, {"mail", mail}};
    };
    state = std::make_unique<server::State>(o);
    // Set after construction but before the server starts, so every request sees the shared
    // FakeToolbox and the recording converter.
    state->toolbox_factory = [this](server::State&) { return toolbox; };
    state->image_converter = conv;
    port = state->start_background_server();
  }

  http::Response get(const std::string& path) { return testkit::api_call(port, "GET", path); }
  http::Response post(const std::string& path, const json& body) { return testkit::api_call(port, "POST", path, body); }
  static std::string detail(const http::Response& r) { return r.json_body().value("detail", ""); }

  // A saved conversation with the given (role, text) messages.
  std::string conversation(const std::vector<std::pair<std::string, std::string>>& msgs, json cites = nullptr) {
    json c = state->new_conversation();
    std::string id = c["id"];
    state->update_conversation(id, [&](json& cv) {
      cv["title"] = "Отчёт";
      double ts = NOW;
      for (auto& [role, text] : msgs) cv["messages"].push_back({{"role", role}, {"text", text}, {"ts", ts += 10}});
      if (!cites.is_null()) cv["messages"].back()["cites"] = cites;
    });
    return id;
  }
};

// Thirty chat messages, m100 to m129, sit one minute apart, so m115 has fifteen before it and
// fourteen after; the mail message is in another chat.
TEST_F(SourceFixture, MessageByReferenceWithClampedNeighbours) {
  std::vector<Message> rows;
  for (int i = 0; i < 30; ++i)
    rows.push_back(testkit::make_msg("whatsapp", "1@s.whatsapp.net", "m" + std::to_string(100 + i), NOW - 3000 + i * 60,
                                     "сообщение " + std::to_string(i)));
  Message mailmsg = testkit::make_msg("mail", "inbox", "AAMk:x=1", NOW - 100, "Счёт приложен", "Бухгалтерия");
  mailmsg.link = "https://outlook.office.com/mail/x";
  rows.push_back(mailmsg);
  // One second after m115, so this reply sorts straight after it in the chat.
  Message mine = testkit::make_msg("whatsapp", "1@s.whatsapp.net", "m115b", NOW - 3000 + 15 * 60 + 1, "мой ответ", "Я", true);
  mine.reply_to = "m115";
  rows.push_back(mine);
  msg_index::write(rows);

  // A mail id with colons resolves, with its link.
  auto r = get("/api/msg?ref=mail:inbox:AAMk:x%3D1");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.json_body();
  ASSERT_EQ(j["thread"].size(), 1u);
  EXPECT_EQ(j["thread"][0]["msg_id"], "AAMk:x=1");
  EXPECT_EQ(j["thread"][0]["cited"], true);
  EXPECT_EQ(j["thread"][0]["link"], "https://outlook.office.com/mail/x");

  // around counts lines on each side of the cited one, clamped to the chat: the default gives
  // 5+1+5=11, 50 covers all 31 lines of the chat, -3 leaves only the cited line, and 2 gives 5.
  struct Case {
    std::string around;
    size_t lines;
  } cases[] = {{"", 11}, {"50", 31}, {"-3", 1}, {"2", 5}};
  for (const auto& c : cases) {
    std::string q = "/api/msg?ref=whatsapp:1@s.whatsapp.net:m115" + (c.around.empty() ? "" : "&around=" + c.around);
    json t = get(q).json_body()["thread"];
    ASSERT_EQ(t.size(), c.lines) << "around=" << c.around;
    int cited = 0;
    for (const auto& l : t) cited += l["cited"].get<bool>();
    EXPECT_EQ(cited, 1) << "around=" << c.around;
  }
  json t = get("/api/msg?ref=whatsapp:1@s.whatsapp.net:m115&around=1").json_body()["thread"];
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[1]["msg_id"], "m115");
  EXPECT_EQ(t[2]["sender"], "Я");
  EXPECT_EQ(t[2]["is_me"], true);
  EXPECT_EQ(t[2]["reply_to"], "m115");
  EXPECT_TRUE(t[0]["link"].is_null());

  // An unknown message id is 404, while a ref with no colons cannot be split at all and is 400.
  EXPECT_EQ(get("/api/msg?ref=whatsapp:1@s.whatsapp.net:nope").status, 404);
  auto bad = get("/api/msg?ref=nocolons");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail(bad), "bad ref");
}

// tavi:<conversation id>:<index> yields a three-line window kept inside the conversation: index 0
// gives messages 0 to 2, and index 4, the last, gives 2 to 4.
TEST_F(SourceFixture, AssistantConversationLinesAndCites) {
  std::string id = conversation({{"user", "q0"}, {"assistant", "a1"}, {"user", "q2"}, {"assistant", "a3"}, {"user", "q4"}},
                                json{{"3", "whatsapp:1@s.whatsapp.net:m1"}});
  auto texts = [](const json& thread) {
    std::vector<std::string> out;
    for (const auto& l : thread) out.push_back(l["text"]);
    return out;
  };
  json first = get("/api/msg?ref=tavi:" + id + ":0").json_body()["thread"];
  EXPECT_EQ(texts(first), (std::vector<std::string>{"q0", "a1", "q2"}));
  EXPECT_EQ(first[0]["sender"], "Я");
  EXPECT_EQ(first[1]["sender"], "Tavi");
  EXPECT_EQ(first[0]["cited"], true);
  EXPECT_EQ(first[0]["chat"], "Отчёт");
  EXPECT_EQ(texts(get("/api/msg?ref=tavi:" + id + ":4").json_body()["thread"]),
            (std::vector<std::string>{"q2", "a3", "q4"}));
  // An id that matches no saved conversation gives "no such dialogue"; a non-numeric index is 400.
  EXPECT_EQ(detail(get("/api/msg?ref=tavi:000000000000:1")), "no such dialogue");
  EXPECT_EQ(get("/api/msg?ref=tavi:" + id + ":x").status, 400);

  // A cite of a saved answer resolves from the conversation, with no agent alive.
  msg_index::write({testkit::make_msg("whatsapp", "1@s.whatsapp.net", "m1", NOW - 50, "из архива")});
  // With the agent dropped, cite 3 can only come from the cites saved on the conversation's last
  // message.
  state->drop_agent();
  auto r = get("/api/msg?cite=3&conversation_id=" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["ref"], "whatsapp:1@s.whatsapp.net:m1");
  EXPECT_EQ(r.json_body()["thread"][0]["text"], "из архива");
  EXPECT_EQ(detail(get("/api/msg?cite=99&conversation_id=" + id)), "unknown cite");

  // Not saved yet: the live agent's citation book answers.
  state->cites_of = [](ToolHost&) { return json{{"99", "whatsapp:1@s.whatsapp.net:m1"}}; };
  state->make_agent();
  EXPECT_EQ(get("/api/msg?cite=99&conversation_id=" + id).status, 200);
}

TEST_F(SourceFixture, PicturesAreConfinedToTheTwoFolders) {
  testkit::TempDir outside;
  std::ofstream(outside.path() / "secret.jpg") << "secret";
  fs::path media = container.path() / "Message" / "Media";
  std::ofstream(media / "photo.png") << "PNGDATA";
  fs::create_symlink(outside.path() / "secret.jpg", media / "link.jpg");
  fs::create_directories(media / "sub");
  fs::create_symlink(outside.path(), media / "sub" / "out");

  auto ok = get("/api/media?ref=wa:Media/photo.png");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "PNGDATA");
  EXPECT_EQ(ok.header("content-type"), "image/png");

  std::string rel = fs::relative(outside.path() / "secret.jpg", container.path() / "Message").string();
  // The two symlinks, a ".." path from Message out to the other folder, and a missing file all get
  // the same 404 and detail.
  for (const std::string& ref : std::vector<std::string>{"wa:Media/link.jpg", "wa:Media/sub/out/secret.jpg", "wa:" + rel, "wa:Media/missing.jpg"}) {
    auto r = get("/api/media?ref=" + ref);
    EXPECT_EQ(r.status, 404) << ref;
    EXPECT_EQ(detail(r), "no such image") << ref;
  }

  // Mail attachments land in data/attachments; `name` picks one, an unknown name keeps all.
  mail->add_attachment("AAMk:1", {"scan.pdf", "%PDF", "application/pdf"});
  mail->add_attachment("AAMk:1", {"a.jpg", "JPG-A", "image/jpeg"});
  mail->add_attachment("AAMk:1", {"b.gif", "GIF-B", "image/gif"});
  EXPECT_EQ(get("/api/media?ref=mail:inbox:AAMk:1&name=b.gif").body, "GIF-B");
  // The "../../" prefix still picks b.gif, so the path part of name leads nowhere else.
  EXPECT_EQ(get("/api/media?ref=mail:inbox:AAMk:1&name=../../b.gif").body, "GIF-B");
  // An unknown name yields a.jpg, not the earlier scan.pdf.
  EXPECT_EQ(get("/api/media?ref=mail:inbox:AAMk:1&name=zzz.png").body, "JPG-A");
}

TEST_F(SourceFixture, HeicBecomesOneStoredPreview) {
  fs::path pic = container.path() / "Message" / "Media" / "IMG_1.HEIC";
  std::ofstream(pic) << "heic bytes";
  for (int i = 0; i < 2; ++i) {
    auto r = get("/api/media?ref=wa:Media/IMG_1.HEIC");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "JPEG of IMG_1.HEIC");
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
  }
  // Two requests, one conversion: the second is served from the stored preview.
  EXPECT_EQ(conv->calls, 1);
  // The preview lives under DATA/previews, named by a 32-character stem computed from the
  // picture's canonical path.
  fs::path preview = images::preview_path(fs::canonical(pic));
  EXPECT_EQ(preview.parent_path(), paths::DATA / "previews");
  EXPECT_EQ(preview.stem().string().size(), 32u);
  EXPECT_TRUE(fs::exists(preview));

  // A .heif file takes the same conversion route; with the converter failing the request is 502,
  // and since nothing was written, previews still holds only IMG_1's file.
  std::ofstream(container.path() / "Message" / "Media" / "bad.heif") << "x";
  conv->fail = true;
  auto r = get("/api/media?ref=wa:Media/bad.heif");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(detail(r), "heic convert failed");
  EXPECT_EQ(std::distance(fs::directory_iterator(paths::DATA / "previews"), fs::directory_iterator()), 1);
}

TEST_F(SourceFixture, FeedbackCarriesTheQuestionAndRedactedTools) {
  json sent;
  // Records the last posted report; a comment of "refuse" makes the back-end answer 500, which the
  // endpoint turns into 502 "server 500".
  backend.on("POST", "/v1/feedback", [&](const httplib::Request& req, httplib::Response& res) {
    sent = json::parse(req.body);
    res.status = sent.value("comment", "") == "refuse" ? 500 : 200;
  });
  std::string id = conversation({{"user", "где счёт?"}, {"assistant", "Счёт в чате бухгалтерии"},
                                 {"user", "а договор?"}, {"assistant", "Не нашёл договор"}});
  state->set_current(id);
  auto agent = state->make_agent();
  // Two tool calls whose arguments hold private text; only their names and argument keys such as
  // "days" may reach the report.
  agent->history().push_back({{"type", "function_call"}, {"name", "search_messages"},
                              {"arguments", R"({"query":"договор с ООО Ромашка","days":30})"}});
  agent->history().push_back({{"type", "function_call"}, {"name", "send_message"},
                              {"arguments", R"({"chat_id":"1@s.whatsapp.net","text":"секретный текст"})"}});

  // answer_head matches the start of the first assistant answer, so the question sent is the user
  // message just before it.
  auto r = post("/api/feedback", {{"conversation_id", id}, {"answer_head", "Счёт в чате"}, {"comment", "мало"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sent["question"], "где счёт?");
  EXPECT_EQ(sent["comment"], "мало");
  EXPECT_EQ(sent["lang"], "ru");
  ASSERT_EQ(sent["tools"].size(), 2u);
  EXPECT_EQ(sent["tools"][0]["name"], "search_messages");
  // The whole report is searched for the search query, the message text and the second answer;
  // none may appear.
  std::string dumped = sent.dump();
  EXPECT_EQ(dumped.find("Ромашка"), std::string::npos);
  EXPECT_EQ(dumped.find("секретный"), std::string::npos);
  EXPECT_EQ(dumped.find("Не нашёл"), std::string::npos);
  EXPECT_NE(sent["tools"][0]["args"].get<std::string>().find("\"days\""), std::string::npos);
  auto fb = backend.requests("POST", "/v1/feedback").back();
  EXPECT_EQ(fb.header("authorization"), "Bearer bk-test");
  EXPECT_FALSE(fb.header("x-app-version").empty());

  // No matching answer: the last user message is the question.
  post("/api/feedback", {{"conversation_id", id}, {"answer_head", "чего-то другого"}});
  EXPECT_EQ(sent["question"], "а договор?");

  EXPECT_EQ(post("/api/feedback", {{"conversation_id", "000000000000"}}).status, 404);
  auto refused = post("/api/feedback", {{"conversation_id", id}, {"comment", "refuse"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(detail(refused), "server 500");
  // A .env without the back-end URL, re-read by rebuild_env, leaves feedback with nowhere to go:
  // "no server".
  home.write(".env", "OPENAI_API_KEY=sk-test\n");
  state->rebuild_env();
  EXPECT_EQ(detail(post("/api/feedback", {{"conversation_id", id}})), "no server");
}

TEST_F(SourceFixture, ThreadListNamesOurThreads) {
  std::atomic<bool> release{false};
  auto t = threads::start("probe-worker", [&] {
    threads::activity("waiting for the test");
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Gives the worker time to start and set its activity before the list is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  json list = get("/api/debug/threads").json_body()["threads"];
  // Released only after the list is taken, so the worker is still waiting when the list is read.
  release = true;
  t.join();
  bool found = false;
  for (const auto& th : list)
    if (th["thread"] == "probe-worker") {
      found = true;
      ASSERT_FALSE(th["stack"].empty());
      EXPECT_NE(th["stack"][0].get<std::string>().find("waiting for the test"), std::string::npos);
    }
  EXPECT_TRUE(found);
  EXPECT_GT(list.size(), 2u);  // the HTTP pool's threads are listed too
}

}  // namespace
