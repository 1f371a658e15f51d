/*
 * Builds a Unigram tokenizer from a JSON definition with "normalizer", "pre_tokenizer", "model"
 * and "post_processor" parts, and encodes text into token ids. load reads the file and parse
 * assembles an Impl from it: a chain of normalizers, one merged PreTok setting, a byte trie of the
 * vocabulary's pieces with their scores, the unknown and pad ids, and a Template of ids that wrap
 * every encoding. encode runs pre_tokenize (sanitize, normalize, split, mark words), then a
 * Viterbi search over each piece, trims the body and adds the template ids. Any part type not
 * handled here throws ValueError while parsing, never while encoding.
 */
#include "memory/tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include "core/util/errors.h"
#include "core/util/text.h"

namespace kelvory::tokenizer {
namespace {

constexpr std::string_view META = "\xE2\x96\x81";  // U+2581, SentencePiece's word mark
constexpr double UNK_PENALTY = 10.0;

// Every dispatcher below goes through this, so a part that is not an object or has no string
// "type" fails with the same ValueError.
std::string _type_of(const json& j) {
  if (!j.is_object()) throw ValueError("tokenizer: part without a type");
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) throw ValueError("tokenizer: part without a type");
  return t->get<std::string>();
}

// Length of a UTF-8 sequence from its lead byte, e.g. 0xD0 >> 5 == 6 gives 2. A continuation or
// invalid lead byte counts as 1, so scanning always advances; callers clamp the result to the
// bytes left.
size_t _utf8_len(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c >> 5) == 6) return 2;
  if ((c >> 4) == 14) return 3;
  if ((c >> 3) == 30) return 4;
  return 1;
}

// Whitespace is dropped before the length check. EVP_DecodeBlock writes 3 bytes for every 4
// characters, padding included, so the '=' count is subtracted: "QQ==" decodes to n = 3, minus pad
// 2, leaving 1 byte.
std::string _b64decode(const std::string& s) {
  std::string clean;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) clean.push_back(c);
  if (clean.size() % 4) throw ValueError("tokenizer: bad base64 in the character map");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
  if (n < 0) throw ValueError("tokenizer: bad base64 in the character map");
  size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// The whitespace set shared by Strip and WhitespaceSplit, tested on code points rather than bytes.
bool _is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- normalizers

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Takes the string by value so Sequence can move it through each stage without copying.
  virtual std::string apply(std::string s) const = 0;
};

