#pragma once
// A scriptable HTTP server on 127.0.0.1 (a free port) with a log of every request. The fakes of
// outside services (model, identity and Graph, back-end, business systems) build on it.
#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvory::testkit {

struct Recorded {
  std::string method;
  std::string path;                              // without the query
  std::string target;                            // path and query as sent
  std::multimap<std::string, std::string> params;  // query and form parameters
  std::map<std::string, std::string> headers;      // names lower-cased (last value wins)
  std::string body;
  nlohmann::ordered_json json() const;           // body parsed; null when not JSON
  std::string header(const std::string& name) const;
  std::string param(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  double delay = 0;  // seconds before answering
};

class FakeHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const;

  // Routes: `path` is a regular expression over the path (without the query). The newest
  // matching route wins, so a test can override a default.
  void on(const std::string& method, const std::string& path, Handler h);
  // Always the same answer.
  void reply(const std::string& method, const std::string& path, Reply r);
  void reply_json(const std::string& method, const std::string& path, const nlohmann::ordered_json& body,
                  int status = 200);
  // Answers in order; the last one repeats.
  void reply_seq(const std::string& method, const std::string& path, std::vector<Reply> rs);

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(const std::string& method, const std::string& path_regex) const;
  size_t count(const std::string& method, const std::string& path_regex) const;
  void clear();
  void stop();

 private:
  struct Route {
    std::string method;
    std::regex path;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::vector<Recorded> log_;
};

}  // namespace kelvory::testkit
