#pragma once
// Outbound HTTP(S) on libcurl: JSON get/post, streamed bodies, a cancel flag and time limits.
// A bearer token is sent only to the request's own host (never on a redirect), and only over
// https, except to loopback addresses (local fakes and the local server).
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/util/errors.h"
#include "core/util/json_store.h"

namespace kelvory::http {

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string bearer;                // Authorization: Bearer <bearer>, when non-empty
  double timeout = 60;               // whole request, seconds (0 = no limit)
  double connect_timeout = 10;       // seconds
  // Longest silence, seconds (0 = no limit): the request fails with Timeout when no byte of the
  // answer (status line, header or body) arrives for this long. Streams use it instead of
  // `timeout`, so a long healthy stream is never cut.
  double idle_timeout = 0;
  std::function<bool()> cancelled;   // polled every few milliseconds; true aborts with Cancelled
  // Streamed body: called with each chunk as it arrives (the response body is then not kept).
  // Return false to stop reading (not an error).
  std::function<bool(std::string_view)> on_data;
  // Called once when the status line and headers are in, before any body chunk.
  std::function<void(int status)> on_headers;
  bool follow_redirects = false;     // followed without the bearer
  // Called once with the final answer's status and headers, before any body chunk (after
  // `on_headers`); lets a streaming reader see Content-Length and the like as the body starts.
  std::function<void(const Response&)> on_head;
  size_t max_body = 256u << 20;      // a larger body fails with HttpError
};

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  // Headers of the redirect answers that led here, in order (names lower-cased).
  std::vector<std::pair<std::string, std::string>> redirect_headers;
  std::string body;
  std::string header(std::string_view name) const;           // "" when absent
  json json_body() const;                                      // parse; throws ValueError
};

// Performs the request. Network failures throw HttpError with status 0; the time limit and the
// silence limit throw Timeout; the cancel flag throws Cancelled. Error statuses are returned, not thrown.
Response send(const Request& req);

// JSON helpers: throw HttpError on a status >= 400 (the body kept in the error).
// An empty body of a successful answer reads as an empty object.
json get_json(const std::string& url, const std::string& bearer = {},
              const std::vector<std::pair<std::string, std::string>>& headers = {}, double timeout = 60);
json post_json(const std::string& url, const json& body, const std::string& bearer = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {}, double timeout = 60);

// URL pieces.
struct Url {
  std::string scheme, host, port, path;  // path includes the query
};
Url parse_url(std::string_view url);
bool is_loopback_host(std::string_view host);
bool same_origin(std::string_view a, std::string_view b);

// Percent-encoding of one path segment or query value (RFC 3986 unreserved kept, and the
// characters of `keep`).
std::string escape(std::string_view s, std::string_view keep = {});
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace kelvory::http
