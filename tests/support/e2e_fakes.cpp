// The outside world of the page's browser tests, as one process: a model server that answers
// the agent by the user's question (see answer()), a WhatsApp container with a few chats, and the
// Microsoft identity platform with Graph (one user, one Teams chat). POST /_e2e/approve on the
// identity fake completes the waiting device sign-in, as the user would in a browser. Telegram
// is the fake TDLib library (fake_tdjson.so beside this program).
//
//   kelvory_e2e_fakes DIR
//
// builds DIR/wa (the container), prints one JSON line {"model": base URL, "whatsapp": folder,
// "chats": {...}} and serves until its standard input closes or it is terminated.
//
//   kelvory_e2e_fakes --memory
//
// writes the facts of the memory screen's scenario into the data home named by BREVANT_HOME
// (their sources are turns of the conversations that seed.mjs writes) and exits.
//
//   kelvory_e2e_fakes --wa-backup CONTAINER BACKUP [PASSWORD]
//
// writes an iPhone backup folder around a WhatsApp container (encrypted when a password is given)
// and prints the number of WhatsApp files in it.
//
//   kelvory_e2e_fakes --relay
//
// the back-end of the phone scenario on one port: GET /v1/features grants `relay`, and the relay
// WebSocket accepts the computer at /v1/relay/mac. Prints {"base": BREVANT_BASE_URL} and serves
// until its standard input closes.
//
// Built only as its own program (the KELVORY_E2E_FAKES definition); inside the unit-test binary
// this file is empty.
#ifdef KELVORY_E2E_FAKES

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "support/fake_business.h"
#include "support/fake_chat_model.h"
#include "support/fake_graph.h"
#include "support/fake_http.h"
#include "support/fake_model.h"
#include "support/fake_plaud.h"
#include "support/fake_relay.h"
#include "support/wa_backup_fixture.h"
#include "support/wa_fixture.h"

namespace fs = std::filesystem;
using namespace kelvory::testkit;
using kelvory::testkit::ojson;

