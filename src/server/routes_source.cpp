// The message behind a citation, attachment pictures, the report of an incomplete answer and the
// list of our threads.
#include <algorithm>
#include <filesystem>
#include <set>

#include "agent/loop.h"
#include "agent/tool_host.h"
#include "agent/tools.h"
#include "core/backend.h"
#include "core/i18n.h"
#include "core/paths.h"
#include "core/util/fspath.h"
#include "core/util/http.h"
#include "core/util/json_store.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/threads.h"
#include "core/util/timefmt.h"
#include "media/images.h"
#include "memory/msg_index.h"
#include "ops/metrics.h"
#include "server/routes.h"
#include "server/server.h"
#include "sources/message.h"
#include "sources/whatsapp.h"

namespace kelvory::server {

namespace fs = std::filesystem;

namespace {

// An absent parameter reads as an empty string, so callers treat absent and empty alike.
std::string param(const httplib::Request& req, const char* name) {
  return req.has_param(name) ? req.get_param_value(name) : "";
}

// One row of the source panel. The user's own messages show ME_NAME instead of the stored sender,
// and link and reply_to become null when absent. tavi_thread builds rows with the same keys, so
// the page renders both kinds alike.
json panel_line(const Message& m, bool cited) {
  return {{"source", m.source},
          {"chat_id", m.chat_id},
          {"msg_id", m.id},
          {"chat", m.chat_name},
          {"ts", m.ts},
          {"sender", m.is_me ? std::string(ME_NAME) : m.sender},
          {"is_me", m.is_me},
          {"text", m.text},
          {"kind", m.kind},
          {"link", m.link ? json(*m.link) : json(nullptr)},
          {"reply_to", m.reply_to ? json(*m.reply_to) : json(nullptr)},
          {"cited", cited}};
}

// The reference a citation label stands for: the conversation's saved maps, newest first, then
// the live agent's citation book.
std::optional<std::string> cite_ref(State& s, const std::string& label, const std::string& conv_id) {
  // The saved maps are scanned from the newest message back, so when two answers reuse a label,
  // the later answer's reference wins. Entries that are not objects, or whose "cites" is not an
  // object, are skipped.
  if (auto c = s.conversation(conv_id); c && c->contains("messages") && (*c)["messages"].is_array()) {
    const json& msgs = (*c)["messages"];
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (!it->is_object() || !it->contains("cites") || !(*it)["cites"].is_object()) continue;
      const json& cites = (*it)["cites"];
      if (auto f = cites.find(label); f != cites.end() && f->is_string()) return f->get<std::string>();
    }
  }
  // The live agent's book is consulted only when a cites_of hook is set. It is not tied to
  // conv_id, so a label not yet saved resolves against whichever agent is live.
  if (auto a = s.agent(); a && s.cites_of) {
    json book = s.cites_of(a->toolbox());
    if (book.is_object())
      if (auto f = book.find(label); f != book.end() && f->is_string()) return f->get<std::string>();
  }
  return std::nullopt;
}

// For the app's own conversations, chat_id is a conversation id and msg_id is a message's
// position. The reply is a window of up to two messages on each side: msg_id 4 in a 10-message
// conversation gives positions 2 to 6, with 4 marked cited.
json tavi_thread(State& s, const MsgRef& r) {
  auto c = s.conversation(r.chat_id);
  if (!c) throw ApiError(404, "no such dialogue");
  long long n;
  // A msg_id that is not an integer is a 400, while a conversation that does not exist is a 404.
  if (!text::parse_int(r.msg_id, n)) throw ApiError(400, "bad ref");
  const json msgs = c->contains("messages") && (*c)["messages"].is_array() ? (*c)["messages"] : json::array();
  long long count = static_cast<long long>(msgs.size());
  std::string title = c->value("title", "");
  if (title.empty()) title = i18n::t("new_conversation");
  json out = json::array();
  // The bounds are clamped to the list. Position 0 gives 0 to 2, and a position at or past the end
  // gives an empty thread rather than an error.
  for (long long i = std::max(0LL, n - 2); i < std::min(count, n + 3); ++i) {
    const json& m = msgs[size_t(i)];
    bool user = m.value("role", "") == "user";
    out.push_back({{"source", SRC_TAVI},
                   {"chat_id", r.chat_id},
                   {"msg_id", std::to_string(i)},
                   {"chat", title},
                   {"ts", m.contains("ts") && m["ts"].is_number() ? m["ts"] : json(0)},
                   {"sender", user ? std::string(ME_NAME) : std::string("Tavi")},
                   {"is_me", user},
                   {"text", m.value("text", "")},
                   {"kind", "text"},
                   {"link", nullptr},
                   {"reply_to", nullptr},
                   {"cited", i == n}});
  }
  return out;
}

// The two folders pictures may be served from, canonical; a folder that does not exist is left out.
std::vector<fs::path> media_roots(State& s) {
  std::vector<fs::path> raw;
  // A live WhatsApp source contributes its own media folder, which follows the container it was
  // opened on. Without one, the default WhatsApp media folder is used.
  if (auto wa = std::dynamic_pointer_cast<WhatsAppSource>(s.source(std::string(SRC_WHATSAPP))))
    raw.push_back(wa->media_root());
  else
    raw.push_back(whatsapp::media_root());
  raw.push_back(paths::DATA / tools::ATTACHMENTS_DIR);
  std::vector<fs::path> out;
  for (const auto& r : raw) {
    std::error_code ec;
    // The roots are made canonical because /api/media compares them with a canonical file path. A
    // root that cannot be resolved is dropped, and if both fail, no picture can be served.
    fs::path c = fs::canonical(r, ec);
    if (!ec) out.push_back(c);
  }
  return out;
}

bool is_picture(const fs::path& p) {
  // The extension is lowercased before the lookup in tools::IMG_EXT, so "PHOTO.JPG" passes
  // whenever ".jpg" is listed there.
  std::string ext = text::lower(p.extension().string());
  return std::find(tools::IMG_EXT.begin(), tools::IMG_EXT.end(), ext) != tools::IMG_EXT.end();
}

const char* image_type(const fs::path& p) {
  std::string ext = text::lower(p.extension().string());
  // The content type is chosen by lowercase extension. Anything not in this table, including .jpg
  // and .jpeg, is served as image/jpeg.
  static const std::pair<const char*, const char*> types[] = {
      {".png", "image/png"},   {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
      {".tif", "image/tiff"},  {".tiff", "image/tiff"}, {".heic", "image/heic"}, {".heif", "image/heif"},
  };
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "image/jpeg";
}

// Argument keys whose values carry message contents; they never leave the machine.
const std::set<std::string>& content_keys() {
  static const std::set<std::string> k = {"text", "query", "body", "content", "message", "messages", "reply", "draft"};
  return k;
}

// Walks objects and arrays recursively. A value under any content key is replaced by "…" whole,
// whatever its type, so {"query": {"q": "x"}} becomes {"query": "…"}. Scalars under other keys are
// kept.
json redact(const json& v) {
  if (v.is_object()) {
    json o = json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      o[it.key()] = content_keys().count(it.key()) ? json("…") : redact(it.value());
    return o;
  }
  if (v.is_array()) {
    json a = json::array();
    for (const auto& e : v) a.push_back(redact(e));
    return a;
  }
  return v;
}

// The argument text of a tool call with message contents replaced by "…", at most 300 characters.
std::string report_args(const std::string& arguments) {
  // Parsing does not throw. Arguments that are not JSON cannot be redacted key by key, so they are
  // reported as a bare "…".
  json parsed = json::parse(arguments, nullptr, false);
  std::string out = parsed.is_discarded() ? std::string("…") : json_store::dump(redact(parsed));
  return text::cut(out, 300, "");
}

}  // namespace

// Builds the report for an incomplete answer: the question that led to it, the live agent's recent
// tool calls with contents redacted, the language, the user's comment cut to 500 characters, and
// the index's coverage in days.
static json feedback_report(State& s, const std::string& conv_id, const std::string& answer_head, const std::string& comment) {
  auto c = s.conversation(conv_id);
  if (!c) throw ApiError(404, "conversation not found");
  const json msgs = c->contains("messages") && (*c)["messages"].is_array() ? (*c)["messages"] : json::array();
  // The answer is found by its first 120 characters: the newest non-user message whose text starts
  // with them. If none matches, pos stays past the end, so the question becomes the last user
  // message of the conversation.
  std::string head = text::cut(answer_head, 120, "");
  size_t pos = msgs.size();
  for (size_t i = msgs.size(); i-- > 0;) {
    const json& m = msgs[i];
    if (m.value("role", "") == "user") continue;
    if (text::starts_with(m.value("text", ""), head)) {
      pos = i;
      break;
    }
  }
  std::string question;
  // Walks back from just before the answer to the nearest user message. The question stays empty
  // when there is none.
  for (size_t i = pos; i-- > 0;)
    if (msgs[i].value("role", "") == "user") {
      question = msgs[i].value("text", "");
      break;
    }
  json tools = json::array();
  auto agent = s.agent();
  // Tool calls are gathered only when the reported conversation is the current one, because only
  // then does the live agent hold its history. For other conversations, tools stays empty.
  if (agent && s.current() == conv_id) {
    std::vector<json> calls;
    for (const auto& item : agent->history_copy())  // the turn may be appending right now
      if (item.is_object() && item.value("type", "") == "function_call")
        calls.push_back({{"name", item.value("name", "")}, {"args", report_args(item.value("arguments", ""))}});
    // Only the last 40 calls are kept: with 55 calls, indices 15 to 54 are sent.
    size_t from = calls.size() > 40 ? calls.size() - 40 : 0;
    for (size_t i = from; i < calls.size(); ++i) tools.push_back(calls[i]);
  }
  double days = 0;
  // A failure to read the index coverage does not stop the report; it is sent with 0 days. The
  // value is rounded to one decimal, so 12.34 becomes 12.3.
  try {
    days = msg_index::coverage_days();
  } catch (const std::exception& e) {
    log::warn("feedback: index coverage unknown: {}", error_text(e));
  }
  return {{"question", text::cut(question, 1000, "")},
          {"tools", tools},
          {"lang", i18n::LANG()},
          {"comment", text::cut(comment, 500, "")},
          {"index_days", std::round(days * 10) / 10}};
}

void install_source_routes(State& s, httplib::Server& svr) {
  svr.Get("/api/msg", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string ref = param(req, "ref"), cite = param(req, "cite");
    // A citation label is resolved only when no ref was given, so an explicit ref always takes
    // precedence.
    if (ref.empty() && !cite.empty()) {
      auto r = cite_ref(s, cite, param(req, "conversation_id"));
      if (!r) throw ApiError(404, "unknown cite");
      ref = *r;
    }
    auto parsed = message::parse_ref(ref);
    if (!parsed || parsed->source.empty() || parsed->chat_id.empty() || parsed->msg_id.empty())
      throw ApiError(400, "bad ref");
    // Refs to the app's own conversations are read from the state, not from the message index.
    if (parsed->source == SRC_TAVI) {
      reply_json(res, {{"ref", ref}, {"thread", tavi_thread(s, *parsed)}});
      return;
    }
    long long around = 5;
    // around defaults to 5, and a value that is not an integer is a 422. It is then clamped to
    // 0–20, so 50 becomes 20 and -3 becomes 0.
    if (std::string a = param(req, "around"); !a.empty() && !text::parse_int(text::strip(a), around))
      throw ApiError(422, "around must be an integer");
    around = std::clamp<long long>(around, 0, 20);
    auto msgs = msg_index::thread(parsed->source, parsed->chat_id, parsed->msg_id, int(around));
    if (msgs.empty()) throw ApiError(404, "not in index");
    json thread = json::array();
    for (const auto& m : msgs)
      thread.push_back(panel_line(m, m.source == parsed->source && m.chat_id == parsed->chat_id && m.id == parsed->msg_id));
    reply_json(res, {{"ref", ref}, {"thread", thread}});
  });

