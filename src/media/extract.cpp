/*
 * Turns a file into plain text chosen by its lowercased extension. PDFs go to pdftotext. Office
 * and web documents go to textutil on macOS and to per-format converters elsewhere, where HTML
 * passes through the built-in html_to_text after charset decoding. Plain text is read directly,
 * and images go to OCR keyed by a content digest. External programs run in child processes under a
 * time limit whose expiry throws Timeout. The converter branches tell nullopt (no converter
 * installed) apart from an empty string (a converter ran but could not read the file), and text_of
 * finally drops blank lines.
 */
#include "media/extract.h"

#include <openssl/evp.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/process.h"
#include "core/util/text.h"
#include "media/transcribe.h"

namespace kelvory::extract {
namespace {

template <size_t N>
bool _in(const char* const (&set)[N], const std::string& ext) {
  return std::any_of(std::begin(set), std::end(set), [&](const char* e) { return ext == e; });
}

std::string _ext(const fs::path& p) { return text::lower(p.extension().string()); }

bool _ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string _ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Case-insensitive search of an ASCII needle (lower case) from `from`.
size_t _ifind(std::string_view h, std::string_view needle, size_t from) {
  // needle must be lower-case ASCII; only the haystack bytes are folded, so non-ASCII bytes match
  // only exactly.
  for (size_t i = from; i + needle.size() <= h.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(h[i + k])) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

void _utf8(std::string& out, unsigned long cp) {
  // Zero, surrogates and values beyond the Unicode range become U+FFFD, so malformed numeric
  // entities never produce invalid UTF-8. Example: 0xE9 is below 0x800 and takes the two-byte
  // branch.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The entity at `s[i]` == '&': appends its text and returns the index after it.
size_t _entity(std::string_view s, size_t i, std::string& out) {
  static const std::pair<const char*, unsigned long> named[] = {
      {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},      {"apos", '\''},
      {"nbsp", ' '},     {"mdash", 0x2014},  {"ndash", 0x2013},  {"laquo", 0xAB},    {"raquo", 0xBB},
      {"hellip", 0x2026}, {"copy", 0xA9},    {"reg", 0xAE},      {"trade", 0x2122},  {"bull", 0x2022},
      {"middot", 0xB7},  {"euro", 0x20AC},   {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
      {"rdquo", 0x201D}, {"bdquo", 0x201E},  {"times", 0xD7},    {"shy", 0xAD},      {"zwnj", 0x200C}};
  size_t semi = s.find(';', i + 1);
  // Without a semicolon within 12 bytes, the ampersand is kept literally and scanning resumes
  // right after it, so prose like "A & B" survives.
  if (semi == std::string_view::npos || semi - i > 12) {
    out += '&';
    return i + 1;
  }
  std::string_view name = s.substr(i + 1, semi - i - 1);
  if (!name.empty() && name[0] == '#') {
    unsigned long cp = 0;
    bool hexa = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    std::string_view digits = name.substr(hexa ? 2 : 1);
    bool ok = !digits.empty();
    for (char c : digits) {
      // Example: &#x4A; reads the hex digits 4 and A as 0x4A. In &#12a; the letter is not a
      // decimal digit, so the whole entity stays literal.
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : hexa && std::isxdigit(static_cast<unsigned char>(c)) ? (std::tolower(c) - 'a' + 10)
                                                                   : -1;
      // Accumulation stops once the value passes the Unicode maximum, which bounds the number and
      // lets _utf8 replace it.
      if (d < 0) ok = false;
      else if (cp <= 0x10FFFF) cp = cp * (hexa ? 16 : 10) + unsigned(d);
    }
    if (!ok) {
      out += '&';
      return i + 1;
    }
    _utf8(out, cp);
    return semi + 1;
  }
  for (auto& [n, cp] : named)
    if (name == n) {
      _utf8(out, cp);
      return semi + 1;
    }
  // Unknown names, like bad numeric forms, leave the text unchanged from the ampersand on.
  out += '&';
  return i + 1;
}

// An HTML file's bytes as UTF-8: the declared charset when it is not UTF-8.
std::string _decode_html(std::string bytes) {
  // A leading UTF-8 byte-order mark settles the encoding and is dropped before sanitizing.
  if (text::starts_with(bytes, "\xEF\xBB\xBF")) return text::sanitize_utf8(std::string_view(bytes).substr(3));
  // Only the first 4096 bytes are searched for a declaration, and they are case-folded so that
  // "CHARSET=" and "charset=" match alike.
  std::string head = _ascii_lower(std::string_view(bytes).substr(0, 4096));
  auto at = head.find("charset=");
  if (at != std::string::npos) {
    size_t b = at + 8;
    while (b < head.size() && (head[b] == '"' || head[b] == '\'')) ++b;
    size_t e = b;
    while (e < head.size() && (std::isalnum(static_cast<unsigned char>(head[e])) || head[e] == '-' || head[e] == '_'))
      ++e;
    std::string cs = head.substr(b, e - b);
    if (!cs.empty() && cs != "utf-8" && cs != "utf8" && cs != "us-ascii") {
      UErrorCode err = U_ZERO_ERROR;
      // A first call with no buffer reports the needed length, normally as
      // U_BUFFER_OVERFLOW_ERROR. The second call converts into that size plus one byte for the
      // terminator that ICU writes. An unknown charset name fails here and falls back to
      // sanitizing the raw bytes.
      int32_t need = ucnv_convert("UTF-8", cs.c_str(), nullptr, 0, bytes.data(), int32_t(bytes.size()), &err);
      if (err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err)) {
        std::string out(size_t(need) + 1, '\0');
        err = U_ZERO_ERROR;
        int32_t n = ucnv_convert("UTF-8", cs.c_str(), out.data(), int32_t(out.size()), bytes.data(),
                                 int32_t(bytes.size()), &err);
        if (U_SUCCESS(err)) {
          out.resize(size_t(n));
          return out;
        }
      }
    }
  }
  return text::sanitize_utf8(bytes);
}

struct _Run {
  bool found = false;  // the program exists
  bool ok = false;
  std::string out;
};

// A converter run; its time limit throws Timeout.
_Run _convert(const std::string& program, std::vector<std::string> args, double timeout) {
  _Run r;
  auto exe = transcribe::find_program(program);
  if (!exe) return r;
  r.found = true;
  args.insert(args.begin(), exe->string());
  process::Options o;
  o.timeout = timeout;
  try {
    auto res = process::run(args, o);
    // Timeout is thrown rather than stored in the result, so a slow converter aborts the whole
    // extraction instead of falling through to the next one.
    if (res.timed_out) throw Timeout(program + " timed out after " + std::to_string(int(timeout)) + " s");
    r.ok = res.ok();
    r.out = std::move(res.out);
  } catch (const NotFound&) {
    // A NotFound from the run counts the program as not installed.
    r.found = false;
  }
  return r;
}

// Office and web documents; nullopt when no converter for the type is installed.
std::optional<std::string> _office(const fs::path& file, const std::string& ext, double timeout) {
  std::string in = fs::absolute(file).string();  // never taken for an option
#ifdef __APPLE__
  process::Options o;
  o.timeout = timeout;
  process::Result res;
  try {
    res = process::run({"/usr/bin/textutil", "-convert", "txt", "-stdout", in}, o);
  } catch (const NotFound&) {
    return std::nullopt;
  }
  if (res.timed_out) throw Timeout("textutil timed out after " + std::to_string(int(timeout)) + " s");
  // When textutil exists but fails, the result is an empty string, not nullopt, so callers see the
  // file as read and empty.
  if (!res.ok()) {
    log::warn("extract: textutil could not read a {} file", ext);
    return std::string();
  }
  return text::sanitize_utf8(res.out);
#else
  if (ext == ".htm" || ext == ".html") {
    auto bytes = json_store::read_text(file);
    if (!bytes) return std::nullopt;
    return html_to_text(_decode_html(std::move(*bytes)));
  }
  std::vector<_Run> runs;
  if (ext == ".doc") {
    runs.push_back(_convert("antiword", {"-m", "UTF-8.txt", in}, timeout));
    // catdoc is tried only when antiword is missing or fails. Both runs are kept, so the found
    // check below covers both.
    if (!runs.back().ok) runs.push_back(_convert("catdoc", {"-d", "utf-8", "-w", in}, timeout));
  } else if (ext == ".docx") {
    runs.push_back(_convert("docx2txt", {in, "-"}, timeout));
  } else if (ext == ".odt") {
    runs.push_back(_convert("odt2txt", {"--encoding=UTF-8", in}, timeout));
  } else if (ext == ".rtf") {
    // Its HTML output keeps code-page and Unicode characters that its text output loses.
    runs.push_back(_convert("unrtf", {"--html", in}, timeout));
    // A failed unrtf run keeps its raw output, but that output is never used because only ok runs
    // are returned.
    if (runs.back().ok) runs.back().out = html_to_text(_decode_html(std::move(runs.back().out)));
  }
  for (auto& r : runs)
    if (r.ok) return text::sanitize_utf8(r.out);
  // The result is nullopt only when no converter was found. This includes an extension with no
  // branch here, since none_of over no runs is true.
  if (std::none_of(runs.begin(), runs.end(), [](const _Run& r) { return r.found; })) return std::nullopt;
  log::warn("extract: the converter could not read a {} file", ext);
  return std::string();
#endif
}

// A PDF's text layer, read by poppler's pdftotext in a process of its own: a hostile or broken
// file can then neither crash nor freeze the application, and the time limit holds. Nullopt when
// the program is not installed; empty text for a file it cannot read (broken, locked).
std::optional<std::string> _pdf(const fs::path& file, int max_pages, double timeout) {
  auto exe = transcribe::find_program("pdftotext");
  if (!exe) return std::nullopt;
  std::string in = fs::absolute(file).string();  // never taken for an option
  process::Options o;
  o.timeout = timeout;
  o.kill_grace = 0.2;
  process::Result res;
  try {
    // The last page passed is at least 1, so pdftotext always gets a valid range.
    res = process::run({exe->string(), "-q", "-enc", "UTF-8", "-nopgbrk", "-f", "1", "-l",
                        std::to_string(std::max(1, max_pages)), in, "-"},
                       o);
  } catch (const NotFound&) {
    return std::nullopt;
  }
  if (res.timed_out) throw Timeout("pdftotext timed out after " + std::to_string(int(timeout)) + " s");
  if (!res.ok()) {
    log::warn("extract: a PDF could not be read");
    return std::string();
  }
  if (max_pages <= 0) return std::string();
  return text::sanitize_utf8(res.out);
}

// Hex SHA-256 of a file's bytes; empty when unreadable.
std::string _digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Reads in 64 KiB chunks; gcount also covers the final partial read, which sets the failure bit
  // and ends the loop.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), size_t(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return text::hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string _rstrip(std::string_view s) {
  while (!s.empty() && _ascii_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string _lines(std::string_view t) {
  std::vector<std::string> keep;
  for (auto& line : text::split(t, '\n'))
    if (!text::strip(line).empty()) keep.push_back(_rstrip(line));
  // Blank and whitespace-only lines are dropped, trailing space is trimmed, and the kept lines are
  // joined with a space before each newline.
  return text::join(keep, " \n");
}

}  // namespace

std::string html_to_text(std::string_view h) {
  static const char* blocks[] = {"br",  "p",  "div", "li", "tr", "h1", "h2",     "h3",      "h4",    "h5",
                                 "h6",  "ul", "ol",  "table", "blockquote", "pre", "hr", "section", "article",
                                 "header", "footer", "dt", "dd", "address", "body"};
  static const char* skipped[] = {"script", "style", "head", "title", "noscript", "template"};
  std::string out;
  bool space = false;  // a pending space inside a line
  auto newline = [&] {
    out += '\n';
    space = false;
  };
  size_t i = 0;
  while (i < h.size()) {
    char c = h[i];
    if (c == '<') {
      // Comments are skipped up to their closing marker, or to the end of the input when the
      // marker is missing.
      if (h.substr(i, 4) == "<!--") {
        size_t e = h.find("-->", i + 4);
        i = e == std::string_view::npos ? h.size() : e + 3;
        continue;
      }
      size_t j = i + 1;
      bool closing = j < h.size() && h[j] == '/';
      if (closing) ++j;
      size_t ns = j;
      while (j < h.size() && (std::isalnum(static_cast<unsigned char>(h[j])))) ++j;
      std::string name = _ascii_lower(h.substr(ns, j - ns));
      // A "<" not followed by a letter, digit, "!" or "?" is text. A "<!" or "<?" construct counts
      // as a tag with an empty name and is dropped.
      if (name.empty() && !(j < h.size() && (h[j] == '!' || h[j] == '?'))) {
        // A lone "<" in text.
        if (space && !out.empty() && out.back() != '\n') out += ' ';
        space = false;
        out += '<';
        ++i;
        continue;
      }
      // The tag's end, quotes respected.
      char quote = 0;
      while (j < h.size() && (quote || h[j] != '>')) {
        if (quote && h[j] == quote) quote = 0;
        else if (!quote && (h[j] == '"' || h[j] == '\'')) quote = h[j];
        ++j;
      }
      i = j < h.size() ? j + 1 : h.size();
      if (!closing && std::any_of(std::begin(skipped), std::end(skipped), [&](const char* s) { return name == s; })) {
        // The contents of script, style and similar elements are dropped up to the matching
        // closing tag, which is found case-insensitively; without one, the rest of the input is
        // dropped.
        size_t e = _ifind(h, "</" + name, i);
        if (e == std::string_view::npos) {
          i = h.size();
        } else {
          size_t gt = h.find('>', e);
          i = gt == std::string_view::npos ? h.size() : gt + 1;
        }
        continue;
      }
      // Opening and closing block tags alike start a new line. Table cells only request a space,
      // so the cells of a row stay on one line.
      if (std::any_of(std::begin(blocks), std::end(blocks), [&](const char* b) { return name == b; })) newline();
      else if (name == "td" || name == "th") space = true;
      continue;
    }
    // Runs of white space collapse into one pending space, written only before the next visible
    // character and never at the start of a line. Example: "<p>a  b</p><td>c" gives a newline, "a
    // b", a newline and "c".
    if (_ascii_space(c)) {
      space = true;
      ++i;
      continue;
    }
    if (space && !out.empty() && out.back() != '\n') out += ' ';
    space = false;
    if (c == '&') {
      i = _entity(h, i, out);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::optional<std::string> text_of(const fs::path& file, bool ocr, int max_pages, double timeout) {
  std::string ext = _ext(file);
  std::error_code ec;
  // A missing path or a directory yields nullopt before any converter runs.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::optional<std::string> t;
  if (_in(PDF_EXT, ext)) {
    t = _pdf(file, max_pages, timeout);
  } else if (_in(OFFICE_EXT, ext)) {
    t = _office(file, ext, timeout);
  } else if (_in(PLAIN_EXT, ext)) {
    auto bytes = json_store::read_text(file);
    if (!bytes) return std::nullopt;
    t = text::sanitize_utf8(*bytes);
  } else if (_in(IMAGE_EXT, ext) && ocr) {
    // By content: two "image001.png" from different mails are different pictures.
    std::string d = _digest(file);
    if (d.empty()) return std::nullopt;
    // The cache key uses the first 40 hex characters of the file's SHA-256, and a missing OCR
    // result becomes empty text.
    t = transcribe::ocr_or_throw(file, "att_" + d.substr(0, 40)).value_or("");
  }
  // t is unset here when the extension matched no branch or when an image came with ocr off.
  if (!t) return std::nullopt;
  return _lines(*t);
}

bool indexable(const std::string& name, std::optional<std::uint64_t> size) {
  std::string ext = _ext(fs::path(name));
  if (!_in(PDF_EXT, ext) && !_in(OFFICE_EXT, ext) && !_in(PLAIN_EXT, ext)) return false;
  // The decision rests on the name alone: an unknown size passes, and images are never indexable.
  return !size || *size <= INDEX_MAX_BYTES;
}

}  // namespace kelvory::extract
