#include "support/fake_relay.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>

#include "relay/relay.h"

namespace kelvory::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using ojson = nlohmann::ordered_json;

namespace {

// A self-signed certificate for 127.0.0.1 and localhost: {cert PEM, key PEM}.
std::pair<std::string, std::string> make_cert() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, size_t(n));
    BIO_free(b);
    return out;
  };
  std::string cert = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  std::string k = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return {cert, k};
}

}  // namespace

struct FakeRelay::Impl {
  FakeRelay& owner;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  ssl::context ctx{ssl::context::tls_server};
  std::thread thread;
  std::filesystem::path cert_file;
  std::optional<std::string> old_cert_env;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<ojson> received;
  ojson last_hello;
  std::map<std::string, std::string> last_headers;
  int refuse = 0;
  int refuse_status = 503;

  // On the loop: the Mac's connection.
  std::deque<std::string> outq;
  asio::steady_timer wake{ioc};
  std::function<void()> close_mac;

  explicit Impl(FakeRelay& o) : owner(o) {}

  void changed() {
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  void send(std::string text) {
    asio::post(ioc, [this, t = std::move(text)]() mutable {
      outq.push_back(std::move(t));
      wake.cancel();
    });
  }

  template <class Stream>
  awaitable<void> serve(Stream stream) {
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    co_await bhttp::async_read(stream, buf, req, use_awaitable);
    if (!websocket::is_upgrade(req)) {
      HttpReply r;
      if (owner.opt_.http) r = owner.opt_.http(std::string(req.method_string()), std::string(req.target()), req.body());
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), req.version()};
      res.set(bhttp::field::content_type, r.content_type);
      res.body() = r.body;
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, use_awaitable);
      co_return;
    }
    ++owner.attempts_;
    int status = 0;
    {
      std::lock_guard lock(mu);
      last_headers.clear();
      for (auto& f : req) last_headers[std::string(f.name_string())] = std::string(f.value());
      if (refuse > 0) {
        --refuse;
        status = refuse_status;
      }
    }
    std::string auth(req[bhttp::field::authorization]);
    if (!status && (req.target() != "/v1/relay/mac" && req.target() != "/relay/mac")) status = 404;
    if (!status && (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7 ||
                    (!owner.opt_.bearer.empty() && auth != "Bearer " + owner.opt_.bearer)))
      status = 401;
    changed();
    if (status) {
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), req.version()};
      res.body() = "{\"detail\":\"refused\"}";
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(stream, res, use_awaitable);
      co_return;
    }
    websocket::stream<Stream> ws(std::move(stream));
    ws.read_message_max(4194304);
    co_await ws.async_accept(req, use_awaitable);
    beast::flat_buffer hb;
    co_await ws.async_read(hb, use_awaitable);
    ojson hello = ojson::parse(beast::buffers_to_string(hb.data()), nullptr, false);
    if (!hello.is_object() || hello.value("t", "") != "hello" ||
        (!owner.opt_.auth_hash.empty() && hello.value("auth_hash", "") != owner.opt_.auth_hash)) {
      co_await ws.async_close(websocket::close_code::policy_error, use_awaitable);
      co_return;
    }
    {
      std::lock_guard lock(mu);
      last_hello = hello;
    }
    ++owner.hellos_;
    bool ending = false;
    close_mac = [&] {
      ending = true;
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws).close();
      wake.cancel();
    };
    owner.mac_up_ = true;
    changed();
    asio::co_spawn(
        ioc,
        [&]() -> awaitable<void> {
          for (;;) {
            while (!outq.empty() && !ending) {
              std::string f = std::move(outq.front());
              outq.pop_front();
              boost::system::error_code ec;
              ws.text(true);
              co_await ws.async_write(asio::buffer(f), asio::redirect_error(use_awaitable, ec));
              if (ec) co_return;
            }
            if (ending) co_return;
            wake.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
          }
        },
        asio::detached);
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      co_await ws.async_read(b, asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      ojson f = ojson::parse(beast::buffers_to_string(b.data()), nullptr, false);
      {
        std::lock_guard lock(mu);
        received.push_back(f);
      }
      changed();
    }
    ending = true;
    wake.cancel();
    outq.clear();  // frames for this connection do not reach the next one
    close_mac = nullptr;
    owner.mac_up_ = false;
    changed();
    // Let the writer see `ending` before the stream goes away.
    asio::steady_timer t(ioc);
    t.expires_after(std::chrono::milliseconds(20));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  }

  awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (owner.opt_.tls) {
        asio::co_spawn(
            ioc,
            [this, s = std::move(sock)]() mutable -> awaitable<void> {
              ssl::stream<beast::tcp_stream> st(beast::tcp_stream(std::move(s)), ctx);
              boost::system::error_code e;
              co_await st.async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, e));
              if (e) co_return;
              co_await serve(std::move(st));
            },
            [](std::exception_ptr) {});
      } else {
        asio::co_spawn(ioc, serve(beast::tcp_stream(std::move(sock))), [](std::exception_ptr) {});
      }
    }
  }
};

