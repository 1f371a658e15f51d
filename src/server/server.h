#pragma once
// The local HTTP server: the access token, the one shared state of the process, the page and
// static files, and the conversation endpoints. Other areas add their routes (routes_*.cpp).
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "memory/facts.h"
#include "core/util/errors.h"
#include "core/util/json_store.h"
#include "server/sync.h"

namespace kelvory {
class Source;
class ToolHost;
class GraphAuth;
namespace loop {
class Agent;
}
using loop::Agent;
}  // namespace kelvory

namespace kelvory::images {
class Converter;
}
namespace kelvory::scheduler {
class Scheduler;
}
namespace kelvory::index_sync {
class IndexSync;
}
namespace kelvory::narration {
struct Story;
}
namespace kelvory::relay {
class RelayLink;
}

namespace kelvory::responses {
class CheapModel;
}

namespace kelvory::server {

struct CalendarLines;
struct WatchState;
struct ShowsState;

inline constexpr const char* APP_TITLE = "Kelvory Assistant";
inline constexpr int HEARTBEAT_S = 20;
inline constexpr int CONFIRM_WAIT_S = 300;
inline constexpr int FEATURES_TTL_S = 60;
inline constexpr int SERVER_THREADS = 72;
inline constexpr int LISTEN_BACKLOG = 512;
inline constexpr int MAX_BODY_DEPTH = 64;
inline constexpr double CAPS_TICK_S = 300;  // the scheduler's capability re-check  // JSON request bodies nested deeper are refused
inline constexpr const char* PAGE_REFUSED =
    "открывайте приложение через его окно или ссылку из консоли";

// A refusal of an endpoint: the status and the `detail` (text or object).
class ApiError : public Error {
 public:
  ApiError(int status, json detail)
      : Error(detail.is_string() ? detail.get<std::string>() : detail.dump()), status_(status),
        detail_(std::move(detail)) {}
  const char* type() const noexcept override { return "ApiError"; }
  int status() const { return status_; }
  const json& detail() const { return detail_; }

 private:
  int status_;
  json detail_;
};

// The per-process access token: 24 random bytes, URL-safe Base64 without padding.
const std::string& TOKEN();
std::string new_token();
// Constant-time comparison.
bool token_equal(std::string_view a, std::string_view b);
// Random hexadecimal identifiers (conversation ids: 12, confirmation and request ids: 32).
std::string random_hex(size_t n);
bool valid_conversation_id(std::string_view id);

// What the process start hands to the shared state; tests replace the pieces they fake.
struct Options {
  bool single_instance = true;           // take app.lock (tests run several states at once)
  std::filesystem::path static_dir;      // empty: KELVORY_STATIC, else "static" beside the binary
  bool start_background = true;          // connector check, scheduler, relay
  double scheduler_period_s = 30;        // sleep between scheduler passes
  // Opens the sources from the configuration and the environment; empty: the default opener.
  std::function<std::map<std::string, std::shared_ptr<Source>>(const json& cfg, const config::Env& env)>
      open_sources;
};

class State {
 public:
  explicit State(Options opt = {});
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // --- configuration and environment
  config::Shared cfg;
  config::Env env() const;
  void set_env(config::Env e);
  void rebuild_env();

  // --- sources and their health
  std::map<std::string, std::shared_ptr<Source>> sources() const;
  std::shared_ptr<Source> source(const std::string& name) const;
  void set_source(const std::string& name, std::shared_ptr<Source> src);  // null removes
  json status() const;                                                     // name -> {ok, detail[, stale]}
  void set_status(const std::string& name, json st);

  // --- busy lock
  BusyLock busy;
  void busy_set(const std::optional<std::string>& conv, const std::string& via, const std::string& title = "",
                const std::string& label = "");
  json busy_public() const;
  json busy_info() const;

  // --- conversations (records held as JSON, every access under the lock)
  json new_conversation();                       // creates and returns a copy; not yet saved
  std::optional<json> conversation(const std::string& id) const;
  bool has_conversation(const std::string& id) const;
  // Changes one conversation under the lock.
  void update_conversation(const std::string& id, const std::function<void(json&)>& f);
  void save(const std::string& id);              // writes data/chat_history/<id>.json
  json search_conversations(const std::string& q, long limit) const;
  json last_digest() const;
  // The `n` newest conversations as {id, title (or `untitled`), created}.
  json conversation_heads(size_t n, const std::string& untitled) const;
  std::vector<json> conversations_snapshot() const;
  // Calls `f` with every conversation under the lock, without copies; `f` must not call back
  // into the conversation store.
  void each_conversation(const std::function<void(const json&)>& f) const;

