#include "sources/whatsapp.h"
#include "sources/wa_backup.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/sqlite.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "media/transcribe.h"

namespace kelvory {
namespace whatsapp {

namespace {

using sqlite::Db;
using sqlite::DbError;
using sqlite::Stmt;

constexpr const char* LIVE_FILES[3] = {"ChatStorage.sqlite", "ChatStorage.sqlite-wal", "ChatStorage.sqlite-shm"};
constexpr const char* SIGNATURE_FILE = "signature.json";
constexpr const char* STAGE_PREFIX = ".stage-";
constexpr int COPY_ATTEMPTS = 3;

// ---- stale marker: one process-wide value ----

std::mutex g_stale_mu;
std::optional<double> g_stale_since;

void _set_stale(std::optional<double> v) {
  std::lock_guard lock(g_stale_mu);
  g_stale_since = v;
}

// ---- files ----

struct FileStat {
  bool exists = false;
  int64_t size = 0;
  double mtime = 0;    // fractional seconds
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
};

FileStat _stat(const fs::path& p) {
  struct stat st;
  FileStat f;
  if (::stat(p.c_str(), &st) != 0) return f;
  f.exists = true;
  f.size = st.st_size;
  f.mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
  f.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  f.inode = uint64_t(st.st_ino);
  return f;
}

// Whether a live file is there: false only when it is known to be missing; a folder that may not
// be read (no access granted) counts as present, so that opening it reports the real reason.
bool _present(const fs::path& p) {
  std::error_code ec;
  bool there = fs::exists(p, ec);
  return there || ec;
}

// The signature of the live files that hold data, the main file and its write-ahead log: per
// file [size, mtime in nanoseconds, inode] or null. The shared-memory index (-shm) changes
// whenever WhatsApp merely reads, holds no data of its own and is never copied, so it is not part
// of it. Kept beside the snapshot, so the copy's own times do not matter. Whole seconds would
// miss a rewrite of the same size within one second (WhatsApp reuses its write-ahead log in
// place).
json _signature(const fs::path& container) {
  json sig = json::array();
  for (const char* name : {LIVE_FILES[0], LIVE_FILES[1]}) {
    FileStat f = _stat(container / name);
    if (f.exists) sig.push_back(json::array({f.size, f.mtime_ns, f.inode}));
    else sig.push_back(nullptr);
  }
  return sig;
}

// Copies `src` to a new private file `dst` (0600). Opening the source may block while WhatsApp
// holds it: the caller runs this on the connection thread with a time limit.
void _copy_file(const fs::path& src, const fs::path& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw IoError("cannot read " + src.filename().string() + ": " + std::strerror(errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    throw IoError("cannot create " + dst.string() + ": " + std::strerror(err));
  }
  std::vector<char> buf(1 << 20);
  bool ok = true;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        err = errno;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw IoError("copy of " + src.filename().string() + " failed: " + std::strerror(err));
}

void _remove_quiet(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

void _remove_stage(const fs::path& stage) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) _remove_quiet(stage.string() + suffix);
}

void _set_mtime(const fs::path& p, double t) {
  struct timespec ts[2];
  ts[0].tv_sec = time_t(std::floor(t));
  ts[0].tv_nsec = long((t - std::floor(t)) * 1e9);
  ts[1] = ts[0];
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

uint32_t _be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A copied main file whose header promises more pages than the file holds was cut short.
void _check_not_truncated(const fs::path& file) {
  unsigned char h[100];
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  if (n < 100 || std::memcmp(h, "SQLite format 3\0", 16) != 0) return;  // SQLite judges the rest
  uint32_t page = (uint32_t(h[16]) << 8) | h[17];
  if (page == 1) page = 65536;
  uint32_t pages = _be32(h + 28);
  bool valid = pages > 0 && _be32(h + 24) == _be32(h + 92);
  if (valid && uint64_t(pages) * page > uint64_t(_stat(file).size))
    throw DbError("database disk image is malformed (the file is truncated)", SQLITE_CORRUPT);
}

std::string _random_hex() {
  static std::atomic<uint64_t> counter{0};
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) ^ rd() ^ (counter.fetch_add(1) << 16) ^ uint64_t(::getpid());
  return fmt::format("{:016x}", v);
}

// One refresh at a time per snapshot folder (a refresh started elsewhere in the process, e.g. by
// another source object over the same folder, waits here).
std::mutex& _refresh_lock(const fs::path& snapdir) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(registry_mu);
  auto& m = locks[snapdir.lexically_normal().string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// Brings the snapshot up to date with the live files and returns its main file. The live files
// are copied to temporary names, folded into one self-contained file (the write-ahead log is
// checkpointed into it), checked, and renamed over the snapshot in one step: readers see the old
// snapshot or the new one, never a mix, and a failed copy keeps the last good snapshot.
fs::path _refresh(const fs::path& container, const fs::path& snapdir) {
  json_store::make_private_dir(snapdir, 0700);
  std::lock_guard lock(_refresh_lock(snapdir));
  const fs::path snap_main = snapdir / DB_FILE;
  const fs::path sig_file = snapdir / SIGNATURE_FILE;
  json live = _signature(container);
  std::error_code ec;
  if (fs::exists(snap_main, ec) && json_store::read_json(sig_file, nullptr) == live) return snap_main;
  if (live[0].is_null()) throw DbError("unable to open database file", SQLITE_CANTOPEN);

  // Leftovers of an interrupted copy.
  for (auto it = fs::directory_iterator(snapdir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (text::starts_with(it->path().filename().string(), STAGE_PREFIX)) _remove_quiet(it->path());

  for (int attempt = 0; attempt < COPY_ATTEMPTS; ++attempt) {
    const fs::path stage = snapdir / (std::string(STAGE_PREFIX) + _random_hex() + ".sqlite");
    struct Cleanup {
      fs::path p;
      ~Cleanup() { _remove_stage(p); }
    } cleanup{stage};

    const fs::path live_main = container / LIVE_FILES[0];
    const fs::path live_wal = container / LIVE_FILES[1];
    FileStat main_before = _stat(live_main), wal_before = _stat(live_wal);
    _copy_file(live_main, stage);
    if (wal_before.exists) _copy_file(live_wal, stage.string() + "-wal");
    FileStat main_after = _stat(live_main), wal_after = _stat(live_wal);
    auto same = [](const FileStat& a, const FileStat& b) {
      return a.exists == b.exists && a.size == b.size && a.mtime_ns == b.mtime_ns && a.inode == b.inode;
    };
    if (!same(main_before, main_after) || !same(wal_before, wal_after)) {
      live = _signature(container);  // WhatsApp wrote while we copied: take it again
      continue;
    }
    _check_not_truncated(stage);
    {
      // Our own copy: fold the log into the main file and prove it reads.
      sqlite::Options o;
      o.read_only = false;
      o.create = false;
      o.busy_ms = BUSY_MS;
      Db db(stage, o);
      db.exec("PRAGMA journal_mode=DELETE");
      db.scalar_int("SELECT count(*) FROM sqlite_master");
    }
    ::chmod(stage.c_str(), 0600);
    _set_mtime(stage, std::max(main_before.mtime, wal_before.exists ? wal_before.mtime : 0.0));
    if (::rename(stage.c_str(), snap_main.c_str()) != 0)
      throw IoError("cannot replace the snapshot: " + std::string(std::strerror(errno)));
    json_store::write_atomic(sig_file, live.dump(), 0600, false);
    log::info("whatsapp: snapshot refreshed ({} KB)", main_before.size / 1024);
    return snap_main;
  }
  throw DbError("WhatsApp database kept changing during the copy", SQLITE_BUSY);
}

Db _open_ro(const fs::path& file, bool private_copy) {
  sqlite::Options o;
  o.read_only = true;
  o.busy_ms = BUSY_MS;
  Db db(file, o);
  db.exec("PRAGMA busy_timeout=5000");
  // The snapshot is never changed in place (a refresh renames a new file over it), so it can be
  // mapped: reads then cost no system call per page. Files of WhatsApp's own are read normally.
  if (private_copy) db.exec("PRAGMA mmap_size=4294967296");
  return db;
}

struct Conn {
  Db db;
  std::optional<double> stale;  // snapshot time when an old snapshot had to be used
};

// The outcome of one refresh thread, shared with callers that may have stopped waiting.
struct RefreshJob {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  std::string error;
  int code = SQLITE_ERROR;
};

// The refresh of a snapshot folder in flight, or a new one started on its own thread. `joined`
// tells that it was already running: one refresh at a time, so that a copy hung on a held live
// file never piles up waiting threads.
std::shared_ptr<RefreshJob> _start_refresh(const fs::path& container, const fs::path& snapdir, bool& joined) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<RefreshJob>> inflight;
  std::lock_guard lock(mu);
  auto& slot = inflight[snapdir.lexically_normal().string()];
  if (slot) {
    std::lock_guard jl(slot->mu);
    if (!slot->done) {
      joined = true;
      return slot;
    }
  }
  joined = false;
  auto job = std::make_shared<RefreshJob>();
  slot = job;
  std::thread([job, container, snapdir] {
    ::pthread_setname_np(::pthread_self(), "wa-refresh");
    bool ok = false;
    std::string error;
    int code = SQLITE_ERROR;
    try {
      _refresh(container, snapdir);
      ok = true;
    } catch (const DbError& e) {
      error = e.what();
      code = e.code();
    } catch (const std::exception& e) {  // the thread must report, never escape
      error = e.what();
    }
    std::lock_guard jl(job->mu);
    job->ok = ok;
    job->error = std::move(error);
    job->code = code;
    job->done = true;
    job->cv.notify_all();
  }).detach();  // holds only its job and copies of the paths
  return job;
}

Conn _connect(const fs::path& container, const fs::path& snapdir, double timeout, const CancelFn& cancelled = {}) {
  if (!_present(container / DB_FILE)) throw DbError("unable to open database file", SQLITE_CANTOPEN);
  const fs::path snap_main = snapdir / DB_FILE;
  bool joined = false;
  auto job = _start_refresh(container, snapdir, joined);
  // A refresh is already running (perhaps hung on a held file): the last good snapshot serves
  // at once, marked as older.
  if (joined) {
    FileStat snap = _stat(snap_main);
    if (snap.exists) {
      log::warn("whatsapp: snapshot refresh in progress, using the last copy");
      Conn c{_open_ro(snap_main, true), snap.mtime};
      _set_stale(snap.mtime);
      return c;
    }
  }

  std::unique_lock lock(job->mu);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout));
  while (!job->done && std::chrono::steady_clock::now() < until) {
    job->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)),
                       [&] { return job->done; });
    if (!job->done && cancelled && cancelled()) throw Cancelled();
  }
  bool finished = job->done;
  bool ok = job->ok;
  std::string error = job->error;
  int code = job->code;
  lock.unlock();
  if (finished && ok) {
    try {
      Conn c{_open_ro(snap_main, true), std::nullopt};
      _set_stale(std::nullopt);
      return c;
    } catch (const DbError& e) {
      error = e.what();
      code = e.code();
    }
  }

