#include "sources/mail.h"

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "sources/teams.h"
#include "support/fake_graph.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

using testkit::FakeGraph;
using testkit::ojson;
namespace graph = testkit::graph;

double now() { return timefmt::now(); }

class Mail : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write(".env", fake.env_text());
    msgraph::set_sleeper([](double) {});
    fake.grant_admin("Mail.Read");
    auth = std::make_shared<GraphAuth>();
    testkit::sign_in(*auth, fake);
    src = std::make_shared<MailSource>(auth);
  }
  void TearDown() override { msgraph::set_sleeper({}); }

  testkit::TempHome home;
  FakeGraph fake;
  std::shared_ptr<GraphAuth> auth;
  std::shared_ptr<MailSource> src;
};

TEST(MailText, SizesAndBodies) {
  struct Size {
    int64_t bytes;
    std::string text;
  };
  for (auto& c : std::vector<Size>{{0, "1 КБ"}, {500, "1 КБ"}, {122880, "120 КБ"}, {1048575, "1023 КБ"},
                                   {1048576, "1.0 МБ"}, {2621440, "2.5 МБ"}})
    EXPECT_EQ(mail::size_text(c.bytes), c.text) << c.bytes;

  struct Body {
    std::string html, preview, text;
  };
  for (auto& c : std::vector<Body>{
           {"<p>Добрый день!</p><p>Счёт&nbsp;во&nbsp;вложении.</p>", "x", "Добрый день! Счёт во вложении."},
           {"<p>Текст</p>________________<br>-----=====*****<p>Подпись</p>", "", "Текст Подпись"},
           {"a_____b ------ c", "", "a_____b c"},
           // Only a separator line and a signature image: the preview is used.
           {"<p>______________________</p><img src=\"cid:image001.png\">", "Спасибо,\r\n  до связи ____________",
            "Спасибо, до связи"},
       }) {
    ojson m = {{"body", {{"content", c.html}}}, {"bodyPreview", c.preview}};
    EXPECT_EQ(mail::body_text(m), c.text) << c.html;
  }
  std::string long_body(30000, 'x');
  EXPECT_EQ(text::length(mail::body_text(ojson{{"body", {{"content", long_body}}}})), mail::BODY_MAX);
}