// SentencePiece's precompiled map: <trie size, 4 bytes LE><darts-clone double array><strings>.
class Precompiled : public Normalizer {
 public:
  // The first 4 bytes give the trie size in bytes, little-endian; it must be a multiple of 4 and
  // fit in the blob. The trie becomes 32-bit little-endian units, and the bytes after it form the
  // pool that the values point into.
  explicit Precompiled(const std::string& blob) {
    if (blob.empty()) return;  // an empty map changes nothing
    if (blob.size() < 4) throw ValueError("tokenizer: character map too short");
    std::uint32_t trie_size = std::uint32_t(std::uint8_t(blob[0])) | std::uint32_t(std::uint8_t(blob[1])) << 8 |
                              std::uint32_t(std::uint8_t(blob[2])) << 16 | std::uint32_t(std::uint8_t(blob[3])) << 24;
    if (trie_size % 4 || trie_size + 4 > blob.size()) throw ValueError("tokenizer: character map trie size");
    units_.resize(trie_size / 4);
    for (size_t i = 0; i < units_.size(); ++i) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data() + 4 + 4 * i);
      units_[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
    }
    normalized_ = blob.substr(4 + trie_size);
  }

  // Greedy left to right: at each position the longest map key that starts there is replaced by
  // the NUL-terminated string at its value offset in the pool. Where no key matches, or the value
  // lies beyond the pool, one UTF-8 character is copied unchanged.
  std::string apply(std::string s) const override {
    if (units_.empty()) return s;
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      size_t len = 0;
      std::uint32_t value = 0;
      if (_longest(std::string_view(s).substr(i), len, value) && value < normalized_.size()) {
        out.append(normalized_.c_str() + value);
        i += len;
      } else {
        size_t n = std::min(_utf8_len(std::uint8_t(s[i])), s.size() - i);
        out.append(s, i, n);
        i += n;
      }
    }
    return out;
  }

 private:
  // Field extractors for one double-array unit. _label keeps bit 31, so a unit with that bit set
  // never equals a byte and cannot act as an edge.
  static std::uint32_t _offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
  static std::uint32_t _label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  static bool _has_leaf(std::uint32_t u) { return (u >> 8) & 1; }
  static std::uint32_t _value(std::uint32_t u) { return u & ((1u << 31) - 1); }

  // Longest key of the map that is a prefix of `key`.
  bool _longest(std::string_view key, size_t& len, std::uint32_t& value) const {
    // Starts at the root offset. Each byte is XORed into pos, the unit there must carry that byte
    // as its label, and its offset moves pos on. When the leaf flag is set, the unit at the new
    // pos holds the value. A later match overwrites an earlier one, so the longest key wins. A NUL
    // byte or a position past the array ends the walk.
    bool found = false;
    std::uint32_t pos = 0;
    std::uint32_t unit = units_[0];
    pos ^= _offset(unit);
    for (size_t i = 0; i < key.size(); ++i) {
      std::uint32_t c = std::uint8_t(key[i]);
      if (c == 0) break;
      pos ^= c;
      if (pos >= units_.size()) break;
      unit = units_[pos];
      if (_label(unit) != c) break;
      pos ^= _offset(unit);
      if (_has_leaf(unit)) {
        if (pos >= units_.size()) break;
        found = true;
        len = i + 1;
        value = _value(units_[pos]);
      }
    }
    return found;
  }

  std::vector<std::uint32_t> units_;
  // Replacement strings, read with c_str() so each one ends at its NUL.
  std::string normalized_;
};

class Nfkc : public Normalizer {
 public:
  std::string apply(std::string s) const override { return text::nfkc(s); }
};

class Strip : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  // Works on UTF-32 so multi-byte spaces such as U+3000 are trimmed whole.
  std::string apply(std::string s) const override {
    std::u32string u = text::to_u32(s);
    size_t a = 0, b = u.size();
    if (left_)
      while (a < b && _is_space(u[a])) ++a;
    if (right_)
      while (b > a && _is_space(u[b - 1])) --b;
    return text::from_u32(u.substr(a, b - a));
  }

 private:
  bool left_, right_;
};

class Replace : public Normalizer {
 public:
  // A "String" pattern takes precedence and is replaced literally; otherwise the Regex is compiled
  // with PCRE2_UTF | PCRE2_UCP so its classes follow Unicode, and a compile failure throws.
  Replace(const json& pattern, std::string content) : content_(std::move(content)) {
    if (pattern.contains("String") && pattern["String"].is_string()) {
      literal_ = pattern["String"].get<std::string>();
      return;
    }
    if (!pattern.contains("Regex") || !pattern["Regex"].is_string())
      throw ValueError("tokenizer: Replace without a String or Regex pattern");
    std::string re = pattern["Regex"].get<std::string>();
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), PCRE2_UTF | PCRE2_UCP, &err, &at,
                          nullptr);
    if (!code_) throw ValueError("tokenizer: bad Replace pattern");
  }
  ~Replace() override {
    if (code_) pcre2_code_free(code_);
  }
  // An empty literal leaves the text unchanged. In regex mode every match is replaced by content_
  // and the text between matches is copied, e.g. " +" with content "_" turns "a  b" into "a_b".
  // The match data is created and freed on each call.
  std::string apply(std::string s) const override {
    if (!code_) return literal_.empty() ? s : text::replace_all(s, literal_, content_);
    std::string out;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    size_t pos = 0;
    while (pos <= s.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), pos, 0, md, nullptr);
      if (rc < 0) break;
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out.append(s, pos, ov[0] - pos);
      out.append(content_);
      // Without stepping over one character, an empty match would be found again at the same pos
      // forever.
      if (ov[1] == ov[0]) {  // an empty match: step over one character
        if (ov[1] >= s.size()) {
          // Moves pos past the end so the tail append below is skipped.
          pos = s.size() + 1;
          break;
        }
        size_t n = std::min(_utf8_len(std::uint8_t(s[ov[1]])), s.size() - ov[1]);
        out.append(s, ov[1], n);
        pos = ov[1] + n;
      } else {
        pos = ov[1];
      }
    }
    // Copies what follows the last match once no further match is found.
    if (pos < s.size()) out.append(s, pos, std::string::npos);
    pcre2_match_data_free(md);
    return out;
  }

 private:
  std::string literal_, content_;
  pcre2_code* code_ = nullptr;
};