  FileStat snap = _stat(snap_main);
  if (snap.exists) {
    if (!finished) log::warn("whatsapp: snapshot refresh not finished in {:g}s, using the last copy", timeout);
    else log::warn("whatsapp: snapshot refresh failed, using the last copy");
    Conn c{_open_ro(snap_main, true), snap.mtime};
    _set_stale(snap.mtime);
    return c;
  }
  if (!finished) throw DbError(fmt::format("WhatsApp database not responding ({:g}s)", timeout), SQLITE_BUSY);
  throw DbError(error, code);
}

// ---- values ----

std::optional<double> _date(const Stmt& st, int col) {
  int t = sqlite3_column_type(st.raw(), col);
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) return std::nullopt;
  return core_time(st.col_double(col));
}

std::string_view _number(std::string_view jid) {
  size_t at = jid.find('@');
  return at == std::string_view::npos ? jid : jid.substr(0, at);
}

struct SvHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameTable = std::unordered_map<std::string, std::string, SvHash, std::equal_to<>>;

NameTable _names(Db& db, const fs::path& contacts, const std::vector<std::string>& me) {
  NameTable names;
  {
    Stmt st = db.prepare("SELECT ZJID, ZPUSHNAME FROM ZWAPROFILEPUSHNAME WHERE ZPUSHNAME IS NOT NULL AND ZPUSHNAME != ''");
    while (st.step()) {
      if (st.is_null(0)) continue;
      names[std::string(_number(st.col_view(0)))] = st.col_text(1);
    }
  }
  std::error_code ec;
  if (fs::exists(contacts, ec)) {
    // The address book is a separate file of WhatsApp's; when it cannot be read the push names
    // still serve.
    try {
      Db cdb = _open_ro(contacts, false);
      Stmt st = cdb.prepare(
          "SELECT ZLID, ZWHATSAPPID, ZFULLNAME FROM ZWAADDRESSBOOKCONTACT WHERE ZFULLNAME IS NOT NULL AND ZFULLNAME != ''");
      while (st.step()) {
        std::string full = st.col_text(2);
        for (int col : {0, 1}) {
          std::string_view id = st.col_view(col);
          if (!id.empty()) names[std::string(_number(id))] = full;
        }
      }
    } catch (const DbError& e) {
      log::failure("whatsapp contacts", e);
    }
  }
  for (const auto& id : me)
    if (!id.empty()) names[id] = std::string(ME_MARK);
  return names;
}

