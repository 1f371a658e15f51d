/*
 * Talks to the analytics engine over HTTP with a bearer token. get() is the single read path that
 * catalog() and query() go through. ask() posts a question, takes back a request id, and polls
 * get() on that id until the answer is marked done, the time runs out or the caller cancels.
 * check_address runs before each request, so the token is sent only over https, or over plain http
 * to a loopback host. blocks_to_markdown stands apart and turns the display blocks of a finished
 * answer into Markdown text.
 */
#include "agent/daa.h"

#include <chrono>
#include <thread>

#include "core/util/errors.h"
#include "core/util/http.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::daa {

namespace {

// Accepts 1 to 200 characters, each a letter or digit by std::isalnum, '_' or '-'. It guards both
// query names and the request id that ask() puts into a URL path, so an empty id from a reply
// without "id" fails here.
bool safe_name(const std::string& s) {
  if (s.empty() || s.size() > 200) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  return true;
}

// A JSON value as plain text: strings without their quotes, null as empty, anything else in its
// JSON form, so 5 gives "5" and true gives "true".
std::string cell(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Throws ValueError unless the scheme is http or https, and refuses plain http to any host that
// is_loopback_host rejects. For example, http to a remote host throws while https to the same host
// passes.
void check_address(const std::string& url) {
  http::Url u = http::parse_url(url);
  if (u.scheme != "http" && u.scheme != "https")
    throw ValueError("analytics engine: the address must begin with https://");
  if (u.scheme == "http" && !http::is_loopback_host(u.host))
    throw ValueError("analytics engine: keys are sent over https only, not plain http (" + u.host + ")");
}

}  // namespace

Analytics::Analytics(std::string base, TokenProvider token) : base_(std::move(base)), token_(std::move(token)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string Analytics::report_url(const std::string& id) const { return base_ + "/api/report/" + http::escape(id); }

// Returns the parsed body of a GET. With status_out given, a 400 or 404 comes back as its body, or
// as an empty object if that does not parse, so query() can turn it into a hint. Without
// status_out, and for every other status of 400 or above, HttpError is thrown.
json Analytics::get(const std::string& path, double timeout, int* status_out) {
  // Checked on every call rather than once in the constructor, so a bad base fails at the first
  // request that would send the token.
  check_address(base_);
  http::Request rq;
  rq.url = base_ + path;
  rq.timeout = timeout;
  // The token is asked for afresh on every request; with no provider the bearer is an empty
  // string.
  rq.bearer = token_ ? token_() : std::string();
  rq.headers = {{"Accept", "application/json"}};
  http::Response r = http::send(rq);
  if (status_out) *status_out = r.status;
  if (r.status >= 400) {
    if (status_out && (r.status == 400 || r.status == 404)) {
      try {
        return r.json_body();
      } catch (const std::exception&) {
        return json::object();
      }
    }
    throw HttpError(r.status, "analytics engine HTTP " + std::to_string(r.status));
  }
  return r.json_body();
}

// Any reply without a "templates" array gives an empty array rather than an error.
json Analytics::catalog() {
  json j = get("/api/snapshots", 30);
  return j.contains("templates") && j["templates"].is_array() ? j["templates"] : json::array();
}

json Analytics::query(const std::string& name, const json& params) {
  if (!safe_name(name)) throw ValueError("query name must be letters, digits, '_' or '-'");
  std::string q;
  // Params become a query string in the object's iteration order. Null values are dropped and the
  // others pass through cell(), so {"limit":10,"region":"north","x":null} gives
  // "?limit=10&region=north".
  if (params.is_object())
    for (auto it = params.begin(); it != params.end(); ++it) {
      if (it.value().is_null()) continue;
      q += q.empty() ? "?" : "&";
      q += http::escape(it.key()) + "=" + http::escape(cell(it.value()));
    }
  int status = 0;
  json j = get("/api/snapshots/" + http::escape(name) + q, 120, &status);
  // A 400 or 404 becomes an error object instead of an exception: the engine's detail string plus
  // a hint listing the catalogue's names. A failure while fetching the catalogue is swallowed and
  // leaves that list empty.
  if (status == 400 || status == 404) {
    std::vector<std::string> names;
    try {
      for (const auto& t : catalog())
        if (t.is_object() && t.contains("name") && t["name"].is_string()) names.push_back(t["name"].get<std::string>());
    } catch (const std::exception&) {
    }
    std::string detail = j.is_object() && j.contains("detail") && j["detail"].is_string() ? j["detail"].get<std::string>()
                                                                                          : "bad request";
    return {{"error", detail}, {"hint", "имя запроса из списка: " + text::join(names, ", ")}};
  }
  // A success without "data" gives null.
  return j.contains("data") ? j["data"] : json(nullptr);
}

json Analytics::ask(const std::string& question, const std::function<void(const std::string&)>& on_status,
                    double timeout, const std::function<bool()>& cancelled) {
  check_address(base_);
  http::Request rq;
  rq.method = "POST";
  rq.url = base_ + "/api/chat";
  rq.timeout = 30;
  rq.bearer = token_ ? token_() : std::string();
  rq.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  // This POST only starts the work. Its reply must carry an id that passes safe_name, since the id
  // goes into the polling path.
  rq.body = json{{"message", question}}.dump();
  http::Response r = http::send(rq);
  if (r.status >= 400) throw HttpError(r.status, "analytics engine HTTP " + std::to_string(r.status));
  json started = r.json_body();
  std::string id = started.contains("id") ? cell(started["id"]) : "";
  if (!safe_name(id)) throw ValueError("analytics engine: the answer has no usable request id");
  auto stopped = [&] { return cancelled && cancelled(); };
  // With a sleeper set, the whole wait is handed to it and cancellation is checked only after it
  // returns. Otherwise the wait sleeps in 100 ms slices, so a cancel is noticed within about a
  // tenth of a second.
  auto wait = [&](double s) {
    if (sleep) return sleep(s);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(s);
    while (std::chrono::steady_clock::now() < until && !stopped())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  double start = timefmt::now();
  std::string last;
  // The deadline is measured with timefmt::now() from here, so the initial POST does not count.
  // Each round waits POLL_S first, so with the defaults of 2 and 240 seconds at most 120 rounds
  // start.
  while (!stopped() && timefmt::now() - start < timeout) {
    wait(POLL_S);
    // Checked again after the wait, so a cancel during it sends no further request.
    if (stopped()) break;
    json p = get("/api/chat/" + http::escape(id), 30);
    // "done" defaults to false, so a missing flag keeps polling. In a finished answer, a missing
    // or mistyped text or blocks field becomes "" or an empty array, and tokens and cost_usd are
    // null when absent.
    if (p.value("done", false) == true) {
      json a = p.contains("answer") && p["answer"].is_object() ? p["answer"] : json::object();
      return {{"id", id},
              {"text", a.contains("text") && a["text"].is_string() ? a["text"] : json("")},
              {"blocks", a.contains("blocks") && a["blocks"].is_array() ? a["blocks"] : json::array()},
              {"report_url", report_url(id)},
              {"tokens", a.value("tokens", json())},
              {"cost_usd", a.value("cost_usd", json())}};
    }
    // Only a non-empty status that differs from the last one is reported, so repeated polls with
    // the same status call on_status once.
    if (p.contains("status") && !p["status"].is_null()) {
      std::string s = cell(p["status"]);
      if (!s.empty() && s != last) {
        last = s;
        if (on_status) on_status(s);
      }
    }
  }
  // Reached on timeout and on cancel alike; the report URL still lets the answer be looked up
  // later.
  return {{"id", id}, {"error", "timeout"}, {"report_url", report_url(id)}};
}

std::string blocks_to_markdown(const json& blocks) {
  // Non-array input gives an empty string. Non-object elements are skipped, and so is a block
  // whose type is missing or not a string.
  if (!blocks.is_array()) return {};
  std::vector<std::string> pieces;
  for (const auto& b : blocks) {
    if (!b.is_object()) continue;
    std::string type = b.value("type", json("")).is_string() ? b["type"].get<std::string>() : "";
    std::string title = b.contains("title") ? cell(b["title"]) : "";
    if (type == "table") {
      std::string s = "**" + title + "**\n";
      std::vector<std::string> cols;
      if (b.contains("columns") && b["columns"].is_array())
        for (const auto& c : b["columns"]) cols.push_back(cell(c));
      // A header row comes first, then a separator with one "---|" per column: columns ["a","b"]
      // give "| a | b |" and "|---|---|". Each row follows on its own line, and a row that is not
      // an array becomes "|  |".
      s += "| " + text::join(cols, " | ") + " |\n|";
      for (size_t i = 0; i < cols.size(); ++i) s += "---|";
      if (b.contains("rows") && b["rows"].is_array())
        for (const auto& row : b["rows"]) {
          std::vector<std::string> cells;
          if (row.is_array())
            for (const auto& c : row) cells.push_back(cell(c));
          s += "\n| " + text::join(cells, " | ") + " |";
        }
      pieces.push_back(s);
    } else if (type == "kpi") {
      // A kpi without a value prints an empty value. The hint is appended only when it converts to
      // non-empty text.
      std::string s = "**" + title + "**: " + (b.contains("value") ? cell(b["value"]) : "");
      if (b.contains("hint") && !cell(b["hint"]).empty()) s += " — " + cell(b["hint"]);
      pieces.push_back(s);
    } else if (type == "bar" || type == "line") {
      std::vector<std::string> pts;
      // Only the first series is read, up to CHART_POINTS of its points, each as "x: y".
      // Non-object points are skipped and do not count toward the limit.
      if (b.contains("series") && b["series"].is_array() && !b["series"].empty() && b["series"][0].is_object() &&
          b["series"][0].contains("points") && b["series"][0]["points"].is_array())
        for (const auto& p : b["series"][0]["points"]) {
          if (pts.size() >= CHART_POINTS) break;
          if (!p.is_object()) continue;
          pts.push_back(cell(p.value("x", json())) + ": " + cell(p.value("y", json())));
        }
      pieces.push_back("**" + title + "** (" + type + "): " + text::join(pts, ", "));
    }
  }
  return text::join(pieces, "\n\n");
}

}  // namespace kelvory::daa
