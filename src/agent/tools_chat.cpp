// The chat tools: listing, fetching, searching and condensing the user's chats, voice notes,
// Teams mentions, attachments and the one outgoing action, a confirmed message.
#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "agent/tools.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/errors.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "core/util/words.h"
#include "media/extract.h"
#include "media/transcribe.h"
#include "memory/msg_index.h"

namespace kelvory {

using namespace tools;

namespace {

// This returns nullopt when the key is absent or not an array, so callers can tell "not given"
// from an empty list. Non-string items become their JSON text.
std::optional<std::vector<std::string>> str_list(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
    else out.push_back(v.dump());
  return out;
}

Toolbox::Ids id_set(const json& a) {
  auto l = str_list(a, "chat_ids");
  // An empty chat_ids list is treated like none, meaning no chat filter.
  if (!l || l->empty()) return std::nullopt;
  return std::set<std::string>(l->begin(), l->end());
}

std::optional<int> int_arg(const json& a, const char* key) {
  auto it = a.find(key);
  if (it == a.end() || !it->is_number()) return std::nullopt;
  // Any JSON number is read as double and truncated, so 2.7 gives 2. Numeric text is not accepted
  // here.
  return static_cast<int>(it->get<double>());
}

std::string str_arg(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The last `n` code points of `s` (read from the end: `s` may be megabytes long).
std::string_view tail_chars(std::string_view s, size_t n) {
  // The loop steps back over UTF-8 continuation bytes (10xxxxxx) so the cut starts on a code
  // point. For example, "aбв" with n=2 gives "бв".
  size_t i = s.size(), cp = 0;
  while (i > 0 && cp < n) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++cp;
  }
  return s.substr(i);
}

// Consecutive pieces of at most `n` code points.
std::vector<std::string> chunks(const std::string& s, size_t n) {
  std::vector<std::string> out;
  size_t start = 0, i = 0, cp = 0;
  while (i < s.size()) {
    // This moves i past one code point: its lead byte, then its continuation bytes.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    // A chunk is emitted each time n code points are collected, and a shorter remainder is added
    // after the loop. For example, "abcde" with n=2 gives "ab", "cd", "e".
    if (++cp == n) {
      out.push_back(s.substr(start, i - start));
      start = i;
      cp = 0;
    }
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// A "<…>" gap: 1 to 80 characters that are neither angle brackets nor line breaks.
bool has_gap(const std::string& s) {
  // Each '<' starts a scan. "<name>" is a gap, but "<>" is not, and neither is a '<' whose closing
  // '>' comes after another '<' or a line break.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '<') continue;
    size_t cp = 0;
    for (size_t j = i + 1; j < s.size(); ++j) {
      char c = s[j];
      if (c == '>') {
        if (cp >= 1 && cp <= 80) return true;
        break;
      }
      if (c == '<' || c == '\n' || c == '\r') break;
      // Only lead bytes count toward the 80-character cap, so each Cyrillic letter counts once.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++cp > 80) break;
    }
  }
  return false;
}

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Letters, digits, "-_.~" and '/' are kept. Every other byte becomes '%' plus two uppercase
    // hex digits, so a space becomes %20.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool is_image(const fs::path& p) {
  std::string e = text::lower(p.extension().string());
  // The extension is lowercased before the lookup in IMG_EXT, so ".JPG" is found if ".jpg" is
  // listed.
  return std::find(IMG_EXT.begin(), IMG_EXT.end(), e) != IMG_EXT.end();
}

std::vector<fs::path> pick(const std::vector<fs::path>& files, const std::string& name) {
  // An empty name, or one that matches no file, keeps the whole list; a match returns only that
  // file.
  if (name.empty()) return files;
  for (const auto& f : files)
    if (f.filename().string() == name) return {f};
  return files;
}

std::string names_of(const std::vector<fs::path>& files, size_t n = FILES_MAX) {
  std::vector<std::string> names;
  // At most n names, FILES_MAX by default, joined with commas.
  for (size_t i = 0; i < files.size() && i < n; ++i) names.push_back(files[i].filename().string());
  return text::join(names, ", ");
}

// A chat with no last-activity time shows "?".
std::string day_of(std::optional<double> t) { return t ? timefmt::local_date(*t) : "?"; }

}  // namespace

std::string Toolbox::t_list_chats(const json& a) {
  // source defaults to "all". Any other value keeps only the connector of that name, so an unknown
  // name lists none.
  std::string which = a.value("source", std::string("all"));
  bool all = a.value("all", false);
  json c = cfg();
  std::vector<std::string> rows;
  for (const std::string name : {"whatsapp", "telegram", "teams"}) {
    if (which != "all" && which != name) continue;
    json sel = config::whitelist(c, name, std::nullopt);
    auto src = source(name);
    // A connector that is off or not connected gets one line and is skipped.
    if (!src) {
      rows.push_back("- " + name + ": коннектор выключен или не подключён");
      continue;
    }
    bool sel_all = sel.is_string() && sel == "all";
    // The connector is contacted only when the model asks for all chats or the saved selection is
    // "all". Otherwise only the saved selection is printed.
    if (all || sel_all) {
      std::vector<Chat> chats;
      try {
        ListOptions lo;
        if (name == "teams")
          lo.progress = [this](int n, bool more) {
            progress("Teams: прочитано " + std::to_string(n) + " чатов" + (more ? "…" : ""));
          };
        chats = src->list_chats(lo);
      } catch (const std::exception& e) {
        // A failed listing becomes one line with the scrubbed error, and the other connectors are
        // still listed.
        rows.push_back("- " + name + ": ошибка " + scrub(error_text(e)));
        continue;
      }
      std::set<std::string> selected;
      if (!sel_all)
        for (const auto& s : selections_from_json(sel)) selected.insert(s.id);
      rows.push_back("## " + name + " (" + (sel_all ? "все чаты" : "все, выбранные отмечены") +
                     "): " + std::to_string(chats.size()));
      // The header counts all chats, but only the first LIST_MAX_CHATS are printed.
      for (size_t i = 0; i < chats.size() && i < LIST_MAX_CHATS; ++i) {
        const Chat& ch = chats[i];
        std::string mark = (sel_all || selected.count(ch.id)) ? "✓" : " ";
        rows.push_back(mark + " " + day_of(ch.last) + " [" + ch.kind + "] " + ch.name + " (id=" + ch.id + ")");
      }
    } else {
      auto entries = selections_from_json(sel);
      rows.push_back("## " + name + ": выбрано " + std::to_string(entries.size()));
      for (const auto& e : entries)
        rows.push_back("✓ tier" + std::to_string(e.tier) + " " + e.name + " (id=" + e.id + ")");
    }
  }
  // Configured channels are listed for "all" or "teams". A channel without a name shows its
  // channel field cut to 24 characters.
  json channels = c.value("teams_channels", json::array());
  if (channels.is_array() && !channels.empty() && (which == "all" || which == "teams")) {
    rows.push_back("## teams_channels: " + std::to_string(channels.size()));
    for (const auto& ch : channels) {
      std::string n = ch.is_object() ? ch.value("name", "") : "";
      if (n.empty() && ch.is_object()) n = text::cut(ch.value("channel", ""), 24, "");
      rows.push_back("✓ " + n);
    }
  }
  // Nothing is listed only when the source filter matched no connector and no channels were
  // printed.
  if (rows.empty()) return "Чаты не выбраны.";
  return text::join(rows, "\n");
}

std::string Toolbox::t_fetch_messages(const json& a) {
  // The period comes from since, or from days, which defaults to 1.
  double days = _days_from(a.value("since", json()), a.value("days", json(1)));
  int tier = int_arg(a, "tier").value_or(1);
  // A tier of 0 is treated as 1, as in t_summarize_chats.
  if (tier == 0) tier = 1;
  auto srcs = str_list(a, "sources");
  auto ids = id_set(a);
  bool transcribe = a.value("transcribe", false);
  // With transcribe set, messages come from _load with its last flag true; otherwise from the
  // digest loader.
  std::vector<Message> msgs = transcribe ? _load(days, srcs, ids, tier, true) : _load_for_digest(days, srcs, ids, tier);
  if (msgs.empty()) return "Сообщений за период нет.";
  // Messages per chat name, chats in order of first appearance.
  std::vector<std::pair<std::string_view, size_t>> counts;
  std::unordered_map<std::string_view, size_t> at;
  for (const auto& m : msgs) {
    // at maps a chat name to its slot in counts. The string_views point into msgs, which outlives
    // both containers.
    auto [it, added] = at.emplace(m.chat_name, counts.size());
    if (added) counts.emplace_back(m.chat_name, 0);
    ++counts[it->second].second;
  }
  // The stable sort keeps first-appearance order among equal counts. For example, A:3, B:5, C:3
  // gives B — 5; A — 3; C — 3.
  std::stable_sort(counts.begin(), counts.end(), [](auto& x, auto& y) { return x.second > y.second; });
  std::string manifest = "Манифест: ";
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) manifest += "; ";
    manifest.append(counts[i].first).append(" — ").append(std::to_string(counts[i].second));
  }
  // render also registers the citation labels of these messages in cites_.
  std::string transcript = message::render(msgs, std::nullopt, &cites_);
  size_t limit = MAX_OUTPUT_CHARS;
  // A positive max_chars overrides the MAX_OUTPUT_CHARS budget.
  if (auto mc = int_arg(a, "max_chars"); mc && *mc > 0) limit = static_cast<size_t>(*mc);
  size_t total = text::length(transcript);
  // Over the limit, the manifest stays whole and only the newest end of the transcript is shown.
  // For example, limit 1000 of 5000 shows the last 1000 characters with both counts.
  if (total > limit)
    return manifest + "\n[обрезано: показаны последние " + std::to_string(limit) + " из " + std::to_string(total) +
           " символов. Для полной картины используй summarize_chats или сузь chat_ids/days]\n\n" +
           std::string(tail_chars(transcript, limit));
  manifest += '\n';
  manifest += transcript;
  return manifest;
}

