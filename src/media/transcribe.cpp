/*
 * Runs local speech recognition and OCR as external programs and caches their text on disk. voice
 * and ocr first look for a cache file from cache_file. On a miss they run ffmpeg then whisper-cli,
 * or tesseract with one PNG retry, and _store writes the collapsed output even when it is empty.
 * resolve finds the programs and the model path, available checks that they exist, and
 * download_model fetches the model on a detached thread. That thread reports progress into g_dl,
 * which status reads under g_dl_mu. The time limits sit in atomics that the testing functions can
 * shorten.
 */
#include "media/transcribe.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/paths.h"
#include "core/util/download.h"
#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace kelvory::transcribe {
namespace {

using Clock = std::chrono::steady_clock;

// Each run reads these with load(), so a change from the testing setters applies to the next run
// without any locking.
std::atomic<double> g_voice_timeout{VOICE_TIMEOUT};
std::atomic<double> g_stall_timeout{DOWNLOAD_STALL_TIMEOUT};
std::atomic<double> g_ocr_timeout{OCR_TIMEOUT};

// The one download of this process, read by the status endpoint.
struct DownloadState {
  bool active = false;
  std::uint64_t done = 0;
  // Starts at MODEL_SIZE and is replaced by the reported total once the progress callback passes a
  // non-zero one.
  std::uint64_t total = MODEL_SIZE;
  std::optional<std::string> error;
};
// g_dl_mu guards every field of g_dl; both the download thread's progress callback and status()
// take it.
std::mutex g_dl_mu;
DownloadState g_dl;

// A private temporary folder, removed with the object.
class _TmpDir {
 public:
  // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only permissions; the
  // filled-in template becomes the path.
  _TmpDir() {
    std::string tmpl = (fs::temp_directory_path() / "kelvory-media-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw IoError(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
  }
  // Errors go into ec so the destructor never throws.
  ~_TmpDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

// An empty path counts as no file, and the error-code form keeps a permission error from throwing.
bool _is_file(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::is_regular_file(p, ec);
}

std::string _sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return text::hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// A cached text: trimmed, nullopt when empty. `hit` tells whether the cache file exists.
std::optional<std::string> _cached(const fs::path& file, bool& hit) {
  // An empty or blank cache file is still a hit that yields nullopt, so input with nothing
  // recognised is not run again.
  auto t = json_store::read_text(file);
  hit = t.has_value();
  if (!t) return std::nullopt;
  std::string s = text::strip(*t);
  if (s.empty()) return std::nullopt;
  return s;
}

// Collapses the program's output, stores it (also when empty: nothing recognised is not retried).
std::optional<std::string> _store(const fs::path& file, std::string_view out) {
  // Invalid UTF-8 is sanitised before whitespace is collapsed, and the file is written with mode
  // 0600.
  std::string s = text::collapse_ws(text::sanitize_utf8(out));
  json_store::write_atomic(file, s, 0600, false);
  if (s.empty()) return std::nullopt;
  return s;
}

// Folders of programs shipped with the application, found from the running executable's own path.
// The list is empty when that path cannot be read.
std::vector<fs::path> _app_bin_dirs() {
  std::vector<fs::path> dirs;
  fs::path exe;
#ifdef __APPLE__
  char buf[4096];
  uint32_t size = sizeof buf;
  // _NSGetExecutablePath returns non-zero when the buffer is too small, which leaves exe empty.
  if (_NSGetExecutablePath(buf, &size) == 0) exe = fs::path(buf);
#else
  std::error_code ec;
  // /proc/self/exe links to the running executable. On failure ec is set and exe stays empty.
  exe = fs::read_symlink("/proc/self/exe", ec);
#endif
  if (exe.empty()) return dirs;
  fs::path dir = exe.parent_path();
#ifdef __APPLE__
  // Inside the bundle: Contents/MacOS/<exe>; the resource folder is Contents/Resources.
  fs::path contents = dir.parent_path();
  dirs.push_back(contents / "Resources" / "bin");
  dirs.push_back(contents / "Frameworks" / "bin");
#else
  // On Linux the bundled programs sit in a bin folder beside the executable.
  dirs.push_back(dir / "bin");
#endif
  return dirs;
}

// Returns a non-empty string member of an object. A missing key, another type or an empty string
// all give nullopt, so an empty setting counts as unset.
std::optional<std::string> _str(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::string _file_name(const fs::path& p) { return p.filename().string(); }

// GGML_BACKEND_PATH for whisper-cli: one libggml-cpu-*.so next to the program.
std::optional<fs::path> _backend_for(const fs::path& bin) {
  // Only the program's own folder is searched, and a listing error ends the loop with the names
  // collected so far.
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(bin.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string n = _file_name(it->path());
    if (text::starts_with(n, "libggml-cpu-") && text::ends_with(n, ".so")) names.push_back(n);
  }
  // With no candidates this is nullopt, and the caller then sets no GGML_BACKEND_PATH.
  auto pick = choose_backend(names, cpu_brand());
  if (!pick) return std::nullopt;
  return bin.parent_path() / *pick;
}

// Languages and TESSDATA_PREFIX from a tessdata folder beside the program's folder.
std::pair<std::string, std::vector<std::string>> _ocr_langs(const fs::path& tesseract) {
  // For /app/bin/tesseract this is /app/tessdata.
  fs::path data = tesseract.parent_path().parent_path() / "tessdata";
  std::error_code ec;
  // Without that folder, tesseract gets the default languages and no extra environment.
  if (!fs::is_directory(data, ec)) return {DEFAULT_OCR_LANGS, {}};
  std::vector<std::string> langs;
  for (auto it = fs::directory_iterator(data, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".traineddata") continue;
    std::string stem = it->path().stem().string();
    // osd holds orientation and script detection data rather than a language, so it is left out.
    if (stem != "osd" && !stem.empty()) langs.push_back(stem);
  }
  // Sorted so the language string is the same on every run: heb, rus and eng give eng+heb+rus.
  std::sort(langs.begin(), langs.end());
  // A folder with no language files still sets TESSDATA_PREFIX, together with the default
  // languages.
  std::string l = langs.empty() ? std::string(DEFAULT_OCR_LANGS) : text::join(langs, "+");
  return {l, {"TESSDATA_PREFIX=" + data.string()}};
}

struct OcrRun {
  bool ok = false;
  bool timed_out = false;
  std::string out;
};

// Writes the text to stdout, and page segmentation mode 6 reads the picture as one block of text.
// If the program cannot be started, the result has ok and timed_out both false.
OcrRun _tesseract(const fs::path& exe, const fs::path& image) {
  auto [langs, env] = _ocr_langs(exe);
  process::Options o;
  o.timeout = g_ocr_timeout.load();
  o.env = env;
  OcrRun r;
  try {
    auto res = process::run({exe.string(), fs::absolute(image).string(), "stdout", "-l", langs, "--psm", "6"}, o);
    r.timed_out = res.timed_out;
    r.ok = res.ok();
    r.out = std::move(res.out);
  } catch (const NotFound&) {
  }
  return r;
}

// The picture as PNG through the platform's converter; false when it cannot be converted.
bool _to_png(const fs::path& src, const fs::path& png) {
  // Every attempt shares the picture time limit. A program that cannot be started counts as a
  // failed attempt, not an error.
  process::Options o;
  o.timeout = IMAGE_CONVERT_TIMEOUT;
  auto attempt = [&](const std::vector<std::string>& argv) {
    try {
      auto r = process::run(argv, o);
      // Success needs both a clean exit and the PNG actually on disk.
      return r.ok() && _is_file(png);
    } catch (const NotFound&) {
      return false;
    }
  };
  std::string in = fs::absolute(src).string();
#ifdef __APPLE__
  // On macOS, sips is the only attempt.
  return attempt({"/usr/bin/sips", "-s", "format", "png", in, "--out", png.string()});
#else
  // The reader is named by the extension: ImageMagick otherwise trusts the file's own bytes and
  // would read a script format (MVG, MSL, SVG) passed off as a photo.
  static const std::pair<const char*, const char*> coders[] = {
      {".jpg", "jpeg"}, {".jpeg", "jpeg"}, {".png", "png"},   {".gif", "gif"},   {".bmp", "bmp"},
      {".tif", "tiff"}, {".tiff", "tiff"}, {".webp", "webp"}, {".heic", "heic"}, {".heif", "heic"}};
  // An extension missing from the table gets no coder, and the function then returns false without
  // running anything.
  std::string ext = text::lower(src.extension().string());
  const char* coder = nullptr;
  for (auto& [e, c] : coders)
    if (ext == e) coder = c;
  // ImageMagick gets the named reader, the first frame only, and PNG forced as the output. For
  // HEIC a failure here falls through to heif-convert.
  if (coder)
    if (auto convert = find_program("convert"))
      if (attempt({convert->string(), std::string(coder) + ":" + in + "[0]", "png:" + png.string()})) return true;
  if (ext == ".heic" || ext == ".heif")
    if (auto heif = find_program("heif-convert"))
      if (attempt({heif->string(), in, png.string()})) return true;
  return false;
#endif
}

// throw_timeout chooses between Timeout and a logged nullopt. Either way a timed-out run stores
// nothing, so a later call tries again.
std::optional<std::string> _ocr(const fs::path& src, const std::string& cache_key, bool throw_timeout) {
  fs::path cache = cache_file(paths::OCR_CACHE, cache_key);
  bool hit = false;
  auto cached = _cached(cache, hit);
  // A hit is returned even if the source file is gone.
  if (hit) return cached;
  auto exe = find_program("tesseract");
  // A missing tesseract or source gives nullopt and caches nothing.
  if (!exe || !_is_file(src)) return std::nullopt;
  auto timed_out = [&] {
    if (throw_timeout) throw Timeout("OCR timed out after " + std::to_string(int(g_ocr_timeout.load())) + " s");
    log::warn("ocr: time limit passed, picture skipped");
    return std::nullopt;
  };
  OcrRun r = _tesseract(*exe, src);
  if (r.timed_out) return timed_out();
  if (!r.ok) {
    // HEIC from mail and some WebP files: convert to PNG and try once more.
    _TmpDir tmp;
    // The PNG lives in a fresh temporary folder, removed when tmp leaves scope after the second
    // run has read it.
    fs::path png = tmp.path() / "i.png";
    if (!_to_png(src, png)) return std::nullopt;
    r = _tesseract(*exe, png);
    if (r.timed_out) return timed_out();
    if (!r.ok) return std::nullopt;
  }
  // Stored even when empty, so a picture without letters is not recognised again.
  return _store(cache, r.out);
}

fs::path _part_path(const fs::path& model) { return download::part_path(model); }

// Returns 0 when the file is missing or unreadable, which status reports as no partial bytes.
std::uint64_t _file_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : std::uint64_t(n);
}

// Runs on the download thread. Errors are recorded in g_dl.error rather than thrown, since nothing
// catches them on a detached thread. active is cleared last in every case, so a watcher that sees
// it false also sees the error.
void _download(const std::string& url, const fs::path& model) {
  try {
    download::Options o;
    o.stall_timeout = g_stall_timeout.load();
    o.expected_size = MODEL_SIZE;
    o.progress = [](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(g_dl_mu);
      g_dl.done = done;
      // A zero total means unknown, so the previous total is kept.
      if (total) g_dl.total = total;
    };
    download::fetch(url, model, o);
    log::info("transcribe: speech model downloaded");
  } catch (const std::exception& e) {
    log::failure("transcribe: model download", e);
    std::lock_guard lock(g_dl_mu);
    g_dl.error = e.what();
  }
  std::lock_guard lock(g_dl_mu);
  g_dl.active = false;
}

}  // namespace

// The key itself is the file name only when it is 1 to 200 bytes of valid UTF-8, with no leading
// dot, control bytes, DEL, slash or backslash. Any other key becomes k_ plus its SHA-256 hex:
// "msg42" gives msg42.txt, while "a/b" gives k_ followed by 64 hex digits.
fs::path cache_file(const fs::path& dir, const std::string& key) {
  bool plain = !key.empty() && key.size() <= 200 && key[0] != '.' && text::valid_utf8(key);
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') plain = false;
  return dir / ((plain ? key : "k_" + _sha256_hex(key)) + ".txt");
}

std::optional<fs::path> find_program(const std::string& name) {
  // A name containing a slash is rejected, so a caller cannot point outside the searched folders.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  for (auto& d : _app_bin_dirs()) {
    fs::path p = d / name;
    // The file must be a regular file that this process may execute.
    if (_is_file(p) && ::access(p.c_str(), X_OK) == 0) return p;
  }
#ifdef __APPLE__
  // On macOS only the bundled folders and /opt/homebrew/bin are searched; PATH is not consulted.
  fs::path brew = fs::path("/opt/homebrew/bin") / name;
  if (_is_file(brew) && ::access(brew.c_str(), X_OK) == 0) return brew;
  return std::nullopt;
#else
  return process::which(name);
#endif
}

// call_once runs the lookup once per process, even with concurrent callers. A failed lookup leaves
// the brand empty for the rest of the run.
std::string cpu_brand() {
  static std::once_flag once;
  static std::string brand;
  std::call_once(once, [] {
#ifdef __APPLE__
    try {
      process::Options o;
      o.timeout = CPU_QUERY_TIMEOUT;
      auto r = process::run({"/usr/sbin/sysctl", "-n", "machdep.cpu.brand_string"}, o);
      if (r.ok()) brand = text::strip(r.out);
    } catch (const std::exception&) {
    }
#else
    auto info = json_store::read_text("/proc/cpuinfo");
    if (!info) return;
    for (auto& line : text::split(*info, '\n')) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = text::strip(line.substr(0, colon));
      // The first line keyed "model name" or "Model" supplies the brand, and the lookup stops
      // there.
      if (key == "model name" || key == "Model") {
        brand = text::strip(line.substr(colon + 1));
        return;
      }
    }
#endif
  });
  return brand;
}

