#pragma once
// Shared pieces of the benchmarks: timing helpers, a connector over generated messages held in
// memory, and the scope that points the data home and the clock at a benchmark's archive.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/util/log.h"
#include "core/util/timefmt.h"
#include "sources/message.h"

namespace kelvory::bench {

namespace fs = std::filesystem;

inline double secs_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median wall time of `runs` calls of `f`, in milliseconds.
template <typename F>
double median_ms(int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    v.push_back(secs_since(t0) * 1000);
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A connector over messages held in memory, by chat (channel posts by "<team>/<channel>").
// Mail, and a fetch without a selection, read every chat.
class GeneratedSource : public Source, public HasChannels {
 public:
  explicit GeneratedSource(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  SourceStatus check() override { return {true, "ok", false}; }
  std::vector<Chat> list_chats(const ListOptions&) override { return {}; }
  std::vector<Message> fetch(const std::vector<ChatSel>& chats, double since, const FetchOptions&) override {
    std::vector<Message> out;
    auto take = [&](const std::vector<Message>& ms) {
      for (const auto& m : ms)
        if (m.ts > since) out.push_back(m);
    };
    if (name_ == "mail" || chats.empty()) {
      for (const auto& [id, ms] : by_chat_) take(ms);
    } else {
      for (const auto& c : chats)
        if (auto it = by_chat_.find(c.id); it != by_chat_.end()) take(it->second);
    }
    std::stable_sort(out.begin(), out.end(), [](const Message& a, const Message& b) { return a.ts < b.ts; });
    return out;
  }
  std::string me() override { return "Алексей Смирнов"; }
  std::vector<ChatRef> active_chats(double since, const ProgressFn&) override {
    std::vector<ChatRef> out;
    for (const auto& [id, ms] : by_chat_)
      if (!ms.empty() && ms.back().ts >= since) out.push_back(ChatRef{id, ms.back().chat_name});
    return out;
  }
  std::vector<Message> fetch_channels(const std::vector<ChannelSel>& channels, double since,
                                      const std::function<void(int, int, const std::string&)>&) override {
    std::vector<Message> out;
    for (const auto& c : channels)
      if (auto it = channels_.find(c.team + "/" + c.channel); it != channels_.end())
        for (const auto& m : it->second)
          if (m.ts > since) out.push_back(m);
    return out;
  }
  json pending(const std::vector<ChannelSel>&, std::optional<double>) override { return json::array(); }

  void add(Message m) {
    if (m.source == "teams_channel") channels_[m.chat_id].push_back(std::move(m));
    else by_chat_[m.chat_id].push_back(std::move(m));
  }

 private:
  std::string name_;
  std::map<std::string, std::vector<Message>> by_chat_, channels_;
};

// While a benchmark runs: the data home is `home`, logs are quiet and the clock stands at `now`.
// All are restored for the other benchmarks of the binary.
class Scope {
 public:
  Scope(const fs::path& home, double now) {
    if (const char* h = std::getenv("BREVANT_HOME")) old_ = h;
    fs::create_directories(home);
    ::setenv("BREVANT_HOME", home.c_str(), 1);
    paths::init();
    log::set_quiet(true);
    timefmt::set_clock([now] { return now; });
  }
  ~Scope() {
    if (old_) ::setenv("BREVANT_HOME", old_->c_str(), 1);
    else ::unsetenv("BREVANT_HOME");
    paths::init();
    timefmt::set_clock({});
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace kelvory::bench
