#pragma once
// The terminal chat: the same agent as the application, without the window and the local
// server. It checks the connectors, answers one question, or holds an interactive chat. It also
// owns the source opener, the one place that decides which connectors are opened.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/config.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory {
class GraphAuth;
class TelegramSource;
}

namespace kelvory::cli {

inline constexpr const char* DEFAULT_MODEL = "gpt-5.6-terra";
inline constexpr const char* DEFAULT_SUMMARY_MODEL = "gpt-5.6-luna";
inline constexpr const char* NO_OWN_MODEL = "Для своего сервера моделей укажите модель: --model или BREVANT_MODEL";
inline constexpr const char* NO_KEY = "Нет ключа: задайте OPENAI_API_KEY (или BREVANT_API_KEY) в .env или окружении";

using Sources = std::map<std::string, std::shared_ptr<Source>>;

// Opens the connectors that are switched on: WhatsApp; Telegram when TG_API_ID is set; Teams
// (with `auth`, or its own sign-in); mail only with `auth`. Nothing contacts a service here.
Sources open_sources(const json& cfg, const config::Env& env, std::shared_ptr<GraphAuth> auth = nullptr);

struct Options {
  std::optional<std::string> ask;
  bool check = false;
  std::string model;          // empty: BREVANT_MODEL, else DEFAULT_MODEL
  // The user's own model server for this run (its key: MODEL_SERVER_KEY); empty: the
  // MODEL_SERVER_URL setting, else the back-end (BREVANT_BASE_URL), else the provider directly.
  std::string base_url;
  std::string summary_model;  // empty: BREVANT_SUMMARY_MODEL, else DEFAULT_SUMMARY_MODEL (own server: the model)
  std::string api;            // the own server's dialect: auto, responses or chat; empty: MODEL_SERVER_API
};

// Runs the terminal chat; returns the process exit status.
int run(const Options& opt);

// A confirmation answer: "y", "д", "yes", "да" (trimmed, any case) mean yes.
bool is_yes(const std::string& answer);
// "/digest" [n] -> the number of days (1 when absent); nullopt for any other input.
std::optional<int> digest_days(const std::string& line);

// "/login telegram" or "/login microsoft" (any case) -> "telegram" or "microsoft"; "/login" with
// anything else (or nothing) -> that word ("" when none); nullopt for other input.
std::optional<std::string> login_target(const std::string& line);

// The terminal side of a sign-in dialogue: `ask` shows a prompt and reads one line (nullopt at the
// end of input; a `secret` line is not echoed), `say` prints one line. Nothing typed is logged.
struct Dialogue {
  std::function<std::optional<std::string>(const std::string& prompt, bool secret)> ask;
  std::function<void(const std::string&)> say;
};

// Telegram sign-in: phone -> code -> two-step password (its hint shown). A wrong code or
// password is asked again (3 tries each). True when signed in.
bool login_telegram(TelegramSource& tg, const Dialogue& io);
// Microsoft device sign-in: shows the code and the address, then waits for done, error or
// expiry, asking the sign-in state every `poll_s` seconds. True when signed in.
bool login_microsoft(GraphAuth& auth, const Dialogue& io, double poll_s = 2);
// A Telegram sign-in failure as the user reads it: wrong code, wrong password, bad number, flood
// wait with its seconds, expired code; other failures with their text.
std::string telegram_error_text(const std::exception& e);

}  // namespace kelvory::cli