// Worked case: in "Apple M3 Pro", the M followed by 3 has a space on each side, so wanted is
// apple_m2_m3. File names are then searched in the order wanted, apple_m2_m3, apple_m4, apple_m1.
// If none matches, the first name in sorted order is returned.
std::optional<std::string> choose_backend(std::vector<std::string> candidates, std::string_view brand) {
  if (candidates.empty()) return std::nullopt;
  // Sorting makes the choice independent of the directory listing order.
  std::sort(candidates.begin(), candidates.end());
  // "M" and a number as a whole word.
  std::string wanted;
  for (size_t i = 0; i < brand.size(); ++i) {
    if (brand[i] != 'M') continue;
    bool start_ok = i == 0 || !(std::isalnum(static_cast<unsigned char>(brand[i - 1])) || brand[i - 1] == '_');
    size_t j = i + 1;
    while (j < brand.size() && std::isdigit(static_cast<unsigned char>(brand[j]))) ++j;
    bool end_ok = j == brand.size() || !(std::isalnum(static_cast<unsigned char>(brand[j])) || brand[j] == '_');
    // An M followed by a letter, as in "MacBook", or by digits and then a letter, as in "M1x", is
    // skipped and the scan goes on.
    if (!start_ok || j == i + 1 || !end_ok) continue;
    long long n = 0;
    text::parse_int(brand.substr(i + 1, j - i - 1), n);
    // 1 maps to apple_m1, 2 and 3 map to apple_m2_m3, and every other number maps to apple_m4.
    wanted = n == 1 ? "apple_m1" : (n == 2 || n == 3) ? "apple_m2_m3" : "apple_m4";
    break;
  }
  std::vector<std::string> order;
  if (!wanted.empty()) order.push_back(wanted);
  for (const char* n : {"apple_m2_m3", "apple_m4", "apple_m1"}) order.push_back(n);
  for (auto& name : order)
    for (auto& c : candidates)
      if (fs::path(c).filename().string().find(name) != std::string::npos) return c;
  return candidates.front();
}

