#include "agent/chat_api.h"

#include <atomic>

namespace kelvory::chat_api {
namespace {

std::atomic<long> g_seq{0};

// The answer's id, or a made-up one unique in this process (call ids are built from it).
std::string _answer_id(const std::string& id) {
  return id.empty() ? "chatcmpl_" + std::to_string(++g_seq) : id;
}

std::string _str(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a message's content: a string as it is, parts (input_text, output_text, text)
// joined.
std::string _content_text(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const json& p : content) {
      if (p.is_string()) out += p.get<std::string>();
      else if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
    }
  return out;
}

json _tool(const json& t) {
  if (!t.is_object()) return nullptr;
  if (t.contains("function")) return t;  // already in this dialect
  if (_str(t, "type") != "function") return nullptr;  // built-in tools of another service
  json f = json::object();
  f["name"] = _str(t, "name");
  if (t.contains("description")) f["description"] = t["description"];
  f["parameters"] = t.contains("parameters") ? t["parameters"] : json{{"type", "object"}, {"properties", json::object()}};
  return json{{"type", "function"}, {"function", std::move(f)}};
}

}  // namespace

json request(const json& b, bool effort) {
  json out = json::object();
  out["model"] = b.value("model", json(""));
  json messages = json::array();
  std::string instructions = _str(b, "instructions");
  if (!instructions.empty()) messages.push_back({{"role", "system"}, {"content", instructions}});

  const json input = b.contains("input") ? b["input"] : json();
  if (input.is_string()) {
    messages.push_back({{"role", "user"}, {"content", input}});
  } else if (input.is_array()) {
    // The assistant message that function calls of the same answer join, while it is the last one.
    long open_assistant = -1;
    for (const json& item : input) {
      if (!item.is_object()) continue;
      const std::string type = _str(item, "type");
      const std::string role = _str(item, "role");
      if (type == "function_call") {
        json call = {{"id", _str(item, "call_id")},
                     {"type", "function"},
                     {"function", {{"name", _str(item, "name")}, {"arguments", _str(item, "arguments")}}}};
        if (open_assistant < 0) {
          messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array()}});
          open_assistant = long(messages.size()) - 1;
        }
        json& m = messages[size_t(open_assistant)];
        if (!m.contains("tool_calls")) m["tool_calls"] = json::array();
        m["tool_calls"].push_back(std::move(call));
        continue;
      }
      if (type == "function_call_output") {
        const json& o = item.contains("output") ? item["output"] : json("");
        messages.push_back({{"role", "tool"}, {"tool_call_id", _str(item, "call_id")},
                            {"content", o.is_string() ? o.get<std::string>() : o.dump()}});
        open_assistant = -1;
        continue;
      }
      if (type == "reasoning") continue;
      if (type == "message" || !role.empty()) {
        std::string r = role.empty() ? "assistant" : role;
        if (r == "developer") r = "system";
        std::string text = _content_text(item.contains("content") ? item["content"] : json());
        messages.push_back({{"role", r}, {"content", text}});
        open_assistant = r == "assistant" ? long(messages.size()) - 1 : -1;
      }
    }
  }
  out["messages"] = std::move(messages);

  if (b.contains("tools") && b["tools"].is_array() && !b["tools"].empty()) {
    json tools = json::array();
    for (const json& t : b["tools"])
      if (json c = _tool(t); !c.is_null()) tools.push_back(std::move(c));
    if (!tools.empty()) out["tools"] = std::move(tools);
  }
  if (b.value("stream", false) == true) {
    out["stream"] = true;
    out["stream_options"] = {{"include_usage", true}};
  }
  if (effort && b.contains("reasoning") && b["reasoning"].is_object()) {
    std::string e = _str(b["reasoning"], "effort");
    if (!e.empty()) out["reasoning_effort"] = e;
  }
  if (b.contains("max_output_tokens") && b["max_output_tokens"].is_number_integer())
    out["max_tokens"] = b["max_output_tokens"];
  if (b.contains("temperature")) out["temperature"] = b["temperature"];
  return out;
}

json usage(const json& u) {
  if (!u.is_object()) return nullptr;
  auto num = [](const json& v) -> long long { return v.is_number_integer() ? v.get<long long>() : 0; };
  json out = json::object();
  out["input_tokens"] = num(u.value("prompt_tokens", json()));
  out["output_tokens"] = num(u.value("completion_tokens", json()));
  long long cached = 0;
  if (auto d = u.find("prompt_tokens_details"); d != u.end() && d->is_object())
    cached = num(d->value("cached_tokens", json()));
  out["input_tokens_details"] = {{"cached_tokens", cached}};
  out["total_tokens"] = num(u.value("total_tokens", json()));
  return out;
}