namespace {

const char* ANNA = "79990000001@s.whatsapp.net";
const char* NORTH = "120363000000000001@g.us";
const char* SUPPLY = "79990000002@s.whatsapp.net";
// A busy group of five to eight weeks ago: outside a month's reading, offered as a project.
const char* SITE = "120363000000000004@g.us";
// A document in Anna's chat, relative to the container's Message/ folder.
const char* SMETA = "Media/79990000001@s.whatsapp.net/smeta.pdf";

// Text of a Responses input item's content (a string or a list of parts).
std::string content_text(const ojson& item) {
  if (!item.contains("content")) return {};
  const ojson& c = item["content"];
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (auto& p : c)
      if (p.is_object() && p.contains("text") && p["text"].is_string()) out += p["text"].get<std::string>();
  return out;
}

// The scenario is chosen by words of the user's last question; a tool's output (when the agent
// already ran the tool) decides the final answer.
Turn answer(const ojson& body) {
  std::string question, output;
  bool after_tool = false;
  if (body["input"].is_array()) {
    for (auto& it : body["input"]) {
      if (!it.is_object()) continue;
      if (it.value("role", "") == "user") {
        question = content_text(it);
        after_tool = false;
        output.clear();
      } else if (it.value("type", "") == "function_call_output") {
        after_tool = true;
        output = it["output"].is_string() ? it["output"].get<std::string>() : it["output"].dump();
      }
    }
  } else if (body["input"].is_string()) {
    question = body["input"].get<std::string>();
  }
  auto has = [&](const char* w) { return question.find(w) != std::string::npos; };
  // A dig into a broadcast: the conversation starts with the episode's text.
  bool dig = false;
  if (body["input"].is_array())
    for (auto& it : body["input"])
      if (it.is_object() && content_text(it).rfind("Контекст разбора — выпуск «", 0) == 0) dig = true;

  // The narration's script call: a short studio talk of three hosts.
  if (has("Дайджест:\n"))
    return turn()
        .text("Tavi: Это дайджест на сегодня, и сейчас о самом важном.\n"
              "Theo: По проекту «Северный» счёт на двести сорок тысяч оплатят до двадцатого.\n"
              "Sana: Монтаж начнут не раньше двадцатого, поставка сдвигается на неделю.\n"
              "Tavi: На этом всё, хорошего дня.")
        .done(usage(600, 120));

  // A scheduled digest (its request names the last_digest tool): saved with two topics.
  if (has("last_digest") && !dig) {
    if (!after_tool)
      return turn()
          .call("save_digest", R"({"items": [{"chat": "Проект «Северный»", "gist": "Поставка сдвигается на неделю"}, )"
                               R"({"chat": "Анна Смирнова", "gist": "Встреча по смете в пятницу"}]})")
          .done(usage(900, 40));
    return turn()
        .text({"## Эфир\n\n", "**Поставка** по проекту «Северный» сдвигается на неделю.\n",
               "- Анна ждёт обновлённую смету к встрече в пятницу."})
        .done(usage(1200, 60));
  }
  if (dig)
    return turn()
        .text({"По выпуску: ", "поставка по «Северному» сдвигается на неделю, ", "от вас — подтвердить новый срок монтажа."})
        .wait(0.5)
        .text(" Напомнить Ивану?")
        .done(usage(800, 40));
  if (has("встреч")) {
    if (!after_tool) return turn().call("fetch_messages", R"({"days": 30})").done(usage(900, 40));
    std::smatch m;
    std::string label = "c1";
    static const std::regex re("⟨(c[0-9]+)⟩");
    if (std::regex_search(output, m, re)) label = m[1];
    return turn()
        .text({"**Встреча** по смете перенесена на пятницу, 15:00 [[" + label + "]].\n\n",
               "- Анна просит взять обновлённую смету [[" + label + "]]\n",
               "- Подтверждение от вас уже отправлено\n\n", "Что-нибудь ещё подготовить?"})
        .done(usage(1800, 80));
  }
  if (has("запомни")) {
    if (!after_tool)
      return turn()
          .call("remember", R"({"items": [{"name": "Анна Смирнова", "facts": ["предпочитает созвоны после обеда"]}]})")
          .done(usage(500, 30));
    bool yes = output.find("Запомнено") != std::string::npos;
    return turn().text(yes ? "Готово, запомнил: Анна предпочитает созвоны после обеда." : "Хорошо, не буду это запоминать.").done(usage(700, 20));
  }
  if (has("задач")) {
    if (!after_tool)
      return turn()
          .call("add_tasks", R"({"items": [{"text": "Отправить Анне обновлённую смету", "due": "2030-01-10"}, {"text": "Согласовать поставку на март", "due": ""}]})")
          .done(usage(500, 30));
    return turn().text("Итог по задачам:\n\n" + output.substr(0, 400)).done(usage(700, 20));
  }
  if (has("Открой")) {
    // The smeta file from Anna's chat: the toolbox asks the user before opening it.
    if (!after_tool) return turn().call("open_attachment", std::string(R"({"ref": "wa:)") + SMETA + "\"}").done(usage(500, 30));
    if (output.find("Открыто") != std::string::npos) return turn().text("Открыл смету, она у вас на экране.").done(usage(700, 20));
    if (output.find("отказался") != std::string::npos) return turn().text("Хорошо, не открываю.").done(usage(700, 20));
    return turn().text("Открыть не получилось: " + output.substr(0, 200)).done(usage(700, 20));
  }
  if (has("Отправь")) {
    // Anna writes in WhatsApp, which cannot send: the toolbox refuses before asking anything.
    if (!after_tool)
      return turn()
          .call("send_message", std::string(R"({"source": "whatsapp", "chat_id": ")") + ANNA +
                                    R"(", "chat_name": "Анна Смирнова", "text": "Привет! Смета будет к пятнице."})")
          .done(usage(500, 30));
    if (output.find("source unavailable") != std::string::npos)
      return turn()
          .text("Отправить не могу: через WhatsApp ассистент сообщения не отправляет. Текст для Анны: "
                "«Привет! Смета будет к пятнице.»")
          .done(usage(700, 30));
    return turn().text("Инструмент ответил иначе: " + output.substr(0, 200)).done(usage(700, 20));
  }
  if (has("подробн")) {
    // Part of the answer, then a long pause in which the user stops the turn.
    return turn()
        .text({"Начинаю подробный разбор переписки. ", "Первое: в чате «Проект «Северный»» ", "обсуждали сроки поставки"})
        .wait(60)
        .text("…и на этом ответ мог бы продолжиться.")
        .done(usage(600, 60));
  }
  if (has("без ограничений")) {
    // The model stops at its output limit: the part so far is the answer, marked as cut.
    return turn()
        .reasoning()
        .text({"Полный разбор: ", "в чате «Проект «Северный»» три темы. ", "Первая — поставка оборудования"})
        .incomplete("max_output_tokens", usage(900, 4000));
  }
  if (has("оборвётся")) {
    // The connection breaks after the first words: no final event at all.
    return turn().text({"Начало ответа: ", "поставка сдвигается"}).cut();
  }
  if (has("неспешно")) {
    // A slow answer: long enough to reload the page while it runs.
    return turn()
        .text("Собираю сведения… ")
        .wait(4)
        .text({"Готово: ", "поставка сдвигается на неделю."})
        .done(usage(400, 30));
  }
  return turn().text({"Здравствуйте! ", "Я на связи и готов помочь с перепиской."}).done(usage(300, 12));
}

