#include "media/extract.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/process.h"
#include "media/transcribe.h"
#include "support/fake_programs.h"
#include "support/media_fixtures.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class Extract : public ::testing::Test {
 protected:
  void TearDown() override { transcribe::testing::set_ocr_timeout(0); }
  fs::path at(const std::string& name) const { return tmp.path() / name; }
  testkit::TempHome home;
  testkit::TempDir tmp;
};

TEST_F(Extract, DocumentsThroughTheirReaders) {
  testkit::write_docx(at("a.docx"), {"Договор поставки", "", "Second  paragraph   "});
  testkit::write_odt(at("a.odt"), {"Счёт №5", "Total: 100 EUR"});
  put(at("a.rtf"),
      "{\\rtf1\\ansi\\ansicpg1251\\deff0 {\\fonttbl{\\f0 Arial;}}\\f0 Hello \\'cf\\'f0\\'e8\\'e2\\'e5\\'f2 "
      "\\uc1\\u1084?\\u1080?\\u1088?\\par Line two\\par}");
  put(at("a.html"),
      "<html><head><title>Skip me</title><style>p{}</style></head><body>"
      "<h1>Отчёт</h1><p>A &amp; B &lt;ok&gt;&nbsp;&#1046;&#x416;</p><script>var x='<p>no</p>';</script>"
      "<ul><li>one</li><li>two</li></ul><table><tr><td>c1</td><td>c2</td></tr></table>"
      "<!-- a comment <p>hidden</p> --></body></html>");
  put(at("cp.htm"), "<html><head><meta charset=\"windows-1251\"></head><body><p>\xcf\xf0\xe8\xe2\xe5\xf2</p></body></html>");
  put(at("notes.txt"), "first line   \n\n   \n  second \xff line\r\n");
  put(at("data.json"), "{\"a\": 1}\n");

  struct Case {
    const char* file;
    const char* program;  // the converter the row needs ("" = none)
    std::string want;
  } cases[] = {
      {"a.docx", "docx2txt", "Договор поставки \nSecond  paragraph"},
      {"a.odt", "odt2txt", "Счёт №5 \nTotal: 100 EUR"},
      {"a.rtf", "unrtf", "Hello Привет мир \nLine two"},
      {"a.html", "", "Отчёт \nA & B <ok> ЖЖ \none \ntwo \nc1 c2"},
      {"cp.htm", "", "Привет"},
      {"notes.txt", "", "first line \n  second \xEF\xBF\xBD line"},
      {"data.json", "", "{\"a\": 1}"},
  };
  for (auto& c : cases) {
    if (*c.program && !process::which(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup installs it)";
      continue;
    }
    EXPECT_EQ(extract::text_of(at(c.file)), c.want) << c.file;
  }
}

TEST_F(Extract, PdfTextLayerPagesAndScans) {
  testkit::write_pdf(at("two.pdf"), {"Invoice number 4711", "Second page (total)"});
  testkit::write_pdf(at("scan.pdf"), {"", ""});
  put(at("broken.pdf"), "%PDF-1.4\nthis is not a pdf at all");
  auto both = extract::text_of(at("two.pdf"));
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, "Invoice number 4711 \nSecond page (total)");
  EXPECT_EQ(extract::text_of(at("two.pdf"), true, 1), "Invoice number 4711");
  EXPECT_EQ(extract::text_of(at("scan.pdf")), "");
  EXPECT_EQ(extract::text_of(at("broken.pdf")), "");
}

TEST_F(Extract, UnreadableTypesMissingFilesAndMissingConverters) {
  put(at("a.zip"), "PK\x03\x04");
  put(at("p.png"), "png");
  testkit::write_docx(at("d.docx"), {"text"});
  EXPECT_EQ(extract::text_of(at("a.zip")), std::nullopt);
  EXPECT_EQ(extract::text_of(at("p.png"), /*ocr=*/false), std::nullopt);
  EXPECT_EQ(extract::text_of(at("gone.pdf")), std::nullopt);
  EXPECT_EQ(extract::text_of(tmp.path()), std::nullopt);  // a folder

  {
    testkit::FakePrograms fakes;
    fakes.failing("docx2txt");
    EXPECT_EQ(extract::text_of(at("d.docx")), "");  // the converter could not read it
  }
  {
    testkit::FakePrograms fakes(/*only=*/true);
    EXPECT_EQ(extract::text_of(at("d.docx")), std::nullopt);  // no converter on this machine
  }
}

TEST_F(Extract, PicturesAreReadByContentNotByName) {
  if (!process::which("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  fs::path a = at("mail1/image001.png"), b = at("mail2/image001.png");
  fs::create_directories(a.parent_path());
  fs::create_directories(b.parent_path());
  if (!testkit::write_text_png(a, "Alpha 111") || !testkit::write_text_png(b, "Bravo 222"))
    GTEST_SKIP() << "convert or the font is missing";
  auto ta = extract::text_of(a), tb = extract::text_of(b);
  ASSERT_TRUE(ta && tb);
  EXPECT_NE(ta->find("111"), std::string::npos) << *ta;
  EXPECT_NE(tb->find("222"), std::string::npos) << *tb;
  EXPECT_FALSE(transcribe::ocr_cached("image001"));

  // A picture without letters is empty text, not "unreadable".
  put(at("blank.png"), "");
  process::run({"convert", "-size", "200x100", "xc:white", "png:" + at("blank.png").string()});
  EXPECT_EQ(extract::text_of(at("blank.png")), "");
}

TEST_F(Extract, OcrTimeLimitReachesTheAttachmentReader) {
  testkit::FakePrograms fakes;
  fakes.add("tesseract", "sleep 20");
  put(at("slow.jpg"), "jpeg");
  transcribe::testing::set_ocr_timeout(0.3);
  EXPECT_THROW(extract::text_of(at("slow.jpg")), Timeout);
}

TEST(ExtractIndexable, TypeAndSize) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    bool want;
  } cases[] = {
      {"Report.PDF", std::nullopt, true},   {"a.docx", 5242880, true},      {"a.docx", 5242881, false},
      {"notes.md", 10, true},               {"page.HTML", 1, true},         {"photo.jpg", 10, false},
      {"archive.zip", 10, false},           {"noext", 10, false},           {"mail.eml", 0, true},
  };
  for (auto& c : cases) EXPECT_EQ(extract::indexable(c.name, c.size), c.want) << c.name;
}

}  // namespace
}  // namespace kelvory
