#include "media/transcribe.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/process.h"
#include "support/fake_http.h"
#include "support/fake_programs.h"
#include "support/media_fixtures.h"
#include "support/temp_home.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string slurp(const fs::path& p) { return json_store::read_text(p).value_or("<missing>"); }

// Compares file contents without printing megabytes of bytes on failure.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << i;
}

// The fake answers exactly what the handler wrote: the HTTP library's own range handling is off.
void raw_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// A short voice note made by the real ffmpeg, and settings with a fake whisper-cli.
class Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ffmpeg = process::which("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not installed";
    note = tmp.path() / "0a1b2c.opus";
    auto r = process::run({ffmpeg->string(), "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=0.4", "-c:a", "libopus", note.string()});
    if (!r.ok()) {
      note = tmp.path() / "0a1b2c.wav";
      r = process::run({ffmpeg->string(), "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:duration=0.4", note.string()});
    }
    ASSERT_TRUE(r.ok()) << r.err;
    model = paths::HOME / "models" / transcribe::MODEL_NAME;
    put(model, "not really a model");
    ffmpeg_path = ffmpeg->string();
  }
  void TearDown() override { transcribe::testing::set_voice_timeout(0); }

  json settings(const fs::path& bin) const {
    return json{{"bin", bin.string()}, {"ffmpeg", ffmpeg_path}, {"model", model.string()}};
  }

  testkit::TempHome home;
  testkit::TempDir tmp;
  testkit::FakePrograms fakes;
  fs::path note, model;
  std::string ffmpeg_path;
};

TEST_F(Voice, TranscriptIsCollapsedCachedAndNotRecognisedTwice) {
  // The fake checks that it was handed a converted WAV file before answering.
  auto bin = fakes.add("whisper-cli",
                       "head -c 4 \"$4\" | grep -q RIFF || exit 3\n"
                       "echo 'whisper_print_timings: ...' >&2\n"
                       "printf '  Привет,\\n\\n   мир  \\n'\n");
  auto s = settings(bin);
  EXPECT_EQ(transcribe::voice(note, "0a1b2c", s), "Привет, мир");
  EXPECT_EQ(slurp(paths::VOICE_CACHE / "0a1b2c.txt"), "Привет, мир");
  EXPECT_EQ(transcribe::voice(note, "0a1b2c", s), "Привет, мир");
  ASSERT_EQ(fakes.calls("whisper-cli"), 1);
  std::string args = fakes.call_args("whisper-cli")[0];
  EXPECT_EQ(args.rfind("-m " + model.string() + " -f ", 0), 0u) << args;
  EXPECT_NE(args.find("/a.wav -l auto --no-timestamps --no-prints"), std::string::npos) << args;

  // The cache answers even when the programs are gone.
  EXPECT_EQ(transcribe::voice(note, "0a1b2c", std::nullopt), "Привет, мир");
}

TEST_F(Voice, NothingRecognisedIsCachedEmptyAndNotRetried) {
  auto bin = fakes.whisper_echo("  \n \n");
  auto s = settings(bin);
  EXPECT_EQ(transcribe::voice(note, "k", s), std::nullopt);
  EXPECT_EQ(slurp(paths::VOICE_CACHE / "k.txt"), "");
  EXPECT_EQ(transcribe::voice(note, "k", s), std::nullopt);
  EXPECT_EQ(fakes.calls("whisper-cli"), 1);
}