  // --- the running turn's event stream
  void emit(const std::string& kind, json data);
  void emit_status(const std::string& text);
  void emit_blocks(json payload);
  std::shared_ptr<EventQueue> open_events();     // new queue for a turn
  void close_events();                           // end marker; `events` cleared
  bool streaming() const;
  json turn_blocks() const;
  void clear_turn_blocks();                      // a turn that runs without a stream starts clean

  // --- confirmations
  std::optional<bool> ask_confirm(const std::string& question);
  json ask_confirm_tasks(const json& items);     // null when unanswered
  json answer_confirm(const json& body);         // {ok:true} or {ok:false, expired:true}
  json confirm_pending() const;
  std::chrono::milliseconds confirm_wait{std::chrono::seconds(CONFIRM_WAIT_S)};

  // --- identity, credentials, spend, features
  std::shared_ptr<GraphAuth> graph;                    // the Microsoft sign-in
  std::function<bool()> signed_in_hook;                // set by the Microsoft sign-in
  std::function<std::string()> id_token_hook;          // Microsoft ID token
  std::function<std::pair<std::string, std::string>()> account_hook;  // {display name, account}
  bool signed_in() const;
  std::string bearer() const;
  bool has_credentials() const;
  std::string identity_line() const;
  std::string user_context() const;
  double spent_cents() const;
  void add_carry(double cents);
  std::atomic<double> voice_cents{0};
  // The voice call: task candidates collected during the call (answered after it), and one
  // dictation at a time.
  std::mutex voice_mu;
  json voice_tasks = json::array();
  std::mutex transcribe_mu;
  json features();

  // --- connector and capability checks
  double check_timeout_s = 60;  // CHECK_TIMEOUT_S
  void check_all();             // blocks up to check_timeout_s; late results still land
  void start_check_all();       // the same in a background thread
  json capabilities() const;
  void check_capabilities();
  void refresh_local_caps();
  void forget_capability_time() { caps_checked_at_ = 0; }
  // Opens the named source anew (the source opener) and keeps only it; null when it cannot open.
  std::shared_ptr<Source> open_source(const std::string& name);
  void close_source(const std::string& name);

  // --- the main agent and the turn in progress
  // The toolbox of a new main agent (the chat area installs the real one; tests a fake).
  std::function<std::shared_ptr<ToolHost>(State&)> toolbox_factory;
  // The citation map (label -> reference) of a toolbox, when it keeps one.
  std::function<json(ToolHost&)> cites_of;
  // Builds the main agent for the current settings; 400 sign_in_required without credentials.
  std::shared_ptr<Agent> make_agent();
  // Forgets the main agent, keeping its spend (and its employees') in the run's total; with
  // `keep_employees` its employee agents wait in the carry for the next main agent.
  void drop_agent(bool keep_employees = true);
  std::shared_ptr<Agent> agent() const;
  std::shared_ptr<Agent> running() const;
  std::optional<std::string> current() const;
  void set_current(const std::string& conv_id);
  void set_running(std::shared_ptr<Agent> a);
  std::chrono::milliseconds heartbeat{std::chrono::seconds(HEARTBEAT_S)};
  // Stops the running turn (and the bound agent): flags and the open model stream.
  void stop_turn();
  // Runs one chat turn to the end (the worker of POST /api/chat); emits events, saves.
  // `direct`: the delegate role the user addressed (its ask_ tool answers instead of the agent).
  void run_turn(BusyGuard busy, std::shared_ptr<Agent> agent, const std::string& conv_id, const std::string& text,
                const std::string& via, bool narrate, const std::string& direct = "");
  std::function<void(const std::string& source)> purge_index_hook;  // the message index forgets a source
  // Facts: the extras pass's step (extraction, person keys, vectors, daily alias stitching) and
  // dialogue memory after an ordinary turn (a background thread). Hooks of other stores
  // (project lookup, events intake) are empty until those stores are wired.
  facts::Hooks facts_hooks;
  void facts_pass();
  void remember_dialog(const std::string& conv_id, const std::string& user_text);
  std::function<void()> logout_hook;                                 // Microsoft sign-out
  std::shared_ptr<images::Converter> image_converter;               // HEIC previews; null: the system's
  // Source-specific actions of POST /api/connectors/{name} (telegram, teams, ...): the answer,
  // or nullopt when the body is not one of that connector's actions. The body names the action
  // as {"action": "login"} (or carries the Telegram fields phone/code/password).
  using ConnectorAction = std::function<std::optional<json>(const json& body, const httplib::Request& req)>;
  std::map<std::string, ConnectorAction> connector_actions;

