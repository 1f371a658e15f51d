#include "core/util/words.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <limits>
#include <set>

#include "core/util/text.h"

namespace kelvory::words {

namespace {

// Words that carry no topic: left out of a query that has other words.
const std::set<std::string, std::less<>>& function_words() {
  static const std::set<std::string, std::less<>> s = {
      "и", "в", "во", "не", "на", "я", "что", "с", "со", "по", "это", "а", "как", "к", "ко", "у", "но",
      "так", "за", "из", "от", "до", "мы", "вы", "он", "она", "они", "оно", "да", "нет", "же", "ли", "бы",
      "ну", "о", "об", "обо", "про", "для", "при", "или", "то", "ты", "мне", "меня", "его", "ее", "их",
      "кто", "где", "когда", "какой", "какая", "какие", "чем", "чтобы", "был", "была", "было", "были",
      "the", "a", "an", "of", "to", "in", "on", "for", "and", "or", "is", "are", "was", "were", "be",
      "with", "at", "by", "from", "about", "what", "who", "when", "where", "how", "which", "did", "does",
      "do", "it", "this", "that", "i", "me", "my", "we", "our", "you", "your"};
  return s;
}

bool is_cyrillic(char32_t c) { return c >= 0x0400 && c <= 0x04FF; }

// Russian case and number endings, longest first; one is taken off a word's end.
const std::vector<std::u32string>& ru_endings() {
  static const std::vector<std::u32string> v = {
      U"ами", U"ями", U"ого", U"его", U"ому", U"ему", U"ыми", U"ими", U"ов", U"ев", U"ом", U"ем", U"ам",
      U"ям", U"ах", U"ях", U"ой", U"ей", U"ий", U"ый", U"ая", U"яя", U"ое", U"ее", U"ую", U"юю", U"ые",
      U"ие", U"ых", U"их", U"ым", U"им", U"а", U"я", U"о", U"е", U"ы", U"и", U"у", U"ю", U"ь", U"й"};
  return v;
}

bool ends_with(const std::u32string& w, std::u32string_view suf) {
  return w.size() >= suf.size() && std::u32string_view(w).substr(w.size() - suf.size()) == suf;
}

bool boundary_before(std::string_view s, size_t at) {
  if (at == 0) return true;
  UChar32 c;
  int32_t i = int32_t(at);
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return !word_char(c < 0 ? 0xFFFD : char32_t(c));
}

bool boundary_after(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  return !word_char(next_cp(s, at));
}

}  // namespace

bool function_word(std::string_view folded_word) { return function_words().count(folded_word) > 0; }

bool word_char(char32_t c) { return c < 0x80 ? (std::isalnum(int(c)) != 0) : u_isalnum(UChar32(c)) != 0; }

char32_t next_cp(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  UChar32 c;
  int32_t at = int32_t(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
  i = size_t(at);
  return c < 0 ? U'\uFFFD' : char32_t(c);
}

bool fold_short(std::string_view word, char* out, size_t cap, size_t& len) {
  len = 0;
  size_t i = 0;
  while (i < word.size()) {
    char32_t c = next_cp(word, i);
    c = char32_t(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
    if (c == U'ё') c = U'е';
    uint8_t buf[4];
    int32_t n = 0;
    UBool err = false;
    U8_APPEND(buf, n, 4, UChar32(c), err);
    if (err || len + size_t(n) > cap) return false;
    std::copy(buf, buf + n, out + len);
    len += size_t(n);
  }
  return true;
}

std::string stem(std::string_view folded_word) {
  std::u32string w = text::to_u32(folded_word);
  if (w.size() < 4) return std::string(folded_word);
  if (is_cyrillic(w.back())) {
    // the longest ending that leaves at least three letters
    for (const auto& e : ru_endings())
      if (w.size() >= e.size() + 3 && ends_with(w, e)) {
        w.resize(w.size() - e.size());
        break;
      }
  } else if (w.back() < 0x80) {
    if (w.size() >= 6 && ends_with(w, U"ing")) w.resize(w.size() - 3);
    else if (w.size() >= 5 && ends_with(w, U"ed")) w.resize(w.size() - 2);
    else if (ends_with(w, U"s") && !ends_with(w, U"ss")) w.pop_back();
    if (w.size() >= 5 && w.back() == U'e') w.pop_back();
  }
  return text::from_u32(w);
}

Query parse(std::string_view query) {
  Query q;
  std::string folded = text::fold(query);
  std::vector<std::string> all;
  each_word(folded, [&](size_t b, size_t e, size_t) { all.emplace_back(folded.substr(b, e - b)); });
  q.phrase = text::join(all, " ");
  // the same words lower-cased only: the same count unless folding changed a word's letters
  std::string lowered = text::lower(query);
  std::vector<std::string> low;
  each_word(lowered, [&](size_t b, size_t e, size_t) { low.emplace_back(lowered.substr(b, e - b)); });
  if (low.size() != all.size()) low = all;
  std::vector<size_t> kept;
  for (size_t i = 0; i < all.size(); ++i)
    if (!function_words().count(all[i])) kept.push_back(i);
  if (kept.empty())
    for (size_t i = 0; i < all.size(); ++i) kept.push_back(i);
  std::set<std::string> seen;
  for (size_t i : kept) {
    const std::string& w = all[i];
    Term t;
    t.whole = text::length(w) <= SHORT_CHARS;
    t.key = t.whole ? w : stem(w);
    if (!t.whole && low[i] != w) {
      t.alt = stem(low[i]);
      if (t.alt == t.key) t.alt.clear();
    }
    if (!seen.insert(t.key).second) continue;
    q.terms.push_back(std::move(t));
    if (q.terms.size() == MAX_TERMS) break;
  }
  return q;
}

bool has(std::string_view folded, const Term& t) {
  if (t.key.empty()) return false;
  for (size_t at = folded.find(t.key); at != std::string_view::npos; at = folded.find(t.key, at + 1)) {
    if (!t.whole) return true;
    if (boundary_before(folded, at) && boundary_after(folded, at + t.key.size())) return true;
  }
  return false;
}

Score score(const Query& q, std::string_view text, std::string_view sender) {
  Score s;
  if (q.terms.empty()) return s;
  constexpr size_t MAX_HITS = 64;  // occurrences per word looked at for closeness
  // (position, term) of each occurrence in the text
  std::vector<std::pair<size_t, size_t>> occ;
  size_t in_text = 0, key_bytes = 0;
  for (size_t k = 0; k < q.terms.size(); ++k) {
    const Term& t = q.terms[k];
    size_t n = 0;
    for (size_t at = text.find(t.key); at != std::string_view::npos && n < MAX_HITS; at = text.find(t.key, at + 1)) {
      if (t.whole && !(boundary_before(text, at) && boundary_after(text, at + t.key.size()))) continue;
      occ.emplace_back(at, k);
      ++n;
    }
    if (n) {
      ++in_text, ++s.matched, key_bytes += t.key.size();
    } else if (has(sender, t)) {
      ++s.matched;
    }
  }
  if (!s.matched) return s;
  double share = double(s.matched) / double(q.terms.size());
  double close = 0.5;  // words found only in the sender
  if (q.terms.size() > 1 && q.phrase.find(' ') != std::string::npos && text.find(q.phrase) != std::string_view::npos) {
    close = 1;
  } else if (in_text == 1 && s.matched == 1) {
    close = 1;
  } else if (in_text > 1) {
    // the shortest stretch of the text that holds one occurrence of every word found in it
    std::sort(occ.begin(), occ.end());
    std::vector<size_t> count(q.terms.size(), 0);
    size_t have = 0, lo = 0, span = std::numeric_limits<size_t>::max();
    for (size_t hi = 0; hi < occ.size(); ++hi) {
      if (count[occ[hi].second]++ == 0) ++have;
      while (have == in_text) {
        size_t end = occ[hi].first + q.terms[occ[hi].second].key.size();
        span = std::min(span, end - occ[lo].first);
        if (--count[occ[lo].second] == 0) --have;
        ++lo;
      }
    }
    double tight = double(key_bytes + in_text - 1) / double(std::max<size_t>(span, 1));
    close = std::min(1.0, tight);
    if (in_text < s.matched) close *= 0.75;  // some words only in the sender
  }
  s.value = share * (0.6 + 0.4 * close);
  return s;
}

}  // namespace kelvory::words
