#pragma once
// Generated archive data for the message index: realistic chats of every source (WhatsApp,
// Telegram, Teams chats and channels, mail), Cyrillic and Latin text, mentions of the user,
// photos, voice notes, documents with media references and replies, spread over a time span.
// Deterministic for a seed. Header-only so that both the tests (small sizes) and the
// benchmarks (a million messages) use it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::testkit {

struct IndexShape {
  std::int64_t messages = 1'000'000;
  int chats = 2000;
  double days = 365;
  double end = 1748736000;       // 2025-06-01T00:00:00Z: fixed, so that runs compare
  std::uint64_t seed = 7;
};

struct GenChat {
  std::string source;            // whatsapp, telegram, teams, teams_channel, mail
  std::string id;
  std::string name;
  int tier = 1;                  // tier-3 chats are selected but never written
  std::vector<std::string> people;
  double weight = 0;             // share of the traffic (0 for tier 3)
  std::string team, channel;     // channels
};

class IndexData {
 public:
  static constexpr const char* ME_FIRST = "Алексей";
  static constexpr const char* ME_LATIN = "Alexey";

  explicit IndexData(IndexShape shape = {}) : shape_(shape) { build_chats(); }

  const IndexShape& shape() const { return shape_; }
  const std::vector<GenChat>& chats() const { return chats_; }
  double start() const { return shape_.end - shape_.days * 86400; }

  // The configuration that selects these chats.
  json config() const {
    json cfg = json::object();
    cfg["me"] = json::array({"Алексей Смирнов", ME_LATIN});
    cfg["eula_accepted"] = "2025-01-01";
    json wa = json::array(), tg = json::array(), teams = json::array(), ch = json::array();
    for (const auto& c : chats_) {
      if (c.source == "whatsapp") wa.push_back({{"jid", c.id}, {"name", c.name}, {"tier", c.tier}});
      if (c.source == "telegram") tg.push_back({{"id", c.id}, {"name", c.name}, {"tier", c.tier}});
      if (c.source == "teams") teams.push_back({{"id", c.id}, {"name", c.name}, {"tier", c.tier}});
      if (c.source == "teams_channel") ch.push_back({{"name", c.name}, {"team", c.team}, {"channel", c.channel}});
    }
    cfg["whatsapp"] = wa;
    cfg["telegram"] = tg;
    cfg["teams"] = teams;
    cfg["teams_channels"] = ch;
    return cfg;
  }

  // `n` messages in time order between t0 and t1, ids id_base + i, handed over in batches.
  void generate(std::int64_t n, double t0, double t1, std::int64_t id_base,
                const std::function<void(std::vector<Message>&&)>& sink, size_t batch = 50000) const {
    std::vector<std::string> last_id(chats_.size());
    std::vector<Message> out;
    out.reserve(std::min<size_t>(batch, size_t(n)));
    for (std::int64_t i = 0; i < n; ++i) {
      std::uint64_t h = mix(shape_.seed * 0x9E3779B97F4A7C15ull + std::uint64_t(id_base + i));
      double ts = t0 + (t1 - t0) * (double(i) + unit(h)) / double(n);
      size_t c = pick_chat(mix(h ^ 0xA5A5A5A5ull));
      out.push_back(make(c, id_base + i, ts, mix(h + 1), last_id[c]));
      last_id[c] = out.back().id;
      if (out.size() >= batch) {
        sink(std::move(out));
        out.clear();
      }
    }
    if (!out.empty()) sink(std::move(out));
  }

