/*
 * Turns texts into unit-length vectors with an ONNX model and a tokenizer kept under
 * HOME/models/e5, loading ONNX Runtime at run time with dlopen. _runtime loads each library file
 * once. _model builds the tokenizer and a Session once per process behind a once_flag; when
 * loading fails it records the files' signature, and available then reports false until the files
 * change. embed adds a query or passage prefix, tokenizes, batches texts by length and mean-pools
 * the model output. download fetches missing files, tokenizer first, checks each one, and
 * publishes progress in shared state that status reads; install registers these functions with
 * msg_index.
 */
#include "memory/embed.h"

#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <numeric>
#include <thread>

#include "core/config.h"
#include "core/native_lib.h"
#include "core/paths.h"
#include "core/resources.h"
#include "core/util/download.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "memory/msg_index.h"
#include "memory/tokenizer.h"

namespace kelvory::embed {
namespace {

// ---- runtime

struct Runtime {
  void* handle = nullptr;
  const OrtApi* api = nullptr;
  fs::path file;
};

std::mutex g_rt_mu;
std::map<fs::path, Runtime> g_rt;  // loaded runtimes by file, never unloaded (stable addresses)
std::set<fs::path> g_rt_bad;       // files that failed to load (not tried again)

// find_runtime runs before the lock is taken. Results are remembered per file, so a file that
// failed is never opened again. The returned pointer stays valid because entries are never removed
// from g_rt.
const Runtime* _runtime() {
  auto file = find_runtime();
  std::lock_guard lock(g_rt_mu);
  if (!file) return nullptr;
  if (auto it = g_rt.find(*file); it != g_rt.end()) return &it->second;
  if (g_rt_bad.count(*file)) return nullptr;
  // RTLD_NOW resolves all symbols at load, so a broken library fails here and not at first use.
  // RTLD_LOCAL keeps its symbols private.
  void* h = ::dlopen(file->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    log::warn("embed: cannot load the runtime {}: {}", file->string(), e ? e : "?");
    g_rt_bad.insert(*file);
    return nullptr;
  }
  using GetBase = const OrtApiBase* (*)();
  auto get = reinterpret_cast<GetBase>(::dlsym(h, "OrtGetApiBase"));
  // GetApi gives null when the library lacks the API version this code was built for. That case is
  // treated like a load failure, and the handle is closed.
  const OrtApi* api = get ? get()->GetApi(ORT_API_VERSION) : nullptr;
  if (!api) {
    log::warn("embed: the runtime {} lacks API version {}", file->string(), ORT_API_VERSION);
    ::dlclose(h);
    g_rt_bad.insert(*file);
    return nullptr;
  }
  auto& rt = g_rt[*file] = Runtime{h, api, *file};
  log::info("embed: runtime loaded from {}", file->string());
  return &rt;
}

class OrtFailure : public Error {
 public:
  using Error::Error;
  const char* type() const noexcept override { return "RuntimeError"; }
};

// A null status means success. Otherwise the message is copied, the status released, and an
// OrtFailure thrown.
void _check(const OrtApi* api, OrtStatus* st) {
  if (!st) return;
  std::string msg = api->GetErrorMessage(st);
  api->ReleaseStatus(st);
  throw OrtFailure(msg);
}

// One inference session with its input names; released with the object.
class Session {
 public:
  // Every runtime call goes through _check, so any failure throws from the constructor. OptsGuard
  // releases the options on both paths. Intra-op threads are capped by THREADS and the core count,
  // and spinning is off so idle workers do not busy-wait.
  Session(const Runtime& rt, const fs::path& model) : api_(rt.api) {
    _check(api_, api_->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "kelvory-embed", &env_));
    OrtSessionOptions* opts = nullptr;
    _check(api_, api_->CreateSessionOptions(&opts));
    struct OptsGuard {
      const OrtApi* a;
      OrtSessionOptions* o;
      ~OptsGuard() { a->ReleaseSessionOptions(o); }
    } guard{api_, opts};
    int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    _check(api_, api_->SetIntraOpNumThreads(opts, std::min(THREADS, cores)));
    _check(api_, api_->SetInterOpNumThreads(opts, 1));
    _check(api_, api_->AddSessionConfigEntry(opts, "session.intra_op.allow_spinning", "0"));
    _check(api_, api_->AddSessionConfigEntry(opts, "session.inter_op.allow_spinning", "0"));
    _check(api_, api_->SetSessionGraphOptimizationLevel(opts, ORT_ENABLE_ALL));
    _check(api_, api_->CreateSession(env_, model.c_str(), opts, &session_));
    OrtAllocator* alloc = nullptr;
    _check(api_, api_->GetAllocatorWithDefaultOptions(&alloc));
    size_t n = 0;
    _check(api_, api_->SessionGetInputCount(session_, &n));
    for (size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      _check(api_, api_->SessionGetInputName(session_, i, alloc, &name));
      // Each name is copied into a std::string before being freed with the allocator that produced
      // it.
      inputs_.emplace_back(name);
      _check(api_, api_->AllocatorFree(alloc, name));
    }
    char* out = nullptr;
    _check(api_, api_->SessionGetOutputName(session_, 0, alloc, &out));
    output_ = out;
    _check(api_, api_->AllocatorFree(alloc, out));
    // Only input_ids, attention_mask and token_type_ids can be fed, and input_ids is required. Any
    // other model is rejected at construction.
    for (const auto& in : inputs_)
      if (in != "input_ids" && in != "attention_mask" && in != "token_type_ids")
        throw ValueError("the model asks for an unknown input: " + in);
    if (std::find(inputs_.begin(), inputs_.end(), "input_ids") == inputs_.end())
      throw ValueError("the model has no input_ids input");
    _check(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_));
  }
  ~Session() {
    if (mem_) api_->ReleaseMemoryInfo(mem_);
    if (session_) api_->ReleaseSession(session_);
    if (env_) api_->ReleaseEnv(env_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ids and mask: rows × cols. Returns rows × DIM mean-pooled, normalised vectors.
  std::vector<float> run(std::vector<std::int64_t>& ids, std::vector<std::int64_t>& mask, size_t rows,
                         size_t cols) const {
    // Each input the model declared is fed in its declared order: ids, mask, or all-zero token
    // types, each as int64 with shape rows × cols. The tensors wrap the callers' buffers, which
    // must stay alive until Run returns.
    std::vector<std::int64_t> types(ids.size(), 0);
    std::int64_t shape[2] = {std::int64_t(rows), std::int64_t(cols)};
    std::vector<OrtValue*> vals;
    std::vector<const char*> names;
    OrtValue* out = nullptr;
    auto release = [&] {
      for (auto* v : vals) api_->ReleaseValue(v);
      if (out) api_->ReleaseValue(out);
    };
    try {
      for (const auto& in : inputs_) {
        std::vector<std::int64_t>& data = in == "input_ids" ? ids : in == "attention_mask" ? mask : types;
        OrtValue* v = nullptr;
        _check(api_, api_->CreateTensorWithDataAsOrtValue(mem_, data.data(), data.size() * sizeof(std::int64_t),
                                                          shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &v));
        vals.push_back(v);
        names.push_back(in.c_str());
      }
      const char* out_name = output_.c_str();
      _check(api_, api_->Run(session_, nullptr, names.data(), vals.data(), vals.size(), &out_name, 1, &out));
      OrtTensorTypeAndShapeInfo* info = nullptr;
      _check(api_, api_->GetTensorTypeAndShape(out, &info));
      size_t dims = 0;
      ONNXTensorElementDataType et{};
      OrtStatus* st = api_->GetDimensionsCount(info, &dims);
      std::vector<std::int64_t> d(dims);
      if (!st) st = api_->GetDimensions(info, d.data(), dims);
      if (!st) st = api_->GetTensorElementType(info, &et);
      api_->ReleaseTensorTypeAndShapeInfo(info);
      _check(api_, st);
      // The output must be float with shape rows × cols × DIM. Anything else throws before the
      // data is read.
      if (dims != 3 || d[0] != std::int64_t(rows) || d[1] != std::int64_t(cols) || d[2] != DIM ||
          et != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        throw ValueError("the model's output has the wrong shape");
      float* h = nullptr;
      _check(api_, api_->GetTensorMutableData(out, reinterpret_cast<void**>(&h)));
      std::vector<float> res(rows * DIM, 0.f);
      // Mean pooling sums the vectors of tokens whose mask is 1, divides by their count and scales
      // to unit length. The 1e-6 floors keep an all-padding row or a zero vector from dividing by
      // zero. For example, token vectors (1,0) and (3,0) average to (2,0) and normalise to (1,0).
      for (size_t r = 0; r < rows; ++r) {
        double acc[DIM] = {};
        double count = 0;
        for (size_t c = 0; c < cols; ++c) {
          if (!mask[r * cols + c]) continue;
          const float* x = h + (r * cols + c) * DIM;
          for (int k = 0; k < DIM; ++k) acc[k] += x[k];
          count += 1;
        }
        count = std::max(count, 1e-6);
        double norm = 0;
        for (int k = 0; k < DIM; ++k) {
          acc[k] /= count;
          norm += acc[k] * acc[k];
        }
        norm = std::max(std::sqrt(norm), 1e-6);
        for (int k = 0; k < DIM; ++k) res[r * DIM + k] = float(acc[k] / norm);
      }
      // release runs on both the normal and the throwing path, so no OrtValue outlives the call.
      release();
      return res;
    } catch (...) {
      release();
      throw;
    }
  }

 private:
  const OrtApi* api_;
  OrtEnv* env_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* mem_ = nullptr;
  std::vector<std::string> inputs_;
  std::string output_;
};

// ---- the process-wide model

struct Model {
  // Shared pointers let an embed call keep using a model even after testing::reset clears g_model.
  std::shared_ptr<const tokenizer::Tokenizer> tok;
  std::shared_ptr<const Session> session;
};

std::mutex g_model_mu;
// Held by pointer because a std::once_flag cannot be reset; testing::reset swaps in a fresh one.
auto g_once = std::make_unique<std::once_flag>();
std::shared_ptr<const Model> g_model;
std::optional<std::string> g_failed_sig;  // files' signature at the last failed load
// Counts every Session built, including the probe sessions of downloaded-model checks.
std::atomic<int> g_sessions{0};
// When true, _embed_with sorts texts by token count before batching.
std::atomic<bool> g_sort{true};

// Sizes and modification times of both files: a new download changes it.
std::string _signature() {
  // Builds "size:sec.nsec;" for each of the two files. It is empty when either file cannot be
  // stat-ed.
  std::string sig;
  for (const char* f : {MODEL_FILE, TOKENIZER_FILE}) {
    struct stat st {};
    if (::stat((model_dir() / f).c_str(), &st) != 0) return {};
    sig += std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return sig;
}

// Throws NotFound without a runtime; tokenizer and session errors propagate. The model returned is
// not stored here.
std::shared_ptr<const Model> _load_files(const fs::path& model_file, const fs::path& tok_file) {
  const Runtime* rt = _runtime();
  if (!rt) throw NotFound("the embedding runtime was not found: set ONNXRUNTIME_PATH or run scripts/setup");
  auto m = std::make_shared<Model>();
  m->tok = tokenizer::load(tok_file);
  m->session = std::make_shared<Session>(*rt, model_file);
  ++g_sessions;
  return m;
}

// The fast path returns the loaded model under the lock. Otherwise one thread runs the loader
// while the others wait on the same flag. If the loader throws, the flag stays unset: the thrower
// gets the exception, and a waiting or later caller runs the loader again.
std::shared_ptr<const Model> _model() {
  std::once_flag* once;
  {
    std::lock_guard lock(g_model_mu);
    if (g_model) return g_model;
    once = g_once.get();
  }
  std::call_once(*once, [] {
      // The signature is taken before loading, so it describes the files that failed.
      std::string sig = _signature();
      try {
        auto m = _load_files(model_dir() / MODEL_FILE, model_dir() / TOKENIZER_FILE);
        std::lock_guard lock(g_model_mu);
        g_model = m;
        g_failed_sig.reset();
      } catch (const std::exception& e) {
        log::failure("embed: model load", e);
        std::lock_guard lock(g_model_mu);
        g_failed_sig = sig;
        throw;  // the flag stays unset: a later call tries again
      }
    });
  std::lock_guard lock(g_model_mu);
  if (!g_model) throw ValueError("the embedding model is not loaded");
  return g_model;
}

// The first MAX_CHARS code points of valid UTF-8.
std::string _cut(std::string_view s) {
  std::string t = text::sanitize_utf8(s);
  size_t cps = 0, i = 0;
  while (i < t.size() && cps < MAX_CHARS) {
    unsigned char c = std::uint8_t(t[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++cps;
  }
  t.resize(std::min(i, t.size()));
  return t;
}

std::vector<float> _embed_with(const Model& m, const std::vector<std::string>& texts, std::string_view kind) {
  // Any kind other than "query" gets the passage prefix. Encodings are capped at MAX_TOKENS.
  std::string prefix = kind == "query" ? "query: " : "passage: ";
  std::vector<std::vector<std::int64_t>> toks(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) toks[i] = m.tok->encode(prefix + _cut(texts[i]), MAX_TOKENS);
  std::vector<size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  if (g_sort)  // similar lengths share a batch: less padding
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return toks[a].size() < toks[b].size(); });
  std::vector<float> out(texts.size() * DIM);
  // Each batch of up to BATCH texts is padded to its longest member with pad_id and mask 0. cols
  // starts at 1 so an empty encoding still gives a valid shape. For example, lengths 3 and 5 give
  // a 2 × 5 batch in which the first row's last two mask entries are 0.
  for (size_t b = 0; b < order.size(); b += BATCH) {
    size_t end = std::min(order.size(), b + BATCH), rows = end - b, cols = 1;
    for (size_t i = b; i < end; ++i) cols = std::max(cols, toks[order[i]].size());
    std::vector<std::int64_t> ids(rows * cols, m.tok->pad_id()), mask(rows * cols, 0);
    for (size_t r = 0; r < rows; ++r) {
      const auto& t = toks[order[b + r]];
      std::copy(t.begin(), t.end(), ids.begin() + std::ptrdiff_t(r * cols));
      std::fill_n(mask.begin() + std::ptrdiff_t(r * cols), t.size(), 1);
    }
    auto v = m.session->run(ids, mask, rows, cols);
    // Rows are copied back through order, so out keeps the caller's text order whether or not the
    // texts were sorted.
    for (size_t r = 0; r < rows; ++r)
      std::copy_n(v.begin() + std::ptrdiff_t(r * DIM), DIM, out.begin() + std::ptrdiff_t(order[b + r] * DIM));
  }
  return out;
}

// ---- download state, read by the status endpoint

struct DownloadState {
  // Progress of the current or last download, guarded by g_dl_mu. download() resets it when it
  // starts, and the last error stays until the next download.
  bool active = false;
  std::string file;
  std::uint64_t done = 0, total = 0;
  std::optional<std::string> error;
};
std::mutex g_dl_mu;
DownloadState g_dl;
std::mutex g_fetch_mu;  // one download() at a time
bool g_spawned = false;  // a start_download() thread runs
// Stall timeout passed to each fetch; testing can change it.
std::atomic<double> g_stall{download::STALL_TIMEOUT};

// The fetched model must load and give a unit vector of DIM numbers for a probe text.
void _check_model(const fs::path& part, const fs::path& tok_file) {
  // Builds a separate model from the downloaded part and the tokenizer, embeds one probe text, and
  // requires DIM finite values whose squared sum is within 1e-3 of 1. g_model is not touched. Any
  // failure becomes a DownloadError.
  try {
    auto m = _load_files(part, tok_file);
    auto v = _embed_with(*m, {"probe"}, "query");
    double norm = 0;
    for (float x : v) norm += double(x) * x;
    if (v.size() != size_t(DIM) || !std::isfinite(norm) || std::abs(norm - 1.0) > 1e-3)
      throw ValueError("wrong probe vector");
  } catch (const std::exception& e) {
    log::failure("embed: downloaded model check", e);
    throw download::DownloadError("model does not load", true);
  }
}

void _download(const Progress& progress);

}  // namespace

fs::path model_dir() { return paths::HOME / "models" / "e5"; }

// Only checks that both files exist as regular files, not that they load.
bool ready() {
  std::error_code ec;
  return fs::is_regular_file(model_dir() / MODEL_FILE, ec) && fs::is_regular_file(model_dir() / TOKENIZER_FILE, ec);
}

// False without files or a runtime, and true once a model is loaded. Otherwise it is false only
// while the files' signature equals the one recorded at the last failed load, so replacing a file
// allows another try.
bool available() {
  if (!ready() || !_runtime()) return false;
  std::lock_guard lock(g_model_mu);
  if (g_model) return true;
  return !(g_failed_sig && *g_failed_sig == _signature());
}

std::optional<fs::path> find_runtime() { return native_lib::find("ONNXRUNTIME_PATH", RUNTIME_NPM_DIR, RUNTIME_LIB); }

// Reads repo, revision (main by default) and the file list from the embedded resource. A non-empty
// E5_REVISION setting overrides the revision, and at() throws when repo, files or a field is
// missing.
Source source() {
  Source s;
  auto raw = resources::get("models/e5.json");
  if (!raw) throw IoError("embed: resource models/e5.json is not embedded");
  json j = json::parse(*raw);
  s.repo = j.at("repo").get<std::string>();
  s.revision = j.value("revision", std::string("main"));
  std::string pin = text::strip(config::get(config::effective_env(), "E5_REVISION"));
  if (!pin.empty()) s.revision = pin;
  for (const auto& f : j.at("files")) s.files.emplace_back(f.at("path").get<std::string>(), f.at("name").get<std::string>());
  return s;
}

// Trailing slashes on the base are dropped so the join has exactly one, giving
// base/repo/resolve/revision/path. Only the revision is escaped.
std::string file_url(const Source& s, const std::string& path) {
  std::string base = config::get(config::effective_env(), "MODELS_BASE_URL", DEFAULT_MODELS_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + s.repo + "/resolve/" + http::escape(s.revision) + "/" + path;
}

// g_fetch_mu serialises downloads, so a caller that waited returns true at once when the files are
// already there. The error text is stored in g_dl before rethrowing so status can show it. Success
// clears the failure signature.
bool download(const Progress& progress) {
  std::lock_guard fetch_lock(g_fetch_mu);
  if (ready()) return true;
  {
    std::lock_guard lock(g_dl_mu);
    g_dl = DownloadState{};
    g_dl.active = true;
  }
  std::optional<std::string> err;
  std::exception_ptr eptr;
  try {
    _download(progress);
  } catch (const std::exception& e) {
    err = e.what();
    eptr = std::current_exception();
  }
  {
    std::lock_guard lock(g_dl_mu);
    g_dl.active = false;
    g_dl.error = err;
  }
  if (err) std::rethrow_exception(eptr);
  {
    std::lock_guard lock(g_model_mu);
    g_failed_sig.reset();  // new files: a load may be tried again
  }
  return ready();
}

namespace {
// Files that already exist are skipped, so a repeated call fetches only what is missing.
void _download(const Progress& progress) {
  if (!_runtime()) throw NotFound("the embedding runtime was not found: set ONNXRUNTIME_PATH or run scripts/setup");
  Source src = source();
  fs::path dir = model_dir();
  // The tokenizer first: the model's check needs it.
  std::stable_sort(src.files.begin(), src.files.end(),
                   [](const auto& a, const auto& b) { return a.second == TOKENIZER_FILE && b.second != TOKENIZER_FILE; });
  for (const auto& [path, name] : src.files) {
    fs::path target = dir / name;
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) continue;
    {
      std::lock_guard lock(g_dl_mu);
      g_dl.file = name;
      g_dl.done = g_dl.total = 0;
    }
    download::Options o;
    o.stall_timeout = g_stall.load();
    int last_pct = -1;
    // Shared state is updated on every call, but progress is called only when the whole percent
    // changes. For example, 512 of 2048 bytes reports 25%, and a total of 0 reports nothing.
    o.progress = [&, name = name](std::uint64_t done, std::uint64_t total) {
      {
        std::lock_guard lock(g_dl_mu);
        g_dl.done = done;
        g_dl.total = total;
      }
      if (!total || !progress) return;
      int pct = int(done * 100 / total);
      if (pct == last_pct) return;
      last_pct = pct;
      progress(fmt::format("e5 {}: {}%", name, pct));
    };
    if (name == TOKENIZER_FILE) {
      // The tokenizer part must load with tokenizer::load; otherwise the fetch fails with a
      // DownloadError.
      o.verify = [](const fs::path& part) {
        try {
          tokenizer::load(part);
        } catch (const std::exception& e) {
          log::failure("embed: downloaded tokenizer check", e);
          throw download::DownloadError("tokenizer does not load", true);
        }
      };
    } else if (name == MODEL_FILE) {
      // The model is checked against the tokenizer in dir, which the sort has fetched earlier in
      // this loop when it was missing.
      o.verify = [dir](const fs::path& part) { _check_model(part, dir / TOKENIZER_FILE); };
    }
    download::fetch(file_url(src, path), target, o);
  }
}
}  // namespace

// Returns at once while a download is active or a thread is already spawned. Setting g_spawned
// under the same lock keeps two callers from both spawning. The thread logs errors instead of
// throwing and clears g_spawned when it ends.
void start_download() {
  {
    std::lock_guard lock(g_dl_mu);
    if (g_dl.active || g_spawned) return;
    g_spawned = true;
  }
  threads::spawn("e5-download", [] {
    try {
      if (download()) log::info("embed: модель e5 скачана");
    } catch (const std::exception& e) {
      log::failure("embed", e);
    }
    std::lock_guard lock(g_dl_mu);
    g_spawned = false;
  });
}

// Empty input returns empty without loading the model. Otherwise the result holds texts.size() ×
// DIM floats, with row i for text i.
std::vector<float> embed(const std::vector<std::string>& texts, std::string_view kind) {
  if (texts.empty()) return {};
  auto m = _model();
  return _embed_with(*m, texts, kind);
}

// Gives ready, available and runtime flags plus the download fields. file and error are null when
// not set.
json status() {
  json j = json::object();
  j["ready"] = ready();
  j["available"] = available();
  j["runtime"] = _runtime() != nullptr;
  std::lock_guard lock(g_dl_mu);
  j["active"] = g_dl.active;
  j["file"] = g_dl.file.empty() ? json(nullptr) : json(g_dl.file);
  j["done"] = g_dl.done;
  j["total"] = g_dl.total;
  j["error"] = g_dl.error ? json(*g_dl.error) : json(nullptr);
  return j;
}

// msg_index gets lambdas that call back into this file. Its download reports false without a
// runtime and fetches nothing.
void install() {
  msg_index::Embedder e;
  e.available = [] { return available(); };
  e.ready = [] { return ready(); };
  // Without the runtime a model could not be checked nor used: nothing is fetched.
  e.download = [](const msg_index::Progress& p) { return find_runtime() && download(p); };
  e.embed = [](const std::vector<std::string>& texts, std::string_view kind) { return embed(texts, kind); };
  msg_index::set_embedder(std::move(e));
}

namespace testing {
// Replaces the once flag together with the model and failure signature, so the next _model call
// loads from scratch.
void reset() {
  std::lock_guard lock(g_model_mu);
  g_model.reset();
  g_failed_sig.reset();
  g_once = std::make_unique<std::once_flag>();
}
int sessions_created() { return g_sessions.load(); }
void set_sort_by_length(bool on) { g_sort = on; }
// A non-positive value restores download::STALL_TIMEOUT.
void set_download_stall_timeout(double seconds) { g_stall = seconds > 0 ? seconds : download::STALL_TIMEOUT; }
// Polls every 10 ms until no download is active and no spawned thread remains. It returns false
// once the deadline passes.
bool wait_download(double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    {
      std::lock_guard lock(g_dl_mu);
      if (!g_dl.active && !g_spawned) return true;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace testing

}  // namespace kelvory::embed
