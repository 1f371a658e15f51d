#pragma once
// A toolbox for agent tests: a small catalogue, scripted tool results and a record of every
// call, progress line and question start.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/tool_host.h"

namespace kelvory::testkit {

class FakeToolbox : public ToolHost {
 public:
  using Handler = std::function<std::string(const json& args)>;

  FakeToolbox() {
    schemas = json::array();
    for (const char* name : {"list_chats", "search_messages"}) {
      json s = json::object();
      s["type"] = "function";
      s["name"] = name;
      s["description"] = std::string("test tool ") + name;
      s["parameters"] = {{"type", "object"}, {"properties", json::object()}};
      schemas.push_back(s);
    }
  }

  json tool_schemas() const override { return schemas; }

  std::string dispatch(const std::string& name, const json& args) override {
    Handler h;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(name, args);
      if (auto it = handlers.find(name); it != handlers.end()) h = it->second;
    }
    if (h) return h(args);
    return "result of " + name;
  }

  void progress(const std::string& line) override {
    std::lock_guard lock(mu);
    lines.push_back(line);
  }

  void connect(Summarize s, std::function<bool()> c) override {
    summarize = std::move(s);
    cancelled = std::move(c);
  }

  void start_question(int limit) override {
    std::lock_guard lock(mu);
    web_calls = 0;
    web_limit = limit;
    ++questions;
  }

  std::vector<std::pair<std::string, json>> recorded_calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  std::vector<std::string> recorded_lines() const {
    std::lock_guard lock(mu);
    return lines;
  }

  json schemas;
  std::map<std::string, Handler> handlers;
  Summarize summarize;
  std::function<bool()> cancelled;
  int web_calls = -1, web_limit = -1, questions = 0;

  mutable std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  std::vector<std::string> lines;
};

}  // namespace kelvory::testkit
