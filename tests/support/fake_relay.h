#pragma once
// A reference relay on 127.0.0.1 speaking the link protocol (Beast): it accepts the Mac at
// /relay/mac, checks the bearer and the hello's auth_hash, announces phone connections and
// forwards phone frames, and records every frame the Mac sends. Plain HTTP requests on the same
// port go to `http` (the browser suite serves the back-end's /features there). With `tls` it
// speaks wss with a self-signed certificate for 127.0.0.1 that SSL_CERT_FILE points at while
// the object lives.
//
// PhoneSim plays the phone: it seals requests with `c2s` and opens `s2c` frames and pushes.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::testkit {

class FakeRelay {
 public:
  struct HttpReply {
    int status = 404;
    std::string body = "{}";
    std::string content_type = "application/json";
  };
  struct Options {
    bool tls = false;
    std::string bearer;     // expected bearer; empty: any non-empty
    std::string auth_hash;  // expected auth_hash; empty: any
    std::function<HttpReply(const std::string& method, const std::string& target, const std::string& body)> http;
  };

  FakeRelay();
  explicit FakeRelay(Options opt);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/v1" (https with tls): the BREVANT_BASE_URL of a test.
  std::string base_url() const;

  // Connection attempts that reached the upgrade, accepted hellos, and the Mac connected now.
  int attempts() const { return attempts_.load(); }
  int hellos() const { return hellos_.load(); }
  bool mac_connected() const { return mac_up_.load(); }
  nlohmann::ordered_json last_hello() const;
  std::string last_header(const std::string& name) const;  // of the last upgrade request

  // The next `n` upgrade attempts are refused with `status`.
  void refuse_next(int n, int status = 503);
  // Closes the Mac's connection now.
  void drop();
  // Phone connections and their frames, as the relay announces them to the Mac.
  void phone_open(const nlohmann::ordered_json& c);
  void phone_close(const nlohmann::ordered_json& c);
  void phone_send(const nlohmann::ordered_json& c, const std::string& blob_b64);
  void send_raw(const std::string& text);

  // Frames the Mac sent after its hello ({t:"d"|"push",...}), in order.
  std::vector<nlohmann::ordered_json> received() const;
  void clear();
  // Waits until `pred` holds (checked on every change), up to `ms`.
  bool wait_for(const std::function<bool()>& pred, int ms = 5000) const;

  struct Impl;

 private:
  Options opt_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<int> attempts_{0}, hellos_{0};
  std::atomic<bool> mac_up_{false};
  friend struct Impl;
};

class PhoneSim {
 public:
  explicit PhoneSim(const std::string& secret);
  // A request sealed with c2s, in standard Base64.
  std::string seal_request(const nlohmann::ordered_json& req) const;
  // The plaintext of a Mac "d" frame (s2c) or "push" frame (push); throws when it does not open.
  nlohmann::ordered_json open_frame(const nlohmann::ordered_json& d) const;
  nlohmann::ordered_json open_push(const nlohmann::ordered_json& push) const;
  const std::map<std::string, std::string>& keys() const { return keys_; }

 private:
  std::map<std::string, std::string> keys_;
};

}  // namespace kelvory::testkit
