/*
 * Makes JPEG previews of pictures through an external converter program, with at most one
 * conversion per preview file at a time. preview() names the output by a digest of the picture's
 * path under the data folder and returns an existing non-empty file at once. Otherwise it takes a
 * per-path mutex from lock_for, checks again, and has a Converter write a temporary file that is
 * then renamed into place. SystemConverter runs sips on macOS and heif-convert or ImageMagick
 * elsewhere; check_run turns a failed or timed-out run into Error or Timeout.
 */
#include "media/images.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/process.h"
#include "core/util/text.h"

namespace kelvory::images {

namespace {

// Hex text of the MD5 digest of s. EVP_Digest sets n to the digest length, 16 bytes for MD5, so
// the result is 32 hex characters.
std::string md5_hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return text::hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// A time-out is checked before the exit code, so a killed run is thrown as Timeout. Any other
// failure becomes Error with the exit code and at most 200 characters of trimmed stderr.
void check_run(const std::string& what, const process::Result& r) {
  if (r.ok()) return;
  if (r.timed_out) throw Timeout(what + " timed out");
  throw Error(what + " failed (exit " + std::to_string(r.exit_code) + "): " + text::cut(text::strip(r.err), 200));
}

class SystemConverter : public Converter {
 public:
  void to_jpeg(const fs::path& in, const fs::path& out) override {
    process::Options o;
    o.timeout = CONVERT_TIMEOUT;
#ifdef __APPLE__
    check_run("sips", process::run({"/usr/bin/sips", "-s", "format", "jpeg", in.string(), "--out", out.string()}, o));
#else
    // heif-convert picks the format from the output's extension; it writes only the primary
    // image unless asked for auxiliary ones.
    if (auto hc = process::which("heif-convert"); hc && needs_preview(in)) {
      check_run("heif-convert", process::run({hc->string(), "--quiet", "-q", "90", in.string(), out.string()}, o));
      return;
    }
    // magick is tried before convert, and whichever is found first becomes the program the
    // arguments are passed to.
    auto im = process::which("magick");
    std::vector<std::string> argv;
    if (im) {
      argv = {im->string()};
    } else if ((im = process::which("convert"))) {
      argv = {im->string()};
    } else {
      throw NotFound("no image converter (heif-convert or ImageMagick) is installed");
    }
    // "[0]": the first frame only; "jpeg:" fixes the output format whatever the name says.
    argv.push_back(in.string() + "[0]");
    argv.push_back("jpeg:" + out.string());
    check_run("ImageMagick", process::run(argv, o));
#endif
  }
};

// g_mu guards only the map; the per-path mutexes it hands out are held by preview() for the whole
// conversion.
std::mutex g_mu;
std::map<std::string, std::weak_ptr<std::mutex>> g_busy;  // preview path -> its conversion lock

// The map holds weak_ptrs, so a mutex lives only while some preview() call owns it. Each call
// first erases expired entries so the map does not grow with every picture ever converted. Two
// concurrent calls for one path get the same mutex because the second finds the first's live
// entry.
std::shared_ptr<std::mutex> lock_for(const std::string& key) {
  std::lock_guard lock(g_mu);
  for (auto it = g_busy.begin(); it != g_busy.end();) it = it->second.expired() ? g_busy.erase(it) : std::next(it);
  auto& w = g_busy[key];
  auto m = w.lock();
  // The entry is either new or its mutex has expired, so a fresh mutex is made and stored in it.
  if (!m) w = m = std::make_shared<std::mutex>();
  return m;
}

}  // namespace

std::shared_ptr<Converter> system_converter() { return std::make_shared<SystemConverter>(); }

bool needs_preview(const fs::path& p) {
  std::string ext = text::lower(p.extension().string());
  return ext == ".heic" || ext == ".heif";
}

fs::path preview_path(const fs::path& picture) {
  return paths::DATA / PREVIEWS_DIR / (md5_hex(picture.string()) + ".jpg");
}

fs::path preview(const fs::path& picture, Converter& conv) {
  fs::path out = preview_path(picture);
  std::error_code ec;
  // Fast path without locking. An empty file counts as missing and is made again.
  if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0) return out;
  auto m = lock_for(out.string());
  std::lock_guard lock(*m);
  if (fs::is_regular_file(out, ec) && fs::file_size(out, ec) > 0) return out;   // made meanwhile
  json_store::make_private_dir(out.parent_path());
  // The temporary name keeps the ".jpg" ending: converters choose the format by it.
  fs::path tmp = out.parent_path() / (out.stem().string() + ".part-" + std::to_string(::getpid()) + ".jpg");
  // Clears a leftover from an earlier failed run in this process; the pid in the name keeps two
  // processes from sharing one temporary file.
  fs::remove(tmp, ec);
  try {
    conv.to_jpeg(picture, tmp);
    // A converter that exits successfully but writes nothing or an empty file still counts as
    // failed, so no empty preview is ever renamed into place.
    if (!fs::is_regular_file(tmp, ec) || fs::file_size(tmp, ec) == 0) throw Error("the converter wrote no picture");
    // Owner read and write only. This is set before the rename so the final name never appears
    // with wider permissions.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, ec);
    // The rename swaps the name in one step, so a reader of out sees either no file or the whole
    // JPEG.
    fs::rename(tmp, out);
  } catch (...) {
    // On any failure the temporary file is removed and the exception rethrown, leaving out
    // untouched.
    fs::remove(tmp, ec);
    throw;
  }
  return out;
}

}  // namespace kelvory::images
