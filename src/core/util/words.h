#pragma once
// Plain-words matching of search queries, shared by the archive's text index and the live search.
//
// A query is cut into its words (runs of letters and digits), case and "ё" folded. Function words
// ("и", "в", "the", "about"…) are left out when other words remain. A word of three or more
// characters is reduced to a stem (a Russian or English ending taken off) and matches any text
// that holds the stem (so "договора" finds "договор" and "договоров"); a word of one or two
// characters ("1С", "HR", "ок") matches only as a whole word. A message matches a word when its
// text or its sender does; it is a hit when it matches every word, in any order and any place.
//
// Pure functions, safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace kelvory::words {

inline constexpr size_t MAX_TERMS = 8;       // further words of a query are ignored
inline constexpr size_t SHORT_CHARS = 2;     // words this short match only as whole words

struct Term {
  std::string key;    // folded stem, or the folded word when short
  bool whole = false; // a short word: matches only as a whole word
  std::string alt;    // the same from the query lower-cased with its "ё" kept, when that differs
                      // (sender names are stored as written)
};

struct Query {
  std::string phrase;        // the folded words joined by single spaces
  std::vector<Term> terms;   // distinct, in query order
  bool empty() const { return terms.empty(); }
};

Query parse(std::string_view query);

// True for a folded word that carries no topic ("и", "в", "the"…): left out of queries that have
// other words, and out of the short-word index.
bool function_word(std::string_view folded_word);

// The stem a word of three or more characters is matched by (folded input).
std::string stem(std::string_view folded_word);

// True when `folded` holds `t` (a whole word for short terms).
bool has(std::string_view folded, const Term& t);

struct Score {
  size_t matched = 0;  // terms found in the text or the sender
  double value = 0;    // 0..1: matched share, raised by how close the words stand in the text
};

// How well a message matches: `text` and `sender` are folded (text::fold). The value is 1 for
// the query's words standing together as typed, less for words far apart or found only in the
// sender, and scaled by the share of words matched.
Score score(const Query& q, std::string_view text, std::string_view sender);

// Calls `f(begin, end, chars)` for every word of `s` (a run of letters and digits): its byte
// range and its length in code points.
template <typename F>
void each_word(std::string_view s, F&& f);

// The folded form of a short word (per code point simple case folding, "ё" to "е") written into
// `out`; false when it does not fit.
bool fold_short(std::string_view word, char* out, size_t cap, size_t& len);

// ---- implementation

bool word_char(char32_t c);
char32_t next_cp(std::string_view s, size_t& i);  // decodes at i and advances; U+FFFD when invalid

template <typename F>
void each_word(std::string_view s, F&& f) {
  size_t i = 0, begin = 0, chars = 0;
  bool in = false;
  while (i < s.size()) {
    size_t at = i;
    char32_t c = next_cp(s, i);
    if (word_char(c)) {
      if (!in) in = true, begin = at, chars = 0;
      ++chars;
    } else if (in) {
      in = false;
      f(begin, at, chars);
    }
  }
  if (in) f(begin, s.size(), chars);
}

}  // namespace kelvory::words