  // --- the team (routes_team.cpp)
  // The employee agent of a delegate role: its prompt, its tools only, X-Role, text not streamed.
  std::shared_ptr<Agent> make_employee(const std::string& role);
  // Employee agents belong to one conversation: the carry and the current agent's map are emptied.
  void forget_employees();
  // The carry, taken (a new main toolbox gets it).
  std::map<std::string, std::shared_ptr<Agent>> take_employee_carry();
  // `joined` {employee, name, face, icon} into the chat stream.
  void emit_joined(const std::string& role);
  // Hired roles with nothing missing (sign-in flag and capabilities of this state).
  std::set<std::string> active_roles() const;
  // The hiring offer after a turn ({kind, role, [face,] name}) or null; mark_offer stores the time.
  json maybe_offer(const std::set<std::string>& used_delegated, const std::string& text);
  void mark_offer(const std::string& role);
  // Spend of the employee agents of an agent's toolbox; stop flags and streams of its employees.
  static double employees_spent(Agent& a);
  static void stop_employees(Agent& a);

  // --- background work of this state
  // Starts a named background task that uses this state (a chat turn, the check pass). It does
  // not start once the state is ending; the state's end stops the turn and waits briefly for it.
  void spawn(const std::string& name, std::function<void()> fn);
  // True once the state began to end: long work returns.
  bool stopping() const { return life_->stopping(); }
  // For work that may outlive the state: touch it only through lifeline()->run(...).
  std::shared_ptr<Lifeline> lifeline() const { return life_; }
  static constexpr std::chrono::milliseconds END_WAIT{1500};

  // --- small shared fields
  std::atomic<double> ui_seen{0};
  std::atomic<int> local_port{0};
  std::atomic<bool> mic_ok{true};
  void set_pending_open(json v);
  // The window: whether it starts hidden (`kelvory --minimized`), and its "show" (set by the
  // window module while it runs). show_window() is false when no window runs.
  std::atomic<bool> start_hidden{false};
  void set_window_show(std::function<void()> f);
  bool show_window();
  json take_pending_open(bool phone);

  const std::filesystem::path& static_dir() const { return static_dir_; }

  // The phone relay link (created with the state, started with the background work). The watch
  // and the scheduler push to the phone through relay->push_watch / push_digest, or through the
  // free relay::push_watch / relay::push_digest when they have no state at hand.
  std::shared_ptr<relay::RelayLink> relay;

  // Calendar status lines and agenda rows (routes_calendar.cpp); set when the routes are installed.
  std::shared_ptr<CalendarLines> calendar_lines;

  // The HTTP server with every route; `port` 0 binds a free one. Blocks until stop().
  int serve(int port = 0, bool open_browser = false);
  // Binds and runs in a background thread; returns the port (tests).
  int start_background_server(int port = 0);
  void stop();
  httplib::Server& http() { return *http_; }

  // --- the watch (routes_watch.cpp, watch_state.h)
  WatchState& watch();
  // The cheap one-shot model of background jobs (the watch, facts, aliases, narration): created on
  // first use and reused; the bearer is asked before every call, the cost goes to add_carry.
  std::shared_ptr<responses::CheapModel> watch_llm();
  // The relay link's push of new watch cards to the phone; empty until the relay is wired.
  std::function<void(const json& cards)> relay_watch_push;
  // The index upkeep (null without background work).
  index_sync::IndexSync* index_upkeep() const { return index_sync_.get(); }
  // --- narration (routes_story.cpp)
  // The current story (the one running or the last one); replaced whole, never changed in place.
  std::atomic<std::shared_ptr<narration::Story>> story;
  using StoryDone = std::function<void(const std::shared_ptr<narration::Story>&)>;
  // Starts a story of a digest message (the previous running one is asked to stop) and makes it
  // current. With `error` set the story is created already ended in stage `error` and nothing
  // runs. `on_done` runs on the story's thread after the audio record was saved, while the state
  // is alive. `via`: listen, narrate, auto, schedule or phone; `surface`: mac or phone.
  std::shared_ptr<narration::Story> start_story(const std::string& conversation, const json& message,
                                                const std::string& error, StoryDone on_done,
                                                const std::string& via, const std::string& surface);
  double story_speed() const;       // config story_speed clamped to 0.8..1.4, default 1.15
  std::string story_mode() const;   // "story" or "podcast"
  json story_snapshot() const;      // null without a story
  // What a finished chat turn narrates: the saved digest message `msg` (null when the turn saved
  // none), whether it was cancelled, the error type of a failed turn (empty when it ended).
  void narrate_after_turn(const std::string& conv_id, const json& msg, bool narrate, bool cancelled,
                          const std::string& failure, const std::string& via);
  json features_cached() const;     // the feature map as last fetched, without a refresh

