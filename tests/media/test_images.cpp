#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/paths.h"
#include "core/util/json_store.h"
#include "core/util/process.h"
#include "media/images.h"
#include "support/temp_home.h"

using namespace kelvory;
namespace fs = std::filesystem;

// The system converter turns a real HEIC photo into a JPEG preview; concurrent requests for one
// picture convert it once and every caller gets the whole file.
TEST(Images, RealHeicPreviewOnceUnderConcurrency) {
  if (!process::which("heif-enc") || !process::which("convert")) GTEST_SKIP() << "heif-enc or ImageMagick missing";
  testkit::TempHome home;
  testkit::TempDir dir;
  fs::path png = dir.path() / "p.png", heic = dir.path() / "Фото 1.heic";
  ASSERT_TRUE(process::run({"convert", "-size", "64x48", "gradient:red-blue", png.string()}).ok());
  ASSERT_TRUE(process::run({"heif-enc", "-o", heic.string(), png.string()}).ok());

  struct Counting : images::Converter {
    std::shared_ptr<images::Converter> real = images::system_converter();
    std::atomic<int> calls{0};
    void to_jpeg(const fs::path& in, const fs::path& out) override {
      ++calls;
      real->to_jpeg(in, out);
    }
  } conv;
  std::vector<std::string> got(4);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] { got[i] = json_store::read_text(images::preview(heic, conv)).value_or(""); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(conv.calls, 1);
  for (const auto& g : got) {
    ASSERT_GT(g.size(), 100u);
    EXPECT_EQ(g.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(g, got[0]);
  }
  // Nothing but the preview is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths::DATA / images::PREVIEWS_DIR), fs::directory_iterator()), 1);
}
