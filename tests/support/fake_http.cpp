#include "support/fake_http.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace kelvory::testkit {

// The first, non-throwing parse only tests validity, so an empty or malformed body gives a null
// value instead of throwing.
nlohmann::ordered_json Recorded::json() const {
  return nlohmann::ordered_json::parse(body, nullptr, false).is_discarded()
             ? nlohmann::ordered_json()
             : nlohmann::ordered_json::parse(body);
}

std::string Recorded::header(const std::string& name) const {
  std::string l = name;
  // dispatch stores header names in lower case, so the lookup lowers the asked name too:
  // "Authorization" finds "authorization".
  std::transform(l.begin(), l.end(), l.begin(), ::tolower);
  auto it = headers.find(l);
  return it == headers.end() ? "" : it->second;
}

std::string Recorded::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

FakeHttpServer::FakeHttpServer() {
  // Sixteen worker threads let delayed or slow handlers overlap, so several requests can be in
  // flight at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  Handler h = [this](const httplib::Request& q, httplib::Response& r) { dispatch(q, r); };
  server_.Get(".*", h);
  server_.Post(".*", h);
  server_.Put(".*", h);
  server_.Patch(".*", h);
  server_.Delete(".*", h);
  server_.Options(".*", h);
  // Binding before listening fixes the port, so url() is usable as soon as the constructor
  // returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  routes_.push_back({method, std::regex(path), std::move(h)});
}

static void apply(const Reply& r, httplib::Response& res) {
  if (r.delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(r.delay));
  res.status = r.status;
  for (auto& [k, v] : r.headers) res.set_header(k, v);
  res.set_content(r.body, r.content_type);
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, Reply r) {
  on(method, path, [r](const httplib::Request&, httplib::Response& res) { apply(r, res); });
}

void FakeHttpServer::reply_json(const std::string& method, const std::string& path,
                                const nlohmann::ordered_json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  reply(method, path, r);
}

void FakeHttpServer::reply_seq(const std::string& method, const std::string& path, std::vector<Reply> rs) {
  // The queue lives in a shared_ptr so the copied lambda keeps it. It has its own mutex because
  // concurrent handlers run outside mu_.
  auto queue = std::make_shared<std::deque<Reply>>(rs.begin(), rs.end());
  auto qmu = std::make_shared<std::mutex>();
  on(method, path, [queue, qmu](const httplib::Request&, httplib::Response& res) {
    Reply r;
    {
      std::lock_guard lock(*qmu);
      r = queue->front();
      // The last reply is never removed, so it repeats for every later request: given {500, 200},
      // the first call gets 500 and all later calls get 200.
      if (queue->size() > 1) queue->pop_front();
    }
    apply(r, res);
  });
}

void FakeHttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  for (auto& [k, v] : req.params) rec.params.emplace(k, v);
  for (auto& [k, v] : req.headers) {
    std::string l = k;
    std::transform(l.begin(), l.end(), l.begin(), ::tolower);
    rec.headers[l] = v;
  }
  rec.body = req.body;
  // Loopback answers are not compressed: the library would use Brotli at its slowest level,
  // which costs more than every fake's own work (the request object is the library's own).
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  Handler h;
  {
    std::lock_guard lock(mu_);
    // The request is logged before the route lookup, so requests that end in the 404 below are
    // recorded as well.
    log_.push_back(rec);
    // Scanning from the newest route lets a later registration for the same method and path
    // override an earlier one.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if (it->method == req.method && std::regex_match(req.path, it->path)) {
        h = it->handler;
        break;
      }
    }
  }
  if (!h) {
    res.status = 404;
    res.set_content(R"({"error":"no route in fake"})", "application/json");
    return;
  }
  // The handler runs after the lock is released, so it may sleep or register routes without
  // blocking other requests.
  h(req, res);
}

std::vector<Recorded> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

// std::regex_match needs the whole path to match: "/me" does not match "/me/chats".
std::vector<Recorded> FakeHttpServer::requests(const std::string& method, const std::string& path_regex) const {
  std::regex re(path_regex);
  std::vector<Recorded> out;
  std::lock_guard lock(mu_);
  for (auto& r : log_)
    if (r.method == method && std::regex_match(r.path, re)) out.push_back(r);
  return out;
}

size_t FakeHttpServer::count(const std::string& method, const std::string& path_regex) const {
  return requests(method, path_regex).size();
}

void FakeHttpServer::clear() {
  std::lock_guard lock(mu_);
  // Only the log is cleared; registered routes stay in place.
  log_.clear();
}

}  // namespace kelvory::testkit
