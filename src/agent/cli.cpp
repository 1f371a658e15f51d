#include "agent/cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <regex>
#include <thread>

#include <editline/readline.h>

#include "agent/loop.h"
#include "agent/prompt.h"
#include "agent/tools.h"
#include "auth/msgraph.h"
#include "connectors/engine.h"
#include "connectors/plaud.h"
#include "connectors/plaud_store.h"
#include "connectors/registry.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/embed.h"
#include "sources/mail.h"
#include "sources/teams.h"
#include "sources/telegram.h"
#include "sources/whatsapp.h"

namespace kelvory::cli {

namespace {

const char* ORDER[] = {"whatsapp", "telegram", "teams", "mail"};

// Ctrl+C. During an answer it stops the turn; at the prompt it leaves the chat, so that every
// opened connector is closed on the way out. The handler only sets atomics and writes one byte
// to a pipe (both safe in a signal handler, whichever thread it lands on): the prompt waits on
// standard input and that pipe together, and the watcher thread of run() turns a request to stop
// into Agent::stop().
std::atomic<bool> g_answering{false};
std::atomic<bool> g_stop_asked{false};
std::atomic<bool> g_leave{false};
int g_wake[2] = {-1, -1};

void on_interrupt(int) {
  if (g_answering.load()) {
    g_stop_asked.store(true);
    return;
  }
  g_leave.store(true);
  if (g_wake[1] >= 0) {
    char b = 1;
    ssize_t r = ::write(g_wake[1], &b, 1);
    (void)r;
  }
}

// Waits until `fd` can be read; false when Ctrl+C asked to leave.
bool wait_input(int fd) {
  for (;;) {
    if (g_leave.load()) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    int n = ::poll(p, g_wake[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read report the problem
    }
    if (g_wake[0] >= 0 && p[1].revents) return false;
    if (p[0].revents) return true;
  }
}

// The terminal's characters for the line editor, ending like the end of input on Ctrl+C.
int getc_or_leave(FILE* f) {
  int fd = ::fileno(f);
  if (!wait_input(fd)) return EOF;
  unsigned char c;
  ssize_t n;
  do n = ::read(fd, &c, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 ? c : EOF;
}

// One line of standard input without the line editor (a pipe); nullopt at its end or on Ctrl+C.
// Unbuffered beyond the line so that waiting never misses input already read.
std::optional<std::string> read_plain_line() {
  static std::string pending;
  static bool eof = false;
  for (;;) {
    if (size_t nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    if (eof || !wait_input(STDIN_FILENO)) break;
    char buf[4096];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) eof = true;
    else pending.append(buf, size_t(n));
  }
  if (g_leave.load() || pending.empty()) return std::nullopt;
  std::string line = std::move(pending);
  pending.clear();
  return line;
}

void status_line(const std::string& line) {
  std::cerr << "  \x1b[2m" << line << "\x1b[0m" << std::endl;
}

// One line of input; nullopt at end of input.
std::optional<std::string> read_line(const char* prompt) {
  if (isatty(STDIN_FILENO)) {
    rl_getc_function = getc_or_leave;
    char* l = readline(prompt);
    if (!l) return std::nullopt;
    std::string s(l);
    if (!text::strip(s).empty()) add_history(l);
    free(l);
    return s;
  }
  std::cout << prompt << std::flush;
  return read_plain_line();
}

// One line without echo (passwords); the terminal's mode is restored afterwards.
std::optional<std::string> read_secret(const std::string& prompt) {
  std::cout << prompt << std::flush;
  termios old {};
  bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string s;
  auto line = read_plain_line();  // the same buffer as every other line read without the editor
  bool ok = line.has_value();
  if (ok) s = std::move(*line);
  if (tty) {
    tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cout << std::endl;
  }
  if (!ok) return std::nullopt;
  return s;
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

std::optional<std::string> login_target(const std::string& line) {
  std::string s = text::strip(line);
  if (s != "/login" && !text::starts_with(s, "/login ")) return std::nullopt;
  std::string what = text::lower(text::strip(s.substr(6)));
  if (what == "tg") what = "telegram";
  if (what == "ms" || what == "teams" || what == "outlook") what = "microsoft";
  return what;
}

std::string telegram_error_text(const std::exception& e) {
  const std::string what = e.what();
  static const std::regex flood(R"((?:retry after|FLOOD_WAIT_)\s*(\d+))", std::regex::icase);
  std::smatch m;
  if (std::regex_search(what, m, flood))
    return "Слишком много попыток: Telegram просит подождать " + m[1].str() + " с и попробовать снова.";
  if (what.find("PHONE_CODE_INVALID") != std::string::npos || what.find("PHONE_CODE_EMPTY") != std::string::npos)
    return "Неверный код. Проверьте код из Telegram и введите его снова.";
  if (what.find("PHONE_CODE_EXPIRED") != std::string::npos) return "Код устарел: запросите новый (/login telegram).";
  if (what.find("PASSWORD_HASH_INVALID") != std::string::npos) return "Неверный пароль двухэтапной проверки.";
  if (what.find("PHONE_NUMBER_INVALID") != std::string::npos || what.find("phone number is empty") != std::string::npos)
    return "Неверный номер: введите его в международном формате, например +79991234567.";
  if (what.find("PHONE_NUMBER_BANNED") != std::string::npos) return "Этот номер заблокирован в Telegram.";
  return "Telegram: " + what;
}

bool login_telegram(TelegramSource& tg, const Dialogue& io) {
  try {
    json st = tg.login_state();
    if (st.value("state", "") == "ready") {
      io.say("Telegram: уже выполнен вход (" + st.value("who", std::string("?")) + ").");
      return true;
    }
  } catch (const std::exception& e) {
    io.say("Telegram: " + std::string(e.what()));
    return false;
  }
  json result;
  for (int attempt = 0;; ++attempt) {
    auto phone = io.ask("Номер телефона (+79991234567): ", false);
    if (!phone || text::strip(*phone).empty()) return false;
    try {
      tg.login_send_code(*phone);
      break;
    } catch (const std::exception& e) {
      io.say(telegram_error_text(e));
      if (attempt >= 2 || std::string(e.what()).find("PHONE_NUMBER_INVALID") == std::string::npos) return false;
    }
  }
  io.say("Telegram отправил код входа (в приложение Telegram или по SMS).");
  for (int attempt = 0;; ++attempt) {
    auto code = io.ask("Код: ", false);
    if (!code || text::strip(*code).empty()) return false;
    try {
      result = tg.login_sign_in(text::strip(*code));
      break;
    } catch (const std::exception& e) {
      io.say(telegram_error_text(e));
      if (attempt >= 2 || std::string(e.what()).find("PHONE_CODE_INVALID") == std::string::npos) return false;
    }
  }
  for (int attempt = 0; !result.value("ok", false); ++attempt) {
    if (!result.value("need_password", false) || attempt >= 3) return false;
    std::string hint = result.value("hint", std::string());
    auto pw = io.ask(hint.empty() ? "Пароль двухэтапной проверки: " : "Пароль двухэтапной проверки (подсказка: " + hint + "): ",
                     true);
    if (!pw || pw->empty()) return false;
    try {
      result = tg.login_sign_in("", *pw);
    } catch (const std::exception& e) {
      io.say(telegram_error_text(e));
      if (std::string(e.what()).find("PASSWORD_HASH_INVALID") == std::string::npos) return false;
    }
  }
  SourceStatus st = tg.check();
  io.say("Telegram: " + st.detail);
  return true;
}

bool login_microsoft(GraphAuth& auth, const Dialogue& io, double poll_s) {
  json flow;
  try {
    flow = auth.login_start();
  } catch (const std::exception& e) {
    io.say("Microsoft: " + std::string(e.what()));
    return false;
  }
  io.say("Откройте " + flow.value("verification_uri", std::string()) + " и введите код " +
         flow.value("user_code", std::string()) + " — затем войдите своей рабочей учётной записью.");
  io.say("Жду завершения входа…");
  for (;;) {
    json st = auth.login_status();
    std::string state = st.value("state", "");
    if (state == "done") {
      std::string who = st.contains("name") && st["name"].is_string() ? st["name"].get<std::string>() : "";
      if (who.empty()) who = auth.account_name().value_or("");
      io.say("Microsoft: вход выполнен" + (who.empty() ? std::string(".") : " (" + who + ")."));
      return true;
    }
    if (state != "pending") {
      io.say("Microsoft: вход не выполнен — " + st.value("detail", std::string("cancelled")));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_s));
  }
}

Sources open_sources(const json& cfg, const config::Env& env, std::shared_ptr<GraphAuth> auth) {
  Sources out;
  std::optional<json> whisper = config::whisper(cfg);
  if (config::connector_enabled(cfg, "whatsapp")) {
    WhatsAppSource::Options o;
    o.me = config::me_list(cfg);  // numbers YAML read from unquoted phones included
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

// The local embedding model in one line of the check.
static std::string embed_check_line() {
  if (!embed::find_runtime()) return "✗ embed: нет библиотеки ONNX Runtime (ONNXRUNTIME_PATH или scripts/setup)";
  if (!embed::ready()) return "✗ embed: модель e5 не скачана (скачается после первой синхронизации)";
  if (!embed::available()) return "✗ embed: модель e5 не загружается";
  return "✓ embed: поиск по смыслу, модель e5 в " + embed::model_dir().string();
}

int run(const Options& opt) {
  paths::ensure();
  json cfg_json = config::load();
  config::Env env = config::effective_env();
  {
    json lang = cfg_json.is_object() ? cfg_json.value("language", json("ru")) : json("ru");
    i18n::set_lang(lang.is_string() ? lang.get<std::string>() : "ru");
  }
  auto envget = [&](const char* k) { return config::get(env, k); };
  // The user's own model server: --base-url for this run, else the MODEL_SERVER_URL setting.
  if (!opt.base_url.empty()) env["MODEL_SERVER_URL"] = opt.base_url;
  if (!opt.api.empty()) env["MODEL_SERVER_API"] = opt.api;
  std::optional<responses::OwnServer> own = responses::own_server(env);
  std::string model = !opt.model.empty() ? opt.model : envget("BREVANT_MODEL");
  if (model.empty() && own) {
    std::cerr << NO_OWN_MODEL << std::endl;
    return 1;
  }
  if (model.empty()) model = DEFAULT_MODEL;
  std::string base = envget("BREVANT_BASE_URL");  // the back-end (web search), and the model without an own server
  std::string summary = !opt.summary_model.empty() ? opt.summary_model : envget("BREVANT_SUMMARY_MODEL");
  if (summary.empty()) summary = own ? model : DEFAULT_SUMMARY_MODEL;

  // One Microsoft sign-in for Teams, mail and /login microsoft.
  std::shared_ptr<GraphAuth> auth;
  try {
    auth = std::make_shared<GraphAuth>();
  } catch (const std::exception& e) {
    status_line("Microsoft: " + std::string(e.what()));
  }
  Sources sources = open_sources(cfg_json, env, auth);
  embed::install();  // meaning search over the index when the local model is there
  auto close_all = [&] {
    for (auto& [n, s] : sources) {
      try {
        s->close();
      } catch (...) {
      }
    }
  };

  // The Microsoft bearer for the analytics engine, only while signed in.
  connectors::TokenProvider ms_token;
  if (auth && auth->signed_in()) ms_token = [auth] { return auth->id_token(); };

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
    std::cout << embed_check_line() << std::endl;
    // The user's own business connections that are configured, each checked by a real request.
    for (const std::string& name : connectors::ORDER()) {
      if (!connectors::configured(name)) continue;
      json st = connectors::status(name, true, ms_token);
      bool ok = st.value("ok", json(false)) == true;
      std::string detail = st.contains("detail") && st["detail"].is_string() ? st["detail"].get<std::string>() : "";
      std::cout << (ok ? "✓" : "✗") << " " << name << ": " << detail << std::endl;
    }
    // The voice recorder: the sign-in and the size of the local mirror (no network).
    try {
      bool on = plaud::connected();
      std::string n = std::to_string(plaud_store::count());
      auto last = plaud_store::last_sync();
      std::string at = last ? timefmt::local(*last, "%d.%m %H:%M") : "—";
      std::cout << (on ? "✓" : "✗") << " plaud: "
                << (on ? i18n::t("plaud_check_on", {{"n", n}, {"at", at}}) : i18n::t("plaud_check_off", {{"n", n}}))
                << std::endl;
    } catch (const std::exception& e) {
      std::cout << "✗ plaud: " << error_text(e) << std::endl;
    }
    close_all();
    return 0;
  }

  std::string key = envget("BREVANT_API_KEY");
  if (key.empty()) key = envget("OPENAI_API_KEY");
  if (key.empty() && !own) {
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
    } else if (auto l = read_plain_line()) {
      s = *l;
    } else {
      throw IoError("end of input while waiting for the answer");
    }
    return is_yes(s);
  };
  to.graph = [auth] { return auth; };  // the calendar tools share the chat's Microsoft sign-in
  if (connectors::configured("engine")) to.analytics = connectors::engine::client(connectors::engine::creds(), ms_token);
  // Web search and the known-problem base through the back-end, with the chat's own key.
  if (!base.empty() && !key.empty()) {
    to.proxy_base = base;
    to.token_provider = [key] { return key; };
  }
  auto toolbox = std::make_shared<Toolbox>(sources, cfg, std::move(to));

  std::string user_context = cfg_json.is_object() ? cfg_json.value("user_context", "") : "";
  loop::Agent::Options ao;
  std::set<std::string> tool_names;  // the prompt names only tools the agent has
  for (const json& t : toolbox->tool_schemas()) tool_names.insert(t.value("name", ""));
  ao.instructions = prompt::build(user_context, timefmt::zone_name(), tool_names);
  ao.api_key = key;
  if (!base.empty()) ao.base_url = base;
  ao.own_server = own;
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
    status_line("модель " + model + " через " +
                (own ? "свой сервер " + own->url : base.empty() ? std::string("OpenAI напрямую") : base) +
                "; источники: " + (names.empty() ? std::string("нет") : text::join(names, ", ")) +
                "; home=" + paths::HOME.string());
    // Ctrl+C as described at on_interrupt; the watcher runs while the chat does.
    if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC) != 0) g_wake[0] = g_wake[1] = -1;
    struct sigaction sa{};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    struct sigaction old_sa{};
    sigaction(SIGINT, &sa, &old_sa);
    std::atomic<bool> chat_over{false};
    std::thread watcher([&] {
      while (!chat_over.load()) {
        if (g_stop_asked.exchange(false)) {
          status_line("остановлено");
          agent.stop();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    struct Restore {
      std::atomic<bool>& over;
      std::thread& t;
      struct sigaction& old;
      ~Restore() {
        over.store(true);
        if (t.joinable()) t.join();
        sigaction(SIGINT, &old, nullptr);
      }
    } restore{chat_over, watcher, old_sa};

    auto run_one = [&](const std::string& q) {
      std::cout << std::endl;
      g_stop_asked.store(false);
      g_answering.store(true);
      struct Answering {
        ~Answering() { g_answering.store(false); }
      } answering;
      // An answer cut short says so under what was printed.
      auto cut_line = [&] {
        if (agent.incomplete().empty()) return;
        std::cout << "\n\n" << i18n::t(std::string(loop::incomplete_key(agent.incomplete()))) << std::flush;
      };
      try {
        agent.ask(q);
      } catch (...) {
        cut_line();
        std::cout << std::endl;
        throw;
      }
      cut_line();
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
        if (auto target = login_target(s)) {
          Dialogue io;
          io.ask = [](const std::string& prompt, bool secret) {
            return secret ? read_secret(prompt) : read_line(prompt.c_str());
          };
          io.say = [](const std::string& line) { std::cout << line << std::endl; };
          if (*target == "telegram") {
            auto it = sources.find("telegram");
            auto* tg = it == sources.end() ? nullptr : dynamic_cast<TelegramSource*>(it->second.get());
            if (!tg) std::cout << "Telegram выключен или не задан TG_API_ID." << std::endl;
            else login_telegram(*tg, io);
          } else if (*target == "microsoft") {
            if (!auth) std::cout << "Вход Microsoft недоступен: не заданы AZURE_CLIENT_ID/AZURE_TENANT_ID." << std::endl;
            else login_microsoft(*auth, io);
          } else {
            std::cout << "Используйте /login telegram или /login microsoft." << std::endl;
          }
          continue;
        }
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