  // --- scheduled digests and shows (scheduled.cpp, routes_shows.cpp)
  std::shared_ptr<ShowsState> shows_state;  // the calendar rows the shows look at, cached
  // --- product metrics (routes_ops.cpp)
  bool metrics_on() const;          // config metrics_enabled, default true; no I/O
  json user_props() const;          // what the user has switched on, for some events
  std::string metrics_device();     // the installation identifier, created on first use
  // Hands the metrics sender its hooks into this state and records the launch.
  void start_metrics(bool sender);

 private:
  void load_conversations();
  void install_routes();
  int bind_local(int port);

  Options opt_;
  std::shared_ptr<Lifeline> life_ = std::make_shared<Lifeline>();
  std::filesystem::path static_dir_;
  std::mutex window_mu_;
  std::function<void()> window_show_;
  int lock_fd_ = -1;
  std::atomic<int> listen_fd_{-1};

  mutable std::mutex mu_;  // env, sources, status, busy_info, events, blocks, pending_open, features
  config::Env env_;
  std::map<std::string, std::shared_ptr<Source>> sources_;
  json status_ = json::object();
  json busy_info_;
  std::shared_ptr<EventQueue> events_;
  json turn_blocks_ = json::array();
  json pending_open_;
  json features_ = {{"realtime", false}, {"tts", false}};
  double features_at_ = 0;

  mutable std::mutex conv_mu_;
  // One lock per conversation file, held by save() from the copy to the rename, so that two
  // saves of one conversation land in the order of their copies.
  std::mutex save_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> save_locks_;
  std::map<std::string, json> conversations_;
  struct Folded {                 // lower-case title and message texts, for search
    std::string title;
    std::string texts;            // every message's text followed by a NUL
    std::vector<size_t> starts;   // where each message begins in `texts`
  };
  mutable std::map<std::string, Folded> folded_;
  std::uint64_t conv_gen_ = 0;                    // under conv_mu_: bumped by every change
  mutable std::uint64_t digest_gen_ = ~std::uint64_t(0);
  mutable json digest_cache_;  // under conv_mu_; dropped when a conversation changes
  const Folded& folded(const std::string& id, const json& c) const;

  mutable std::mutex confirm_mu_;
  std::map<std::string, std::shared_ptr<Waiter>> confirms_;
  std::map<std::string, json> confirm_answers_;
  json confirm_pending_;

  json capabilities_ = json::object();
  std::atomic<double> caps_checked_at_{0};

  mutable std::mutex agent_mu_;
  std::shared_ptr<Agent> agent_, running_;
  std::optional<std::string> current_;
  std::map<std::string, std::shared_ptr<Agent>> employee_carry_;   // under agent_mu_

  mutable std::mutex carry_mu_;
  double carry_ = 0;

  std::unique_ptr<index_sync::IndexSync> index_sync_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<httplib::Server> http_;
  std::thread server_thread_;

  std::once_flag watch_once_;
  std::shared_ptr<WatchState> watch_;
};

// Surface of a request: "phone" when X-Via is "phone", else "mac".
std::string surface(const httplib::Request& req);
// The JSON body of a request (empty object when there is none). A 400 with `detail` for
// malformed JSON, text that is not UTF-8, a body nested deeper than MAX_BODY_DEPTH, and any
// body that is not an object ([], null, a number, a string).
json body_json(const httplib::Request& req);
void reply_json(httplib::Response& res, const json& body, int status = 200);

}  // namespace kelvory::server