class Sequence : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  std::string apply(std::string s) const override {
    // Order matters: each part sees the output of the one before it.
    for (const auto& p : parts_) s = p->apply(std::move(s));
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// Recursive dispatch on "type". A null Precompiled map gives a normalizer that changes nothing,
// Strip trims both sides unless told otherwise, and Replace with no content deletes its matches.
std::unique_ptr<Normalizer> _normalizer(const json& j) {
  std::string t = _type_of(j);
  if (t == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    for (const auto& p : j.value("normalizers", json::array())) parts.push_back(_normalizer(p));
    return std::make_unique<Sequence>(std::move(parts));
  }
  if (t == "Precompiled") {
    const auto& m = j.value("precompiled_charsmap", json());
    if (m.is_null()) return std::make_unique<Precompiled>(std::string());
    if (!m.is_string()) throw ValueError("tokenizer: Precompiled map is not a text");
    return std::make_unique<Precompiled>(_b64decode(m.get<std::string>()));
  }
  if (t == "NFKC") return std::make_unique<Nfkc>();
  if (t == "Strip") return std::make_unique<Strip>(j.value("strip_left", true), j.value("strip_right", true));
  if (t == "Replace") {
    std::string content = j.value("content", std::string());
    return std::make_unique<Replace>(j.value("pattern", json::object()), content);
  }
  throw ValueError("unknown normalizer type: " + t);
}

// ---- pre-tokenizer

struct PreTok {
  // Set once any Metaspace part is seen; until then words pass through unmarked.
  bool metaspace = false;
  std::string replacement{META};
  bool prepend = true;
  bool split = true;
  // Splits on _is_space characters before any marking, dropping the spaces themselves.
  bool whitespace_split = false;
};

// Merges every part into one PreTok, with later parts overriding earlier values. The order of
// application is fixed in pre_tokenize whatever the Sequence order: whitespace split first, then
// Metaspace.
void _pre_tokenizer(const json& j, PreTok& p) {
  std::string t = _type_of(j);
  if (t == "Sequence") {
    for (const auto& x : j.value("pretokenizers", json::array())) _pre_tokenizer(x, p);
    return;
  }
  if (t == "WhitespaceSplit") {
    p.whitespace_split = true;
    return;
  }
  if (t == "Metaspace") {
    p.metaspace = true;
    if (j.contains("replacement") && j["replacement"].is_string()) p.replacement = j["replacement"].get<std::string>();
    // Any prepend_scheme other than "never" turns prepending on; add_prefix_space is read only
    // when there is no string prepend_scheme.
    if (j.contains("prepend_scheme") && j["prepend_scheme"].is_string())
      p.prepend = j["prepend_scheme"].get<std::string>() != "never";
    else if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean())
      p.prepend = j["add_prefix_space"].get<bool>();
    if (j.contains("split") && j["split"].is_boolean()) p.split = j["split"].get<bool>();
    return;
  }
  throw ValueError("unknown pre_tokenizer type: " + t);
}

// ---- Unigram

