/*
 * Implements the helpers the connectors share: a wait that tests can replace, Base64 through
 * OpenSSL, the https-only rule, Retry-After reading and query-string building. The installed
 * sleeper, guarded by g_sleep_mu, is the only shared state.
 */
#include "connectors/net.h"

#include <openssl/evp.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "core/util/errors.h"
#include "core/util/text.h"

namespace kelvory::connectors::net {

namespace {
std::mutex g_sleep_mu;
Sleeper g_sleeper;
}  // namespace

void set_sleeper(Sleeper s) {
  std::lock_guard lock(g_sleep_mu);
  g_sleeper = std::move(s);
}

// The sleeper is copied under the lock and called outside it. A long real or recorded wait
// therefore never holds the mutex, and set_sleeper can run meanwhile.
void sleep(double seconds) {
  Sleeper s;
  {
    std::lock_guard lock(g_sleep_mu);
    s = g_sleeper;
  }
  if (s) return s(seconds);
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 bytes per 3 input bytes, rounded up, plus a terminating NUL. For 5
  // bytes that is 4×((5+2)/3)+1 = 9. The resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  out.resize(size_t(n));
  return out;
}

void require_secure(const std::string& url, std::string_view what) {
  http::Url u = http::parse_url(url);
  if (u.scheme != "http" && u.scheme != "https")
    throw ValueError(std::string(what) + ": the address must begin with https://");
  if (u.scheme == "http" && !http::is_loopback_host(u.host))
    throw ValueError(std::string(what) + ": keys are sent over https only, not plain http (" + u.host + ")");
}

double retry_after(const http::Response& r, double def) {
  std::string v = text::strip(r.header("retry-after"));
  if (v.empty()) return def;
  try {
    size_t used = 0;
    double d = std::stod(v, &used);
    // Partly numeric text such as "12abc" falls back to `def`, as do negative values and NaN (!(d
    // >= 0) is true for NaN). The HTTP-date form of Retry-After also falls back.
    if (used != v.size() || !(d >= 0)) return def;
    return d;
  } catch (const std::exception&) {
    return def;
  }
}

std::string param_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string with_query(const std::string& base, const json& params) {
  if (!params.is_object() || params.empty()) return base;
  std::string q;
  for (auto it = params.begin(); it != params.end(); ++it) {
    if (it.value().is_null()) continue;
    q += q.empty() ? "" : "&";
    q += http::escape(it.key()) + "=" + http::escape(param_text(it.value()));
  }
  if (q.empty()) return base;
  // Joins with "&" when `base` already has a query.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + q;
}

}  // namespace kelvory::connectors::net
