// The page, the static folders and the conversation endpoints.
#include <algorithm>
#include <filesystem>

#include "core/util/fspath.h"
#include "core/util/json_store.h"
#include "core/util/text.h"
#include "server/routes.h"
#include "server/server.h"

namespace kelvory::server {

namespace fs = std::filesystem;

namespace {

// Maps a file's extension to a Content-Type without regard to case, so "logo.PNG" lowers to ".png"
// and gets image/png; an extension not in the table, or no extension at all, gets
// application/octet-stream.
const char* content_type(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},               {".gif", "image/gif"},
      {".woff2", "font/woff2"},              {".woff", "font/woff"},
      {".ttf", "font/ttf"},                  {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},                 {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},                 {".md", "text/markdown; charset=utf-8"},
      {".ico", "image/x-icon"},              {".txt", "text/plain; charset=utf-8"},
  };
  for (auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

}  // namespace

// Serves a file of `dir` named by the request path below `prefix`; 404 for anything that
// leaves the folder (.. or a symbolic link pointing outside).
static void serve_static(const fs::path& dir, const std::string& rel, httplib::Response& res) {
  std::error_code ec;
  // The folder itself is resolved first; if it does not exist, every request under it is a 404.
  fs::path root = fs::canonical(dir, ec);
  if (ec) {
    reply_json(res, {{"detail", "Not Found"}}, 404);
    return;
  }
  // relative_path drops a leading slash so "/x" still joins below root, and weakly_canonical
  // resolves ".." and links of the existing parts, so "../secret" becomes a path beside root and
  // fails the within check.
  fs::path target = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
  // Folders and missing files are refused like escaping paths, all with the same 404 body.
  if (ec || !fspath::within(root, target) || !fs::is_regular_file(target, ec)) {
    reply_json(res, {{"detail", "Not Found"}}, 404);
    return;
  }
  auto data = json_store::read_text(target);
  if (!data) {
    reply_json(res, {{"detail", "Not Found"}}, 404);
    return;
  }
  res.set_header("Cache-Control", "max-age=3600");
  res.set_content(std::move(*data), content_type(target));
}

void install_core_routes(State& s, httplib::Server& svr) {
  svr.Get("/", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string t = req.has_param("t") ? req.get_param_value("t") : "";
    // The page is given out only with the right token in the query parameter t; any other request
    // to / gets 401.
    if (!token_equal(t, TOKEN())) {
      reply_json(res, {{"detail", PAGE_REFUSED}}, 401);
      return;
    }
    auto page = json_store::read_text(s.static_dir() / "index.html");
    if (!page) throw NotFound("index.html is missing");
    res.set_header("Cache-Control", "no-store");
    // Every __TOKEN__ placeholder in the page is replaced by the token, and no-store keeps this
    // token-bearing page out of caches.
    res.set_content(text::replace_all(*page, "__TOKEN__", TOKEN()), "text/html; charset=utf-8");
  });

  // Each folder gets a route like "/fonts/(.*)", whose captured rest is the path inside that
  // folder of the static directory.
  for (const char* folder : {"fonts", "avatars", "audio", "assets"}) {
    std::string prefix = std::string("/") + folder + "/";
    svr.Get(prefix + "(.*)", [&s, folder](const httplib::Request& req, httplib::Response& res) {
      serve_static(s.static_dir() / folder, req.matches[1].str(), res);
    });
  }

  svr.Get("/api/conversations/search", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string q = req.has_param("q") ? req.get_param_value("q") : "";
    // Limit defaults to 40; a value that is not an integer, such as "ten", gets 422, and a parsed
    // one is clamped to plus or minus 1,000,000 so it fits a long, with negatives passed on
    // unchanged.
    long limit = 40;
    if (req.has_param("limit")) {
      long long v;
      if (!text::parse_int(text::strip(req.get_param_value("limit")), v)) throw ApiError(422, "limit must be an integer");
      limit = long(std::clamp<long long>(v, -1000000, 1000000));
    }
    reply_json(res, s.search_conversations(q, limit));
  });

  // The id is one path segment without slashes; an id with no stored conversation gives 404.
  svr.Get(R"(/api/conversations/([^/]+))", [&s](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1].str();
    auto c = s.conversation(id);
    if (!c) throw ApiError(404, "not found");
    reply_json(res, *c);
  });
}

}  // namespace kelvory::server
