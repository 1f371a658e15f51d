#pragma once
// The terminal chat: the same agent as the application, without the window and the local
// server. It checks the connectors, answers one question, or holds an interactive chat. It also
// owns the source opener, the one place that decides which connectors are opened.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {
class GraphAuth;
}

namespace kelvory::cli {

inline constexpr const char* DEFAULT_MODEL = "gpt-5.6-terra";
inline constexpr const char* DEFAULT_SUMMARY_MODEL = "gpt-5.6-luna";
inline constexpr const char* NO_KEY = "Нет ключа: задайте OPENAI_API_KEY (или BREVANT_API_KEY) в .env или окружении";

using Sources = std::map<std::string, std::shared_ptr<Source>>;

// Opens the connectors that are switched on: WhatsApp; Telegram when TG_API_ID is set; Teams
// (with `auth`, or its own sign-in); mail only with `auth`. Nothing contacts a service here.
Sources open_sources(const json& cfg, const config::Env& env, std::shared_ptr<GraphAuth> auth = nullptr);

struct Options {
  std::optional<std::string> ask;
  bool check = false;
  std::string model;          // empty: BREVANT_MODEL, else DEFAULT_MODEL
  std::string base_url;       // empty: BREVANT_BASE_URL, else the provider directly
  std::string summary_model;  // empty: BREVANT_SUMMARY_MODEL, else DEFAULT_SUMMARY_MODEL
};

// Runs the terminal chat; returns the process exit status.
int run(const Options& opt);

// A confirmation answer: "y", "д", "yes", "да" (trimmed, any case) mean yes.
bool is_yes(const std::string& answer);
// "/digest" [n] -> the number of days (1 when absent); nullopt for any other input.
std::optional<int> digest_days(const std::string& line);

}  // namespace kelvory::cli