// Reactions of the given messages (a JSON list of Z_PK): Z_PK -> reaction characters. Asked for
// the fetched messages only, so the receipt table is probed through its message key instead of
// every receipt row looking up its message's date.
std::unordered_map<int64_t, std::string> _reactions(Db& db, const std::string& message_pks) {
  std::unordered_map<int64_t, std::string> out;
  Stmt st = db.prepare(
      "SELECT ZMESSAGE, ZRECEIPTINFO FROM ZWAMESSAGEINFO "
      "WHERE ZMESSAGE IN (SELECT value FROM json_each(?1)) AND ZRECEIPTINFO IS NOT NULL ORDER BY Z_PK");
  st.bind(1, message_pks);
  while (st.step()) {
    std::string r = reactions_in(st.col_blob(1));
    if (!r.empty()) out[st.col_int(0)] = std::move(r);
  }
  return out;
}

// "@" followed by a whole number is looked up as that number: a shorter number that begins a
// longer one never matches inside it.
void _apply_mentions(std::string& body, const NameTable& names) {
  if (body.find('@') == std::string::npos) return;
  std::string out;
  out.reserve(body.size() + 16);
  size_t i = 0, n = body.size();
  while (i < n) {
    char c = body[i];
    if (c == '@') {
      size_t j = i + 1;
      while (j < n && body[j] >= '0' && body[j] <= '9') ++j;
      if (j > i + 1) {
        auto it = names.find(std::string_view(body).substr(i + 1, j - i - 1));
        out += '@';
        if (it != names.end()) out += it->second;
        else out.append(body, i + 1, j - i - 1);
        i = j;
        continue;
      }
    }
    out += c;
    ++i;
  }
  body = std::move(out);
}