  // The whole span of the shape.
  void generate(const std::function<void(std::vector<Message>&&)>& sink, size_t batch = 50000) const {
    generate(shape_.messages, start(), shape_.end, 1'000'000'000, sink, batch);
  }

  std::vector<Message> all() const {
    std::vector<Message> out;
    generate([&](std::vector<Message>&& b) { out.insert(out.end(), b.begin(), b.end()); });
    return out;
  }

 private:
  static std::uint64_t mix(std::uint64_t x) {  // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  static double unit(std::uint64_t h) { return double(h >> 11) / double(1ull << 53); }
  template <typename T>
  static const T& one(const std::vector<T>& v, std::uint64_t h) {
    return v[h % v.size()];
  }

  static const std::vector<std::string>& people_ru() {
    static const std::vector<std::string> v = {"Анна Ковалёва", "Дмитрий Орлов", "Ольга Сергеевна", "Игорь Белов",
                                               "Мария Лебедева", "Сергей Ёлкин", "Наталья Котова", "Павел Зуев",
                                               "Елена Фролова", "Андрей Никитин", "Юлия Гусева", "Михаил Жуков"};
    return v;
  }
  static const std::vector<std::string>& people_en() {
    static const std::vector<std::string> v = {"John Miller", "Sarah Connor", "Pedro Alvarez", "Laura Schmidt",
                                               "Kevin O'Brien", "Emma Dubois", "Tom Becker", "Nina Rossi"};
    return v;
  }
  // A vocabulary with Zipf frequencies: function words first, then business words with their
  // inflected forms, then a long tail of made-up company and product names.
  struct Vocab {
    std::vector<std::string> words;
    std::vector<double> cumulative;
    const std::string& pick(std::uint64_t h) const {
      double u = unit(h) * cumulative.back();
      size_t i = size_t(std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
      return words[std::min(i, words.size() - 1)];
    }
  };
  static Vocab make_vocab(std::vector<std::string> head, const std::vector<std::string>& stems,
                          const std::vector<std::string>& endings, const std::vector<std::string>& syllables,
                          std::uint64_t seed) {
    std::vector<std::string> content;
    for (const auto& stem : stems) {
      auto bar = stem.find('|');
      if (bar == std::string::npos) {
        content.push_back(stem);
        continue;
      }
      std::string base = stem.substr(0, bar);
      for (const auto& e : endings) content.push_back(base + e);
    }
    // made-up names: two or three syllables, capitalised by their first syllable's spelling
    std::uint64_t x = seed;
    for (int k = 0; k < 1500; ++k) {
      x = mix(x);
      std::string w;
      int n = 2 + int(x % 2);
      for (int q = 0; q < n; ++q) w += syllables[(x >> (8 + 6 * q)) % syllables.size()];
      content.push_back(w);
    }
    // shuffle the content words so that the test queries do not sit at the top
    for (size_t k = content.size(); k > 1; --k) {
      x = mix(x);
      std::swap(content[k - 1], content[x % k]);
    }
    Vocab v;
    v.words = std::move(head);
    v.words.insert(v.words.end(), content.begin(), content.end());
    double acc = 0;
    for (size_t r = 0; r < v.words.size(); ++r) {
      acc += 1.0 / std::pow(double(r + 1), 1.05);
      v.cumulative.push_back(acc);
    }
    return v;
  }
  static const Vocab& vocab_ru() {
    static const Vocab v = make_vocab(
        {"и", "в", "не", "на", "я", "что", "с", "по", "это", "а", "как", "к", "у", "но", "так", "за", "из", "от",
         "до", "мы", "вы", "он", "она", "да", "нет", "уже", "ещё", "все", "там", "тут", "если", "когда", "чтобы",
         "или", "бы", "же", "ли", "ну", "только", "можно", "надо", "будет", "есть", "было", "завтра", "сегодня",
         "сейчас", "потом", "спасибо", "пожалуйста", "хорошо", "давай", "ок", "привет", "коллеги", "вчера"},
        {"договор|", "счёт|", "клиент|", "проект|", "отчёт|", "релиз|", "сервер|", "доступ|", "квартал|", "юрист|",
         "акт|", "менеджер|", "партнёр|", "склад|", "макет|", "документ|", "файл|", "звонок", "вопрос|", "бюджет|",
         "лид|", "баг|", "оплата", "оплату", "оплаты", "встреча", "встречу", "встречи", "цена", "цену", "цены",
         "скидка", "скидку", "поставка", "поставку", "поставки", "срок", "сроки", "задача", "задачу", "задачи",
         "созвон", "презентация", "презентацию", "таблица", "таблицу", "выручка", "выручку", "подпись", "накладная",
         "накладную", "письмо", "письма", "ссылка", "ссылку", "неделе", "неделю", "понедельник", "вторник", "среду",
         "четверг", "пятницу", "утром", "вечером", "рублей", "тысяч", "процентов", "согласовать", "согласовали",
         "отправил", "отправила", "отправлю", "посмотри", "посмотрю", "посмотрел", "сделал", "сделаю", "сделано",
         "пришли", "пришлю", "проверь", "проверил", "обсудим", "обсудили", "подписали", "оплатили", "оплатим",
         "перенесли", "готово", "готов", "срочно", "важно", "утвердили", "воронка", "маркетинг", "дизайн", "деплой",
         "ревью", "тестирование", "прод", "API", "CRM"},
        {"", "а", "у", "ом", "е", "ы", "ов"},
        {"ко", "ра", "вит", "тех", "лан", "про", "ин", "ма", "гор", "ста", "неф", "се", "ро", "дек", "ам", "ли",
         "тон", "мир", "вол", "га"},
        0x5255);
    return v;
  }
  static const Vocab& vocab_en() {
    static const Vocab v = make_vocab(
        {"the", "to", "and", "a", "of", "in", "is", "for", "on", "it", "we", "you", "this", "that", "be", "with",
         "can", "will", "please", "thanks", "ok", "let's", "today", "tomorrow", "now", "just", "so", "at", "do",
         "if", "not", "are", "have", "has", "i", "me", "my", "our", "your"},
        {"contract|", "invoice|", "payment|", "meeting|", "client|", "project|", "release|", "report|", "price|",
         "discount|", "delivery", "deadline|", "task|", "call|", "deck|", "budget|", "review|", "server|", "bug|",
         "ticket|", "lead|", "deal|", "customer|", "quarter|", "signature|", "roadmap|", "sprint|", "feature|",
         "approve", "approved", "sent", "send", "check", "checked", "staging", "production", "deploy", "deployed",
         "legal", "revenue", "spreadsheet", "access", "schedule", "rescheduled", "urgent", "asap", "Monday",
         "Tuesday", "Friday", "EOD", "ETA", "KPI", "API", "CRM"},
        {"", "s"},
        {"cor", "ta", "vex", "lin", "pro", "da", "mo", "zen", "qu", "ari", "sol", "nex", "tri", "ba", "el", "ver"},
        0x454E);
    return v;
  }

  void build_chats() {
    std::uint64_t s = shape_.seed;
    auto next = [&] { return s = mix(s); };
    int n = std::max(shape_.chats, 4);
    for (int c = 0; c < n; ++c) {
      GenChat g;
      std::uint64_t h = next();
      if (c == 0 || c == 1) {
        g.source = "mail";
        g.id = c == 0 ? "inbox" : "sentitems";
        g.name = c == 0 ? "Входящие" : "Отправленные";
        g.weight = c == 0 ? 0.08 : 0.02;
      } else {
        int r = c % 20;
        g.source = r < 9 ? "whatsapp" : r < 14 ? "telegram" : r < 18 ? "teams" : r < 19 ? "teams_channel" : "whatsapp";
        bool group = h % 3 != 0;
        const auto& pool = (h >> 8) % 3 == 0 ? people_en() : people_ru();
        int members = group ? 3 + int((h >> 16) % 5) : 1;
        for (int k = 0; k < members; ++k) g.people.push_back(one(pool, next()));
        static const std::vector<std::string> topics = {"Проект Альфа", "Бухгалтерия", "Marketing team", "Поставки",
                                                        "Sales EMEA", "Релиз 2.0", "Семья", "Дача", "Support",
                                                        "Юристы", "Design review", "Склад Москва"};
        g.name = group ? fmt::format("{} {}", one(topics, next()), c) : g.people[0];
        if (g.source == "whatsapp")
          g.id = group ? fmt::format("1203634{:011d}@g.us", c) : fmt::format("7916{:07d}@s.whatsapp.net", c);
        else if (g.source == "telegram")
          g.id = group ? fmt::format("-100{:010d}", 1000000000 + c) : fmt::format("{}", 500000000 + c);
        else if (g.source == "teams")
          g.id = group ? fmt::format("19:{:016x}@thread.v2", h) : fmt::format("19:{:08x}_{:08x}@unq.gbl.spaces", c, h >> 32);
        else {
          g.team = fmt::format("{:08x}-team", h >> 32);
          g.channel = fmt::format("19:{:012x}@thread.tacv2", h & 0xffffffffffffull);
          g.id = g.team + "/" + g.channel;
        }
        int t = int((h >> 24) % 10);
        g.tier = (g.source == "teams_channel") ? 1 : t < 7 ? 1 : t < 9 ? 2 : 3;
        g.weight = g.tier == 3 ? 0 : 1.0 / std::pow(double(c), 0.7);
      }
      chats_.push_back(std::move(g));
    }
    double total = 0, mail = 0;
    for (const auto& g : chats_) (g.source == "mail" ? mail : total) += g.weight;
    // Mail keeps its share; the chats share the rest.
    cumulative_.clear();
    double acc = 0;
    for (auto& g : chats_) {
      acc += g.source == "mail" ? g.weight : g.weight / total * (1.0 - mail);
      cumulative_.push_back(acc);
    }
  }

  size_t pick_chat(std::uint64_t h) const {
    double u = unit(h) * cumulative_.back();
    auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), u);
    size_t c = size_t(it - cumulative_.begin());
    return std::min(c, chats_.size() - 1);
  }

  std::string sentence(std::uint64_t h) const {
    bool latin = h % 5 < 2;
    const Vocab& words = latin ? vocab_en() : vocab_ru();
    int len = 2 + int((h >> 4) % 12) + int((h >> 9) % 12);
    std::string s;
    std::uint64_t x = h;
    for (int k = 0; k < len; ++k) {
      x = mix(x);
      if (k) s += ' ';
      if ((x >> 58) == 0) s += fmt::format("{} {:03d}", 1 + (x >> 20) % 900, (x >> 40) % 1000);  // an amount
      else s += words.pick(x);
    }
    if (latin) s[0] = char(std::toupper(static_cast<unsigned char>(s[0])));
    return s + ((h >> 40) % 4 == 0 ? "?" : ".");
  }

  Message make(size_t c, std::int64_t num, double ts, std::uint64_t h, const std::string& prev) const {
    const GenChat& g = chats_[c];
    Message m;
    m.source = g.source;
    m.chat_id = g.id;
    m.chat_name = g.name;
    m.id = std::to_string(num);
    m.ts = ts;
    m.text = sentence(h);
    std::uint64_t r = (h >> 20) % 100;
    if (g.source == "mail") {
      m.is_me = g.id == "sentitems";
      m.sender = m.is_me ? "Алексей Смирнов" : one(people_ru(), h >> 3);
      m.text = "Тема: " + sentence(mix(h)) + "\n" + m.text;
      if (r < 12) {
        m.kind = "doc";
        m.media_ref = "mail:AAMk" + m.id;
        m.text += fmt::format(" [вложения: Договор_{}.pdf]", num % 1000);
      }
      m.link = "https://outlook.office.com/mail/id/" + m.id;
      return m;
    }
    m.is_me = r < 20;
    m.sender = m.is_me ? (g.source == "teams" || g.source == "teams_channel" ? "Алексей Смирнов" : "Я")
                       : one(g.people.empty() ? people_ru() : g.people, h >> 7);
    if (!m.is_me && r >= 20 && r < 28) m.text = ((h >> 33) % 2 ? std::string(ME_FIRST) + ", " : "@" + std::string(ME_LATIN) + " ") + m.text;
    if (r >= 30 && r < 35) {
      m.kind = "photo";
      m.text = "[фото] " + m.text;
      if (g.source == "whatsapp") m.media_ref = fmt::format("wa:Media/{}/{}.jpg", c, num);
      if (g.source == "telegram") m.media_ref = fmt::format("tg:{}:{}", g.id, num);
    } else if (r >= 35 && r < 38 && (g.source == "whatsapp" || g.source == "telegram")) {
      m.kind = "voice";
      m.text = "[голосовое] " + m.text;
    } else if (r >= 38 && r < 42 && g.source != "teams_channel") {
      m.kind = "doc";
      std::string file = fmt::format("{}_{}.{}", (h >> 50) % 2 ? "Счёт" : "Offer", num % 997, (h >> 52) % 3 ? "pdf" : "docx");
      if (g.source == "telegram") m.media_ref = fmt::format("tg:{}:{}", g.id, num);
      if (g.source == "whatsapp") m.media_ref = fmt::format("wa:Media/{}/{}", c, file);
      m.text = fmt::format("[документ: {}] {}", file, m.text);
      if (m.media_ref) m.text += " ref=" + *m.media_ref;
    } else if (g.source == "teams" && r >= 42 && r < 43) {
      m.kind = "call";
      m.sender = "система";
      m.is_me = false;
      m.text = "📞 Звонок завершён, 12 мин";
    }
    if (!prev.empty() && r >= 60 && r < 75) m.reply_to = prev;
    if (g.source == "teams") m.link = "https://teams.microsoft.com/l/message/" + m.id;
    return m;
  }

  IndexShape shape_;
  std::vector<GenChat> chats_;
  std::vector<double> cumulative_;
};

}  // namespace kelvory::testkit