TEST_F(Voice, TimeLimitKillsTheWholeGroupAndCachesNothing) {
  fs::path pid_file = tmp.path() / "child.pid";
  auto bin = fakes.whisper_stubborn(pid_file);  // ignores SIGTERM, its child sleeps on
  transcribe::testing::set_voice_timeout(0.8);
  auto t0 = Clock::now();
  EXPECT_EQ(transcribe::voice(note, "slow", settings(bin)), std::nullopt);
  EXPECT_LT(since(t0), 8.0);
  EXPECT_FALSE(fs::exists(paths::VOICE_CACHE / "slow.txt"));
  int child = std::stoi(slurp(pid_file));
  auto until = Clock::now() + std::chrono::seconds(3);
  while (!testkit::process_gone(child) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(testkit::process_gone(child)) << "the program's child survived";
}

TEST_F(Voice, StopEndsRecognitionAndALaterCallRunsAgain) {
  auto bin = fakes.whisper_sleep(30);
  auto t0 = Clock::now();
  auto stop = [t0] { return since(t0) > 0.3; };
  EXPECT_EQ(transcribe::voice(note, "stopped", settings(bin), stop), std::nullopt);
  EXPECT_LT(since(t0), 5.0);
  EXPECT_FALSE(fs::exists(paths::VOICE_CACHE / "stopped.txt"));

  auto echo = fakes.whisper_echo("второй раз");
  EXPECT_EQ(transcribe::voice(note, "stopped", settings(echo)), "второй раз");
}

TEST_F(Voice, BadInputGivesNoTranscriptAndNoCache) {
  auto bin = fakes.whisper_echo("text");
  fs::path broken = tmp.path() / "broken.opus";
  put(broken, "this is not audio");
  json no_model = settings(bin);
  no_model["model"] = (paths::HOME / "models" / "absent.bin").string();
  struct Case {
    const char* name;
    fs::path src;
    std::optional<json> s;
  } cases[] = {
      {"missing file", tmp.path() / "gone.opus", settings(bin)},
      {"no settings", note, std::nullopt},
      {"model not downloaded", note, no_model},
      {"converter rejects the file", broken, settings(bin)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(transcribe::voice(c.src, c.name, c.s), std::nullopt) << c.name;
    EXPECT_FALSE(fs::exists(transcribe::cache_file(paths::VOICE_CACHE, c.name))) << c.name;
  }
  EXPECT_EQ(fakes.calls("whisper-cli"), 0);

  fakes.failing("whisper-cli");
  EXPECT_EQ(transcribe::voice(note, "failed", settings(fakes.bin() / "whisper-cli")), std::nullopt);
  EXPECT_FALSE(fs::exists(paths::VOICE_CACHE / "failed.txt"));
}

TEST_F(Voice, BackendFileNextToTheProgramIsNamedInTheEnvironment) {
  for (auto n : {"libggml-cpu-apple_m1.so", "libggml-cpu-apple_m2_m3.so", "libggml-cpu-apple_m4.so"})
    put(fakes.bin() / n, "");
  auto bin = fakes.add("whisper-cli", "echo \"$GGML_BACKEND_PATH\"\n");
  auto want = transcribe::choose_backend(
      {"libggml-cpu-apple_m1.so", "libggml-cpu-apple_m2_m3.so", "libggml-cpu-apple_m4.so"}, transcribe::cpu_brand());
  EXPECT_EQ(transcribe::voice(note, "env", settings(bin)), (fakes.bin() / *want).string());
}

TEST(TranscribeBackend, ChosenByProcessorBrand) {
  std::vector<std::string> all = {"libggml-cpu-apple_m4.so", "libggml-cpu-apple_m1.so", "libggml-cpu-apple_m2_m3.so"};
  struct Case {
    std::string brand;
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  } cases[] = {
      {"Apple M3 Pro", all, "libggml-cpu-apple_m2_m3.so"},
      {"Apple M1", all, "libggml-cpu-apple_m1.so"},
      {"Apple M2 Max", all, "libggml-cpu-apple_m2_m3.so"},
      {"Apple M4 Max", all, "libggml-cpu-apple_m4.so"},
      {"Apple M5", all, "libggml-cpu-apple_m4.so"},
      {"Intel(R) Xeon(R) CPU", all, "libggml-cpu-apple_m2_m3.so"},  // no M-number: m2_m3 first
      {"AMD EPYC M3X", all, "libggml-cpu-apple_m2_m3.so"},          // not a whole word
      {"", {"libggml-cpu-apple_m1.so", "libggml-cpu-apple_m4.so"}, "libggml-cpu-apple_m4.so"},
      {"Apple M1", {"libggml-cpu-x64.so", "libggml-cpu-haswell.so"}, "libggml-cpu-haswell.so"},  // first by name
      {"Apple M1", {}, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(transcribe::choose_backend(c.candidates, c.brand), c.want) << c.brand;
}

TEST(TranscribeResolve, ConfiguredPathsLookupAndRelativeModel) {
  testkit::TempHome home;
  testkit::FakePrograms fakes(/*only=*/true);
  auto whisper = fakes.whisper_echo("x");
  auto custom = home.path() / "tools" / "my-whisper";
  put(custom, "#!/bin/sh\n");
  put(home.path() / "m" / "small.bin", "model");

  // No ffmpeg anywhere: no settings at all.
  EXPECT_EQ(transcribe::resolve(json::object()), std::nullopt);
  EXPECT_FALSE(transcribe::available(std::nullopt));

  auto ffmpeg = fakes.add("ffmpeg", "exit 0");
  auto s = transcribe::resolve(json::object());
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["ffmpeg"], ffmpeg.string());
  EXPECT_EQ((*s)["model"], (home.path() / "models" / transcribe::MODEL_NAME).string());
  EXPECT_FALSE(transcribe::available(s));  // not downloaded yet

  json cfg = {{"whisper", {{"bin", custom.string()}, {"model", "m/small.bin"}}}};
  s = transcribe::resolve(cfg);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["bin"], custom.string());
  EXPECT_EQ((*s)["model"], (home.path() / "m" / "small.bin").string());
  EXPECT_TRUE(transcribe::available(s));

  // A configured file that does not exist falls back to the lookup and the default model.
  cfg = {{"whisper", {{"bin", "/nowhere/whisper-cli"}, {"model", "m/none.bin"}}}};
  s = transcribe::resolve(cfg);
  ASSERT_TRUE(s);
  EXPECT_NE((*s)["bin"], "/nowhere/whisper-cli");
  EXPECT_TRUE(fs::exists((*s)["bin"].get<std::string>()));
  EXPECT_EQ((*s)["model"], (home.path() / "models" / transcribe::MODEL_NAME).string());

  transcribe::install();
  cfg = {{"whisper", {{"bin", custom.string()}}}};
  EXPECT_EQ(config::whisper(cfg), transcribe::resolve(cfg));
}

TEST(TranscribeCache, KeysNeverLeaveTheCacheFolder) {
  fs::path dir = "/c";
  EXPECT_EQ(transcribe::cache_file(dir, "tg_100123_55"), "/c/tg_100123_55.txt");
  EXPECT_EQ(transcribe::cache_file(dir, "3A1F-xy.z"), "/c/3A1F-xy.z.txt");
  for (std::string key : std::vector<std::string>{"../../etc/passwd", "a/b", ".hidden", "", std::string("a\0b", 3)}) {
    fs::path p = transcribe::cache_file(dir, key);
    EXPECT_EQ(p.parent_path(), dir) << key;
    EXPECT_EQ(p.filename().string().rfind("k_", 0), 0u) << key;
  }
  EXPECT_NE(transcribe::cache_file(dir, "a/b"), transcribe::cache_file(dir, "a\\b"));
}

// ---- OCR ----

class Ocr : public ::testing::Test {
 protected:
  void TearDown() override { transcribe::testing::set_ocr_timeout(0); }
  testkit::TempHome home;
  testkit::TempDir tmp;
};

TEST_F(Ocr, RealTesseractReadsARenderedPictureOnceAndCachesIt) {
  if (!process::which("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  fs::path png = tmp.path() / "image001.png";
  if (!testkit::write_text_png(png, "Invoice 4711 Привет")) GTEST_SKIP() << "convert or the font is missing";
  auto t = transcribe::ocr(png, "img1");
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("Invoice"), std::string::npos) << *t;
  EXPECT_NE(t->find("4711"), std::string::npos) << *t;
  EXPECT_TRUE(transcribe::ocr_cached("img1"));
  EXPECT_EQ(slurp(paths::OCR_CACHE / "img1.txt"), *t);

  // From the cache: a broken tesseract is not even asked.
  testkit::FakePrograms fakes;
  fakes.failing("tesseract");
  EXPECT_EQ(transcribe::ocr(png, "img1"), t);
  EXPECT_EQ(fakes.calls("tesseract"), 0);
}

TEST_F(Ocr, HeicThatTesseractRejectsIsConvertedAndRead) {
  if (!process::which("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  fs::path heic = tmp.path() / "IMG_0001.heic";
  if (!testkit::write_text_png(heic, "Delivery 2025", "heic")) GTEST_SKIP() << "no HEIC encoder";
  auto t = transcribe::ocr(heic, "heic1");
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("2025"), std::string::npos) << *t;
}

TEST_F(Ocr, FailingProgramCostsThePictureItsTextOnly) {
  testkit::FakePrograms fakes;
  fakes.failing("tesseract");
  fakes.failing("convert");
  fakes.failing("heif-convert");
  fs::path pic = tmp.path() / "photo.heic";
  put(pic, "corrupt picture bytes");
  EXPECT_EQ(transcribe::ocr(pic, "p1"), std::nullopt);
  EXPECT_FALSE(transcribe::ocr_cached("p1"));
  EXPECT_EQ(fakes.calls("tesseract"), 1);  // the conversion failed: no second OCR run
  EXPECT_GE(fakes.calls("convert") + fakes.calls("heif-convert"), 1);

  // A missing picture: nothing run.
  EXPECT_EQ(transcribe::ocr(tmp.path() / "gone.png", "p2"), std::nullopt);
  EXPECT_EQ(fakes.calls("tesseract"), 1);
}

TEST_F(Ocr, TimeLimitSkipsThePictureOrThrowsForTheAttachmentReader) {
  testkit::FakePrograms fakes;
  fakes.add("tesseract", "sleep 20");
  fs::path pic = tmp.path() / "slow.png";
  put(pic, "png");
  transcribe::testing::set_ocr_timeout(0.4);
  auto t0 = Clock::now();
  EXPECT_EQ(transcribe::ocr(pic, "slow"), std::nullopt);
  EXPECT_THROW(transcribe::ocr_or_throw(pic, "slow"), Timeout);
  EXPECT_LT(since(t0), 10.0);
  EXPECT_FALSE(transcribe::ocr_cached("slow"));
}

TEST_F(Ocr, LanguagesAndDataFolderBesideTheProgram) {
  testkit::FakePrograms fakes(/*only=*/true);
  fakes.add("tesseract", "echo \"$TESSDATA_PREFIX\"");
  fs::path pic = tmp.path() / "a.png";
  put(pic, "png");
  EXPECT_EQ(transcribe::ocr(pic, "l1"), std::nullopt);  // prints an empty line: nothing recognised
  EXPECT_EQ(fakes.call_args("tesseract").at(0), fs::absolute(pic).string() + " stdout -l heb+rus+eng --psm 6");

  for (auto n : {"rus", "eng", "osd", "deu"}) put(fakes.dir() / "tessdata" / (std::string(n) + ".traineddata"), "");
  EXPECT_EQ(transcribe::ocr(pic, "l2"), (fakes.dir() / "tessdata").string());
  EXPECT_EQ(fakes.call_args("tesseract").at(1), fs::absolute(pic).string() + " stdout -l deu+eng+rus --psm 6");
}

// ---- model download ----

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = getenv("MODELS_BASE_URL") ? std::optional<std::string>(getenv("MODELS_BASE_URL")) : std::nullopt;
    ::setenv("MODELS_BASE_URL", server.url().c_str(), 1);
    for (size_t i = 0; i < body.size(); ++i) body[i] = char((i * 7919) % 251);
    settings = json{{"bin", "/x/whisper-cli"}, {"ffmpeg", "/x/ffmpeg"}, {"model", model.string()}};
  }
  void TearDown() override {
    ASSERT_TRUE(transcribe::testing::wait_download(30));
    if (old_) ::setenv("MODELS_BASE_URL", old_->c_str(), 1);
    else ::unsetenv("MODELS_BASE_URL");
  }
  json run() {
    transcribe::download_model(settings);
    EXPECT_TRUE(transcribe::testing::wait_download(30));
    return transcribe::status(settings);
  }
  static constexpr const char* PATH =
      "/ggerganov/whisper\\.cpp/resolve/main/ggml-large-v3-turbo-q5_0\\.bin";

  testkit::TempHome home;
  testkit::FakeHttpServer server;
  std::string body = std::string((3u << 20) + 12345, '\0');
  fs::path model = paths::HOME / "models" / transcribe::MODEL_NAME;
  fs::path part = paths::HOME / "models" / "ggml-large-v3-turbo-q5_0.part";
  json settings;
  std::optional<std::string> old_;
};

TEST_F(Download, WholeFileWithProgressAndUserAgent) {
  server.reply("GET", PATH, {200, body, "application/octet-stream"});
  json st = run();
  EXPECT_TRUE(same_bytes(slurp(model), body));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(st["active"], false);
  EXPECT_EQ(st["model"], true);
  EXPECT_EQ(st["model_path"], model.string());
  EXPECT_EQ(st["done"], body.size());
  EXPECT_EQ(st["total"], body.size());
  EXPECT_TRUE(st["error"].is_null());
  auto reqs = server.requests("GET", PATH);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), "KelvoryAssistant");
  EXPECT_EQ(reqs[0].header("range"), "");
}