// White space collapsed. Text without white space to fold is left as it is: single inner ASCII
// spaces and no byte that can begin a Unicode space (U+0085, U+00A0 start with 0xC2; U+1680
// with 0xE1; U+2000..U+205F with 0xE2; U+3000 with 0xE3). Cyrillic letters and emoji pass.
void _collapse(std::string& body) {
  bool simple = true;
  const size_t n = body.size();
  for (size_t i = 0; i < n && simple; ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == ' ') simple = i != 0 && i + 1 != n && body[i + 1] != ' ';
    else if (c < 0x20 || c == 0xC2 || c == 0xE1 || c == 0xE2 || c == 0xE3) simple = false;
  }
  if (!simple) body = text::collapse_ws(body);
}

std::string _quoted_list(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "'" + names[i] + "'";
  }
  return s + "]";
}

struct Required {
  const char* table;
  std::vector<std::string> cols;
};
const std::vector<Required>& _required() {
  static const std::vector<Required> r = {
      {"ZWACHATSESSION", {"ZCONTACTJID", "ZPARTNERNAME", "ZLASTMESSAGEDATE"}},
      {"ZWAMESSAGE", {"ZTEXT", "ZISFROMME", "ZCHATSESSION", "ZGROUPMEMBER", "ZMESSAGEDATE", "ZMESSAGETYPE"}},
      {"ZWAGROUPMEMBER", {"ZMEMBERJID"}},
      {"ZWAMEDIAITEM", {"ZTITLE", "ZMESSAGE", "ZMEDIALOCALPATH"}},
  };
  return r;
}

std::string _local_minute(double t) { return timefmt::local(t, "%Y-%m-%d %H:%M"); }

std::string _home() {
  auto env = config::effective_env();
  std::string home = config::get(env, "HOME");
  return home;
}

// `rel` joined to the resolved media root and resolved itself (links followed, ".." removed),
// when the result lies inside the root, compared component by component ("Message2/x" is not
// inside "Message").
std::optional<fs::path> _inside(const fs::path& base, std::string_view rel) {
  if (base.empty() || rel.empty() || rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  fs::path full = fs::weakly_canonical(base / fs::path(rel), ec);
  if (ec) return std::nullopt;
  auto b = base.begin(), f = full.begin();
  for (; b != base.end(); ++b, ++f) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of the root
    if (f == full.end() || *f != *b) return std::nullopt;
  }
  if (f == full.end()) return std::nullopt;  // the root itself is no media file
  return full;
}

}  // namespace

// ---- public helpers ----

fs::path container() {
  auto env = config::effective_env();
  std::string c = config::get(env, "WHATSAPP_CONTAINER");
  if (!c.empty()) return fs::path(c);
  fs::path mac = fs::path(config::get(env, "HOME")) / "Library" / "Group Containers" / "group.net.whatsapp.WhatsApp.shared";
  // The desktop client's container when it holds a database, else the newest one taken out of
  // an iPhone backup, else the desktop client's place (reported as missing).
  std::error_code ec;
  if (fs::is_regular_file(mac / DB_FILE, ec)) return mac;
  if (auto b = wa_backup::newest_container()) return *b;
  return mac;
}

fs::path media_root() { return container() / MEDIA_DIR; }

fs::path default_snapshot_dir() { return paths::DATA / SNAPSHOT_DIR; }

std::optional<double> core_time(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = v + CORE_DATA_EPOCH;
  if (!(t > 0 && t < MAX_TIME)) return std::nullopt;
  return t;
}

std::optional<fs::path> media_path(const std::string& ref, const fs::path& root) {
  if (!text::starts_with(ref, "wa:")) return std::nullopt;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  return _inside(base, std::string_view(ref).substr(3));
}

std::optional<fs::path> media_path(const std::string& ref) { return media_path(ref, media_root()); }

std::string reactions_in(std::string_view blob) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      ++i;  // a stray byte: ignored
      continue;
    }
    if (i + len > n) {
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms and surrogates are invalid UTF-8 too.
    if (!ok || (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    bool reaction = (cp >= 0x1F300 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) || cp == 0x2764 ||
                    cp == 0x2705 || cp == 0x2B50;
    if (reaction) out.append(blob.substr(i, len));
    i += len;
  }
  return out;
}

std::string type_label(long long type) {
  switch (type) {
    case 0: return {};
    case 1: return "[фото]";
    case 2: return "[видео]";
    case 3: return "[аудио]";
    case 4: return "[контакт]";
    case 5: return "[геолокация]";
    case 7: return "[ссылка]";
    case 8: return "[документ]";
    case 11: return "[gif]";
    case 14: return "[удалено]";
    case 15: return "[стикер]";
    default: return "[тип " + std::to_string(type) + "]";
  }
}

std::optional<double> stale_since() {
  std::lock_guard lock(g_stale_mu);
  return g_stale_since;
}

}  // namespace whatsapp

// ---- the source ----

using namespace whatsapp;
using sqlite::Db;
using sqlite::DbError;
using sqlite::Stmt;

WhatsAppSource::WhatsAppSource(Options opt)
    : me_(std::move(opt.me)),
      whisper_(std::move(opt.whisper)),
      container_(opt.container ? *opt.container : whatsapp::container()),
      snapshot_(opt.snapshot_dir ? *opt.snapshot_dir : default_snapshot_dir()),
      connect_timeout_(opt.connect_timeout) {}