// A byte trie over the vocabulary's pieces.
class PieceTrie {
 public:
  // Edges are keyed (node << 8) | byte in one hash map, and nodes are numbered by their index in
  // ids_. Adding the same piece twice keeps the later id.
  void add(std::string_view piece, std::int32_t id) {
    std::int32_t node = 0;
    for (unsigned char c : piece) {
      auto key = (std::uint64_t(node) << 8) | c;
      auto it = next_.find(key);
      if (it == next_.end()) {
        ids_.push_back(-1);
        std::int32_t n = std::int32_t(ids_.size() - 1);
        next_.emplace(key, n);
        node = n;
      } else {
        node = it->second;
      }
    }
    ids_[size_t(node)] = id;
  }
  // Calls f(length, id) for every piece that is a prefix of `s`.
  template <class F>
  void prefixes(std::string_view s, F&& f) const {
    std::int32_t node = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      auto it = next_.find((std::uint64_t(node) << 8) | std::uint8_t(s[i]));
      if (it == next_.end()) return;
      node = it->second;
      if (ids_[size_t(node)] >= 0) f(i + 1, ids_[size_t(node)]);
    }
  }

 private:
  std::unordered_map<std::uint64_t, std::int32_t> next_;
  // Entry 0 is the root; -1 marks a node where no piece ends.
  std::vector<std::int32_t> ids_{-1};
};

// Ids placed before and after the encoded body of every text.
struct Template {
  std::vector<std::int64_t> before, after;
};

class Impl : public Tokenizer {
 public:
  std::unique_ptr<Normalizer> norm;
  PreTok pre;
  PieceTrie trie;
  // Indexed by vocabulary id and covering every entry, special and empty ones too, so ids stay
  // array positions.
  std::vector<double> scores;
  std::int64_t unk = 0;
  double unk_score = 0;
  Template tpl;
  // Used only when parse finds neither a "<pad>" piece nor padding.pad_id.
  std::int64_t pad = 1;

  // Empty text, or text that is only whitespace under whitespace split, gives no words. Example
  // with prepend and split and no whitespace split: "hello world" becomes "▁hello▁world" and then
  // ["▁hello", "▁world"].
  std::vector<std::string> pre_tokenize(std::string_view raw) const override {
    std::string s = text::sanitize_utf8(raw);
    if (norm) s = norm->apply(std::move(s));
    std::vector<std::string> words;
    if (pre.whitespace_split) {
      std::u32string u = text::to_u32(s);
      std::u32string cur;
      for (char32_t c : u) {
        if (_is_space(c)) {
          if (!cur.empty()) words.push_back(text::from_u32(cur));
          cur.clear();
        } else {
          cur.push_back(c);
        }
      }
      if (!cur.empty()) words.push_back(text::from_u32(cur));
    } else if (!s.empty()) {
      words.push_back(std::move(s));
    }
    if (!pre.metaspace) return words;
    std::vector<std::string> out;
    for (size_t w = 0; w < words.size(); ++w) {
      std::string m = text::replace_all(words[w], " ", pre.replacement);
      // A word that already starts with the mark is left alone, so it never gets two.
      if (pre.prepend && !text::starts_with(m, pre.replacement)) m = pre.replacement + m;
      if (!pre.split) {
        out.push_back(std::move(m));
        continue;
      }
      // Split before every mark: each piece starts with it (the mark joins the next word).
      size_t start = 0;
      // The search starts after the first mark length, so a leading mark never produces an empty
      // first piece.
      for (size_t at = m.find(pre.replacement, pre.replacement.size()); at != std::string::npos;
           at = m.find(pre.replacement, at + pre.replacement.size())) {
        if (at > start) out.push_back(m.substr(start, at - start));
        start = at;
      }
      if (start < m.size()) out.push_back(m.substr(start));
    }
    return out;
  }

