#include "support/fake_plaud.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace kelvory::testkit {

namespace {

std::string b64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          int(s.size()));
  out.resize(size_t(n));
  return out;
}

std::string b64url(const std::string& s) {
  std::string out = b64(s);
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string s256(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return b64url(std::string(reinterpret_cast<const char*>(md), sizeof md));
}

std::string param(const httplib::Request& req, const char* k) { return req.has_param(k) ? req.get_param_value(k) : ""; }

void send(httplib::Response& res, const pjson& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

pjson tool_schema(const char* name, std::vector<std::pair<const char*, const char*>> props,
                  std::vector<std::string> required) {
  pjson p = pjson::object();
  for (auto& [k, t] : props) p[k] = {{"type", t}};
  pjson schema = {{"type", "object"}, {"properties", p}};
  if (!required.empty()) schema["required"] = required;
  return {{"name", name}, {"description", std::string("fake ") + name}, {"inputSchema", schema}};
}

}  // namespace

pjson& FakePlaud::add_file(const std::string& id, const std::string& name, const std::string& date, int duration_s,
                           const std::vector<std::string>& lines, const std::string& note) {
  std::lock_guard lock(mu);
  files.push_back({{"id", id}, {"name", name}, {"start_at", date}, {"created_at", date}, {"duration", duration_s}});
  std::vector<pjson> segs;
  int i = 0;
  for (const auto& l : lines) {
    // "Speaker: text" lines; the start times are milliseconds, as the service sends them.
    auto colon = l.find(": ");
    std::string who = colon == std::string::npos ? "" : l.substr(0, colon);
    std::string what = colon == std::string::npos ? l : l.substr(colon + 2);
    pjson seg = {{"start_time", (long long)(i++) * 60000 + 5000}, {"content", what}};
    if (!who.empty()) seg["speaker"] = who;
    segs.push_back(seg);
  }
  segments[id] = segs;
  if (!note.empty()) notes[id] = note;
  return files.back();
}

size_t FakePlaud::tool_calls(const std::string& name) const {
  size_t n = 0;
  for (const auto& r : http.requests("POST", "/mcp")) {
    pjson j = r.json();
    if (j.is_object() && j.value("method", "") == "tools/call" && j["params"].value("name", "") == name) ++n;
  }
  return n;
}

FakePlaud::FakePlaud() {
  // The authorisation page: the user agrees at once; the browser goes back to the redirect URI.
  http.on("GET", "/platform/oauth", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (param(req, "client_id") != client_id || param(req, "response_type") != "code" ||
        param(req, "code_challenge_method") != "S256" || param(req, "code_challenge").empty() ||
        param(req, "redirect_uri").empty())
      return send(res, {{"error", "invalid_request"}}, 400);
    std::string code = "code-" + std::to_string(++codes_issued);
    challenges[code] = param(req, "code_challenge");
    std::string to = param(req, "redirect_uri") + "?code=" + code + "&state=" + param(req, "state");
    res.status = 302;
    res.set_header("Location", to);
  });
  auto basic_ok = [this](const httplib::Request& req) {
    return req.get_header_value("Authorization") == "Basic " + b64(client_id + ":");
  };
  http.on("POST", "/developer/api/oauth/third-party/access-token",
          [this, basic_ok](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            if (!basic_ok(req)) return send(res, {{"error", "invalid_client"}}, 401);
            auto it = challenges.find(param(req, "code"));
            if (it == challenges.end() || s256(param(req, "code_verifier")) != it->second)
              return send(res, {{"error", "invalid_grant"}}, 400);
            challenges.erase(it);
            pjson tokens = {{"access_token", access_token}, {"refresh_token", refresh_token}, {"expires_in", expires_in}};
            if (nest_tokens) return send(res, {{"code", 0}, {"data", tokens}});
            send(res, tokens);
          });
  http.on("POST", "/developer/api/oauth/third-party/access-token/refresh",
          [this, basic_ok](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu);
            if (!basic_ok(req)) return send(res, {{"error", "invalid_client"}}, 401);
            if (param(req, "refresh_token") != refresh_token) return send(res, {{"error", "invalid_grant"}}, 400);
            if (!refresh_answer.is_null()) return send(res, refresh_answer);
            access_token = access_token + "-r";
            send(res, {{"access_token", access_token}, {"expires_in", expires_in}});
          });

  http.on("POST", "/mcp", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    if (req.get_header_value("Authorization") != "Bearer " + access_token)
      return send(res, {{"error", "unauthorized"}}, 401);
    std::string accept = req.get_header_value("Accept");
    if (accept.find("application/json") == std::string::npos || accept.find("text/event-stream") == std::string::npos)
      return send(res, {{"error", "Not Acceptable"}}, 406);
    pjson msg = pjson::parse(req.body, nullptr, false);
    if (!msg.is_object() || msg.value("jsonrpc", "") != "2.0") return send(res, {{"error", "bad request"}}, 400);
    std::string method = msg.value("method", "");
    if (method != "initialize" && req.get_header_value("Mcp-Session-Id") != session_id)
      return send(res, {{"error", "missing session"}}, 400);
    if (!msg.contains("id")) {  // a notification
      res.status = 202;
      return;
    }
    auto answer = [&](const pjson& result) {
      pjson body = {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}};
      res.status = 200;
      if (event_stream) res.set_content("event: message\ndata: " + body.dump() + "\n\n", "text/event-stream");
      else res.set_content(body.dump(), "application/json");
    };
    auto payload = [&](const pjson& p) {
      if (structured) return answer({{"structuredContent", p}, {"content", pjson::array()}});
      answer({{"content", pjson::array({{{"type", "text"}, {"text", p.dump()}}})}});
    };
    auto text = [&](const std::string& t) { answer({{"content", pjson::array({{{"type", "text"}, {"text", t}}})}}); };
    if (method == "initialize") {
      if (initialize_status != 200) return send(res, {{"error", "rejected"}}, initialize_status);
      res.set_header("Mcp-Session-Id", session_id);
      return answer({{"protocolVersion", msg["params"].value("protocolVersion", "")},
                     {"capabilities", {{"tools", pjson::object()}}},
                     {"serverInfo", {{"name", "fake-recorder"}, {"version", "1.2"}}}});
    }
    if (method == "tools/list") {
      return answer({{"tools",
                      {tool_schema("get_current_user", {}, {}),
                       tool_schema("list_files", {{"page", "integer"}, {"page_size", "integer"}}, {}),
                       tool_schema("get_file", {{"file_id", "string"}}, {"file_id"}),
                       tool_schema("get_note", {{"file_id", "string"}}, {"file_id"}),
                       tool_schema("get_transcript", {{"file_id", "string"}, {"cursor", "string"}}, {"file_id"})}}});
    }
    if (method != "tools/call") return send(res, {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}}}});
    std::string name = msg["params"].value("name", "");
    pjson args = msg["params"].value("arguments", pjson::object());
    if (name == "get_current_user") return payload({{"id", "user-1"}, {"nickname", "Owner"}});
    if (name == "list_files") {
      if (page_size_refused && args.contains("page_size")) return text("Error: unknown argument page_size");
      int page = args.value("page", 1);
      int size = args.contains("page_size") ? args.value("page_size", page_rows) : page_rows;
      if (args.contains("limit")) size = args.value("limit", page_rows);
      pjson data = pjson::array();
      for (size_t i = size_t(page - 1) * size; i < files.size() && data.size() < size_t(size); ++i) data.push_back(files[i]);
      return payload({{"data", data}, {"page", page}, {"page_size", size}, {"total", files.size()}});
    }
    std::string id = args.value("file_id", "");
    if (name == "get_file") {
      for (const auto& f : files)
        if (f["id"] == id) return payload(f);
      return text("file not found");
    }
    if (name == "get_note") {
      auto it = notes.find(id);
      return payload(pjson::array({{{"note", it == notes.end() ? "" : it->second}}}));
    }
    if (name == "get_transcript") {
      if (failing.count(id)) return send(res, {{"error", "internal"}}, 500);
      auto it = segments.find(id);
      if (it == segments.end()) return text("file not found");
      size_t from = 0;
      if (args.contains("cursor")) from = std::stoul(args.value("cursor", "0"));
      pjson segs = pjson::array();
      for (size_t i = from; i < it->second.size() && segs.size() < size_t(segments_per_page); ++i)
        segs.push_back(it->second[i]);
      pjson p = {{"segments", segs}};
      size_t next = from + segs.size();
      if (next < it->second.size()) p["next_cursor"] = std::to_string(next);
      return payload(p);
    }
    text("unknown tool " + name);
  });
}

}  // namespace kelvory::testkit