TEST_F(Download, ResumesAPartialFileWithARangeRequest) {
  const size_t have = 1500000;
  put(part, body.substr(0, have));
  server.on("GET", PATH, [&](const httplib::Request& req, httplib::Response& res) {
    raw_ranges(req);
    if (req.get_header_value("Range") != "bytes=" + std::to_string(have) + "-") {
      res.status = 500;
      return;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(have) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
    res.set_content(body.substr(have), "application/octet-stream");
  });
  json st = run();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(same_bytes(slurp(model), body));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(st["done"], body.size());
  EXPECT_EQ(st["total"], body.size());
}

TEST_F(Download, WrongByteCountOrAnswerLeavesNoModel) {
  const size_t have = 1000;
  struct Case {
    const char* name;
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
    const char* error_part;
    bool part_kept;  // the bytes that arrived can still be resumed
  } cases[] = {
      {"range total larger than what arrives",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 206;
         res.set_header("Content-Range", "bytes " + std::to_string(have) + "-" + std::to_string(body.size() - 1) + "/" +
                                             std::to_string(body.size() + 10));
         res.set_content(body.substr(have), "application/octet-stream");
       },
       "incomplete", true},
      {"another range than asked",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 206;
         res.set_header("Content-Range", "bytes 0-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
         res.set_content(body, "application/octet-stream");
       },
       "range", false},
      {"not found",
       [&](const httplib::Request&, httplib::Response& res) {
         res.status = 404;
         res.set_content("{\"error\":\"Entry not found\"}", "application/json");
       },
       "HTTP 404", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(part, body.substr(0, have));
    server.on("GET", PATH, [&](const httplib::Request& req, httplib::Response& res) {
      raw_ranges(req);
      c.handler(req, res);
    });
    json st = run();
    EXPECT_FALSE(fs::exists(model));
    EXPECT_EQ(st["model"], false);
    EXPECT_EQ(st["active"], false);
    ASSERT_TRUE(st["error"].is_string());
    EXPECT_NE(st["error"].get<std::string>().find(c.error_part), std::string::npos) << st["error"];
    EXPECT_EQ(fs::exists(part), c.part_kept);
    std::error_code ec;
    fs::remove(part, ec);
  }
}

TEST_F(Download, StalledTransferKeepsWhatArrivedAndTheNextAttemptResumes) {
  const size_t first = 100000;
  transcribe::testing::set_download_stall_timeout(0.5);
  server.on("GET", PATH, [&](const httplib::Request& req, httplib::Response& res) {
    raw_ranges(req);
    std::string range = req.get_header_value("Range");
    if (range.empty()) {  // sends the beginning, then goes silent
      res.set_chunked_content_provider("application/octet-stream", [&](size_t off, httplib::DataSink& sink) {
        if (off == 0) return sink.write(body.data(), first);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return false;
      });
      return;
    }
    ASSERT_EQ(range, "bytes=" + std::to_string(first) + "-");
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
    res.set_content(body.substr(first), "application/octet-stream");
  });
  json st = run();
  transcribe::testing::set_download_stall_timeout(0);
  ASSERT_TRUE(st["error"].is_string());
  EXPECT_NE(st["error"].get<std::string>().find("no data"), std::string::npos) << st["error"];
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(fs::file_size(part), first);

  st = run();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(same_bytes(slurp(model), body));
}

TEST_F(Download, RefusedRangeStartsOverFromZero) {
  put(part, body + "garbage beyond the end");
  server.on("GET", PATH, [&](const httplib::Request& req, httplib::Response& res) {
    raw_ranges(req);
    if (!req.get_header_value("Range").empty()) {
      res.status = 416;
      return;
    }
    res.set_content(body, "application/octet-stream");
  });
  json st = run();
  EXPECT_TRUE(st["error"].is_null()) << st.dump();
  EXPECT_TRUE(same_bytes(slurp(model), body));
  EXPECT_EQ(server.count("GET", PATH), 2u);
}

TEST_F(Download, SecondStartWhileRunningDoesNothing) {
  server.reply("GET", PATH, {200, body, "application/octet-stream", {}, 0.5});
  transcribe::download_model(settings);
  EXPECT_EQ(transcribe::status(settings)["active"], true);
  transcribe::download_model(settings);
  ASSERT_TRUE(transcribe::testing::wait_download(30));
  EXPECT_EQ(server.count("GET", PATH), 1u);
  EXPECT_TRUE(same_bytes(slurp(model), body));

  EXPECT_THROW(transcribe::download_model(std::nullopt), ValueError);
  json none = transcribe::status(std::nullopt);
  EXPECT_EQ(none["binaries"], false);
  EXPECT_TRUE(none["model_path"].is_null());
}

}  // namespace
}  // namespace kelvory
