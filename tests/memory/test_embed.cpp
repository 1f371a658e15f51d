/*
 * Exercises the local embedding stack in three parts. First, the tokenizer, whose ids are compared
 * with those of the spm_encode program run on the same lines. Second, embed, whose vectors are
 * checked for unit length, query and passage prefixes, truncation, batching, one shared session
 * across threads, and falling back when the model or runtime is missing. Third, the model download
 * from a fake HTTP server, covering progress, resume, checksum failures and a pinned revision. The
 * Embed fixture works in a temporary home, resets embed's state around each test and installs
 * fixture files through use; EmbedDownload adds the server and points MODELS_BASE_URL at it.
 */
#include "memory/embed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "core/paths.h"
#include "core/util/download.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "memory/msg_index.h"
#include "memory/tokenizer.h"
#include "support/fake_http.h"
#include "core/util/timefmt.h"
#include "support/fake_sources.h"
#include "support/index_data.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace kelvory {
namespace {

namespace fs = std::filesystem;
// Directory of the fixture model and tokenizer files, fixed at build time.
const fs::path FIX = KELVORY_EMBED_FIXTURE;

// An unreadable file reads as <missing>, so comparing against it fails instead of throwing.
std::string slurp(const fs::path& p) { return json_store::read_text(p).value_or("<missing>"); }

// Texts of generated archive messages ("<chat> · <sender>: <text>", as the index embeds them).
std::vector<std::string> passages(size_t n) {
  // Generates n messages spread over 20 chats and collects them from the batches handed to the
  // callback.
  testkit::IndexData data(testkit::IndexShape{.messages = std::int64_t(n), .chats = 20});
  std::vector<std::string> out;
  data.generate(std::int64_t(n), data.start(), data.shape().end, 1, [&](std::vector<Message>&& ms) {
    for (auto& m : ms) out.push_back(m.chat_name + " · " + m.sender + ": " + m.text);
  });
  return out;
}

// An environment variable set for one scope.
class ScopedEnv {
 public:
  // Keeps the old value when one is set; name_ is stored as a pointer, so the name must outlive
  // the object, as a literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* v = getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was unset, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

// The fake answers exactly what the handler wrote: the HTTP library's own range handling is off.
void raw_ranges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// ---- tokenizer

// SentencePiece's own ids of each line, through the spm_encode program.
std::vector<std::vector<std::int64_t>> spm_ids(const std::vector<std::string>& lines) {
  // All lines go to one spm_encode run on stdin, which returns one line of ids per input line.
  std::string input;
  for (const auto& l : lines) input += l + "\n";
  process::Options o;
  o.input = input;
  o.timeout = 60;
  auto r = process::run({"spm_encode", "--model=" + (FIX / "spm.model").string(), "--output_format=id"}, o);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& line : text::split(r.out, '\n')) {
    // Stopping at the input count ignores anything after the last expected line, such as an empty
    // piece after the final newline.
    if (out.size() == lines.size()) break;
    std::vector<std::int64_t> ids;
    for (const auto& w : text::split(line, ' ')) {
      long long v = 0;
      // Tokens that are empty or not integers are skipped.
      if (!w.empty() && text::parse_int(w, v)) ids.push_back(v);
    }
    out.push_back(ids);
  }
  return out;
}

// SentencePiece's ids in the multilingual export's layout: <s> text </s>, <unk> = 3, the rest
// shifted by one.
std::vector<std::int64_t> exported(const std::vector<std::int64_t>& spm, size_t max_tokens = 0) {
  // Example: SentencePiece ids [0, 5] become [0, 3, 6, 2]; with max_tokens 4 and ids [7, 8, 9],
  // the list [0, 8, 9, 10] is cut to three entries and ends as [0, 8, 9, 2], four in all.
  std::vector<std::int64_t> out{0};
  for (auto id : spm) out.push_back(id == 0 ? 3 : id + 1);
  if (max_tokens && out.size() > max_tokens - 1) out.resize(max_tokens - 1);
  out.push_back(2);
  return out;
}

TEST(Tokenizer, SameIdsAsSentencePiece) {
  auto tok = tokenizer::load(FIX / "tokenizer.json");
  std::string long_text;
  while (text::to_u32(long_text).size() < 5000) long_text += "Встреча по договору перенесена, ёлка 12345 meeting ";
  // Cut to exactly 5000 code points, long enough for the MAX_TOKENS limit to apply below.
  long_text = text::from_u32(text::to_u32(long_text).substr(0, 5000));
  const std::vector<std::string> lines = {
      "Встреча по договору перенесена на пятницу",
      "ёлка, йогурт и подъезд",                                  // precomposed ё and й
      "е\xCC\x88лка и\xCC\x86огурт",                             // the same as base letter + combining mark
      "η συνάντηση για την τιμή του συμβολαίου",                 // Greek
      "שלום עולם and the price",                                 // Hebrew: no piece covers it
      "ok 😀👍🏽 deal",                                           // emoji with a skin-tone modifier
      "１２３４ ＡＢＣ ｃｏｎｔｒａｃｔ",                          // full-width digits and letters
      "cafe\xCC\x81 re\xCC\x81union",                            // combining acute
      "   runs    of   spaces   ",
      "\xE3\x80\x80ideographic\xE3\x80\x80space",
      "Mixed: the meeting встреча 2024-05-01 !!",
      long_text,
  };
  auto want = spm_ids(lines);
  ASSERT_EQ(want.size(), lines.size());
  // The long text is left out here and compared only in its cut form below.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(tok->encode(lines[i]), exported(want[i]));
  }
  // The Hebrew run is one unknown token per word, not one per letter.
  auto heb = tok->encode("שלום");
  // A single id 3 covers the four-letter word.
  EXPECT_EQ(std::count(heb.begin(), heb.end(), 3), 1);