void build_whatsapp(const fs::path& container) {
  WaFixture wa(container);
  const double now = double(std::time(nullptr));
  const double h = 3600;
  auto anna = wa.chat(ANNA, std::string("Анна Смирнова"), now - 2 * h);
  wa.text(anna, now - 26 * h, "Добрый день! Как у вас со сметой?");
  wa.text(anna, now - 25 * h, "Почти готова, пришлю завтра", true);
  wa.text(anna, now - 3 * h, "Встреча по смете переносится на пятницу, 15:00. Захватите, пожалуйста, обновлённую смету.");
  wa.doc(anna, now - 150 * 60, SMETA, std::string("Смета.pdf"));
  wa.text(anna, now - 2 * h, "Хорошо, буду в пятницу", true);

  auto north = wa.chat(NORTH, std::string("Проект «Северный»"), now - 5 * h);
  auto ivan = wa.member(north, "79990000003@s.whatsapp.net");
  auto olga = wa.member(north, "79990000004@s.whatsapp.net");
  wa.push_name("79990000003@s.whatsapp.net", "Иван Петров");
  wa.push_name("79990000004@s.whatsapp.net", "Ольга");
  wa.text(north, now - 30 * h, "Коллеги, поставка оборудования сдвигается на неделю", false, ivan);
  wa.text(north, now - 29 * h, "Тогда монтаж начнём не раньше 20-го", false, olga);
  wa.text(north, now - 5 * h, "Счёт на 240 000 ₽ оплатим до 20-го", false, ivan);

  auto supply = wa.chat(SUPPLY, std::string("Поставки"), now - 50 * h);
  wa.text(supply, now - 50 * h, "Отгрузка на март подтверждена");

  wa.chat("79990000005@s.whatsapp.net", std::string("Семья"), now - 8 * h);
  wa.chat("120363000000000002@g.us", std::string("Футбол по средам"), now - 80 * h);
  wa.chat("120363000000000003@g.us", std::string("Дизайн-ревью"), now - 400 * h);

  auto site = wa.chat(SITE, std::string("Стройка: снабжение"), now - 35 * 24 * h);
  auto pavel = wa.member(site, "79990000006@s.whatsapp.net");
  auto nina = wa.member(site, "79990000007@s.whatsapp.net");
  wa.push_name("79990000006@s.whatsapp.net", "Павел");
  wa.push_name("79990000007@s.whatsapp.net", "Нина");
  for (int i = 0; i < 24; ++i)
    if (i % 4 == 3)
      wa.text(site, now - (58 - i) * 24 * h, "Снабжение: принято, позиция " + std::to_string(i + 1), true);
    else
      wa.text(site, now - (58 - i) * 24 * h, "Снабжение: позиция " + std::to_string(i + 1), false, i % 2 ? nina : pavel);
}

