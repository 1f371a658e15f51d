// The `kelvory` command: the desktop application, the server alone, the terminal chat.
#include <CLI/CLI.hpp>
#include <qrencode.h>

#include <cstdio>
#include <iostream>

#include "agent/cli.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/version.h"
#include "relay/relay.h"
#include "server/shell.h"
#include "server/window.h"

namespace {

[[maybe_unused]] int not_built(const char* what) {
  std::fprintf(stderr, "kelvory: %s is not built yet\n", what);
  return 2;
}

// Data home and configuration as every command needs them; a broken config.yaml stops here.
bool prepare() {
  kelvory::paths::init();
  try {
    kelvory::paths::ensure();
    kelvory::config::load();
  } catch (const kelvory::Error& e) {
    std::fprintf(stderr, "kelvory: %s\n", e.what());
    return false;
  }
  return true;
}

// The QR code of `text` (level M, quiet zone 2) in the terminal: two modules a line, drawn
// with half blocks, dark on light.
std::string qr_terminal(const std::string& text) {
  // Version 0 lets the library pick the smallest symbol that fits the text at error-correction
  // level M. A null result, for example for text that is too long, yields an empty string.
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!qr) return "";
  const int m = kelvory::relay::QR_MARGIN, w = qr->width, side = w + 2 * m;
  // Coordinates include the quiet zone: everything outside the symbol is light, and bit 0 of each
  // module byte marks the module dark.
  auto dark = [&](int x, int y) {
    x -= m;
    y -= m;
    return x >= 0 && y >= 0 && x < w && y < w && (qr->data[y * w + x] & 1);
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    for (int x = 0; x < side; ++x) {
      // Each output character covers two module rows. When the side is odd, the missing lower half
      // of the last row counts as light.
      bool top = dark(x, y), bottom = y + 1 < side && dark(x, y + 1);
      // The printed glyph parts draw the light modules, and the terminal background shows the dark
      // ones: two dark modules give a space, two light ones a full block.
      out += top ? (bottom ? " " : "\u2584") : (bottom ? "\u2580" : "\u2588");
    }
    out += "\n";
  }
  QRcode_free(qr);
  return out;
}

// `kelvory phone pair`: the pairing string and its QR code (the same as the Settings card).
int phone_pair() {
  kelvory::config::Shared cfg(kelvory::config::load());
  {
    // The language is set before any interface text is fetched; a non-string value falls back to
    // ru.
    kelvory::json lang = cfg.get("language", "ru");
    kelvory::i18n::set_lang(lang.is_string() ? lang.get<std::string>() : "ru");
  }
  std::string base = kelvory::relay::relay_base(kelvory::config::effective_env());
  // Without a relay server there is nothing to pair with, so the command fails with exit code 1.
  if (base.empty()) {
    std::fprintf(stderr, "kelvory: %s\n", kelvory::i18n::t("phone_no_server").c_str());
    return 1;
  }
  auto [secret, mac] = kelvory::relay::ensure_pairing(cfg);
  std::string pair = kelvory::relay::pair_string(secret, mac, base);
  std::printf("%s\n\n%s", pair.c_str(), qr_terminal(pair).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Kelvory Assistant: a local-first assistant for work communications"};
  app.set_version_flag("--version", std::string(kelvory::APP_VERSION));

  auto* serve = app.add_subcommand("serve", "Run the local server alone, for a browser tab");
  int port = 0;
  bool no_browser = false;
  // The value goes to run_serve unchanged, and the help text documents 0 as choosing a free port.
  serve->add_option("--port", port, "Port on 127.0.0.1 (0 = a free one)");
  serve->add_flag("--no-browser", no_browser, "Do not open the browser");

  auto* chat = app.add_subcommand("chat", "Ask about your chats in the terminal");
  std::string ask, model, base_url, summary_model, api;
  bool check = false;
  chat->add_option("--ask", ask, "Ask one question and exit");
  chat->add_flag("--check", check, "Print the state of every enabled connector");
  chat->add_option("--model", model, "Model of the agent");
  chat->add_option("--base-url", base_url, "Your own model server (http://127.0.0.1:8080/v1)");
  chat->add_option("--api", api, "Dialect of your own model server: auto, responses or chat")
      ->check(CLI::IsMember({"auto", "responses", "chat"}));
  chat->add_option("--summary-model", summary_model, "Model for per-chat summaries");

  auto* phone = app.add_subcommand("phone", "The phone companion");
  auto* phone_pair_cmd = phone->add_subcommand("pair", "Print the pairing string and its QR code");
  // The parser rejects phone given alone; exactly one of its subcommands must follow.
  phone->require_subcommand(1);
  bool minimized = false;
  // Declared on the top-level app and read only by the default desktop run at the end of main.
  app.add_flag("--minimized", minimized,
               "Start with the window hidden: it opens on the next launch or a notification click");

  auto* update_cmd = app.add_subcommand("update", "Install the newer version into this copy (while it is not running)");
  bool rollback = false;
  update_cmd->add_flag("--rollback", rollback, "Go back to the version kept by the last update");

  std::string text_key, text_lang;
  // The empty group hides --t and --lang from the help output.
  app.add_option("--t", text_key, "Print an interface text (all languages, or --lang)")->group("");
  app.add_option("--lang", text_lang, "Language for --t")->group("");

  // On a parse error, --help or --version, this macro returns from main with the parser's exit
  // code.
  CLI11_PARSE(app, argc, argv);

  // Interface texts are printed before prepare, so this works without a data home or a valid
  // configuration.
  if (!text_key.empty()) {
    try {
      std::printf("%s\n", kelvory::i18n::dump_key(text_key, text_lang).c_str());
      return 0;
    } catch (const kelvory::Error& e) {
      std::fprintf(stderr, "kelvory: %s\n", e.what());
      return 1;
    }
  }

  if (!prepare()) return 1;
  try {
    // Subcommands are checked in a fixed order; with none given, the desktop window application
    // runs.
    if (*serve) return kelvory::server::run_serve(port, !no_browser);
    if (*phone_pair_cmd) return phone_pair();
    if (*update_cmd) return kelvory::server::run_update_command(rollback);
    if (*chat) {
      kelvory::cli::Options o;
      // ask is copied only when --ask appears on the command line, so an explicitly empty question
      // is kept apart from no question.
      if (chat->count("--ask")) o.ask = ask;
      o.check = check;
      o.model = model;
      o.base_url = base_url;
      o.summary_model = summary_model;
      o.api = api;
      return kelvory::cli::run(o);
    }
    return kelvory::server::run_app(kelvory::server::window_runner(), minimized);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvory: %s\n", kelvory::error_text(e).c_str());
    return 1;
  }
}