std::string_view incomplete_reason(std::string_view f) {
  if (f == "length") return "max_output_tokens";
  if (f == "content_filter") return "content_filter";
  return "";
}

namespace {

json _message_item(const std::string& id, const std::string& text) {
  json part = {{"type", "output_text"}, {"annotations", json::array()}, {"text", text}};
  return {{"id", id}, {"type", "message"}, {"role", "assistant"}, {"content", json::array({part})}};
}

json _call_item(const std::string& id, const std::string& call_id, const std::string& name, const std::string& args) {
  return {{"id", id}, {"type", "function_call"}, {"call_id", call_id}, {"name", name}, {"arguments", args}};
}

json _response(const std::string& id, const std::string& model, json output, const json& chat_usage,
               std::string_view finish) {
  json r = json::object();
  r["id"] = id;
  r["object"] = "response";
  r["model"] = model;
  std::string_view reason = incomplete_reason(finish);
  r["status"] = reason.empty() ? "completed" : "incomplete";
  if (!reason.empty()) r["incomplete_details"] = {{"reason", std::string(reason)}};
  r["output"] = std::move(output);
  r["usage"] = usage(chat_usage);
  return r;
}

}  // namespace

json response(const json& c) {
  json output = json::array();
  std::string finish;
  std::string id = _answer_id(_str(c, "id"));
  if (c.contains("choices") && c["choices"].is_array() && !c["choices"].empty() && c["choices"][0].is_object()) {
    const json& ch = c["choices"][0];
    finish = _str(ch, "finish_reason");
    const json m = ch.value("message", json::object());
    std::string text = _content_text(m.value("content", json()));
    if (!text.empty()) output.push_back(_message_item("msg_" + id, text));
    if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
      size_t i = 0;
      for (const json& tc : m["tool_calls"]) {
        const json f = tc.is_object() ? tc.value("function", json::object()) : json::object();
        std::string call_id = _str(tc, "id");
        if (call_id.empty()) call_id = "call_" + id + "_" + std::to_string(i);
        const json& a = f.contains("arguments") ? f["arguments"] : json("");
        output.push_back(_call_item("fc_" + id + "_" + std::to_string(i), call_id, _str(f, "name"),
                                    a.is_string() ? a.get<std::string>() : a.dump()));
        ++i;
      }
    }
  }
  return _response(id, _str(c, "model"), std::move(output), c.value("usage", json()), finish);
}

json Assembler::_chunk(const json& c) {
  if (!c.is_object()) return nullptr;
  if (c.contains("error")) {
    json e = c["error"];
    if (!e.is_object()) e = json{{"message", e.is_string() ? e.get<std::string>() : e.dump()}};
    return {{"type", "error"}, {"error", e}};
  }
  if (id_.empty()) id_ = _str(c, "id");
  if (model_.empty()) model_ = _str(c, "model");
  if (c.contains("usage") && c["usage"].is_object()) usage_ = c["usage"];
  if (!c.contains("choices") || !c["choices"].is_array() || c["choices"].empty()) return nullptr;
  const json& ch = c["choices"][0];
  if (!ch.is_object()) return nullptr;
  if (std::string f = _str(ch, "finish_reason"); !f.empty()) finish_ = f;
  auto d = ch.find("delta");
  if (d == ch.end() || !d->is_object()) return nullptr;
  if (auto tcs = d->find("tool_calls"); tcs != d->end() && tcs->is_array()) {
    long pos = 0;
    for (const json& tc : *tcs) {
      if (!tc.is_object()) continue;
      long index = tc.contains("index") && tc["index"].is_number_integer() ? tc["index"].get<long>() : pos;
      ++pos;
      Call& call = calls_[index];
      if (std::string id = _str(tc, "id"); !id.empty() && call.id.empty()) call.id = id;
      if (auto f = tc.find("function"); f != tc.end() && f->is_object()) {
        call.name += _str(*f, "name");
        call.arguments += _str(*f, "arguments");
      }
    }
  }
  std::string piece = _str(*d, "content");
  if (piece.empty()) return nullptr;
  text_ += piece;
  return {{"type", "response.output_text.delta"}, {"delta", piece}};
}

json Assembler::final() const {
  json output = json::array();
  const std::string id_ = _answer_id(this->id_);
  if (!text_.empty()) output.push_back(_message_item("msg_" + id_, text_));
  for (const auto& [index, call] : calls_) {
    std::string n = std::to_string(index);
    output.push_back(_call_item("fc_" + id_ + "_" + n, call.id.empty() ? "call_" + id_ + "_" + n : call.id, call.name,
                                call.arguments));
  }
  json r = _response(id_, model_, std::move(output), usage_, finish_);
  std::string type = r["status"] == "incomplete" ? "response.incomplete" : "response.completed";
  return {{"type", type}, {"response", std::move(r)}};
}

}  // namespace kelvory::chat_api