TEST_F(Mail, InboxAndSentItemsAsMessages) {
  ojson unread = graph::mail("AAMkAD=1", graph::ago(3600), "Договор", "Борис Иванов", "<p>Смотрите файлы</p>", false);
  unread["hasAttachments"] = true;
  ojson a = graph::file_attachment("a.pdf", "x", "application/pdf");
  a["size"] = 122880;
  ojson b = graph::file_attachment("b.xlsx", "y", "application/vnd.ms-excel");
  b["size"] = 2621440;
  ojson logo = graph::file_attachment("logo.png", "z", "image/png", true);
  unread["attachments"] = ojson::array({a, logo, b});
  fake.add_mail("inbox", unread);
  ojson inline_only = graph::mail("AAMkAD=2", graph::ago(3000), "", "", "", true);
  inline_only["from"] = {{"emailAddress", {{"name", ""}, {"address", "noreply@contoso.example"}}}};
  inline_only["hasAttachments"] = true;
  inline_only["attachments"] = ojson::array({logo});
  inline_only["bodyPreview"] = "";
  fake.add_mail("inbox", inline_only);
  ojson sent = graph::mail("AAMkAD=3", graph::ago(2000), "Re: Договор", "Анна Петрова", "Ок", false);
  for (auto& [n, addr] : std::vector<std::pair<std::string, std::string>>{
           {"Борис", "b@x"}, {"", "v@x"}, {"Глеб", "g@x"}, {"Дина", "d@x"}, {"Ева", "e@x"}})
    sent["toRecipients"].push_back({{"emailAddress", {{"name", n}, {"address", addr}}}});
  fake.add_mail("sentitems", sent);
  fake.add_mail("inbox", graph::mail("AAMkAD=old", graph::ago(3 * 86400), "Старое", "Борис", "давно"));

  double since = now() - 86400;
  auto got = src->fetch({}, since);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text,
            "Договор [непрочитано] [вложения: a.pdf (120 КБ), b.xlsx (2.5 МБ); ref=mail:AAMkAD=1] — Смотрите файлы");
  EXPECT_EQ(got[0].kind, "doc");
  EXPECT_EQ(got[0].media_ref, "mail:AAMkAD=1");
  EXPECT_EQ(got[0].chat_id, "inbox");
  EXPECT_EQ(got[0].chat_name, i18n::t("mail_inbox"));
  EXPECT_EQ(got[0].sender, "Борис Иванов");
  EXPECT_EQ(got[0].link, "https://outlook.office365.com/owa/?ItemID=AAMkAD=1");
  EXPECT_EQ(got[0].ref(), "mail:inbox:AAMkAD=1");
  EXPECT_FALSE(got[0].is_me);
  EXPECT_EQ(got[1].text, "(без темы) [вложения]");
  EXPECT_EQ(got[1].kind, "text");
  EXPECT_EQ(got[1].sender, "noreply@contoso.example");
  EXPECT_EQ(got[2].text, "Re: Договор → Борис, v@x, Глеб — Ок");
  EXPECT_TRUE(got[2].is_me);
  EXPECT_EQ(got[2].chat_name, i18n::t("mail_sent"));

  auto req = fake.http.requests("GET", "/v1.0/me/mailFolders/inbox/messages").at(0);
  EXPECT_EQ(req.param("$filter"), "receivedDateTime ge " + timefmt::iso_utc(since));
  EXPECT_EQ(req.param("$orderby"), "receivedDateTime desc");
  EXPECT_EQ(req.param("$top"), "50");
  EXPECT_EQ(req.param("$expand"), "attachments($select=name,size,contentType,isInline)");
  EXPECT_EQ(fake.http.count("GET", "/v1.0/me/mailFolders/sentitems/messages"), 1u);
}

TEST_F(Mail, PageLimitDependsOnTheWindow) {
  fake.set_page_size(1);
  for (int i = 0; i < 45; ++i) fake.add_mail("inbox", graph::mail("m" + std::to_string(i), graph::ago(60 + i), "s", "b", "t"));
  struct Case {
    double days;
    size_t pages;
  };
  for (auto c : {Case{1, 8}, Case{60.5, 8}, Case{90, 40}}) {
    fake.http.clear();
    FetchGaps gaps;
    FetchOptions opt;
    opt.gaps = &gaps;
    auto got = src->fetch({}, now() - c.days * 86400, opt);
    EXPECT_EQ(fake.http.count("GET", "/v1.0/me/mailFolders/inbox/messages"), c.pages) << c.days;
    EXPECT_EQ(got.size(), c.pages);
    EXPECT_TRUE(gaps.incomplete) << c.days;  // stopped at the cap: the caller knows
  }
  // The index reads the whole window: every page to the end, nothing reported missing.
  fake.http.clear();
  FetchGaps gaps;
  FetchOptions whole;
  whole.gaps = &gaps;
  whole.complete = true;
  EXPECT_EQ(src->fetch({}, now() - 365 * 86400.0, whole).size(), 45u);
  EXPECT_TRUE(gaps.empty());
}

TEST_F(Mail, MissingMailReadKeepsTeamsWorking) {
  FakeGraph strict;  // a tenant without the administrator's grant
  home.write(".env", strict.env_text());
  auto auth2 = std::make_shared<GraphAuth>();
  testkit::sign_in(*auth2, strict);
  MailSource mail(auth2);
  TeamsSource teams(auth2);
  try {
    mail.fetch({}, now() - 86400);
    ADD_FAILURE() << "no error";
  } catch (const msgraph::AuthError& e) {
    EXPECT_STREQ(e.what(), "scope_not_granted: Mail.Read");
  }
  auto st = mail.check();
  EXPECT_FALSE(st.ok.value_or(true));
  EXPECT_EQ(st.detail, i18n::t("mail_no_scope"));
  EXPECT_TRUE(teams.check().ok.value_or(false));

  strict.grant_admin("Mail.Read");
  st = mail.check();
  EXPECT_TRUE(st.ok.value_or(false));
  EXPECT_EQ(st.detail, i18n::t("mail_ok"));

  auth2->logout();
  EXPECT_EQ(mail.check().detail, "teams_not_connected: " + i18n::t("ms_sign_in"));
}

