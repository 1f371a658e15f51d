/*
 * Downloads a signed release archive, checks it, unpacks it beside the installed tree, swaps it in
 * and restarts the program through a detached shell script. `run` claims the stage under `g_mu`
 * and spawns a thread that calls `can_install`, then `prepare`, then `exchange`, then
 * `launch_swap`, rolling back when the restart cannot be launched. `prepare` fetches the archive,
 * checks it with `verify_file` against the Ed25519 key from the installed install.json, unpacks it
 * into "<tree>.new" and checks the version. `exchange` then moves the installed tree to
 * "<tree>.old". `g_state` is the shared progress record read by `state` and `running`; a failure
 * sets the "error" stage, and success ends the process with `_Exit`.
 */
#include "ops/update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/util/http.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/version.h"

namespace kelvory::update {

namespace {

// Guards `g_state`. `run` checks the stage and claims it in a single hold of this lock.
std::mutex g_mu;  // the update lock
json g_state = {{"stage", "idle"}, {"percent", 0}, {"detail", ""}, {"error", ""}};

void set_state(const std::string& stage, int percent, const std::string& detail = "", const std::string& error = "") {
  std::lock_guard lock(g_mu);
  g_state = {{"stage", stage}, {"percent", percent}, {"detail", detail}, {"error", error}};
}

// Only these stages count as busy, so both "error" and "idle" allow a new run.
bool busy_stage(const json& st) {
  std::string s = st.value("stage", "idle");
  return s == "download" || s == "verify" || s == "restart";
}

// "1.10.2" gives {1, 10, 2}. Any part that is not an integer turns the whole version into {0}, so
// "1.2-beta" compares as {0}.
std::vector<long long> tuple_of(const std::string& v) {
  std::vector<long long> out;
  for (const std::string& part : text::split(v, '.')) {
    long long n = 0;
    if (!text::parse_int(part, n)) return {0};
    out.push_back(n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// Vectors compare element by element, so {1, 10} is above {1, 9, 5}, and "1.2.0" is above "1.2"
// because a prefix compares as smaller.
bool newer(const std::string& a, const std::string& b) { return tuple_of(a) > tuple_of(b); }

std::string b64_decode(const std::string& in) {
  std::string s = text::strip(in);
  if (s.empty() || s.size() % 4 != 0) throw UpdateError("not standard Base64");
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      throw UpdateError("not standard Base64");
  // `EVP_DecodeBlock` counts the bytes produced by '=' padding, so the padding is subtracted
  // afterwards. For example, 44 characters ending in one '=' decode to 33 bytes, of which 32 are
  // kept.
  std::string out(s.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  if (n < 0) throw UpdateError("not standard Base64");
  std::size_t pad = 0;
  if (s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(std::size_t(n) - pad);
  return out;
}

// An address the update may fetch: https anywhere, plain http only on loopback.
void check_url(const std::string& url) {
  // The scheme is checked again on every redirect hop by `fetch`, so a redirect cannot switch to
  // plain http on a remote host.
  http::Url u = http::parse_url(url);
  if (u.scheme == "https") return;
  if (u.scheme == "http" && http::is_loopback_host(u.host)) return;
  throw UpdateError("the download address must be https: " + text::cut(url, 80, "…"));
}

// An absolute location is returned unchanged. "/x" keeps the origin of `base`, and a relative name
// replaces the last segment of the path, with any query removed: base path "/a/b.tar.gz" with
// "c.tar.gz" gives "/a/c.tar.gz".
std::string resolve(const std::string& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  http::Url u = http::parse_url(base);
  std::string origin = u.scheme + "://" + u.host + (u.port.empty() ? "" : ":" + u.port);
  if (!location.empty() && location[0] == '/') return origin + location;
  std::string path = u.path.substr(0, u.path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// GET with redirects followed by hand, each hop checked. `sink` gets the final answer's body.
void fetch(const std::string& url, const std::function<void(std::uint64_t total)>& on_start,
           const std::function<void(std::string_view)>& sink, const std::function<bool()>& cancelled,
           double idle_timeout) {
  // Redirects are followed here, not by the HTTP layer, so that every hop passes `check_url` and
  // is counted.
  std::string cur = url;
  for (int hop = 0;; ++hop) {
    check_url(cur);
    int status = 0;
    std::string location;
    http::Request rq;
    rq.url = cur;
    rq.timeout = 0;
    rq.idle_timeout = idle_timeout;
    rq.cancelled = cancelled;
    rq.headers = {{"User-Agent", "KelvoryAssistant/" + std::string(APP_VERSION)}};
    rq.on_head = [&](const http::Response& r) {
      status = r.status;
      // The Location header is read only for 3xx answers.
      if (status >= 300 && status < 400) location = r.header("location");
      if (status == 200 && on_start) {
        unsigned long long total = 0;
        std::string cl = r.header("content-length");
        long long n = 0;
        if (!cl.empty() && text::parse_int(cl, n) && n > 0) total = (unsigned long long)n;
        on_start(total);
      }
    };
    rq.on_data = [&](std::string_view d) {
      // Bodies of redirect and error answers are discarded; only a 200 body reaches `sink`.
      if (status == 200) sink(d);
      return true;
    };
    http::Response r = http::send(rq);
    // The status seen in `on_head` is preferred. The response's own status is used only when no
    // head arrived.
    if (status == 0) status = r.status;
    // A 3xx without a Location header falls through to the HTTP error below.
    if (status >= 300 && status < 400 && !location.empty()) {
      // `hop` starts at 0, so MAX_REDIRECTS redirects are followed and the next one throws.
      if (hop >= MAX_REDIRECTS) throw UpdateError("too many redirects");
      cur = resolve(cur, location);
      continue;
    }
    if (status != 200) throw UpdateError("download: HTTP " + std::to_string(status));
    return;
  }
}

// Integer division, so 1.9 MiB shows as "1".
std::string mib(std::uint64_t n) { return std::to_string(n / (1024 * 1024)); }

fs::path temp_root() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? fs::path(t) : fs::path("/tmp");
}

// `mkdtemp` replaces the X's and creates the folder with mode 0700.
fs::path make_temp(const std::string& prefix) {
  std::string tpl = (temp_root() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tpl.data())) throw IoError("cannot create a temporary folder in " + temp_root().string());
  return tpl;
}

// "/opt/app/" and "/opt/app" both give "/opt/app.new", because a trailing slash is dropped first.
fs::path with_suffix(const fs::path& tree, const char* suffix) {
  fs::path t = tree;
  if (!t.has_filename()) t = t.parent_path();
  return t.parent_path() / (t.filename().string() + suffix);
}

// Archive member names: "top/rest" split into parts; "." and empty parts dropped. Throws on an
// absolute name or a ".." part.
std::vector<std::string> entry_parts(const std::string& name) {
  if (name.empty() || name[0] == '/') throw UpdateError("absolute path in the archive: " + text::cut(name, 80, "…"));
  std::vector<std::string> parts;
  for (const std::string& p : text::split(name, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") throw UpdateError("'..' in the archive: " + text::cut(name, 80, "…"));
    parts.push_back(p);
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

// A symbolic link's target, from the link's folder inside the tree, must stay inside the tree.
void check_link(const std::vector<std::string>& link_rel, const std::string& target) {
  if (target.empty() || target[0] == '/') throw UpdateError("a link leaves the tree: " + text::cut(target, 80, "…"));
  std::vector<std::string> at(link_rel.begin(), link_rel.end() - (link_rel.empty() ? 0 : 1));
  for (const std::string& p : text::split(target, '/')) {
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (at.empty()) throw UpdateError("a link leaves the tree: " + text::cut(target, 80, "…"));
      at.pop_back();
    } else {
      at.push_back(p);
    }
  }
}

// These two owners free the libarchive handles on every exit path, including throws.
struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

void unpack(const fs::path& file, const fs::path& dest) {
  ArchiveReader in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_filename(in.a, file.c_str(), 1 << 16) != ARCHIVE_OK)
    throw UpdateError(std::string("cannot read the archive: ") + archive_error_string(in.a));
  ArchiveWriter out;
  // `ARCHIVE_EXTRACT_NO_OVERWRITE` requires `dest` to hold no earlier files, which is why
  // `prepare` clears the staged tree first.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
  fs::create_directory(dest);
  std::string top;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(in.a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) throw UpdateError(std::string("broken archive: ") + archive_error_string(in.a));
    const char* name = archive_entry_pathname(e);
    std::vector<std::string> parts = entry_parts(name ? name : "");
    if (parts.empty()) continue;
    // The first named entry fixes the top folder. Every entry must share it, and it is stripped so
    // that the tree's contents land directly in `dest`.
    if (top.empty()) top = parts[0];
    if (parts[0] != top) throw UpdateError("the archive has more than one top folder");
    std::vector<std::string> rel(parts.begin() + 1, parts.end());
    auto type = archive_entry_filetype(e);
    const char* hard = archive_entry_hardlink(e);
    // The top folder's own entry must be a directory; it creates nothing because `dest` already
    // exists.
    if (rel.empty()) {
      if (type != AE_IFDIR) throw UpdateError("the archive's top entry is not a folder");
      continue;
    }
    if (hard) {
      std::vector<std::string> hp = entry_parts(hard);
      if (hp.size() < 2 || hp[0] != top) throw UpdateError("a link leaves the tree: " + text::cut(hard, 80, "…"));
      // A hard link must point to an entry below the top folder. Its target is rewritten to the
      // matching path inside `dest`.
      archive_entry_set_hardlink(e, (dest / join(hp, 1)).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      check_link(rel, target ? target : "");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      throw UpdateError("a special file in the archive: " + text::cut(name, 80, "…"));
    }
    archive_entry_set_pathname(e, (dest / join(rel, 0)).c_str());
    // Never set-id bits, never writable by others.
    archive_entry_set_perm(e, archive_entry_perm(e) & 0755);
    if (archive_write_header(out.a, e) != ARCHIVE_OK)
      throw UpdateError(std::string("cannot unpack: ") + archive_error_string(out.a));
    // Hard links and folders carry no data blocks, so only regular files are copied.
    if (archive_entry_size(e) > 0 && type == AE_IFREG && !hard) {
      const void* buf;
      size_t size;
      la_int64_t off;
      for (;;) {
        int rr = archive_read_data_block(in.a, &buf, &size, &off);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) throw UpdateError(std::string("broken archive: ") + archive_error_string(in.a));
        if (archive_write_data_block(out.a, buf, size, off) != ARCHIVE_OK)
          throw UpdateError(std::string("cannot unpack: ") + archive_error_string(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      throw UpdateError(std::string("cannot unpack: ") + archive_error_string(out.a));
  }
  // An archive made only of "." or empty names also counts as empty here.
  if (top.empty()) throw UpdateError("the archive is empty");
  if (archive_write_close(out.a) != ARCHIVE_OK)
    throw UpdateError(std::string("cannot unpack: ") + archive_error_string(out.a));
}

// `RENAME_EXCHANGE` swaps two existing paths in one step. When the call fails or is not compiled
// in, `errno` tells the caller why.
bool exchange_paths(const fs::path& a, const fs::path& b) {
#ifdef SYS_renameat2
  return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
  errno = ENOSYS;
  return false;
#endif
}

// Puts `from` in place of `to` and `to` at `aside` (which must not exist), in one step where the
// file system allows, else with two renames and the first undone when the second fails.
void swap_in(const fs::path& from, const fs::path& to, const fs::path& aside) {
  if (exchange_paths(from, to)) {
    std::error_code ec;
    // After the exchange the new tree sits at `to` and the previous one at `from`.
    fs::rename(from, aside, ec);  // `from` now holds the previous tree
    if (ec) {
      // Keep the previous tree where it can be found again rather than deleting it.
      if (!exchange_paths(from, to)) throw UpdateError("cannot keep the previous tree: " + ec.message());
      throw UpdateError("cannot keep the previous tree: " + ec.message());
    }
    return;
  }
  // Only "not supported" errors fall back to two renames; any other error aborts with both trees
  // untouched.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    throw UpdateError(std::string("cannot exchange the trees: ") + std::strerror(errno));
  std::error_code ec;
  fs::rename(to, aside, ec);
  if (ec) throw UpdateError("cannot move the installed tree: " + ec.message());
  // Between these two renames `to` does not exist. A failure moves the previous tree back.
  fs::rename(from, to, ec);
  if (ec) {
    std::error_code ec2;
    fs::rename(aside, to, ec2);
    throw UpdateError("cannot move the new tree in place: " + ec.message());
  }
}

}  // namespace

json state() {
  std::lock_guard lock(g_mu);
  return g_state;
}

bool running() {
  std::lock_guard lock(g_mu);
  return busy_stage(g_state);
}

void reset() { set_state("idle", 0); }

// Empty when /proc/self/exe cannot be read; `can_install` reports that case as "dev".
fs::path running_tree() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

bool package_managed(const fs::path& tree, const fs::path& dpkg_info) {
  std::error_code ec;
  // Symbolic links are resolved first, so a tree reached through a link into /usr also counts as
  // managed.
  fs::path t = fs::weakly_canonical(tree, ec);
  if (ec) t = tree;
  std::string s = t.string();
  if (s == "/usr" || s.rfind("/usr/", 0) == 0) return true;
  // A tree unpacked by dpkg elsewhere: its program is in our package's file list.
  std::string wanted = (t / PROGRAM).string();
  // A missing list file reads as empty, which means the tree is not managed.
  std::ifstream in(dpkg_info / (std::string(PACKAGE) + ".list"));
  std::string line;
  while (std::getline(in, line))
    if (line == wanted) return true;
  return false;
}

json read_install(const fs::path& tree) {
  auto raw = json_store::read_text(tree / INSTALL_FILE);
  if (!raw) throw UpdateError("no install.json");
  json j = json::parse(*raw, nullptr, false);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string())
    throw UpdateError("install.json has no version");
  return j;
}

// A raw Ed25519 public key has 32 bytes, so its standard Base64 form has 44 characters.
std::string decode_key(const std::string& b64) {
  std::string raw = b64_decode(b64);
  if (raw.size() != 32) throw UpdateError("the update key is not a 32-byte Ed25519 key");
  return raw;
}

// The checks run in this order, so a tree under /usr reports "package" even when it has no
// install.json.
Check can_install(const fs::path& tree, const fs::path& dpkg_info) {
  if (tree.empty()) return {false, "dev"};
  if (package_managed(tree, dpkg_info)) return {false, "package"};
  std::error_code ec;
  if (!fs::is_regular_file(tree / INSTALL_FILE, ec)) return {false, "dev"};
  fs::path parent = tree.parent_path();
  // Both the tree and its parent need write and search access, because the swap renames entries
  // inside the parent.
  if (::access(parent.c_str(), W_OK | X_OK) != 0 || ::access(tree.c_str(), W_OK | X_OK) != 0)
    return {false, "readonly"};
  try {
    json inst = read_install(tree);
    if (!inst.contains("update_key") || !inst["update_key"].is_string()) return {false, "no_key"};
    decode_key(inst["update_key"].get<std::string>());
  } catch (const UpdateError&) {
    return {false, "no_key"};
  }
  return {true, ""};
}

void verify_file(const fs::path& file, const std::string& raw_key, const std::string& sig_b64) {
  std::string sig;
  try {
    sig = b64_decode(sig_b64);
  } catch (const UpdateError&) {
    throw UpdateError("the signature is not Base64");
  }
  // An Ed25519 signature has 64 bytes, so its Base64 form has 88 characters ending in "==".
  if (sig.size() != 64) throw UpdateError("the signature is not an Ed25519 signature");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IoError("cannot open " + file.filename().string());
  struct stat st {};
  ::fstat(fd, &st);
  std::size_t size = std::size_t(st.st_size);
  // A zero-length mapping is not allowed, so an empty file is verified against "" with size 0.
  void* map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  ::close(fd);
  if (size && map == MAP_FAILED) throw IoError("cannot read " + file.filename().string());
  if (map) ::madvise(map, size, MADV_SEQUENTIAL);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 is verified in one call over the whole message, with a null digest, which is why the
  // whole file is mapped rather than streamed.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             static_cast<const unsigned char*>(map ? map : ""), size) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (map) ::munmap(map, size);
  if (!ok) throw UpdateError("signature does not match");
}

std::string prepare(const fs::path& tree, const Prepare& p) {
  const fs::path staged = with_suffix(tree, ".new");
  fs::path dl;
  // Removes the download folder and any staged tree. It runs on every failure, so an aborted
  // update leaves neither behind.
  auto cleanup = [&] {
    std::error_code ec;
    if (!dl.empty()) fs::remove_all(dl, ec);
    fs::remove_all(staged, ec);
  };
  try {
    // The key comes from the installed tree, and nothing is fetched without it.
    json inst = read_install(tree);
    // The key is read before anything is fetched, and only from the installed tree, never from the
    // download.
    if (!inst.contains("update_key") || !inst["update_key"].is_string()) throw UpdateError("no update key installed");
    const std::string key = decode_key(inst["update_key"].get<std::string>());
    check_url(p.url);

    dl = make_temp("kelvory-dl-");
    const fs::path archive = dl / "update.tar.gz";
    {
      std::FILE* f = std::fopen(archive.c_str(), "wb");
      if (!f) throw IoError("cannot write the download");
      std::string buf;
      std::uint64_t done = 0, total = 0;
      // Writes the first `n` buffered bytes and removes them from the buffer.
      auto write_piece = [&](std::size_t n) {
        if (std::fwrite(buf.data(), 1, n, f) != n) throw IoError("cannot write the download");
        buf.erase(0, n);
      };
      try {
        fetch(
            p.url,
            [&](std::uint64_t t) {
              total = t;
              if (p.progress) p.progress(0, total);
            },
            [&](std::string_view d) {
              buf.append(d);
              done += d.size();
              while (buf.size() >= PIECE) write_piece(PIECE);
              if (p.progress) p.progress(done, total);
            },
            p.cancelled, DOWNLOAD_TIMEOUT_S);
        if (!buf.empty()) write_piece(buf.size());
      } catch (...) {
        // The file is closed before the error goes on, and the folder is then removed by
        // `cleanup`.
        std::fclose(f);
        throw;
      }
      if (std::fclose(f) != 0) throw IoError("cannot write the download");
      // When no Content-Length was given, `total` is 0 and completeness is left to the signature
      // check.
      if (total && done != total) throw UpdateError("the download is incomplete");
    }
    std::string sig;
    // The signature is fetched from the archive's address plus ".sig" and is capped at 4096 bytes.
    fetch(p.url + ".sig", nullptr, [&](std::string_view d) {
      if (sig.size() + d.size() > 4096) throw UpdateError("the signature file is too large");
      sig.append(d);
    }, p.cancelled, 30);
    if (p.verifying) p.verifying();
    // The archive is verified before it is unpacked, so libarchive only ever reads signed bytes.
    verify_file(archive, key, sig);

    std::error_code ec;
    // Any earlier staged tree is removed, because the unpacker refuses to overwrite files.
    fs::remove_all(staged, ec);
    unpack(archive, staged);
    json fresh = read_install(staged);
    std::string version = fresh["version"].get<std::string>();
    // The expected version is optional. Whether or not it is given, the archive's version must be
    // strictly above the running one.
    if (!p.version.empty() && version != p.version)
      throw UpdateError("the archive holds version " + text::cut(version, 20, "…") + ", not " + p.version);
    if (!newer(version, p.running_version))
      throw UpdateError("the archive's version " + text::cut(version, 20, "…") + " is not above " + p.running_version);
    // The program must exist as a regular file that is executable by this process.
    if (!fs::is_regular_file(staged / PROGRAM, ec) || ::access((staged / PROGRAM).c_str(), X_OK) != 0)
      throw UpdateError("the archive has no program");
    // Only the download folder is removed; the staged tree stays for `exchange`.
    fs::remove_all(dl, ec);
    return version;
  } catch (...) {
    cleanup();
    throw;
  }
}

void exchange(const fs::path& tree) {
  const fs::path staged = with_suffix(tree, ".new"), old = with_suffix(tree, ".old");
  std::error_code ec;
  // `swap_in` needs the ".old" path to be free, so the previous backup is deleted first. When that
  // fails, the staged tree is removed as well.
  fs::remove_all(old, ec);
  if (ec) {
    fs::remove_all(staged, ec);
    throw UpdateError("cannot delete the older previous tree: " + ec.message());
  }
  try {
    swap_in(staged, tree, old);
  } catch (...) {
    // A failed swap removes the staged tree. `swap_in` has already undone its own partial steps.
    fs::remove_all(staged, ec);
    throw;
  }
}

void rollback(const fs::path& tree) {
  const fs::path old = with_suffix(tree, ".old");
  std::error_code ec;
  if (!fs::is_directory(old, ec)) throw UpdateError("there is no previous version to go back to");
  // Exchanging ".old" with the tree puts the current version at ".old", so a second rollback
  // switches the two back.
  if (exchange_paths(old, tree)) return;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    throw UpdateError(std::string("cannot exchange the trees: ") + std::strerror(errno));
  // Without an exchange, ".swap" serves as the free path for `swap_in`, and the current tree is
  // then renamed from there to ".old".
  const fs::path tmp = with_suffix(tree, ".swap");
  fs::remove_all(tmp, ec);
  swap_in(old, tree, tmp);
  fs::rename(tmp, old, ec);
}

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The command line is a list of NUL-terminated arguments. The first one, the program path, is
  // dropped below.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t end = all.find('\0', pos);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::optional<std::string> take_handoff() {
  // The variable names a file written by `launch_swap` of the previous version.
  const char* p = std::getenv("KELVORY_HANDOFF");
  if (!p || !*p) return std::nullopt;
  fs::path file = p;
  ::unsetenv("KELVORY_HANDOFF");
  struct stat st {};
  // The variable is removed before these checks so that child processes do not inherit it. The
  // file must be a regular file rather than a link, owned by this user, with no group or other
  // permission bits.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077))
    return std::nullopt;
  auto text = json_store::read_text(file);
  std::error_code ec;
  fs::remove(file, ec);
  if (!text) return std::nullopt;
  std::string token = text::strip(*text);
  // Only a 32-character token made of letters, digits, '-' and '_' is accepted.
  if (token.size() != 32) return std::nullopt;
  for (char c : token)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return std::nullopt;
  return token;
}

fs::path launch_swap(int pid, const fs::path& program, const std::vector<std::string>& args, const std::string& handoff) {
  fs::path dir = make_temp("kelvory-update-");
  fs::path script = dir / "swap.sh";
  fs::path token_file;
  if (!handoff.empty()) {
    token_file = dir / "token";
    // `O_EXCL` with mode 0600 creates a new file readable only by this user, matching the owner
    // and mode checks in `take_handoff`.
    int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw IoError("cannot write the hand-over file");
    bool ok = ::write(fd, handoff.data(), handoff.size()) == ssize_t(handoff.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw IoError("cannot write the hand-over file");
  }
  // No path or argument is written into the script: all arrive as "$1", "$2", ...
  static const char* TEXT =
      "#!/bin/sh\n"
      "# Waits for the updated application to end, then starts the new version with its arguments.\n"
      "pid=\"$1\"\n"
      "shift\n"
      "i=0\n"
      "while [ \"$i\" -lt 120 ] && kill -0 \"$pid\" 2>/dev/null; do\n"
      "  sleep 0.5\n"
      "  i=$((i + 1))\n"
      "done\n"
      "sleep 1\n"
      "exec \"$@\"\n";
  {
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) throw IoError("cannot write swap.sh");
    std::size_t n = std::strlen(TEXT);
    bool ok = ::write(fd, TEXT, n) == ssize_t(n);
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw IoError("cannot write swap.sh");
    ::chmod(script.c_str(), 0755);
  }
  // The script receives the pid as $1 and shifts it off, so "$@" becomes the program followed by
  // this process's arguments. The script waits up to 120 × 0.5 s for the pid to end before it
  // execs them.
  std::vector<std::string> argv = {"/bin/sh", script.string(), std::to_string(pid), program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) throw IoError("cannot start swap.sh");
  if (child == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Descriptors of this process (the listening socket, app.lock) must not live on in the
    // script: the new version binds the same port and takes the same lock.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    // The new version finds the token file through this variable.
    if (!token_file.empty()) ::setenv("KELVORY_HANDOFF", token_file.c_str(), 1);
    else ::unsetenv("KELVORY_HANDOFF");
    ::execv("/bin/sh", cargv.data());
    ::_exit(127);
  }
  // Nothing waits for the child; this process is expected to exit soon after.
  return script;
}

bool run(const std::string& url, const std::string& version, std::function<void()> on_done, const std::string& handoff) {
  {
    std::lock_guard lock(g_mu);
    // The check and the claim happen under one lock, so two concurrent calls cannot both start an
    // update.
    if (busy_stage(g_state)) return false;
    g_state = {{"stage", "download"}, {"percent", 0}, {"detail", ""}, {"error", ""}};
  }
  threads::spawn("update", [url, version, on_done = std::move(on_done), handoff] {
    try {
      fs::path tree = running_tree();
      Check c = can_install(tree);
      if (!c.ok) throw UpdateError(c.reason);
      Prepare p;
      p.url = url;
      p.version = version;
      p.running_version = std::string(APP_VERSION);
      p.progress = [](std::uint64_t done, std::uint64_t total) {
        // Without a known total, no progress is reported and the stage stays at "download" 0.
        if (!total) return;
        int pct = int(std::min<std::uint64_t>(100, done * 100 / total));
        set_state("download", pct, mib(done) + " / " + mib(total) + " МБ");
      };
      p.verifying = [] { set_state("verify", 100); };
      std::string fresh = prepare(tree, p);
      // From this point the new tree is installed, and the previous one is at ".old".
      exchange(tree);
      try {
        set_state("restart", 100, fresh);
        launch_swap(int(::getpid()), tree / PROGRAM, own_arguments(), handoff);
      } catch (...) {
        // Without a restart the previous version goes back in place.
        try {
          // A rollback happens only when the restart cannot be launched. If the rollback fails
          // too, that failure is logged and the original error is still thrown.
          rollback(tree);
        } catch (const std::exception& e) {
          log::failure("update rollback", e);
        }
        throw;
      }
      log::info("update: {} installed, restarting", fresh);
      if (on_done) {
        try {
          on_done();
        } catch (const std::exception& e) {
          log::failure("update", e);
        }
      }
      // `_Exit` runs no destructors or exit handlers and does not flush stdio, so the streams are
      // flushed by hand after the delay.
      std::this_thread::sleep_for(std::chrono::duration<double>(EXIT_DELAY_S));
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(0);
    } catch (const std::exception& e) {
      log::failure("update", e);
      // The message starts with the error's type name, and the stage returns to one that allows a
      // new run.
      set_state("error", 0, "", std::string(error_type(e)) + ": " + e.what());
    }
  });
  return true;
}

}  // namespace kelvory::update
