#include "core/util/download.h"

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "core/util/http.h"
#include "core/util/text.h"

namespace kelvory::download {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t _file_size(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : std::uint64_t(n);
}

// "bytes a-b/total": a and total (total 0 when "*").
bool _content_range(const std::string& v, std::uint64_t& start, std::uint64_t& total) {
  std::string s = text::strip(v);
  if (!text::starts_with(s, "bytes ")) return false;
  s = s.substr(6);
  auto dash = s.find('-'), slash = s.find('/');
  if (dash == std::string::npos || slash == std::string::npos || dash > slash) return false;
  long long a = 0, t = 0;
  if (!text::parse_int(s.substr(0, dash), a) || a < 0) return false;
  std::string ts = s.substr(slash + 1);
  if (ts == "*") t = 0;
  else if (!text::parse_int(ts, t) || t < 0) return false;
  start = std::uint64_t(a);
  total = std::uint64_t(t);
  return true;
}

// The whole file's length as the answer declares it (0 when it does not).
std::uint64_t _declared_total(const http::Response& r) {
  std::uint64_t start = 0, total = 0;
  if (r.status == 206) {
    if (_content_range(r.header("content-range"), start, total)) return total;
    return 0;
  }
  long long n = 0;
  if (text::parse_int(r.header("content-length"), n) && n >= 0) return std::uint64_t(n);
  return 0;
}

// Writes received bytes to the .part file in CHUNK pieces.
class _PartWriter {
 public:
  _PartWriter(const fs::path& path, const Options& o) : path_(path), opts_(o) {}
  ~_PartWriter() {
    if (f_) std::fclose(f_);
  }
  void open(bool append, std::uint64_t offset) {
    f_ = std::fopen(path_.c_str(), append ? "ab" : "wb");
    if (!f_) throw IoError("cannot write " + path_.string() + ": " + std::strerror(errno));
    done_ = append ? offset : 0;
  }
  bool is_open() const { return f_ != nullptr; }
  void set_total(std::uint64_t t) {
    total_ = t;
    if (opts_.progress) opts_.progress(done_, total_);
  }
  void add(std::string_view piece) {
    buf_.append(piece);
    if (buf_.size() >= CHUNK) flush();
  }
  void flush() {
    if (!f_ || buf_.empty()) return;
    if (std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size() || std::fflush(f_) != 0)
      throw IoError("cannot write " + path_.string() + ": " + std::strerror(errno));
    done_ += buf_.size();
    buf_.clear();
    if (opts_.progress) opts_.progress(done_, total_);
  }
  void close() {
    flush();
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  fs::path path_;
  const Options& opts_;
  std::FILE* f_ = nullptr;
  std::string buf_;
  std::uint64_t done_ = 0, total_ = 0;
};

// One attempt from `offset` (the size of a .part left by an earlier attempt). Returns false when
// the host refused the range (416): the caller starts from zero. `sha` receives the declared hash.
bool _fetch(const std::string& url, const fs::path& part, std::uint64_t offset, const Options& o, std::string& sha) {
  _PartWriter w(part, o);
  int status = 0;
  std::optional<std::string> write_error;
  auto last = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  double stall = o.stall_timeout > 0 ? o.stall_timeout : STALL_TIMEOUT;

  http::Request req;
  req.url = url;
  req.timeout = 0;  // a large file: only a stall ends the transfer
  req.connect_timeout = stall;
  req.follow_redirects = true;
  req.headers = {{"User-Agent", USER_AGENT}, {"Accept-Encoding", "identity"}};
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  req.on_headers = [&](int st) { status = st; };
  req.on_head = [&](const http::Response& r) {
    if (r.status != 200 && r.status != 206) return;
    try {
      w.open(r.status == 206, offset);
      std::uint64_t t = _declared_total(r);
      w.set_total(t ? t : o.expected_size);
    } catch (const std::exception& e) {
      write_error = e.what();
    }
  };
  req.on_data = [&](std::string_view piece) {
    last->store(Clock::now().time_since_epoch().count());
    if (status != 200 && status != 206) return false;  // an error page: not the file's bytes
    if (write_error || !w.is_open()) return false;
    try {
      w.add(piece);
    } catch (const std::exception& e) {
      write_error = e.what();
      return false;
    }
    return true;
  };
  req.cancelled = [last, stall] {
    auto idle = Clock::now() - Clock::time_point(Clock::duration(last->load()));
    return std::chrono::duration<double>(idle).count() > stall;
  };

  http::Response resp;
  try {
    resp = http::send(req);
  } catch (const Cancelled&) {
    w.close();
    throw Timeout("no data for " + std::to_string(int(stall)) + " s");
  } catch (...) {
    w.close();  // keep what arrived: the next attempt resumes from it
    throw;
  }
  w.close();
  if (write_error) throw IoError(*write_error);
  if (resp.status == 416 && offset > 0) return false;
  if (resp.status != 200 && resp.status != 206) throw HttpError(resp.status, "HTTP " + std::to_string(resp.status));

  std::uint64_t start = 0, total = 0;
  if (resp.status == 206) {
    if (!_content_range(resp.header("content-range"), start, total) || start != offset)
      throw DownloadError("the server answered another range than asked", true);
  } else {
    total = _declared_total(resp);
  }
  if (total == 0) total = o.expected_size;
  std::uint64_t have = _file_size(part);
  if (total > 0 && have > total)
    throw DownloadError("downloaded " + std::to_string(have) + " bytes, expected " + std::to_string(total), true);
  if (total > 0 && have < total)
    throw DownloadError("download incomplete: " + std::to_string(have) + " of " + std::to_string(total) + " bytes",
                        false);
  auto all = resp.headers;
  all.insert(all.end(), resp.redirect_headers.begin(), resp.redirect_headers.end());
  sha = declared_sha256(all);
  return true;
}

bool _is_sha256(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string _unquote(std::string v) {
  v = text::strip(v);
  if (text::starts_with(v, "W/")) v = v.substr(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  for (auto& c : v) c = char(std::tolower(static_cast<unsigned char>(c)));
  return v;
}

}  // namespace

fs::path part_path(const fs::path& target) {
  fs::path p = target;
  p.replace_extension(".part");
  return p;
}

std::string declared_sha256(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const char* name : {"x-linked-etag", "etag"})
    for (const auto& [k, v] : headers)
      if (k == name) {
        std::string s = _unquote(v);
        if (_is_sha256(s)) return s;
      }
  return {};
}

std::string sha256_file(const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) throw IoError("cannot read " + file.string() + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(CHUNK, '\0');
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) throw IoError("cannot read " + file.string());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

void fetch(const std::string& url, const fs::path& target, const Options& opts) {
  fs::path part = part_path(target);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) throw IoError("cannot create " + target.parent_path().string() + ": " + ec.message());
  try {
    std::string sha;
    std::uint64_t offset = _file_size(part);
    if (!_fetch(url, part, offset, opts, sha)) {
      fs::remove(part, ec);
      if (!_fetch(url, part, 0, opts, sha)) throw HttpError(416, "HTTP 416");
    }
    if (!sha.empty() && sha256_file(part) != sha) throw DownloadError("checksum mismatch", true);
    if (opts.verify) {
      try {
        opts.verify(part);
      } catch (const DownloadError&) {
        throw;
      } catch (const std::exception& e) {
        throw DownloadError(e.what(), true);
      }
    }
    if (std::rename(part.c_str(), target.c_str()) != 0)
      throw IoError("cannot rename " + part.string() + ": " + std::strerror(errno));
  } catch (const DownloadError& e) {
    // An interrupted transfer keeps its .part so that the next attempt resumes; bytes that cannot
    // belong to the file are dropped.
    if (e.drop_part) fs::remove(part, ec);
    throw;
  }
}

}  // namespace kelvory::download