namespace {

// One chat of a search answer: its hits in time order with their scores.
// Meaning neighbours asked of the index per search.
constexpr int SEMANTIC_K = 40;

// hits and scores are parallel by index. best starts at 0 and is raised to the highest score seen.
struct SearchChat {
  std::vector<Message> hits;
  std::vector<double> scores;
  double best = 0;
};

// The messages shown around hit `hit` of chat `chat` (the hit included), in time order.
using SearchWindow = std::function<std::vector<Message>(size_t chat, size_t hit)>;
// The text of the message `m` answers when it is not among the messages shown in its chat.
using SearchAnswered = std::function<std::optional<std::string>(size_t chat, const Message& m)>;

// The lines of a search answer: chats by descending best score (ties keep their order), each with
// its header and the windows around its best hits, every message once per chat. Stops as soon as
// the answer is longer than the limit: what follows would be cut anyway (and gets no label).
std::vector<std::string> search_lines(const std::vector<SearchChat>& chats, CiteBook& cites,
                                      const SearchWindow& window, const SearchAnswered& answered) {
  // order indexes the chats; the stable sort keeps first-found order among chats with an equal
  // best score.
  std::vector<size_t> order(chats.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return chats[x].best > chats[y].best; });
  std::vector<std::string> lines;
  size_t total = 0;
  // Each line adds its length plus the newline that join puts before it. The line that crosses the
  // budget is still kept, and the final cut trims it.
  auto push = [&](std::string line) {
    total += text::length(line) + (lines.empty() ? 0 : 1);
    lines.push_back(std::move(line));
    return total <= MAX_OUTPUT_CHARS;
  };
  for (size_t c : order) {
    const SearchChat& ch = chats[c];
    // Each chat opens with an empty spacer line and a header that counts all its hits, not only
    // the shown ones.
    if (!push("") || !push("## " + ch.hits.front().chat_name + " — совпадений: " + std::to_string(ch.hits.size())))
      break;
    // The best hits (earlier ones first among equals), shown in time order.
    std::vector<size_t> best(ch.hits.size());
    for (size_t i = 0; i < best.size(); ++i) best[i] = i;
    std::stable_sort(best.begin(), best.end(), [&](size_t x, size_t y) { return ch.scores[x] > ch.scores[y]; });
    // The SEARCH_HITS_PER_CHAT best are kept. Sorting their indexes then restores time order,
    // since hits arrive in time order.
    if (best.size() > SEARCH_HITS_PER_CHAT) best.resize(SEARCH_HITS_PER_CHAT);
    std::sort(best.begin(), best.end());
    std::set<std::string> hit_ids, shown;
    for (size_t h : best) hit_ids.insert(ch.hits[h].id);
    // seen keeps the text of every message fetched for the chat, so replies can quote their target
    // without another lookup.
    std::map<std::string, std::string> seen;  // id -> text of the messages fetched for this chat
    for (size_t h : best) {
      auto win = window(c, h);
      for (const auto& m : win) seen.emplace(m.id, m.text);
      for (const auto& m : win) {
        // A message that falls in two overlapping windows is printed once.
        if (!shown.insert(m.id).second) continue;
        // Hits are marked with "» " and context lines with two spaces; cites.line supplies the
        // labelled line.
        std::string line = (hit_ids.count(m.id) ? "» " : "  ") + cites.line(m);
        if (m.reply_to && !m.reply_to->empty()) {
          std::optional<std::string> text_of;
          // A reply target among the fetched messages is used first; otherwise the answered
          // callback is asked. The quote is cut to 80 characters.
          if (auto it = seen.find(*m.reply_to); it != seen.end()) text_of = it->second;
          else text_of = answered(c, m);
          if (text_of) line += " ↩ (ответ на: «" + text::cut(*text_of, 80, "") + "»)";
        }
        // Output stops at the first line that crosses the budget.
        if (!push(std::move(line))) return lines;
      }
    }
  }
  return lines;
}