FakeRelay::FakeRelay() : FakeRelay(Options{}) {}

FakeRelay::FakeRelay(Options opt) : opt_(std::move(opt)), impl_(std::make_unique<Impl>(*this)) {
  if (opt_.tls) {
    auto [cert, key] = make_cert();
    impl_->ctx.use_certificate_chain(asio::buffer(cert));
    impl_->ctx.use_private_key(asio::buffer(key), ssl::context::pem);
    impl_->cert_file = std::filesystem::temp_directory_path() /
                       ("fake_relay_" + std::to_string(::getpid()) + "_" + std::to_string(reinterpret_cast<uintptr_t>(this)) + ".pem");
    std::ofstream(impl_->cert_file) << cert;
    if (const char* old = std::getenv("SSL_CERT_FILE")) impl_->old_cert_env = old;
    ::setenv("SSL_CERT_FILE", impl_->cert_file.c_str(), 1);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

FakeRelay::~FakeRelay() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    if (impl_->close_mac) impl_->close_mac();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (opt_.tls) {
    if (impl_->old_cert_env) ::setenv("SSL_CERT_FILE", impl_->old_cert_env->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    std::filesystem::remove(impl_->cert_file, ec);
  }
}

std::string FakeRelay::base_url() const {
  return std::string(opt_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/v1";
}

ojson FakeRelay::last_hello() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_hello;
}

std::string FakeRelay::last_header(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  for (auto& [k, v] : impl_->last_headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

void FakeRelay::refuse_next(int n, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = n;
  impl_->refuse_status = status;
}

void FakeRelay::drop() {
  asio::post(impl_->ioc, [this] {
    if (impl_->close_mac) impl_->close_mac();
  });
}

void FakeRelay::phone_open(const ojson& c) { impl_->send(ojson{{"t", "conn"}, {"c", c}, {"open", true}}.dump()); }
void FakeRelay::phone_close(const ojson& c) { impl_->send(ojson{{"t", "conn"}, {"c", c}, {"open", false}}.dump()); }
void FakeRelay::phone_send(const ojson& c, const std::string& b) { impl_->send(ojson{{"t", "d"}, {"c", c}, {"b", b}}.dump()); }
void FakeRelay::send_raw(const std::string& text) { impl_->send(text); }

std::vector<ojson> FakeRelay::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

void FakeRelay::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

bool FakeRelay::wait_for(const std::function<bool()>& pred, int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(impl_->mu);
  while (true) {
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (impl_->cv.wait_until(lock, std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return false;
  }
}

PhoneSim::PhoneSim(const std::string& secret) : keys_(relay::derive_keys(secret)) {}

std::string PhoneSim::seal_request(const ojson& req) const {
  return relay::b64encode(relay::seal(keys_.at("c2s"), req.dump()));
}

ojson PhoneSim::open_frame(const ojson& d) const {
  return ojson::parse(relay::open_(keys_.at("s2c"), relay::b64decode(d.at("b").get<std::string>())));
}

ojson PhoneSim::open_push(const ojson& p) const {
  return ojson::parse(relay::open_(keys_.at("push"), relay::b64decode(p.at("blob").get<std::string>())));
}

}  // namespace kelvory::testkit