TEST_F(Mail, AttachmentsWithTheSizeLimit) {
  ojson m = graph::mail("AAMkAD=9", graph::ago(100), "Файлы", "Борис", "см.");
  m["hasAttachments"] = true;
  std::string pdf = std::string("%PDF-1.4\n\x00\xff binary", 18);
  ojson item = {{"@odata.type", "#microsoft.graph.itemAttachment"}, {"name", "встреча"}, {"isInline", false}};
  m["attachments"] = ojson::array({graph::file_attachment("a.pdf", pdf, "application/pdf"),
                                   graph::file_attachment("sig.png", "png", "image/png", true), item,
                                   graph::file_attachment("big.bin", std::string(16u << 20, 'b'), "application/octet-stream"),
                                   graph::file_attachment("", "abc", "")});
  fake.add_mail("inbox", m);
  auto got = src->attachments("AAMkAD=9");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a.pdf");
  EXPECT_EQ(got[0].content, pdf);
  EXPECT_EQ(got[0].content_type, "application/pdf");
  EXPECT_EQ(got[1].name, "attachment");
  EXPECT_EQ(got[1].content, "abc");
  // Listed without bytes, then fetched one by one; the 16 MiB file is skipped by its declared
  // size and never travels.
  auto list = fake.http.requests("GET", ".*/attachments").at(0);
  EXPECT_EQ(list.path, "/v1.0/me/messages/AAMkAD=9/attachments");
  EXPECT_EQ(list.param("$select"), "id,name,size,contentType,isInline");
  auto one = fake.http.requests("GET", ".*/attachments/.*");
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].target, "/v1.0/me/messages/AAMkAD%3D9/attachments/att-a.pdf");
  // A tighter limit (the attachment index's 5 MiB) skips larger files the same way.
  fake.http.clear();
  ojson m2 = graph::mail("AAMkAD=10", graph::ago(90), "Ещё файлы", "Борис", "см.");
  m2["hasAttachments"] = true;
  m2["attachments"] = ojson::array({graph::file_attachment("six.pdf", std::string(6u << 20, 'p'), "application/pdf"),
                                    graph::file_attachment("small.txt", "ok", "text/plain")});
  fake.add_mail("inbox", m2);
  got = src->attachments("AAMkAD=10", 5242880);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "small.txt");
  EXPECT_EQ(fake.http.count("GET", ".*/attachments/.*"), 1u);
  EXPECT_THROW(src->attachments("../inbox"), HttpError);  // one segment: no such message
  EXPECT_TRUE(text::starts_with(fake.http.requests().back().target, "/v1.0/me/messages/..%2Finbox/attachments?"));
  EXPECT_THROW(src->attachments(".."), ValueError);
}

TEST_F(Mail, ReplyNeedsATargetMessage) {
  size_t before = fake.http.requests().size();
  try {
    src->send("inbox", "Спасибо!");
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "mail: reply_to обязателен — отвечаем на письмо, а не в папку");
  }
  EXPECT_THROW(src->send("inbox", "x", std::string()), ValueError);
  EXPECT_EQ(fake.http.requests().size(), before);

  src->send("inbox", "Спасибо!", std::string("AAMkAD=1"));
  auto posts = fake.http.requests("POST", "/v1.0/me/messages/.*/reply");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/v1.0/me/messages/AAMkAD%3D1/reply");
  EXPECT_EQ(posts[0].json(), (json{{"comment", "Спасибо!"}}));
  EXPECT_TRUE(fake.token_scopes(posts[0].header("authorization").substr(7)).count("mail.send"));
}

}  // namespace
}  // namespace kelvory