  // best[i] is the highest total score over the first i bytes, and from/id record how it was
  // reached. Only reachable character starts are expanded. When no piece exactly one character
  // long starts at i, an unknown token covering that character is offered, so the next character
  // start is always reachable. On a tie the strict > keeps the candidate found first.
  void viterbi(const std::string& s, std::vector<std::int64_t>& out) const {
    size_t n = s.size();
    const double NEG = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, NEG);
    std::vector<std::int64_t> id(n + 1, -1);
    std::vector<size_t> from(n + 1, 0);
    best[0] = 0;
    for (size_t i = 0; i < n;) {
      size_t clen = std::min(_utf8_len(std::uint8_t(s[i])), n - i);
      if (best[i] != NEG) {
        bool single = false;
        trie.prefixes(std::string_view(s).substr(i), [&](size_t len, std::int32_t pid) {
          if (len == clen) single = true;
          double sc = best[i] + scores[size_t(pid)];
          if (sc > best[i + len]) {
            best[i + len] = sc;
            id[i + len] = pid;
            from[i + len] = i;
          }
        });
        if (!single) {
          double sc = best[i] + unk_score;
          if (sc > best[i + clen]) {
            best[i + clen] = sc;
            id[i + clen] = unk;
            from[i + clen] = i;
          }
        }
      }
      i += clen;
    }
    std::vector<std::int64_t> rev;
    // Walks back from the end through from[]; an empty string yields no tokens.
    for (size_t at = n; at > 0; at = from[at]) rev.push_back(id[at]);
    for (auto it = rev.rbegin(); it != rev.rend(); ++it) {
      if (*it == unk && !out.empty() && out.back() == unk) continue;  // a run of unknowns is one token
      out.push_back(*it);
    }
  }

  // Truncation leaves room for the template: with max_tokens 512 and one id on each side the body
  // keeps 510. When max_tokens is no larger than the template the body is empty and only the
  // template ids remain. 0 means no limit.
  std::vector<std::int64_t> encode(std::string_view text, size_t max_tokens) const override {
    std::vector<std::int64_t> body;
    for (const auto& w : pre_tokenize(text)) {
      // Unknown runs are fused across piece boundaries only within one piece, as SentencePiece.
      std::vector<std::int64_t> one;
      viterbi(w, one);
      body.insert(body.end(), one.begin(), one.end());
    }
    size_t extra = tpl.before.size() + tpl.after.size();
    if (max_tokens > 0) body.resize(std::min(body.size(), max_tokens > extra ? max_tokens - extra : 0));
    std::vector<std::int64_t> out = tpl.before;
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), tpl.after.begin(), tpl.after.end());
    return out;
  }

  // Counts every vocabulary entry, specials included.
  size_t vocab_size() const override { return scores.size(); }
  std::int64_t pad_id() const override { return pad; }
};

// The post-processor's own special_tokens entry wins (its first id), then the vocabulary entry of
// that name; if neither exists parsing fails.
std::int64_t _special_id(const json& j, const std::string& name, const std::map<std::string, std::int64_t>& vocab) {
  if (j.contains("special_tokens")) {
    const auto& st = j["special_tokens"];
    if (st.contains(name) && st[name].contains("ids") && st[name]["ids"].is_array() && !st[name]["ids"].empty())
      return st[name]["ids"][0].get<std::int64_t>();
  }
  auto it = vocab.find(name);
  if (it == vocab.end()) throw ValueError("tokenizer: special token not in the vocabulary: " + name);
  return it->second;
}

// For RobertaProcessing, cls and sep are [text, id] pairs that give one id before the body and one
// after. For TemplateProcessing, special tokens listed before the Sequence placeholder go before
// the body and those after it go after, e.g. [special, Sequence, special] gives one id on each
// side. A template without the placeholder is rejected.
void _post_processor(const json& j, const std::map<std::string, std::int64_t>& vocab, Template& tpl) {
  std::string t = _type_of(j);
  if (t == "RobertaProcessing" || t == "BertProcessing") {
    if (t == "BertProcessing") throw ValueError("unknown post_processor type: " + t);
    auto pair_id = [](const json& p) {
      if (!p.is_array() || p.size() != 2 || !p[1].is_number_integer())
        throw ValueError("tokenizer: bad RobertaProcessing token");
      return p[1].get<std::int64_t>();
    };
    tpl.before = {pair_id(j.value("cls", json()))};
    tpl.after = {pair_id(j.value("sep", json()))};
    return;
  }
  if (t == "TemplateProcessing") {
    bool seen_a = false;
    for (const auto& piece : j.value("single", json::array())) {
      if (piece.contains("Sequence")) {
        seen_a = true;
        continue;
      }
      if (!piece.contains("SpecialToken")) throw ValueError("tokenizer: bad TemplateProcessing piece");
      std::string name = piece["SpecialToken"].value("id", std::string());
      (seen_a ? tpl.after : tpl.before).push_back(_special_id(j, name, vocab));
    }
    if (!seen_a) throw ValueError("tokenizer: TemplateProcessing without the sequence");
    return;
  }
  throw ValueError("unknown post_processor type: " + t);
}

}  // namespace