std::optional<std::string> indexed_text(const Message& m) {
  try {
    // The reply target is looked up in the index by source, chat and id; a failed lookup counts as
    // unknown. Callers call this only when reply_to is set.
    if (auto o = msg_index::get(m.source, m.chat_id, *m.reply_to)) return o->text;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

std::string Toolbox::t_search_messages(const json& a) {
  std::string query = str_arg(a, "query");
  // A missing, non-numeric or zero days means 365.
  double days = a.contains("days") && a["days"].is_number() ? a["days"].get<double>() : 365;
  if (days == 0) days = 365;
  std::optional<int> tier_arg = int_arg(a, "tier");
  int tier = tier_arg.value_or(1);
  auto srcs = str_list(a, "sources");
  std::optional<std::vector<std::string>> lines;
  const words::Query q = words::parse(query);

  // A fresh index that covers the window answers from its text index: only the hits are read,
  // and for each shown hit the messages around it.
  int idx_tier = tier == 0 ? 1 : tier;
  // The index answers only tiers 1 and 2, with tier 0 read as 1.
  if (idx_tier == 1 || idx_tier == 2) {
    try {
      // The index is used only when it is fresh and covers the whole window for the sources.
      // Otherwise lines stays empty and the live search runs.
      if (msg_index::fresh() && days <= msg_index::coverage_days(srcs)) {
        progress(i18n::t("st_search_idx"));
        std::vector<double> scores;
        std::vector<Message> hits =
            msg_index::search_text(query, days, srcs, msg_index::Tiers{idx_tier}, cfg(), false, &scores);
        // When nothing is found and the query has three or more terms, the search runs again with
        // its boolean flag set to true.
        if (hits.empty() && q.terms.size() >= 3)
          hits = msg_index::search_text(query, days, srcs, msg_index::Tiers{idx_tier}, cfg(), true, &scores);
        std::vector<SearchChat> chats;
        // at groups hits by source and chat id, with chats in first-found order; scores[i] belongs
        // to hits[i].
        std::map<std::pair<std::string, std::string>, size_t> at;
        for (size_t i = 0; i < hits.size(); ++i) {
          Message& m = hits[i];
          auto key = std::make_pair(m.source, m.chat_id);
          auto it = at.find(key);
          // The comma expression records the new slot and appends an empty chat in one step.
          if (it == at.end()) it = at.emplace(key, chats.size()).first, chats.emplace_back();
          SearchChat& ch = chats[it->second];
          double sc = scores[i];
          ch.hits.push_back(std::move(m));
          ch.scores.push_back(sc);
          ch.best = std::max(ch.best, sc);
        }
        // Meaning hits: the index's neighbours of the query in the same window and tier with
        // similarity SEMANTIC_MIN or more that are not text hits already join their chat with the
        // similarity as score. Without the embedding model the search stays literal.
        std::vector<msg_index::SemanticHit> near;
        // A failed meaning search is logged and the search goes on with text hits only;
        // cancellation is rethrown.
        try {
          near = msg_index::search_semantic(query, days, srcs, SEMANTIC_K, msg_index::Tiers{idx_tier}, cfg());
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          log::failure("search_messages: meaning", e);
        }
        std::set<std::tuple<std::string, std::string, std::string>> text_hits;
        for (const auto& ch : chats)
          for (const auto& m : ch.hits) text_hits.emplace(m.source, m.chat_id, m.id);
        bool added = false;
        for (auto& h : near) {
          if (h.similarity < SEMANTIC_MIN) continue;
          Message& m = h.message;
          // Messages that are already hits are skipped; emplace also drops a neighbour that comes
          // back twice.
          if (!text_hits.emplace(m.source, m.chat_id, m.id).second) continue;
          auto key = std::make_pair(m.source, m.chat_id);
          auto it = at.find(key);
          if (it == at.end()) it = at.emplace(key, chats.size()).first, chats.emplace_back();
          SearchChat& ch = chats[it->second];
          ch.hits.push_back(std::move(m));
          ch.scores.push_back(h.similarity);
          ch.best = std::max(ch.best, double(h.similarity));
          added = true;
        }
        // Meaning hits were appended at the end, so each chat's hits are re-sorted by ts with
        // their scores; best does not change.
        if (added)  // each chat's hits in time order again
          for (auto& ch : chats) {
            std::vector<size_t> ord(ch.hits.size());
            for (size_t i = 0; i < ord.size(); ++i) ord[i] = i;
            std::stable_sort(ord.begin(), ord.end(), [&](size_t x, size_t y) { return ch.hits[x].ts < ch.hits[y].ts; });
            SearchChat sorted;
            sorted.best = ch.best;
            for (size_t i : ord) {
              sorted.hits.push_back(std::move(ch.hits[i]));
              sorted.scores.push_back(ch.scores[i]);
            }
            ch = std::move(sorted);
          }
        lines = search_lines(
            chats, cites_,
            [&](size_t c, size_t h) {
              // The stop check runs before each window fetch, so a stop ends the search between
              // hits.
              if (stopped()) throw Cancelled();
              // The window holds up to SEARCH_AROUND messages on each side of the hit, within the
              // same days.
              return msg_index::neighbours(chats[c].hits[h], SEARCH_AROUND, SEARCH_AROUND, days);
            },
            [](size_t, const Message& m) { return indexed_text(m); });
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      // Any index error other than a stop drops the partial lines and falls through to the live
      // search.
      lines.reset();
    }
  }

  if (!lines) {
    // Live: the window of every selected chat, matched in memory.
    std::optional<int> live_tier = (tier == 1 || tier == 2 || tier == 3) ? std::optional<int>(tier) : std::nullopt;
    // Every chat of the window is loaded, since search takes no chat_ids filter.
    std::vector<Message> cands = _load(days, srcs, std::nullopt, live_tier);
    // Chats in order of first appearance, messages by time.
    std::vector<std::vector<Message>> groups;
    std::map<std::pair<std::string, std::string>, size_t> gi;
    for (auto& m : cands) {
      auto key = std::make_pair(m.source, m.chat_id);
      auto it = gi.find(key);
      if (it == gi.end()) it = gi.emplace(key, groups.size()).first, groups.emplace_back();
      groups[it->second].push_back(std::move(m));
    }
    // Every message scored against the words; hits hold all of them, or, when none does and the
    // query has three or more words, all but one.
    std::vector<std::vector<words::Score>> scored(groups.size());
    std::map<std::string, std::string> folded_sender;
    size_t full = q.terms.size(), best_matched = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
      auto& msgs = groups[g];
      // Sorting by ts makes neighbouring positions neighbours in time, which the window callback
      // relies on.
      std::stable_sort(msgs.begin(), msgs.end(), [](const Message& x, const Message& y) { return x.ts < y.ts; });
      // An empty query scores nothing, so no chat gets hits and the "nothing found" reply follows.
      if (q.empty()) continue;
      for (const auto& m : msgs) {
        // Each distinct sender name is folded once and then reused from the cache.
        auto fs = folded_sender.try_emplace(m.sender).first;
        if (fs->second.empty()) fs->second = text::fold(m.sender);
        scored[g].push_back(words::score(q, text::fold(m.text), fs->second));
        best_matched = std::max(best_matched, scored[g].back().matched);
      }
    }
    // Only a query of three or more terms is relaxed, and only when no message matched all of
    // them. For example, with 4 terms and a best of 3 matched, need is 3; with a best of 2 matched
    // nothing passes.
    size_t need = best_matched < full && full >= 3 ? full - 1 : full;
    std::vector<SearchChat> chats;
    std::vector<size_t> group_of;
    std::vector<std::vector<size_t>> pos;  // position of each hit in its group
    for (size_t g = 0; g < groups.size() && !q.empty(); ++g) {
      auto& msgs = groups[g];
      SearchChat ch;
      std::vector<size_t> p;
      for (size_t i = 0; i < msgs.size(); ++i)
        if (scored[g][i].matched >= need) {
          ch.hits.push_back(msgs[i]);
          ch.scores.push_back(scored[g][i].value);
          ch.best = std::max(ch.best, scored[g][i].value);
          p.push_back(i);
        }
      if (ch.hits.empty()) continue;
      chats.push_back(std::move(ch));
      group_of.push_back(g);
      pos.push_back(std::move(p));
    }
    lines = search_lines(
        chats, cites_,
        [&](size_t c, size_t h) {
          const auto& msgs = groups[group_of[c]];
          size_t i = pos[c][h];
          // The window is clamped to the group. For example, with i=1 and SEARCH_AROUND=3, from is
          // 0 and to is min(size-1, 4).
          size_t from = i >= size_t(SEARCH_AROUND) ? i - SEARCH_AROUND : 0;
          size_t to = std::min(msgs.size() - 1, i + SEARCH_AROUND);
          return std::vector<Message>(msgs.begin() + long(from), msgs.begin() + long(to) + 1);
        },
        [&](size_t c, const Message& m) -> std::optional<std::string> {
          // The reply target is looked for in the whole loaded chat first, then in the index.
          for (const auto& o : groups[group_of[c]])
            if (o.id == *m.reply_to) return o.text;
          return indexed_text(m);
        });
  }

  // lines is set by this point, by either the index path or the live path.
  if (lines->empty()) {
    char buf[32];
    // days is printed as a whole number of days.
    std::snprintf(buf, sizeof buf, "%.0f", days);
    return "По запросу «" + query + "» за " + buf + " дн. ничего не найдено.";
  }
  std::string out = text::join(*lines, "\n");
  // The final cut is needed because the line that crossed the budget is still in lines.
  if (text::length(out) > MAX_OUTPUT_CHARS) out = text::cut(out, MAX_OUTPUT_CHARS, "");
  return out;
}

std::string Toolbox::t_summarize_chats(const json& a) {
  double days = _days_from(a.value("since", json()), a.value("days", json(1)));
  // The summarizer is checked before any messages are loaded.
  if (!summarize_) return err("summarizer not configured");
  std::string question = str_arg(a, "question");
  int tier = int_arg(a, "tier").value_or(1);
  if (tier == 0) tier = 1;
  auto msgs = _load_for_digest(days, str_list(a, "sources"), id_set(a), tier);
  if (msgs.empty()) return "Сообщений за период нет.";
  auto groups = message::group_by_chat(msgs);
  // Every message gets its label here, in chat order, before the condensing fans out: labels stay
  // the same from run to run whatever order the threads finish in.
  std::vector<std::string> rendered;
  rendered.reserve(groups.size());
  for (const auto& g : groups) rendered.push_back(message::render(g.messages, std::nullopt, &cites_));
  std::vector<std::string> results(groups.size());
  // one fills results[i] only, so each worker writes its own slot and results needs no lock.
  auto one = [&](size_t i) {
    const auto& g = groups[i];
    std::string head = "## " + g.chat_name + "\n";
    // After a stop, the remaining chats get a skip note instead of a summarizer call.
    if (stopped()) {
      results[i] = head + "[пропущено: остановлено пользователем]";
      return;
    }
    const std::string& r = rendered[i];
    // Chats shorter than SUMMARY_AS_IS are kept as rendered.
    if (text::length(r) < SUMMARY_AS_IS) {
      results[i] = head + r;
      return;
    }
    progress(i18n::t("st_squeeze", {{"chat", g.chat_name}, {"n", static_cast<int>(g.messages.size())}}));
    try {
      std::vector<std::string> parts;
      // Long transcripts are split into SUMMARY_CHUNK_CHARS pieces. Each piece is condensed with
      // the question, and the results are joined in order.
      for (const auto& piece : chunks(r, SUMMARY_CHUNK_CHARS)) parts.push_back(summarize_(piece, question));
      results[i] = head + text::join(parts, "\n");
    } catch (const std::exception& e) {
      // A failure marks only that chat; the other chats still get their results.
      results[i] = head + "[ошибка саммари: " + scrub(error_text(e)) + "]";
    }
  };
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  // At most SUMMARY_POOL threads run, and fewer when there are fewer chats. For example, 3 chats
  // with a pool of 4 start 3 threads.
  size_t n = std::min(SUMMARY_POOL, groups.size());
  for (size_t w = 0; w < n; ++w)
    pool.emplace_back([&] {
      // fetch_add hands out each chat index once, so every chat is handled by exactly one thread.
      for (size_t i; (i = next.fetch_add(1)) < groups.size();) one(i);
    });
  for (auto& t : pool) t.join();
  // Results are joined in chat order, whatever order the threads finish in.
  return text::join(results, "\n\n");
}

std::string Toolbox::t_transcribe_voice(const json& a) {
  std::string ref = str_arg(a, "ref");
  // "wa:" refs resolve to a local file through HasMediaPath. A missing connector, capability or
  // path, or a path that is not a regular file, all give the same error.
  if (text::starts_with(ref, "wa:")) {
    auto wa = source("whatsapp");
    const HasMediaPath* mp = wa ? capability<HasMediaPath>(*wa) : nullptr;
    std::optional<fs::path> file = mp ? mp->media_path(ref) : std::nullopt;
    std::error_code ec;
    if (!file || !fs::is_regular_file(*file, ec)) return err("bad ref or whatsapp disabled");
    progress(i18n::t("st_voice"));
    // The file stem serves as the id. The whisper settings come from the config, and the stop
    // check can end transcription.
    auto txt = transcribe::voice(*file, file->stem().string(), config::whisper(cfg()), [this] { return stopped(); });
    if (!txt || txt->empty()) return err("transcription unavailable (whisper not installed or file missing)");
    return *txt;
  }
  // For "tg:" refs the connector transcribes the ref itself.
  if (text::starts_with(ref, "tg:")) {
    auto tg = source("telegram");
    HasRefMedia* rm = tg ? capability<HasRefMedia>(*tg) : nullptr;
    if (!rm) return err("telegram disabled");
    progress(i18n::t("st_voice"));
    auto txt = rm->transcribe_ref(ref, [this] { return stopped(); });
    if (!txt || txt->empty()) return err("transcription unavailable (whisper not installed or file missing)");
    return *txt;
  }
  return err("unknown ref");
}

std::string Toolbox::t_pending_mentions(const json& a) {
  auto tm = source("teams");
  HasChannels* hc = tm ? capability<HasChannels>(*tm) : nullptr;
  std::vector<ChannelSel> channels;
  // Channels come from the config; missing fields become "".
  json list = cfg_.get("teams_channels", json::array());
  if (list.is_array())
    for (const auto& c : list)
      if (c.is_object()) channels.push_back({c.value("name", ""), c.value("team", ""), c.value("channel", "")});
  if (!hc || channels.empty()) return err("teams channels not configured");
  progress(i18n::t("st_mentions"));
  std::optional<double> since;
  // When days is given, since = now - days*86400, so days 2 means the last 48 hours; otherwise no
  // lower bound is passed.
  if (a.contains("days") && a["days"].is_number()) since = timefmt::now() - a["days"].get<double>() * 86400.0;
  json items = hc->pending(channels, since);
  if (!items.is_array() || items.empty()) return "Незакрытых обращений нет.";
  std::vector<std::string> out;
  for (const auto& it : items) {
    // Each item gets a header line with its text below it, and each reply is indented under it.
    std::string s = "### [" + it.value("when", "") + "] " + it.value("channel", "") + " · " + it.value("author", "") +
                    " · " + it.value("status", "") + "\n" + it.value("text", "");
    for (const auto& r : it.value("replies", json::array()))
      s += "\n  → " + (r.is_string() ? r.get<std::string>() : r.dump());
    out.push_back(s);
  }
  return text::join(out, "\n");
}

std::string Toolbox::t_open_attachment(const json& a) {
  std::string ref = str_arg(a, "ref");
  auto files = resolve_attachments(sources(), ref);
  if (files.empty()) return err("attachment not found");
  std::vector<fs::path> openable;
  for (const auto& f : files) {
    std::string e = text::lower(f.extension().string());
    // Only extensions listed in OPENABLE_EXT are kept.
    if (std::find(OPENABLE_EXT.begin(), OPENABLE_EXT.end(), e) != OPENABLE_EXT.end()) openable.push_back(f);
  }
  if (openable.empty()) return err("this file type is not opened: only documents and pictures");
  // At most FILES_MAX files are opened, and their names are put in the confirmation.
  if (openable.size() > FILES_MAX) openable.resize(FILES_MAX);
  std::string names = names_of(openable);
  auto yes = ask(i18n::t("open_file_q", {{"name", names}}));
  // nullopt from ask means no answer in time, and false means declined. Files open only after an
  // explicit yes.
  if (!yes) return json_store::dump_spaced(json{{"error", "confirm_timeout"}, {"note", "пользователь не ответил — файл НЕ открыт"}});
  if (!*yes) return i18n::t("declined");
  for (const auto& f : openable) opt_.opener->open(f);
  return "Открыто: " + names;
}

std::string Toolbox::t_send_message(const json& a) {
  std::string via = str_arg(a, "source");
  std::string chat_id = str_arg(a, "chat_id");
  std::string body = text::strip(str_arg(a, "text"));
  std::optional<std::string> reply;
  if (auto r = str_arg(a, "reply_ref"); !r.empty()) reply = r;
  // The stripped body must be non-empty and at most SEND_MAX_CHARS characters long.
  if (body.empty() || text::length(body) > SEND_MAX_CHARS) return err("empty or too long");
  // Placeholders such as "<name>" block the send.
  if (has_gap(body))
    return err("в тексте пропуски вида <...> — заполни их реальными значениями или спроси пользователя, отправлять "
               "такое нельзя");
  auto src = source(via);
  CanSend* sender = src ? capability<CanSend>(*src) : nullptr;
  if (!sender) return err("source unavailable: " + via);
  // Mail is only sent as a reply to a known message.
  if (via == "mail" && !reply) return err("mail needs reply_ref: отвечаем на письмо, а не пишем в пустоту");
  std::string label = via == "telegram" ? "Telegram" : via == "teams" ? "Teams" : "e-mail";
  // The recipient is what the connector knows, never the name the model wrote.
  std::string real_name;
  // reply_ref is matched against cached mail by id, by ref() or by media_ref equal to "mail:" plus
  // the ref. An id of "0" never matches.
  if (via == "mail") {
    std::optional<Message> mail;
    {
      // cache_mu_ is held only while the cache is scanned.
      std::lock_guard lock(cache_mu_);
      for (const auto& [k, list] : cache_) {
        for (const auto& m : *list)
          if (m.source == "mail" && m.id != "0" &&
              (m.id == *reply || m.ref() == *reply || m.media_ref == "mail:" + *reply)) {
            mail = m;
            break;
          }
        if (mail) break;
      }
    }
    if (!mail) {
      try {
        // On a cache miss the index is asked with the model's chat_id; lookup errors count as not
        // found.
        mail = msg_index::get("mail", chat_id, *reply);
      } catch (const std::exception&) {
      }
    }
    if (!mail) return err("unknown reply_ref: письмо не найдено среди загруженных — сначала прочитай его");
    if (mail->is_me) return err("reply_ref is the user's own mail");
    real_name = mail->sender + (mail->chat_name.empty() ? "" : " — " + mail->chat_name);
    // chat_id and reply are replaced by the found mail's values, so the reply goes to that mail's
    // own thread.
    chat_id = mail->chat_id;
    reply = mail->id;
  } else {
    std::vector<Chat> chats;
    try {
      // For chats, chat_id must appear in the connector's current list, and the name in the
      // confirmation comes from there.
      chats = src->list_chats();
    } catch (const std::exception& e) {
      return err("cannot check chat_id: " + text::cut(scrub(e.what()), 200, ""));
    }
    for (const auto& c : chats)
      if (c.id == chat_id) {
        // A chat without a name is shown by its id.
        real_name = c.name.empty() ? c.id : c.name;
        break;
      }
    if (real_name.empty()) return err("unknown chat_id " + chat_id + ": возьми chat_id из list_chats");
  }
  // The confirmation shows the recipient cut to 80 characters, the channel label and the full
  // text.
  auto yes = ask(i18n::t("send_msg_q", {{"chat", text::cut(real_name, 80)}, {"via", label}, {"text", body}}));
  if (!yes) return json_store::dump_spaced(json{{"error", "confirm_timeout"}, {"note", "пользователь не ответил — НЕ отправлено"}});
  if (!*yes) return i18n::t("declined");
  try {
    sender->send(chat_id, body, reply);
  } catch (const Error& e) {
    std::string msg = e.what();
    // A missing permission scope gets the re-login message instead of the raw error.
    if (msg.find("scope_not_granted") != std::string::npos) return err(i18n::t("send_relogin_ms"));
    return err(text::cut(scrub(msg), 200, ""));
  } catch (const std::exception& e) {
    return err(text::cut(scrub(error_text(e)), 200, ""));
  }
  // The log is written only after a successful send; a log failure goes to stderr and does not
  // change the reply.
  try {
    json rec = json::object();
    rec["at"] = timefmt::iso_utc(timefmt::now());
    rec["via"] = via;
    rec["chat"] = real_name;
    rec["chat_id"] = chat_id;
    // Sends from this tool carry no finding_id.
    rec["finding_id"] = nullptr;
    rec["text"] = body;
    json_store::append_line(paths::HOME / SENT_LOG, json_store::dump(rec), 0600);
  } catch (const std::exception& e) {
    std::cerr << "sent log: " << error_text(e) << std::endl;
  }
  return "Отправлено в «" + real_name + "» (" + label + ").";
}

std::string Toolbox::t_show_attachment(const json& a) {
  std::string ref = str_arg(a, "ref");
  std::vector<fs::path> imgs;
  for (const auto& f : resolve_attachments(sources(), ref))
    if (is_image(f)) imgs.push_back(f);
  // A matching name keeps one image; an unknown name keeps them all.
  imgs = pick(imgs, str_arg(a, "name"));
  if (imgs.empty()) return err("no images in attachment");
  json items = json::array();
  for (size_t i = 0; i < imgs.size() && i < FILES_MAX; ++i) {
    std::string n = imgs[i].filename().string();
    // The media URL carries the ref and the file name, both percent-encoded; at most FILES_MAX
    // items are sent.
    items.push_back({{"url", "/api/media?ref=" + pct(ref) + "&name=" + pct(n)}, {"name", n}});
  }
  // The images reach the UI as one images block, and the reply tells the model not to describe
  // them.
  if (opt_.on_blocks) opt_.on_blocks(json{{"blocks", json::array({json{{"type", "images"}, {"items", items}}})}});
  return "Картинки уже показаны пользователю в чате: " + names_of(imgs) + ". Не пересказывай их содержимое.";
}

std::string Toolbox::t_read_attachment(const json& a) {
  progress(i18n::t("st_attach"));
  // A matching name keeps one file; otherwise every file of the attachment is read, up to
  // FILES_MAX.
  auto files = pick(resolve_attachments(sources(), str_arg(a, "ref")), str_arg(a, "name"));
  if (files.empty()) return err("attachment not found");
  std::vector<std::string> blocks;
  for (size_t i = 0; i < files.size() && i < FILES_MAX; ++i) {
    const auto& f = files[i];
    std::string b = "=== " + f.filename().string() + " ===\n";
    try {
      auto txt = extract::text_of(f);
      // For an image, text_of yields the recognized text, if any.
      if (is_image(f)) {
        b += txt && !text::strip(*txt).empty() ? "[текст с фото] " + *txt : "[на фото не нашлось текста — или OCR недоступен]";
      } else if (!txt) {
        std::string ext = f.extension().string();
        b += "[формат " + (ext.empty() ? std::string("без расширения") : ext) +
             " не читается как текст — предложи пользователю открыть файл через open_attachment]";
      } else {
        // Empty text is reported as a possible scan without a text layer.
        b += text::strip(*txt).empty() ? "[пусто — возможно, скан без текстового слоя]" : *txt;
      }
    } catch (const std::exception& e) {
      // A failure on one file is noted in its block, and the other files are still read.
      b += "[не прочиталось: " + error_text(e) + "]";
    }
    blocks.push_back(b);
  }
  std::string out = text::join(blocks, "\n\n");
  // The joined text is cut to MAX_OUTPUT_CHARS and marked as cut.
  if (text::length(out) > MAX_OUTPUT_CHARS) out = text::cut(out, MAX_OUTPUT_CHARS, "") + "\n…(обрезано)";
  return out;
}

}  // namespace kelvory
