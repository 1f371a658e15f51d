#pragma once
// The voice recorder's cloud on loopback, on one FakeHttpServer (request log included): the
// authorisation page (GET /platform/oauth redirects to the redirect URI with a code, as the
// service does once the user agrees), the token and refresh endpoints (HTTP Basic with the client
// id; the code's PKCE challenge checked against the verifier), and the MCP server at /mcp
// (JSON-RPC 2.0 over POST; bearer checked, session id issued by `initialize` and required after
// it; answers as an event stream or as plain JSON). Fill the public data before the client runs;
// change it only under `mu`.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_http.h"

namespace kelvory::testkit {

using pjson = nlohmann::ordered_json;

class FakePlaud {
 public:
  FakePlaud();
  FakeHttpServer http;
  std::mutex mu;

  std::string client_id = "kelvory-assistant-desktop";
  std::string access_token = "pl-access-0123456789";
  std::string refresh_token = "pl-refresh-0123456789";
  double expires_in = 3600;
  bool nest_tokens = false;            // the token answer puts the tokens under `data`
  pjson refresh_answer;                // null: new tokens with a new access token and no refresh token
  bool event_stream = true;            // MCP answers as text/event-stream
  bool page_size_refused = false;      // list_files answers a short text when given page_size
  bool structured = false;             // tool payloads in structuredContent instead of a text
  int page_rows = 50;                  // list_files rows per page (its own page size)
  int segments_per_page = 50;
  int initialize_status = 200;         // an error status for `initialize`
  std::string session_id = "sess-7f3a";

  // Recordings in listed order: {id, name, start_at, created_at, duration}; their segments
  // ({start_time, speaker, content}) and notes.
  std::vector<pjson> files;
  std::map<std::string, std::vector<pjson>> segments;
  std::map<std::string, std::string> notes;
  std::set<std::string> failing;       // ids whose get_transcript answers HTTP 500

  // Codes issued by the authorisation page and their challenges.
  std::map<std::string, std::string> challenges;
  int codes_issued = 0;

  std::string origin() const { return http.url(""); }
  // A recording with `n` segments a minute apart, dated `date` ("2024-05-01T10:00:00").
  pjson& add_file(const std::string& id, const std::string& name, const std::string& date, int duration_s,
                  const std::vector<std::string>& lines, const std::string& note = "");
  // MCP tool calls of one tool name so far.
  size_t tool_calls(const std::string& name) const;
};

}  // namespace kelvory::testkit