std::optional<json> resolve(const json& cfg) {
  // A missing or non-object whisper section acts as an empty one, so every program then comes from
  // find_program.
  json conf = cfg.is_object() && cfg.contains("whisper") && cfg["whisper"].is_object() ? cfg["whisper"] : json::object();
  auto program = [&](const char* key, const char* name) -> std::optional<fs::path> {
    // A configured path that names no existing file is ignored silently in favour of the search.
    if (auto p = _str(conf, key); p && _is_file(*p)) return fs::absolute(*p);
    return find_program(name);
  };
  auto bin = program("bin", "whisper-cli");
  auto ffmpeg = program("ffmpeg", "ffmpeg");
  if (!bin || !ffmpeg) return std::nullopt;
  fs::path model = paths::HOME / "models" / MODEL_NAME;
  if (auto m = _str(conf, "model")) {
    // A configured model is used only when its file exists. Otherwise the default path under HOME
    // is kept, whether or not it has been downloaded.
    fs::path p = fs::path(*m).is_absolute() ? fs::path(*m) : paths::HOME / *m;
    if (_is_file(p)) model = p;
  }
  json s = json::object();
  s["bin"] = bin->string();
  s["ffmpeg"] = ffmpeg->string();
  s["model"] = model.string();
  return s;
}