  svr.Get("/api/media", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string ref = param(req, "ref"), name = param(req, "name");
    std::vector<fs::path> imgs;
    // Attachments that are not pictures are dropped. A name narrows the list by file name alone,
    // with any directory part of the name ignored; when nothing matches, the whole list is kept.
    for (const auto& f : tools::resolve_attachments(s.sources(), ref))
      if (is_picture(f)) imgs.push_back(f);
    if (!name.empty()) {
      std::string want = fs::path(name).filename().string();
      std::vector<fs::path> named;
      for (const auto& f : imgs)
        if (f.filename().string() == want) named.push_back(f);
      if (!named.empty()) imgs = std::move(named);
    }
    if (imgs.empty()) throw ApiError(404, "no such image");
    std::error_code ec;
    // Only the first candidate is served. Its canonical path has links resolved, so the within
    // check sees where the file really lies. A file outside both roots, or not a regular file, is
    // answered with the same 404 as a missing one.
    fs::path file = fs::canonical(imgs.front(), ec);
    bool allowed = false;
    if (!ec)
      for (const auto& root : media_roots(s)) allowed = allowed || fspath::within(root, file);
    if (!allowed || !fs::is_regular_file(file, ec)) throw ApiError(404, "no such image");
    // Formats that need a preview are converted with the state's converter when one is set, or
    // else the system one, and a failed conversion is a 502. image_type then reads the extension
    // of the converted file.
    if (images::needs_preview(file)) {
      auto conv = s.image_converter ? s.image_converter : images::system_converter();
      try {
        file = images::preview(file, *conv);
      } catch (const std::exception& e) {
        log::warn("media: preview failed: {}", error_text(e));
        throw ApiError(502, "heic convert failed");
      }
    }
    auto data = json_store::read_text(file);
    if (!data) throw ApiError(404, "no such image");
    res.set_header("Cache-Control", "private, max-age=3600");
    res.set_content(std::move(*data), image_type(file));
  });

  svr.Post("/api/feedback", [&s](const httplib::Request& req, httplib::Response& res) {
    json b = body_json(req);
    // Fields that are absent or not strings read as empty.
    auto str = [&](const char* k) { return b.contains(k) && b[k].is_string() ? b[k].get<std::string>() : std::string(); };
    // The report is built, and an unknown conversation rejected with 404, before the server's
    // availability is checked.
    json report = feedback_report(s, str("conversation_id"), str("answer_head"), str("comment"));
    config::Env env = s.env();
    if (!backend::available(env)) throw ApiError(503, "no server");
    http::Request rq;
    rq.method = "POST";
    rq.url = backend::url(env, "/feedback");
    rq.bearer = s.bearer();
    rq.headers = backend::version_headers();
    rq.headers.emplace_back("Content-Type", "application/json");
    rq.body = json_store::dump(report);
    rq.timeout = 15;
    auto r = http::send(rq);
    // Any status other than 200 becomes a 502 naming that status. The metric is recorded only
    // after the server has accepted the report.
    if (r.status != 200) throw ApiError(502, "server " + std::to_string(r.status));
    metrics::track_at(surface(req), "feedback_incomplete");
    reply_json(res, {{"ok", true}});
  });

  svr.Get("/api/debug/threads", [](const httplib::Request&, httplib::Response& res) {
    json out = json::array();
    // The stack field is built from the thread's recorded activity and start time, not read from
    // the thread itself.
    for (const auto& t : threads::list(true)) {
      json stack = json::array();
      if (t.contains("activity") && t["activity"].is_string() && !t["activity"].get<std::string>().empty()) {
        std::string line = t["activity"].get<std::string>();
        // The activity time is appended only when it is numeric, and the start line is added only
        // when started is numeric.
        if (t["activity_at"].is_number()) line += " (" + timefmt::iso_local(t["activity_at"].get<double>()) + ")";
        stack.push_back(line);
      }
      if (t["started"].is_number()) stack.push_back("started " + timefmt::iso_local(t["started"].get<double>()));
      json e = t;
      e["thread"] = t.value("name", "");
      e["stack"] = stack;
      out.push_back(e);
    }
    reply_json(res, {{"threads", out}});
  });
}

}  // namespace kelvory::server