std::optional<std::filesystem::path> WhatsAppSource::media_path(const std::string& ref) const {
  return whatsapp::media_path(ref, media_root());
}

std::optional<double> WhatsAppSource::covered_until() const {
  // A container taken out of a phone backup knows nothing after the backup's moment.
  if (auto meta = wa_backup::container_meta(container_)) return (*meta)["at"].get<double>();
  return std::nullopt;
}

void WhatsAppSource::_refuse_closed() const {
  if (closed_) throw Error("whatsapp source closed");
}

SourceStatus WhatsAppSource::check() {
  if (closed_) return {false, "whatsapp source closed"};
#ifdef __APPLE__
  if (!_present(container_ / DB_FILE)) return {false, i18n::t("wa_not_found")};
#else
  // No WhatsApp for Mac here: say which file is needed and which setting names its folder.
  if (!_present(container_ / DB_FILE)) return {false, i18n::t("wa_not_found_linux", {{"folder", container_.string()}})};
#endif
  std::optional<Conn> conn;
  try {
    conn.emplace(_connect(container_, snapshot_, connect_timeout_));
  } catch (const DbError& e) {
    return {false, i18n::t("wa_cant_open", {{"e", std::string(e.what())}})};
  }
  if (conn->stale) return {true, i18n::t("wa_stale", {{"at", timefmt::local(*conn->stale, "%H:%M")}})};

  std::optional<double> last;
  bool broken = false;
  try {
    for (const auto& req : _required()) {
      std::vector<std::string> have;
      Stmt st = conn->db.prepare("SELECT name FROM pragma_table_info(?1)");
      st.bind(1, req.table);
      while (st.step()) have.push_back(st.col_text(0));
      std::vector<std::string> missing;
      for (const auto& c : req.cols)
        if (std::find(have.begin(), have.end(), c) == have.end()) missing.push_back(c);
      if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        return {false, i18n::t("wa_schema", {{"table", req.table}, {"cols", _quoted_list(missing)}})};
      }
    }
    Stmt st = conn->db.prepare("SELECT max(ZMESSAGEDATE) FROM ZWAMESSAGE");
    if (!st.step() || st.is_null(0)) return {false, i18n::t("wa_empty")};
    last = _date(st, 0);
    broken = !last;
  } catch (const DbError& e) {
    // A damaged or truncated snapshot shows here, at the first read of its pages.
    return {false, i18n::t("wa_cant_open", {{"e", std::string(e.what())}})};
  }
  if (broken) {
    // A broken greatest date (a year 11001 was seen): the greatest plausible one instead.
    try {
      Stmt st = conn->db.prepare("SELECT max(ZMESSAGEDATE) FROM ZWAMESSAGE WHERE ZMESSAGEDATE < ?1");
      st.bind(1, BROKEN_DATE_CAP);
      if (!st.step() || st.is_null(0)) return {false, i18n::t("wa_empty")};
      last = _date(st, 0);
    } catch (const DbError&) {
      return {false, i18n::t("wa_empty")};
    }
  }
  std::optional<int64_t> chats;
  try {
    chats = conn->db.scalar_int("SELECT count(*) FROM ZWACHATSESSION WHERE IFNULL(ZCONTACTJID, '') != ?1", BROADCAST);
  } catch (const DbError&) {
    chats.reset();
  }
  conn.reset();
  if (chats && *chats == 0) return {true, i18n::t("wa_syncing"), true};
  double t = last ? *last : timefmt::now();
  std::string detail = i18n::t("wa_last", {{"ts", _local_minute(t)}});
  if (auto meta = wa_backup::container_meta(container_)) {
    // Read from a phone backup: its age is what matters, and the archive ends at its moment.
    double at = (*meta)["at"].get<double>();
    detail += "; " + i18n::t("wa_backup_from", {{"at", _local_minute(at)}});
    return {true, detail, timefmt::now() - at > OLD_AFTER};
  }
  if (timefmt::now() - t > OLD_AFTER) return {true, i18n::t("wa_stale_day", {{"detail", detail}}), true};
  return {true, detail};
}

