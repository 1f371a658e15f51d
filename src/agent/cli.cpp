#include "agent/cli.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <editline/readline.h>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "agent/tools.h"
#include "auth/msgraph.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "sources/mail.h"
#include "sources/teams.h"
#include "sources/telegram.h"
#include "sources/whatsapp.h"

namespace kelvory::cli {

namespace {

const char* ORDER[] = {"whatsapp", "telegram", "teams", "mail"};

void status_line(const std::string& line) {
  std::cerr << "  \x1b[2m" << line << "\x1b[0m" << std::endl;
}

// One line of input; nullopt at end of input.
std::optional<std::string> read_line(const char* prompt) {
  if (isatty(STDIN_FILENO)) {
    char* l = readline(prompt);
    if (!l) return std::nullopt;
    std::string s(l);
    if (!text::strip(s).empty()) add_history(l);
    free(l);
    return s;
  }
  std::cout << prompt << std::flush;
  std::string s;
  if (!std::getline(std::cin, s)) return std::nullopt;
  return s;
}

std::vector<std::string> me_list(const json& cfg) {
  std::vector<std::string> out;
  if (cfg.is_object() && cfg.contains("me") && cfg["me"].is_array())
    for (const auto& v : cfg["me"])
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

bool is_yes(const std::string& answer) {
  std::string a = text::lower(text::strip(answer));
  return a == "y" || a == "д" || a == "yes" || a == "да";
}

std::optional<int> digest_days(const std::string& line) {
  std::string s = text::strip(line);
  if (s == "/digest") return 1;
  if (!text::starts_with(s, "/digest ")) return std::nullopt;
  long long n = 0;
  if (text::parse_int(text::strip(s.substr(8)), n) && n > 0 && n < 10000) return static_cast<int>(n);
  return 1;
}

Sources open_sources(const json& cfg, const config::Env& env, std::shared_ptr<GraphAuth> auth) {
  Sources out;
  std::optional<json> whisper = config::whisper(cfg);
  if (config::connector_enabled(cfg, "whatsapp")) {
    WhatsAppSource::Options o;
    o.me = me_list(cfg);
    o.whisper = whisper;
    out["whatsapp"] = std::make_shared<WhatsAppSource>(std::move(o));
  }
  if (config::connector_enabled(cfg, "telegram")) {
    if (auto tg = open_telegram(cfg, env)) out["telegram"] = tg;
  }
  if (config::connector_enabled(cfg, "teams")) {
    out["teams"] = std::make_shared<TeamsSource>(auth ? auth : std::make_shared<GraphAuth>());
  }
  if (config::connector_enabled(cfg, "mail") && auth) out["mail"] = std::make_shared<MailSource>(auth);
  return out;
}

int run(const Options& opt) {
  paths::ensure();
  json cfg_json = config::load();
  config::Env env = config::effective_env();
  auto envget = [&](const char* k) { return config::get(env, k); };
  std::string model = !opt.model.empty() ? opt.model : envget("BREVANT_MODEL");
  if (model.empty()) model = DEFAULT_MODEL;
  std::string base = !opt.base_url.empty() ? opt.base_url : envget("BREVANT_BASE_URL");
  std::string summary = !opt.summary_model.empty() ? opt.summary_model : envget("BREVANT_SUMMARY_MODEL");
  if (summary.empty()) summary = DEFAULT_SUMMARY_MODEL;

  Sources sources = open_sources(cfg_json, env);
  auto close_all = [&] {
    for (auto& [n, s] : sources) {
      try {
        s->close();
      } catch (...) {
      }
    }
  };

  if (opt.check) {
    for (const char* name : ORDER) {
      auto it = sources.find(name);
      if (it == sources.end()) continue;
      SourceStatus st;
      try {
        st = it->second->check();
      } catch (const std::exception& e) {
        st.ok = false;
        st.detail = error_text(e);
      }
      std::cout << (st.ok.value_or(false) ? "✓" : "✗") << " " << name << ": " << st.detail << std::endl;
    }
    close_all();
    return 0;
  }

  std::string key = envget("BREVANT_API_KEY");
  if (key.empty()) key = envget("OPENAI_API_KEY");
  if (key.empty()) {
    std::cerr << NO_KEY << std::endl;
    close_all();
    return 1;
  }

  config::Shared cfg(cfg_json);
  Toolbox::Options to;
  to.progress = status_line;
  to.confirm = [](const std::string& question) -> std::optional<bool> {
    std::cout << "\n" << question << " [y/N] " << std::flush;
    std::string s;
    if (isatty(STDIN_FILENO)) {
      char* l = readline("");
      if (!l) throw IoError("end of input while waiting for the answer");
      s = l;
      free(l);
    } else if (!std::getline(std::cin, s)) {
      throw IoError("end of input while waiting for the answer");
    }
    return is_yes(s);
  };
  auto toolbox = std::make_shared<Toolbox>(sources, cfg, std::move(to));

  std::string user_context = cfg_json.is_object() ? cfg_json.value("user_context", "") : "";
  loop::Agent::Options ao;
  ao.instructions = prompt::build(user_context, timefmt::zone_name());
  ao.api_key = key;
  if (!base.empty()) ao.base_url = base;
  ao.model = model;
  ao.summary_model = summary;
  ao.on_status = status_line;
  ao.on_text = [](const std::string& s) { std::cout << s << std::flush; };
  ao.user_context = user_context;
  int rc = 0;
  try {
    loop::Agent agent(toolbox, std::move(ao));
    std::vector<std::string> names;
    for (const char* n : ORDER)
      if (sources.count(n)) names.push_back(n);
    status_line("модель " + model + " через " + (base.empty() ? std::string("OpenAI напрямую") : base) +
                "; источники: " + (names.empty() ? std::string("нет") : text::join(names, ", ")) +
                "; home=" + paths::HOME.string());
    auto run_one = [&](const std::string& q) {
      std::cout << std::endl;
      agent.ask(q);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.2f", agent.spent_cents().value());
      std::cout << std::endl;
      std::cerr << "  \x1b[2m[" << buf << "¢]\x1b[0m" << std::endl;
    };
    if (opt.ask) {
      run_one(*opt.ask);
    } else {
      while (auto line = read_line("\n> ")) {
        std::string s = text::strip(*line);
        if (s.empty()) continue;
        if (s == "/quit" || s == "/q") break;
        if (auto d = digest_days(s)) {
          run_one(prompt::digest_request(*d));
        } else if (s == "/chats") {
          std::cout << toolbox->call("list_chats", json::object()) << std::endl;
        } else if (s == "/tasks") {
          std::cout << toolbox->call("list_tasks", json::object()) << std::endl;
        } else if (s == "/cost") {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%.2f", agent.spent_cents().value());
          std::cout << buf << "¢" << std::endl;
        } else {
          run_one(s);
        }
      }
    }
  } catch (...) {
    close_all();
    throw;
  }
  close_all();
  return rc;
}

}  // namespace kelvory::cli