void install() {
  config::set_whisper_resolver([](const json& cfg) { return resolve(cfg); });
}

// Each of the three settings must name an existing file.
bool available(const std::optional<json>& settings) {
  if (!settings) return false;
  for (const char* k : {"bin", "ffmpeg", "model"}) {
    auto p = _str(*settings, k);
    if (!p || !_is_file(*p)) return false;
  }
  return true;
}

json status(const std::optional<json>& settings) {
  std::optional<std::string> model = settings ? _str(*settings, "model") : std::nullopt;
  json j = json::object();
  j["binaries"] = settings.has_value();
  j["model"] = model && _is_file(*model);
  j["model_path"] = model ? json(*model) : json(nullptr);
  std::lock_guard lock(g_dl_mu);
  j["active"] = g_dl.active;
  j["done"] = g_dl.done;
  j["total"] = g_dl.total;
  j["error"] = g_dl.error ? json(*g_dl.error) : json(nullptr);
  // Bytes kept from an interrupted download: the next one resumes from there.
  j["partial"] = model && !g_dl.active ? json(_file_size(_part_path(*model))) : json(0);
  return j;
}

std::string model_url() {
  // Trailing slashes are removed so that a base ending in one or more slashes does not produce a
  // double slash.
  std::string base = config::get(config::effective_env(), "MODELS_BASE_URL", DEFAULT_MODELS_BASE_URL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + MODEL_REPO + "/resolve/main/" + MODEL_NAME;
}

void download_model(const std::optional<json>& settings) {
  if (!settings) throw ValueError("no_whisper");
  // Settings without a model fall back to the default model path under HOME.
  fs::path model = _str(*settings, "model").value_or((paths::HOME / "models" / MODEL_NAME).string());
  std::string url = model_url();
  {
    std::lock_guard lock(g_dl_mu);
    // A request while a download runs does nothing. Otherwise the state, including any earlier
    // error, is reset under the same lock, so two callers cannot both start a download.
    if (g_dl.active) return;
    g_dl = DownloadState{};
    g_dl.active = true;
  }
  try {
    // The lambda captures url and model by value, since the caller's locals end before the thread
    // does.
    std::thread([url, model] {
#ifndef __APPLE__
      pthread_setname_np(pthread_self(), "model-download");
#endif
      _download(url, model);
    }).detach();
  } catch (const std::exception& e) {
    std::lock_guard lock(g_dl_mu);
    g_dl.active = false;
    g_dl.error = e.what();
  }
}

namespace {

// `throwing`: a recognition that fails or times out throws (IoError, Timeout) instead of giving
// nullopt, so a caller can tell silence from failure.
std::optional<std::string> _voice(const fs::path& src, const std::string& cache_key,
                                  const std::optional<json>& settings, const std::function<bool()>& cancelled,
                                  bool throwing) {
  fs::path cache = cache_file(paths::VOICE_CACHE, cache_key);
  bool hit = false;
  auto cached = _cached(cache, hit);
  if (hit) return cached;
  // Missing files or settings give nullopt even in throwing mode.
  if (!_is_file(src) || !available(settings)) return std::nullopt;
  fs::path bin = _str(*settings, "bin").value();
  std::string ffmpeg = _str(*settings, "ffmpeg").value();
  std::string model = _str(*settings, "model").value();

  // The temporary folder holding the 16 kHz mono WAV is removed on every exit path, including
  // throws.
  _TmpDir tmp;
  fs::path wav = tmp.path() / "a.wav";
  process::Options conv;
  conv.timeout = CONVERT_AUDIO_TIMEOUT;
  conv.cancelled = cancelled;
  conv.max_output = 1 << 16;
  try {
    auto r = process::run({ffmpeg, "-y", "-loglevel", "error", "-i", fs::absolute(src).string(), "-ar", "16000", "-ac",
                           "1", wav.string()},
                          conv);
    if (!r.ok()) {
      if (throwing) {
        if (r.timed_out) throw Timeout("audio conversion timed out");
        throw IoError("audio conversion failed");
      }
      return std::nullopt;
    }
  } catch (const NotFound&) {
    if (throwing) throw;
    return std::nullopt;
  }

  process::Options o;
  o.timeout = g_voice_timeout.load();
  o.cancelled = cancelled;
  o.max_output = 16u << 20;
  // When a backend library is chosen, GGML_BACKEND_PATH points whisper-cli at it.
  if (auto backend = _backend_for(bin)) o.env.push_back("GGML_BACKEND_PATH=" + backend->string());
  process::Result r;
  try {
    // The language is detected automatically, and the output is plain text without timestamps.
    r = process::run({bin.string(), "-m", model, "-f", wav.string(), "-l", "auto", "--no-timestamps", "--no-prints"},
                     o);
  } catch (const NotFound&) {
    if (throwing) throw;
    return std::nullopt;
  }
  // The time-out is logged in both modes. Only a successful run reaches _store, so failed and
  // timed-out runs leave no cache file and are retried.
  if (r.timed_out) log::warn("transcribe: recognition time limit passed, nothing cached");
  if (!r.ok()) {
    if (throwing) {
      if (r.timed_out) throw Timeout("speech recognition timed out after " + std::to_string(int(g_voice_timeout.load())) + " s");
      throw IoError("speech recognition failed");
    }
    return std::nullopt;
  }
  return _store(cache, r.out);
}

}  // namespace

std::optional<std::string> voice(const fs::path& src, const std::string& cache_key,
                                 const std::optional<json>& settings, const std::function<bool()>& cancelled) {
  return _voice(src, cache_key, settings, cancelled, false);
}

std::optional<std::string> voice_or_throw(const fs::path& src, const std::string& cache_key,
                                          const std::optional<json>& settings) {
  return _voice(src, cache_key, settings, {}, true);
}

// Also true for a cached empty result, which ocr() returns as nullopt without running tesseract.
bool ocr_cached(const std::string& cache_key) {
  std::error_code ec;
  return fs::exists(cache_file(paths::OCR_CACHE, cache_key), ec);
}

std::optional<std::string> ocr(const fs::path& src, const std::string& cache_key) {
  return _ocr(src, cache_key, false);
}

std::optional<std::string> ocr_or_throw(const fs::path& src, const std::string& cache_key) {
  return _ocr(src, cache_key, true);
}

namespace testing {
// A zero or negative value restores the default.
void set_voice_timeout(double seconds) { g_voice_timeout = seconds > 0 ? seconds : VOICE_TIMEOUT; }
void set_ocr_timeout(double seconds) { g_ocr_timeout = seconds > 0 ? seconds : OCR_TIMEOUT; }
void set_download_stall_timeout(double seconds) {
  g_stall_timeout = seconds > 0 ? seconds : DOWNLOAD_STALL_TIMEOUT;
}
// Polls every 10 ms; giving up does not stop the download itself.
bool wait_download(double seconds) {
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    {
      std::lock_guard lock(g_dl_mu);
      if (!g_dl.active) return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace testing

}  // namespace kelvory::transcribe
