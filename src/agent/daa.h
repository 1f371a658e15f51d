#pragma once
// Client of the analytics engine over the product's platform data: its catalogue of prepared
// queries, one prepared query, and a question answered by the engine's own agent (text, typed
// display blocks and a report page), polled until done. It only asks and reads.
//
// Every request carries "Authorization: Bearer <token>" from the token provider, and only over
// https (loopback excepted). One client may be used by one thread at a time.
#include <functional>
#include <memory>
#include <string>

#include "core/util/json_store.h"

namespace kelvory::daa {

inline constexpr double POLL_S = 2;
inline constexpr double ASK_TIMEOUT_S = 240;
inline constexpr size_t CHART_POINTS = 24;

class Analytics {
 public:
  using TokenProvider = std::function<std::string()>;
  using Sleeper = std::function<void(double seconds)>;

  // `base`: the engine's address (a trailing "/" is dropped).
  Analytics(std::string base, TokenProvider token);

  const std::string& base() const { return base_; }
  // The wait between polls; tests replace it (and move timefmt's clock inside it).
  Sleeper sleep;

  // The `templates` list; an error status raises.
  json catalog();
  // The query's `data`; a 400/404 answer gives {error: its detail or "bad request", hint: the
  // catalogue's names}; other error statuses raise. `name` must match [A-Za-z0-9_-]+.
  json query(const std::string& name, const json& params);
  // {id, text, blocks, report_url, tokens, cost_usd}, or {id, error: "timeout", report_url} when
  // `timeout` seconds pass or `cancelled` turns true. `on_status` gets each new status text.
  json ask(const std::string& question, const std::function<void(const std::string&)>& on_status = nullptr,
           double timeout = ASK_TIMEOUT_S, const std::function<bool()>& cancelled = nullptr);
  std::string report_url(const std::string& id) const;

 private:
  json get(const std::string& path, double timeout, int* status_out = nullptr);
  std::string base_;
  TokenProvider token_;
};

// Display blocks as text: tables as Markdown tables, key figures as "**title**: value — hint",
// charts as their first series' first 24 points; other types are skipped. Pieces are joined by
// an empty line.
std::string blocks_to_markdown(const json& blocks);

}  // namespace kelvory::daa