volatile std::sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

}  // namespace

// Facts about Anna Smirnova and Ivan Petrov, one of them personal; a company named in Cyrillic.
int seed_memory() {
  namespace facts = kelvory::facts;
  namespace text = kelvory::text;
  kelvory::sqlite::Db db = facts::open();
  double now = kelvory::timefmt::now();
  struct F {
    const char *kind, *text, *who, *org, *amount, *money, *due, *ref, *chat, *scope;
    double age_h;
  };
  const F rows[] = {
      {"price", "Смета для Ромашки — 120 000 руб, платит клиент", "Анна Смирнова", "Ромашка", "120 000 руб", "in", "",
       "tavi:b2c3d4e5f6a7:1", "Анна Смирнова", "team", 20},
      {"promise_theirs", "Анна пришлёт подписанный договор до пятницы", "Анна Смирнова", "", "", "", "2030-01-10",
       "tavi:b2c3d4e5f6a7:0", "Анна Смирнова", "team", 26},
      {"deadline", "Поставка по проекту «Северный» — до 15 марта", "Иван Петров", "Северный", "", "", "2030-03-15",
       "tavi:a1b2c3d4e5f6:1", "Проект «Северный»", "team", 2},
      {"contact", "Иван Петров — снабженец проекта «Северный»", "Иван Петров", "Северный", "", "", "",
       "tavi:a1b2c3d4e5f6:0", "Проект «Северный»", "team", 3},
      {"promise_mine", "Забрать сына из школы в четверг", "Я", "", "", "", "", "tavi:c3d4e5f6a7b8:0", "Семья", "personal", 240},
      // For the money review: a promise to us overdue since yesterday, and a renewal.
      {"promise_theirs", "Иван обещал прислать акт сверки", "Иван Петров", "Северный", "", "", "yesterday",
       "tavi:a1b2c3d4e5f6:0", "Проект «Северный»", "team", 50},
      {"agreement", "Продление лицензии на CRM до конца месяца", "Иван Петров", "Северный", "", "", "",
       "tavi:a1b2c3d4e5f6:0", "Проект «Северный»", "team", 30},
  };
  const std::string yesterday = kelvory::timefmt::local_date(now - 86400);
  auto st = db.prepare(
      "INSERT OR IGNORE INTO facts(kind, text, text_lower, who, org, amount, due, ref, quote, chat, ts, created, scope, "
      "status, names_lower, who_key, money_dir, project) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,'open',?,?,?,'')");
  for (const auto& f : rows) {
    std::vector<std::string> names;
    for (const char* n : {f.who, f.org, f.chat})
      if (*n) names.push_back(text::lower(n));
    auto ref = kelvory::message::parse_ref(f.ref);
    st.reset();
    st.bind_all(std::string(f.kind), std::string(f.text), text::lower(f.text), std::string(f.who), std::string(f.org),
                std::string(f.amount), std::string(f.due) == "yesterday" ? yesterday : std::string(f.due), std::string(f.ref), std::string(f.text), std::string(f.chat),
                now - f.age_h * 3600, now, std::string(f.scope), text::join(names, " | "),
                facts::who_key_of(ref->source, ref->chat_id, f.who), std::string(f.money));
    st.run();
  }
  return 0;
}