  auto cut = tok->encode(long_text, embed::MAX_TOKENS);
  // The cut keeps exactly MAX_TOKENS ids and still ends with the closing id.
  EXPECT_EQ(cut.size(), embed::MAX_TOKENS);
  EXPECT_EQ(cut.back(), 2);
  EXPECT_EQ(cut, exported(want.back(), embed::MAX_TOKENS));
}

TEST(Tokenizer, InvalidUtf8IsReplacedAndEmptyTextHasOnlyTheMarks) {
  auto tok = tokenizer::load(FIX / "tokenizer.json");
  EXPECT_EQ(tok->encode(""), (std::vector<std::int64_t>{0, 2}));
  // The two invalid bytes give the same ids as two U+FFFD replacement characters.
  auto bad = tok->encode("abc\xff\xfe def");
  auto good = tok->encode("abc\xEF\xBF\xBD\xEF\xBF\xBD def");
  EXPECT_EQ(bad, good);
}

TEST(Tokenizer, UnknownPartTypeIsNamed) {
  json base = json::parse(slurp(FIX / "tokenizer.json"));
  struct Case {
    const char* field;
    json part;
    const char* named;
  } cases[] = {
      {"normalizer", {{"type", "BertNormalizer"}}, "BertNormalizer"},
      {"pre_tokenizer", {{"type", "ByteLevel"}}, "ByteLevel"},
      {"post_processor", {{"type", "ByteLevel"}}, "ByteLevel"},
      {"model", {{"type", "BPE"}, {"vocab", json::object()}}, "BPE"},
  };
  // Each case swaps one part of a working tokenizer for an unsupported type; parse must throw a
  // ValueError whose message names that type.
  for (const auto& c : cases) {
    json s = base;
    s[c.field] = c.part;
    try {
      tokenizer::parse(s);
      ADD_FAILURE() << c.field << " accepted";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

// ---- embed

class Embed : public ::testing::Test {
 protected:
  // Resetting before and after keeps a session or a failed load from one test out of the next.
  void SetUp() override { embed::testing::reset(); }
  void TearDown() override {
    embed::testing::reset();
    // Removes whatever embedder a test installed on the message index.
    msg_index::set_embedder(std::nullopt);
  }
  // The fixture's tokenizer and `model` as the installed model.
  void use(const std::string& model) {
    // Copies the files under the names embed loads, then resets so the next call loads them.
    fs::create_directories(embed::model_dir());
    fs::copy_file(FIX / model, embed::model_dir() / embed::MODEL_FILE, fs::copy_options::overwrite_existing);
    fs::copy_file(FIX / "tokenizer.json", embed::model_dir() / embed::TOKENIZER_FILE,
                  fs::copy_options::overwrite_existing);
    embed::testing::reset();
  }
  // Matrices are flat and row-major, with DIM floats per row; sums run in double.
  static double norm(const std::vector<float>& m, size_t row) {
    double s = 0;
    for (int k = 0; k < embed::DIM; ++k) s += double(m[row * embed::DIM + k]) * m[row * embed::DIM + k];
    return std::sqrt(s);
  }
  // For unit-length rows this is the cosine of the two vectors.
  static double dot(const std::vector<float>& a, size_t ra, const std::vector<float>& b, size_t rb) {
    double s = 0;
    for (int k = 0; k < embed::DIM; ++k) s += double(a[ra * embed::DIM + k]) * b[rb * embed::DIM + k];
    return s;
  }
  testkit::TempHome home;
};

// With no model installed, an empty list returns at once without creating a session, while a
// non-empty one throws.
TEST_F(Embed, EmptyListNeedsNoModel) {
  int before = embed::testing::sessions_created();
  EXPECT_FALSE(embed::ready());
  EXPECT_TRUE(embed::embed({}, "query").empty());
  EXPECT_EQ(embed::testing::sessions_created(), before);
  EXPECT_FALSE(embed::available());
  EXPECT_THROW(embed::embed({"x"}), Error);
}

TEST_F(Embed, QueryAndPassageDifferAndHaveUnitLength) {
  use("model.onnx");
  ASSERT_TRUE(embed::available());
  auto q = embed::embed({"цена договора"}, "query");
  auto p = embed::embed({"цена договора"}, "passage");
  ASSERT_EQ(q.size(), size_t(embed::DIM));
  ASSERT_EQ(p.size(), size_t(embed::DIM));
  EXPECT_NEAR(norm(q, 0), 1.0, 1e-5);
  EXPECT_NEAR(norm(p, 0), 1.0, 1e-5);
  // The query and passage prefixes change the vector, so the same text points in two different
  // directions.
  EXPECT_LT(dot(q, 0, p, 0), 0.9999);
}

// Both texts share their first 2000 code points; the 3000 trailing characters change nothing, so
// the vectors agree to within 1e-6.
TEST_F(Embed, LongTextCountsOnlyItsFirst2000Characters) {
  use("model_float.onnx");
  std::string head;
  while (text::to_u32(head).size() < 2000) head += "ёлка и договор ";
  std::u32string u = text::to_u32(head).substr(0, 2000);
  std::string first = text::from_u32(u);
  std::string whole = first + std::string(3000, 'x');
  auto m = embed::embed({whole, first});
  EXPECT_GT(dot(m, 0, m, 1), 0.999999);
}

TEST_F(Embed, ManyTextsAtOnceEqualOneByOne) {
  use("model_float.onnx");
  auto texts = passages(70);
  ASSERT_EQ(texts.size(), 70u);
  auto all = embed::embed(texts);
  ASSERT_EQ(all.size(), 70u * embed::DIM);
  // Every seventh text, ten in all, is embedded alone and compared with its row in the batch.
  for (size_t i = 0; i < texts.size(); i += 7) {
    auto one = embed::embed({texts[i]});
    EXPECT_GT(dot(all, i, one, 0), 0.99999) << i;
  }
}

// The rows.onnx fixture is expected to return the normalised mean of one-hot rows at id modulo
// DIM; for example, four ids each add 0.25 at their slot before division by the Euclidean length.
// The passage prefix is encoded with the text, and the empty text still has its marks.
TEST_F(Embed, RowTableModelGivesTheExactMeanOfItsRows) {
  use("rows.onnx");
  auto tok = tokenizer::load(FIX / "tokenizer.json");
  const std::vector<std::string> texts = {"ok", "встреча по договору перенесена на пятницу", "", "😀 deal"};
  auto m = embed::embed(texts, "passage");
  for (size_t i = 0; i < texts.size(); ++i) {
    std::vector<double> want(embed::DIM, 0);
    auto ids = tok->encode("passage: " + texts[i], embed::MAX_TOKENS);
    for (auto id : ids) want[size_t(id) % embed::DIM] += 1.0 / double(ids.size());
    double n = 0;
    for (double x : want) n += x * x;
    for (int k = 0; k < embed::DIM; ++k)
      ASSERT_NEAR(m[i * embed::DIM + k], want[k] / std::sqrt(n), 1e-6) << texts[i] << " " << k;
  }
}

// Eight threads race at first use; sessions_created rising by exactly one shows they all shared
// one session.
TEST_F(Embed, EightThreadsAtFirstUseShareOneSession) {
  use("model.onnx");
  int before = embed::testing::sessions_created();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      if (embed::embed({"текст " + std::to_string(i)}).size() == size_t(embed::DIM)) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(embed::testing::sessions_created(), before + 1);
}

TEST_F(Embed, BrokenModelOnlyTurnsEmbeddingOff) {
  use("model.onnx");
  {
    // Overwrites the installed model with text; reset drops any loaded session, so the next call
    // tries the file.
    std::ofstream(embed::model_dir() / embed::MODEL_FILE, std::ios::trunc) << "not a model";
  }
  embed::testing::reset();
  EXPECT_TRUE(embed::available());  // not tried yet
  EXPECT_THROW(embed::embed({"x"}), Error);
  // The failed load is remembered: available now reports false.
  EXPECT_FALSE(embed::available());
  // New files: tried again.
  use("model.onnx");
  EXPECT_TRUE(embed::available());
  EXPECT_EQ(embed::embed({"x"}).size(), size_t(embed::DIM));
}

TEST_F(Embed, WithoutTheRuntimeNothingIsEmbedded) {
  use("model.onnx");
  embed::install();
  std::vector<Message> msgs;
  for (int i = 0; i < 5; ++i)
    msgs.push_back(testkit::make_msg("telegram", "c1", std::to_string(i), timefmt::now() - 3600 * i,
                                     "сообщение номер " + std::to_string(i) + " про договор"));
  msg_index::write(msgs);
  {
    // Pointing ONNXRUNTIME_PATH at a missing file makes embedding unavailable and embed_pending
    // embed nothing; once the variable is restored, all five messages are embedded.
    ScopedEnv env("ONNXRUNTIME_PATH", (home.path() / "no-such-runtime.so").string());
    EXPECT_FALSE(embed::available());
    EXPECT_EQ(msg_index::embed_pending(), 0);
  }
  EXPECT_TRUE(embed::available());
  EXPECT_EQ(msg_index::embed_pending(), 5);
}

// ---- download

class EmbedDownload : public Embed {
 protected:
  // Points MODELS_BASE_URL at the fake server for the fixture's lifetime and keeps the fixture
  // bytes for comparison.
  void SetUp() override {
    Embed::SetUp();
    env_.emplace("MODELS_BASE_URL", server.url());
    model = slurp(FIX / "model.onnx");
    tok = slurp(FIX / "tokenizer.json");
  }
  void TearDown() override {
    // Sets the stall timeout back to 0, so a shortened timeout does not carry over.
    embed::testing::set_download_stall_timeout(0);
    Embed::TearDown();
  }
  // Serves `body` at `path` with the given ETag; ranges honoured.
  void serve(const std::string& path, const std::string& body, const std::string& etag) {
    // Answers Range headers of the form bytes=N-: substr(6) skips bytes=, a start at or past the
    // end gets 416, and anything else gets 206 with a Content-Range; for example, a 10-byte body
    // and bytes=4- give bytes 4-9/10 and six bytes.
    server.on("GET", path, [body, etag](const httplib::Request& req, httplib::Response& res) {
      raw_ranges(req);
      if (!etag.empty()) res.set_header("ETag", "\"" + etag + "\"");
      std::string range = req.get_header_value("Range");
      if (range.empty()) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      size_t from = std::stoul(range.substr(6));
      if (from >= body.size()) {
        res.status = 416;
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                                          std::to_string(body.size()));
      res.set_content(body.substr(from), "application/octet-stream");
    });
  }
  // Writes the string to a temporary file because sha256_file reads from a path.
  static std::string sha(const std::string& s) {
    testkit::TempDir d;
    std::ofstream(d.path() / "f", std::ios::binary) << s;
    return download::sha256_file(d.path() / "f");
  }
  // Paths are patterns, so the dots are escaped.
  static constexpr const char* MODEL_PATH = "/Xenova/multilingual-e5-small/resolve/main/onnx/model_quantized\\.onnx";
  static constexpr const char* TOK_PATH = "/Xenova/multilingual-e5-small/resolve/main/tokenizer\\.json";
  testkit::FakeHttpServer server;
  std::optional<ScopedEnv> env_;
  std::string model, tok;
  // The partial model file kept between attempts.
  fs::path part = embed::model_dir() / "model.part";
};

TEST_F(EmbedDownload, CompleteWithProgressUserAgentAndChecksum) {
  // The model's ETag is its checksum; the tokenizer has none.
  serve(MODEL_PATH, model, sha(model));
  serve(TOK_PATH, tok, "");
  std::vector<std::string> lines;
  ASSERT_TRUE(embed::download([&](const std::string& l) { lines.push_back(l); }));
  EXPECT_EQ(slurp(embed::model_dir() / "model.onnx"), model);
  EXPECT_EQ(slurp(embed::model_dir() / "tokenizer.json"), tok);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "e5 model.onnx: 100%"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "e5 tokenizer.json: 100%"), lines.end());
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("user-agent"), "KelvoryAssistant");
  EXPECT_TRUE(embed::available());
  EXPECT_EQ(embed::embed({"x"}).size(), size_t(embed::DIM));
  auto st = embed::status();
  EXPECT_EQ(st["ready"], true);
  // done and total are the model's byte count.
  EXPECT_EQ(st["done"], model.size());
  EXPECT_EQ(st["total"], model.size());
  // Present files are not fetched again.
  server.clear();
  // Both files exist now, so the call makes no request at all.
  EXPECT_TRUE(embed::download());
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(EmbedDownload, CutHalfwayThenResumed) {
  serve(TOK_PATH, tok, "");
  const size_t half = model.size() / 2;
  // 1.5 seconds is shorter than the 4-second pause below, so the first attempt stalls out.
  embed::testing::set_download_stall_timeout(1.5);
  bool cut = true;
  server.on("GET", MODEL_PATH, [&](const httplib::Request& req, httplib::Response& res) {
    raw_ranges(req);
    std::string range = req.get_header_value("Range");
    if (cut) {
      cut = false;
      res.set_header("Content-Length", std::to_string(model.size()));
      // The first answer promises the full length, sends bytes up to half, then sleeps past the
      // stall timeout and aborts.
      res.set_content_provider(model.size(), "application/octet-stream",
                               [&](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off < half) return sink.write(model.data() + off, half - off);
                                 std::this_thread::sleep_for(std::chrono::seconds(4));
                                 return false;
                               });
      return;
    }
    // The retry resumes from the bytes kept in the part file.
    EXPECT_EQ(range, "bytes=" + std::to_string(half) + "-");
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(half) + "-" + std::to_string(model.size() - 1) + "/" +
                                        std::to_string(model.size()));
    res.set_content(model.substr(half), "application/octet-stream");
  });
  EXPECT_THROW(embed::download(), Timeout);
  EXPECT_FALSE(fs::exists(embed::model_dir() / "model.onnx"));
  // The timeout keeps the half already received.
  EXPECT_EQ(fs::file_size(part), half);
  EXPECT_TRUE(embed::status()["error"].is_string());
  ASSERT_TRUE(embed::download());
  EXPECT_EQ(slurp(embed::model_dir() / "model.onnx"), model);
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(EmbedDownload, WrongBytesLeaveNeitherTargetNorPart) {
  serve(TOK_PATH, tok, "");
  std::string wrong = model;
  // Flips bits in one byte, so the body keeps its size but not its checksum.
  wrong[wrong.size() / 2] ^= 0x5a;
  // In the first case the bytes fail an ETag checksum; in the second there is no ETag, and the
  // bytes are not a model, which is caught only when loading.
  struct Case {
    const char* name;
    std::string body, etag;
    const char* error;
  } cases[] = {
      {"declared checksum differs", wrong, sha(model), "checksum mismatch"},
      {"no checksum, bytes do not load", std::string(4096, 'z'), "", "model does not load"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve(MODEL_PATH, c.body, c.etag);
    try {
      embed::download();
      ADD_FAILURE() << "accepted";
    } catch (const download::DownloadError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // Either failure removes both the target and the part file and records the message in status.
    EXPECT_FALSE(fs::exists(embed::model_dir() / "model.onnx"));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(embed::status()["error"], c.error);
    EXPECT_FALSE(embed::ready());
  }
}

TEST_F(EmbedDownload, RefusedRangeStartsFromZeroAndRevisionIsASetting) {
  // E5_REVISION replaces main in the download paths.
  ScopedEnv rev("E5_REVISION", "0123abcd");
  const std::string path = "/Xenova/multilingual-e5-small/resolve/0123abcd/onnx/model_quantized\\.onnx";
  serve(path, model, sha(model));
  serve("/Xenova/multilingual-e5-small/resolve/0123abcd/tokenizer\\.json", tok, "");
  fs::create_directories(embed::model_dir());
  // A part file longer than the model makes the resume request start past the end, so the server
  // answers 416.
  std::ofstream(part, std::ios::binary) << model << "extra bytes past the end";
  ASSERT_TRUE(embed::download());
  EXPECT_EQ(slurp(embed::model_dir() / "model.onnx"), model);
  auto reqs = server.requests("GET", path);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].header("range"), "");
  // After the 416 the model is fetched again without a Range header, from byte zero.
  EXPECT_EQ(reqs[1].header("range"), "");
}

}  // namespace
}  // namespace kelvory
