/*
 * Checks a model server address the user typed, lists the models that server reports, and runs a
 * one-question tool-use probe against one model. check_url works only on the text it is given.
 * list_models sends its own GET through the http helpers. probe builds a responses::Client from
 * own_options with retries turned off and reads the answer in the Responses form. probe turns any
 * exception from the call into an ok=false result instead of throwing, so the caller always gets
 * the same {ok, tools, detail, ms} shape.
 */
#include "agent/model_server.h"

#include <chrono>

#include "core/util/http.h"
#include "core/util/http_private.h"
#include "core/util/text.h"

namespace kelvory::model_server {

std::string check_url(const std::string& url) {
  http::Url u;
  try {
    // Any parse failure is mapped to the same error code the other checks use, so the caller sees
    // one message for every bad address.
    u = http::parse_url(text::strip(url));
  } catch (const std::exception&) {
    throw ValueError("model_server_url_invalid");
  }
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty()) throw ValueError("model_server_url_invalid");
  // The loop runs over the text as given, not the stripped one, so a space, control byte or DEL
  // anywhere rejects the address, including at the ends.
  for (unsigned char c : url)
    if (c < 0x21 || c == 0x7f) throw ValueError("model_server_url_invalid");
  // Only plain http to a non-private host is flagged; https to any host, and http to a private
  // host, both return the empty string.
  if (u.scheme == "http" && !http::is_private_host(u.host)) return "http_public";
  return "";
}

std::vector<std::string> list_models(const responses::OwnServer& s) {
  http::Request r;
  r.url = s.url + "/models";
  r.timeout = LIST_TIMEOUT;
  r.bearer = s.key;
  // The server's origin is registered with the http layer before sending, as Client does for
  // own_options, so a private http address may receive the bearer.
  http::allow_private_origin(s.url);
  http::Response resp = http::send(r);
  // The message carries at most 200 characters of the body, while the whole body stays in the
  // error.
  if (resp.status >= 400)
    throw HttpError(resp.status, "models " + std::to_string(resp.status) + ": " + text::cut(resp.body, 200), resp.body);
  json j = resp.json_body();
  std::vector<std::string> out;
  // Three shapes are accepted: {"data":[...]}, {"models":[...]} or a bare array. Any other shape
  // leaves `data` a non-array and yields an empty list.
  const json& data = j.is_object() && j.contains("data") ? j["data"] : (j.is_object() && j.contains("models") ? j["models"] : j);
  if (data.is_array())
    for (const json& m : data) {
      // Each entry may be a string or an object; "id" is preferred over "name", and entries with
      // neither as a string are skipped.
      if (m.is_string()) out.push_back(m.get<std::string>());
      else if (m.is_object() && m.contains("id") && m["id"].is_string()) out.push_back(m["id"].get<std::string>());
      else if (m.is_object() && m.contains("name") && m["name"].is_string()) out.push_back(m["name"].get<std::string>());
    }
  return out;
}

json probe(const responses::OwnServer& s, const std::string& model) {
  auto t0 = std::chrono::steady_clock::now();
  // Each call measures from t0, so both the failure result and the success result include the
  // whole request time.
  auto ms = [&] {
    return long(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  };
  responses::Options o = responses::own_options(s);
  o.timeout = PROBE_TIMEOUT;
  // With no retries, a failing server is reported after one attempt and `ms` times that attempt
  // alone.
  o.max_retries = 0;
  responses::Client client(o);
  responses::Call c;
  c.body["model"] = model;
  c.body["store"] = false;
  c.body["instructions"] = std::string(PROBE_INSTRUCTIONS);
  c.body["input"] = std::string(PROBE_QUESTION);
  json params = {{"type", "object"},
                 {"properties", {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}}},
                 {"required", {"a", "b"}}};
  c.body["tools"] = json::array({{{"type", "function"},
                                  {"name", "add"},
                                  {"description", "Adds two numbers."},
                                  {"parameters", params}}});
  json r;
  try {
    r = client.create(c);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"tools", false}, {"detail", text::cut(e.what(), 300)}, {"ms", ms()}};
  }
  json out = {{"ok", true}, {"tools", false}, {"detail", "no_tool_call"}, {"ms", ms()}, {"api", client.api()}};
  if (r.contains("output") && r["output"].is_array())
    for (const json& item : r["output"]) {
      if (!item.is_object() || item.value("type", "") != "function_call") continue;
      out["tools"] = true;
      // The arguments are parsed without exceptions: text that is not JSON becomes discarded,
      // which fails is_object, so the result is "tool_call_wrong".
      json args = json::parse(item.value("arguments", ""), nullptr, false);
      // Example: arguments {"a":17,"b":25} give "tool_call_ok"; {"a":"17","b":25} fails is_number
      // and gives "tool_call_wrong".
      bool right = item.value("name", "") == "add" && args.is_object() && args.contains("a") && args.contains("b") &&
                   args["a"].is_number() && args["b"].is_number() && args["a"].get<double>() == 17 &&
                   args["b"].get<double>() == 25;
      out["detail"] = right ? "tool_call_ok" : "tool_call_wrong";
      // Only the first function_call item is judged.
      break;
    }
  return out;
}

}  // namespace kelvory::model_server