std::vector<Chat> WhatsAppSource::list_chats(const ListOptions&) {
  _refuse_closed();
  Conn conn = _connect(container_, snapshot_, connect_timeout_);
  std::vector<Chat> out;
  Stmt st = conn.db.prepare(
      "SELECT ZCONTACTJID, ZPARTNERNAME, ZLASTMESSAGEDATE FROM ZWACHATSESSION "
      "WHERE ZCONTACTJID != ?1 ORDER BY ZLASTMESSAGEDATE DESC");
  st.bind(1, BROADCAST);
  const std::string unnamed = i18n::t("wa_unnamed_group");
  while (st.step()) {
    Chat c;
    c.source = std::string(SRC_WHATSAPP);
    c.id = st.col_text(0);
    c.kind = text::ends_with(c.id, "@g.us") ? "group" : "dm";
    c.name = st.col_text(1);
    if (c.name.empty()) {
      if (c.kind == "group") {
        c.name = unnamed;
      } else {
        std::string_view num = _number(c.id);
        num = num.substr(0, num.find('-'));
        c.name = "+" + std::string(num);
      }
    }
    c.last = _date(st, 2);
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// One message row as read, before it becomes a Message.
struct RawRow {
  int64_t pk = 0;
  double ts = 0;
  bool from_me = false;
  long long type = 0;
  std::string text, member, media, caption;
};

// Columns after the chat key: Z_PK, date, from-me, type, text, member JID, media path, caption.
constexpr const char* ROW_COLUMNS =
    "SELECT m.ZCHATSESSION, m.Z_PK, m.ZMESSAGEDATE, m.ZISFROMME, m.ZMESSAGETYPE, m.ZTEXT, g.ZMEMBERJID, "
    "mi.ZMEDIALOCALPATH, mi.ZTITLE ";
constexpr const char* ROW_JOINS =
    "LEFT JOIN ZWAGROUPMEMBER g ON g.Z_PK = m.ZGROUPMEMBER "
    "LEFT JOIN ZWAMEDIAITEM mi ON mi.ZMESSAGE = m.Z_PK ";
constexpr const char* ROW_ORDER = " ORDER BY m.ZMESSAGEDATE, m.Z_PK";

// Reads the current row; false when its date yields no time (the row is skipped).
bool _read_row(const Stmt& st, RawRow& r) {
  auto ts = _date(st, 2);
  if (!ts) return false;
  r.pk = st.col_int(1);
  r.ts = *ts;
  r.from_me = st.col_int(3) != 0;
  r.type = st.col_int(4);
  r.text.assign(st.col_view(5));
  r.member.assign(st.col_view(6));
  r.media.assign(st.col_view(7));
  r.caption.assign(st.col_view(8));
  return true;
}

// Appends the rows of a statement, one per message (a second media item of a message is dropped).
void _collect(Stmt& st, bool first_ready, std::vector<RawRow>& out) {
  int64_t prev = -1;
  for (bool row = first_ready; row; row = st.step()) {
    if (st.col_int(1) == prev) continue;
    prev = st.col_int(1);
    RawRow r;
    if (_read_row(st, r)) out.push_back(std::move(r));
  }
}

// The selected chats hold this share of all messages or more: one pass over the message table
// is cheaper than a lookup per message through the chat index.
constexpr int64_t SCAN_DIVISOR = 8;

}  // namespace

std::vector<Message> WhatsAppSource::fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions& opt) {
  _refuse_closed();
  int budget = OCR_BUDGET;
  const double window = since - CORE_DATA_EPOCH;
  const auto& cancelled = opt.cancelled;
  std::vector<Message> out;
  if (chats.empty()) return out;

  Conn conn = _connect(container_, snapshot_, connect_timeout_, cancelled);
  // An older snapshot lacks what arrived since it was taken: the caller reads the window again.
  if (conn.stale && opt.gaps) opt.gaps->whole("older snapshot");

  const NameTable names = _names(conn.db, container_ / CONTACTS_FILE, me_);
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(media_root(), ec);

  // Chat sessions of every selection entry (a JID normally has one).
  std::vector<std::vector<int64_t>> sessions(chats.size());
  json all_pks = json::array();
  {
    Stmt st = conn.db.prepare("SELECT Z_PK FROM ZWACHATSESSION WHERE ZCONTACTJID = ?1");
    for (size_t i = 0; i < chats.size(); ++i) {
      st.reset();
      st.bind(1, chats[i].id);
      while (st.step()) {
        sessions[i].push_back(st.col_int(0));
        all_pks.push_back(st.col_int(0));
      }
    }
  }
  const std::string pk_list = all_pks.dump();

  // Rows per selection entry, each oldest first.
  std::vector<std::vector<RawRow>> rows(chats.size());
  bool scan = false;
  if (!all_pks.empty()) {
    int64_t total = conn.db.scalar_int("SELECT max(Z_PK) FROM ZWAMESSAGE").value_or(0);
    int64_t limit = total / SCAN_DIVISOR + 1;
    int64_t selected = conn.db
                           .scalar_int("SELECT count(*) FROM (SELECT 1 FROM ZWAMESSAGE WHERE ZCHATSESSION IN "
                                       "(SELECT value FROM json_each(?1)) LIMIT ?2)",
                                       pk_list, limit)
                           .value_or(0);
    scan = total > 0 && selected >= limit;
  }
  if (scan) {
    Stmt st = conn.db.prepare(std::string(ROW_COLUMNS) + "FROM ZWAMESSAGE m NOT INDEXED " + ROW_JOINS +
                              "WHERE m.ZMESSAGEDATE > ?2 AND m.ZCHATSESSION IN (SELECT value FROM json_each(?1))" +
                              ROW_ORDER);
    st.bind(1, pk_list);
    st.bind(2, window);
    bool row = st.step();
    if (cancelled && cancelled()) throw Cancelled();
    std::unordered_map<int64_t, std::vector<size_t>> owners;
    for (size_t i = 0; i < chats.size(); ++i)
      for (int64_t pk : sessions[i]) owners[pk].push_back(i);
    int64_t prev = -1;
    for (; row; row = st.step()) {
      if (st.col_int(1) == prev) continue;
      prev = st.col_int(1);
      RawRow r;
      if (!_read_row(st, r)) continue;
      auto who = owners.find(st.col_int(0));
      if (who == owners.end()) continue;
      if (who->second.size() == 1) {
        rows[who->second[0]].push_back(std::move(r));
      } else {
        for (size_t k : who->second) rows[k].push_back(r);  // the same chat selected twice
      }
    }
  } else {
    Stmt st = conn.db.prepare(std::string(ROW_COLUMNS) + "FROM ZWAMESSAGE m " + ROW_JOINS +
                              "WHERE m.ZCHATSESSION IN (SELECT Z_PK FROM ZWACHATSESSION WHERE ZCONTACTJID = ?1) "
                              "AND m.ZMESSAGEDATE > ?2" + ROW_ORDER);
    for (size_t i = 0; i < chats.size(); ++i) {
      st.reset();
      st.bind(1, chats[i].id);
      st.bind(2, window);
      bool row = st.step();
      if (cancelled && cancelled()) throw Cancelled();
      _collect(st, row, rows[i]);
    }
  }

  // Reactions of the messages read (the window is already applied to them).
  std::unordered_map<int64_t, std::string> reactions;
  {
    std::string pks = "[";
    for (const auto& chat_rows : rows)
      for (const auto& r : chat_rows) {
        if (pks.size() > 1) pks += ',';
        fmt::format_to(std::back_inserter(pks), "{}", r.pk);
      }
    pks += ']';
    if (pks.size() > 2) reactions = _reactions(conn.db, pks);
  }

  size_t count = 0;
  for (const auto& chat_rows : rows) count += chat_rows.size();
  out.reserve(count);
  const std::string source(SRC_WHATSAPP);
  std::string body;
  for (size_t i = 0; i < chats.size(); ++i) {
    const ChatSel& sel = chats[i];
    for (RawRow& r : rows[i]) {
      Message m;
      m.source = source;
      m.chat_id = sel.id;
      m.chat_name = sel.name;
      m.id = std::to_string(r.pk);
      m.ts = r.ts;
      m.is_me = r.from_me;
      if (!r.member.empty()) {
        std::string_view num = _number(r.member);
        auto it = names.find(num);
        m.sender = it != names.end() ? it->second : std::string(num);
      } else {
        m.sender = r.from_me ? std::string(ME_NAME) : "?";
      }

      body.clear();
      if (r.type == 3 && !r.media.empty()) {
        m.kind = "voice";
        m.media_ref = "wa:" + r.media;
        std::optional<std::string> transcript;
        if (opt.transcribe_voice) {
          if (auto file = _inside(root, r.media)) {
            try {
              transcript = transcribe::voice(*file, fs::path(r.media).stem().string(), whisper_, cancelled);
            } catch (const Cancelled&) {
              throw;
            } catch (const Error& e) {
              log::failure("whatsapp voice", e);
            }
          }
        }
        if (transcript && !transcript->empty()) body.append("[голосовое: ").append(*transcript).append("]");
        else body.append("[голосовое, не транскрибировано; ref=").append(*m.media_ref).append("]");
      } else {
        auto add = [&](std::string_view part) {
          if (part.empty()) return;
          if (!body.empty()) body += ' ';
          body.append(part);
        };
        if (r.type != 0) add(type_label(r.type));
        add(r.caption);
        add(r.text);
        if (body.empty()) body = "[пусто]";
        if (!r.media.empty() && (r.type == 1 || r.type == 8)) {
          m.kind = r.type == 1 ? "photo" : "doc";
          m.media_ref = "wa:" + r.media;
          if (sel.tier < 3) body.append(" (ref=").append(*m.media_ref).append(")");
          if (r.type == 1) {
            std::string key = fs::path(r.media).stem().string();
            bool fresh = !transcribe::ocr_cached(key);
            if (fresh && cancelled && cancelled()) throw Cancelled();
            std::optional<fs::path> file;
            if (!fresh || budget > 0) file = _inside(root, r.media);
            if (file) {
              if (fresh) --budget;
              std::optional<std::string> seen;
              try {
                seen = transcribe::ocr(*file, key);
              } catch (const Cancelled&) {
                throw;
              } catch (const Error& e) {
                // One picture that cannot be read costs only its own text.
                log::failure("whatsapp ocr", e);
              }
              if (seen && !seen->empty())
                body.append(" [текст с фото: ").append(text::cut(*seen, OCR_MAX_CHARS)).append("]");
            }
          }
        }
      }
      if (auto it = reactions.find(r.pk); it != reactions.end()) body.append(" [реакции: ").append(it->second).append("]");
      _collapse(body);
      _apply_mentions(body, names);
      m.text = body;
      out.push_back(std::move(m));
    }
    rows[i].clear();
  }
  return out;
}