// Specials marked in added_tokens and empty pieces keep their ids and scores but stay out of the
// trie, so text is never segmented into them, and min_score comes only from trie pieces. With no
// trie pieces min_score falls back to 0, giving an unknown score of -10. The post-processor is
// read last because it resolves names through the ids map.
std::shared_ptr<const Tokenizer> parse(const json& def) {
  if (!def.is_object()) throw ValueError("tokenizer: not an object");
  auto t = std::make_shared<Impl>();
  if (def.contains("normalizer") && !def["normalizer"].is_null()) t->norm = _normalizer(def["normalizer"]);
  if (def.contains("pre_tokenizer") && !def["pre_tokenizer"].is_null()) _pre_tokenizer(def["pre_tokenizer"], t->pre);

  const json& model = def.value("model", json());
  std::string mt = _type_of(model);
  if (mt != "Unigram") throw ValueError("unknown model type: " + mt);
  if (model.value("byte_fallback", false)) throw ValueError("unknown model type: Unigram with byte_fallback");
  const json& vocab = model.value("vocab", json());
  if (!vocab.is_array() || vocab.empty()) throw ValueError("tokenizer: empty vocabulary");
  std::set<std::string> specials;
  for (const auto& a : def.value("added_tokens", json::array()))
    if (a.is_object() && a.value("special", false) && a.contains("content") && a["content"].is_string())
      specials.insert(a["content"].get<std::string>());
  std::map<std::string, std::int64_t> ids;
  double min_score = std::numeric_limits<double>::infinity();
  t->scores.reserve(vocab.size());
  for (size_t i = 0; i < vocab.size(); ++i) {
    const auto& e = vocab[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
      throw ValueError("tokenizer: bad vocabulary entry " + std::to_string(i));
    std::string piece = e[0].get<std::string>();
    double score = e[1].get<double>();
    t->scores.push_back(score);
    // emplace keeps the first id when a piece text repeats.
    ids.emplace(piece, std::int64_t(i));
    if (specials.count(piece) || piece.empty()) continue;
    t->trie.add(piece, std::int32_t(i));
    min_score = std::min(min_score, score);
  }
  if (!std::isfinite(min_score)) min_score = 0;
  t->unk_score = min_score - UNK_PENALTY;
  const json& unk = model.value("unk_id", json());
  // unk_id must be an integer index into the vocabulary, since encode emits it as an id.
  if (!unk.is_number_integer() || unk.get<std::int64_t>() < 0 || unk.get<size_t>() >= vocab.size())
    throw ValueError("tokenizer: Unigram without a valid unk_id");
  t->unk = unk.get<std::int64_t>();
  if (auto it = ids.find("<pad>"); it != ids.end()) t->pad = it->second;
  if (def.contains("padding") && def["padding"].is_object() && def["padding"].contains("pad_id") &&
      def["padding"]["pad_id"].is_number_integer())
    t->pad = def["padding"]["pad_id"].get<std::int64_t>();
  if (def.contains("post_processor") && !def["post_processor"].is_null())
    _post_processor(def["post_processor"], ids, t->tpl);
  return t;
}

// The whole file is read as bytes and parsed without exceptions, so malformed JSON becomes a
// ValueError that names the file, while an unreadable file gives IoError.
std::shared_ptr<const Tokenizer> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw IoError("cannot read " + file.string());
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) throw ValueError("tokenizer: " + file.filename().string() + " is not JSON");
  return parse(j);
}

}  // namespace kelvory::tokenizer