int serve_relay() {
  FakeRelay::Options o;
  o.http = [](const std::string& method, const std::string& target, const std::string&) {
    FakeRelay::HttpReply r;
    if (method == "GET" && target.rfind("/v1/features", 0) == 0) {
      r.status = 200;
      r.body = R"({"realtime":false,"tts":false,"relay":true})";
    }
    return r;
  };
  FakeRelay relay(o);
  std::cout << ojson{{"base", relay.base_url()}}.dump() << std::endl;
  char buf[256];
  while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kelvory_e2e_fakes DIR | --memory\n");
    return 2;
  }
  kelvory::paths::init();
  if (std::string(argv[1]) == "--memory") return seed_memory();
  if (std::string(argv[1]) == "--relay") return serve_relay();
  // An iPhone backup folder (plain, or encrypted with the password given) around a WhatsApp
  // container: kelvory_e2e_fakes --wa-backup CONTAINER BACKUP [PASSWORD]
  if (std::string(argv[1]) == "--wa-backup" && argc >= 4) {
    BackupOptions opts;
    if (argc >= 5) opts.password = argv[4];
    std::printf("%d\n", make_backup(argv[2], argv[3], opts));
    return 0;
  }
  fs::path dir = argv[1];
  fs::create_directories(dir);
  build_whatsapp(dir / "wa");

  FakeModel model;
  model.strict(false);
  model.on_request([](const Recorded&, const ojson& body) { return answer(body); });
  // Speech of the provider's endpoint: raw 24 kHz PCM of a soft tone. The episode's first line
  // comes at once, the others take a few seconds, so the page plays while the rest is made.
  model.http().on("POST", "/v1/audio/speech", [](const httplib::Request& req, httplib::Response& res) {
    ojson b = ojson::parse(req.body, nullptr, false);
    std::string input = b.is_object() && b["input"].is_string() ? b["input"].get<std::string>() : "";
    if (input.find("дайджест на сегодня") == std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(4));
    std::string pcm;
    const int n = 24000 * 3 / 2;
    pcm.reserve(n * 2);
    for (int i = 0; i < n; ++i) {
      auto v = uint16_t(int16_t(std::lround(2500 * std::sin(2 * M_PI * 330.0 * i / 24000.0))));
      pcm += char(v & 0xFF);
      pcm += char(v >> 8);
    }
    res.set_content(pcm, "application/octet-stream");
  });

  FakeGraph graph;
  graph.add_chat(graph::chat("19:team-chat@thread.v2", "Команда продаж", "group",
                             {graph::member("u-anna", "Анна Петрова"), graph::member("u-oleg", "Олег Смирнов")},
                             graph::ago(3600)));
  graph.add_chat_message("19:team-chat@thread.v2",
                         graph::message("m1", graph::ago(3600), "u-oleg", "Олег Смирнов", "<p>Коллеги, план продаж на март готов</p>"));
  graph.http.on("POST", "/_e2e/approve", [&graph](const httplib::Request&, httplib::Response& res) {
    graph.approve();
    res.set_content("{\"ok\": true}", "application/json");
  });
  // The chat messages sent through Graph so far ({chat, body}), for the watch's send scenario.
  graph.http.on("GET", "/_e2e/sent", [&graph](const httplib::Request&, httplib::Response& res) {
    ojson out = ojson::array();
    for (const auto& r : graph.http.requests("POST", "/v1.0/me/chats/[^/]+/messages")) {
      ojson body = ojson::parse(r.body, nullptr, false);
      out.push_back({{"path", r.path}, {"body", body.is_discarded() ? ojson(r.body) : body}});
    }
    res.set_content(out.dump(), "application/json");
  });

  // The model download host: every file is served slowly (so that a progress bar moves) with
  // bytes that do not match the checksum it declares.
  kelvory::testkit::FakeHttpServer models;
  models.on("GET", "/.*/resolve/.*", [](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    const size_t size = 4u << 20, piece = 256u << 10;
    res.set_header("ETag", "\"" + std::string(64, 'a') + "\"");
    res.set_content_provider(size, "application/octet-stream", [=](size_t off, size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      std::string chunk(std::min(piece, size - off), 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  });

  // The user's business systems: the Integrations section connects to them with these keys.
  FakeZendesk zendesk;
  zendesk.users = {{5, "Oleg"}, {9, "Client"}};
  zendesk.add_ticket(101, "open", 60, 45, 5, 9);
  zendesk.add_ticket(102, "new", 20, 1, 0, 9);
  FakePipedrive pipedrive;
  pipedrive.pipelines = {{{"id", 1}, {"name", "Sales"}}};
  pipedrive.stages = {{{"id", 2}, {"name", "Demo"}, {"pipeline_id", 1}}};
  FakeJira jira;
  jira.add_issue("ADD-101", "Player freezes on start", "In Progress", 2);
  FakeEngine engine;
  engine.templates = {{{"name", "renewals_due"}}, {{"name", "churn_signals"}}};

  // The voice recorder's cloud: three meetings; the sign-in listener gets a free port of its own.
  FakePlaud plaud;
  plaud.add_file("rec-planning-01", "Планёрка по релизу", iso_days_ago(1), 1850,
                 {"Анна: обсудили бюджет на следующий квартал", "Борис: релиз переносим на пятницу",
                  "Анна: договор с поставщиком подпишем до среды"},
                 "Итоги: бюджет согласован, релиз в пятницу.");
  plaud.add_file("rec-client-02", "Звонок с клиентом Север", iso_days_ago(3), 610,
                 {"Клиент: нужен новый договор на поддержку", "Анна: пришлём проект договора завтра"});
  plaud.add_file("rec-retro-03", "Retro meeting", iso_days_ago(6), 2400,
                 {"Bob: the budget review went well", "Alice: next sprint starts on Monday"},
                 "Retro: budget fine, sprint planning on Monday.");
  int plaud_port = 0;
  {
    // A free port, released at once (a bound library server would keep its socket).
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      plaud_port = ntohs(a.sin_port);
    ::close(fd);
  }
  // A model server of the user's own that speaks only Chat Completions: the Settings check's
  // question gets its tool call, anything else a short answer.
  FakeChatModel own;
  own.models({"qwen2.5-7b-instruct", "llama-3.2-3b"});
  own.on_request([](const ojson& body) {
    bool add = false;
    if (body.contains("tools"))
      for (const ojson& t : body["tools"]) add = add || t["function"].value("name", "") == "add";
    if (add) return chat_turn().call("add", R"({"a": 17, "b": 25})", "", 2, 4);
    return chat_turn().text({"Ответ ", "своего ", "сервера."});
  });

  ojson hello = {{"model", model.base_url()},
                 {"own_model", own.base_url()},
                 {"models", models.url()},
                 {"env",
                  {{"ZENDESK_BASE_URL", zendesk.origin()},
                   {"PIPEDRIVE_BASE_URL", pipedrive.origin()},
                   {"PLAUD_BASE_URL", plaud.origin()},
                   {"PLAUD_CALLBACK_PORT", std::to_string(plaud_port)}}},
                 {"zendesk", {{"subdomain", "acme"}, {"email", zendesk.email}, {"token", zendesk.token}}},
                 {"pipedrive", {{"domain", "acme"}, {"token", pipedrive.token}}},
                 {"jira", {{"base_url", jira.base_url()}, {"email", jira.email}, {"token", jira.token}}},
                 {"engine", {{"url", engine.url()}, {"token", engine.token}}},
                 {"graph",
                  {{"AZURE_CLIENT_ID", graph.client_id},
                   {"AZURE_TENANT_ID", graph.tenant},
                   {"MS_AUTHORITY_HOST", graph.authority()},
                   {"GRAPH_BASE_URL", graph.graph_base()}}},
                 {"whatsapp", (dir / "wa").string()},
                 {"chats", {{"anna", ANNA}, {"north", NORTH}, {"supply", SUPPLY}, {"site", SITE}}},
                 {"smeta", (dir / "wa" / "Message" / SMETA).string()}};
  std::cout << hello.dump() << std::endl;

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  // Serve until stdin closes (the runner went away) or a signal arrives.
  std::thread reader([] {
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    stopping = 1;
  });
  reader.detach();
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  model.release();
  return 0;
}

#endif  // KELVORY_E2E_FAKES