std::string WhatsAppSource::diagnostics() {
  _refuse_closed();
  std::vector<std::string> lines;
  lines.push_back("## WhatsApp diagnostics");

  struct utsname u {};
  ::uname(&u);
#ifdef __APPLE__
  std::string version = "?";
  if (auto plist = json_store::read_text("/System/Library/CoreServices/SystemVersion.plist")) {
    auto k = plist->find("<key>ProductVersion</key>");
    auto s = k == std::string::npos ? k : plist->find("<string>", k);
    auto e = s == std::string::npos ? s : plist->find("</string>", s);
    if (e != std::string::npos) version = plist->substr(s + 8, e - s - 8);
  }
  lines.push_back("macOS: " + version + " · arch: " + u.machine);
#else
  lines.push_back(std::string(u.sysname) + ": " + u.release + " · arch: " + u.machine);
#endif

  const fs::path home = _home();
  std::optional<fs::path> app;
  for (const fs::path& p : {fs::path("/Applications/WhatsApp.app"), fs::path("/Applications/WhatsApp.localized/WhatsApp.app"),
                            home / "Applications" / "WhatsApp.app"}) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
      app = p;
      break;
    }
  }
  if (app) {
    std::string ver = "?", id = "?";
    if (auto plist = json_store::read_text(*app / "Contents" / "Info.plist")) {
      auto value = [&](const std::string& key) -> std::string {
        auto k = plist->find("<key>" + key + "</key>");
        if (k == std::string::npos) return "?";
        auto s = plist->find("<string>", k);
        auto e = s == std::string::npos ? s : plist->find("</string>", s);
        if (e == std::string::npos) return "?";
        return plist->substr(s + 8, e - s - 8);
      };
      ver = value("CFBundleShortVersionString");
      id = value("CFBundleIdentifier");
    }
    std::error_code ec;
    bool electron = fs::exists(*app / "Contents" / "Frameworks" / "Electron Framework.framework", ec);
    lines.push_back("WhatsApp.app: версия " + ver + ", id " + id + ", " +
                    (electron ? "Electron (старый клиент — БЕЗ локальной базы!)" : "нативный клиент"));
  } else {
    lines.push_back("WhatsApp.app: НЕ найден в /Applications и ~/Applications");
  }

  std::error_code ec;
  lines.push_back(std::string("container: ") + (fs::is_directory(container_, ec) ? "есть" : "НЕТ") + " (" +
                  container_.string() + ")");
  for (const char* name : {DB_FILE, "ChatStorage.sqlite-wal", CONTACTS_FILE}) {
    FileStat f = _stat(container_ / name);
    if (f.exists)
      lines.push_back(fmt::format("{}: {} КБ, изменён {}", name, f.size / 1024, _local_minute(f.mtime)));
    else
      lines.push_back(std::string(name) + ": нет файла");
  }
  auto joined = [&] { return text::join(lines, "\n"); };
  if (!_present(container_ / DB_FILE)) return joined();

  std::optional<Conn> conn;
  try {
    conn.emplace(_connect(container_, snapshot_, connect_timeout_));
  } catch (const DbError& e) {
    lines.push_back(std::string("открытие базы: ОШИБКА ") + e.type() + ": " + e.what());
    return joined();
  }
  try {
    std::vector<std::string> tables;
    Stmt st = conn->db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND substr(name, 1, 3) = 'ZWA' ORDER BY name");
    while (st.step()) tables.push_back(st.col_text(0));
    std::vector<std::string> first(tables.begin(), tables.begin() + std::min<size_t>(6, tables.size()));
    lines.push_back(fmt::format("таблицы ZWA*: {} ({}…)", tables.size(), text::join(first, ", ")));
  } catch (const DbError& e) {
    lines.push_back(std::string("таблицы ZWA*: ошибка ") + e.what());
  }
  struct Count {
    const char* label;
    const char* sql;
    bool bind;
  };
  for (const Count& c : {Count{"чат-сессий", "SELECT count(*) FROM ZWACHATSESSION", false},
                         Count{"чатов без служебных", "SELECT count(*) FROM ZWACHATSESSION WHERE IFNULL(ZCONTACTJID, '') != ?1", true},
                         Count{"с именем", "SELECT count(*) FROM ZWACHATSESSION WHERE IFNULL(ZPARTNERNAME, '') != ''", false},
                         Count{"сообщений", "SELECT count(*) FROM ZWAMESSAGE", false}}) {
    try {
      Stmt st = conn->db.prepare(c.sql);
      if (c.bind) st.bind(1, BROADCAST);
      st.step();
      lines.push_back(fmt::format("{}: {}", c.label, st.col_int(0)));
    } catch (const DbError& e) {
      lines.push_back(fmt::format("{}: ошибка {}", c.label, e.what()));
    }
  }
  try {
    Stmt st = conn->db.prepare("SELECT max(ZMESSAGEDATE) FROM ZWAMESSAGE");
    if (st.step() && !st.is_null(0)) {
      if (auto t = _date(st, 0)) lines.push_back("последнее сообщение: " + _local_minute(*t));
      else lines.push_back("последнее сообщение: битая дата в базе (raw " + st.col_text(0) + ")");
    }
  } catch (const DbError& e) {
    lines.push_back(std::string("дата последнего: ошибка ") + e.what());
  }
  conn.reset();
  try {
    lines.push_back(fmt::format("list_chats(): {} чатов", list_chats().size()));
  } catch (const Error& e) {
    lines.push_back(std::string("list_chats(): ОШИБКА ") + e.type() + ": " + e.what());
  }
  return joined();
}

}  // namespace kelvory
