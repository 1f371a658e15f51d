#pragma once
// The toolbox: the catalogue of tool schemas offered to the model, the tool sets of each kind of
// agent, dispatch of one call to the method that implements it, and the per-conversation state
// the tools share (open connectors, citation book, load cache). It also loads messages for the
// tools (the local index when fresh, the connectors otherwise), marks messages that address the
// user, and turns attachment references into local files.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_host.h"
#include "core/config.h"
#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::daa {
class Analytics;
}
namespace kelvory::loop {
class Agent;
}

namespace kelvory::tools {

namespace fs = std::filesystem;

inline constexpr size_t MAX_OUTPUT_CHARS = 60000;       // text a tool returns to the model
inline constexpr size_t SUMMARY_CHUNK_CHARS = 40000;    // piece of one chat's transcript to condense
inline constexpr double IDX_DIGEST_FRESH_H = 1.0 / 6;   // index freshness a digest requires
inline constexpr size_t SUMMARY_POOL = 6;               // chats condensed at once
inline constexpr size_t SUMMARY_AS_IS = 600;            // shorter renderings are not condensed
inline constexpr size_t SEND_MAX_CHARS = 4000;
inline constexpr size_t FILES_MAX = 5;                  // files opened, shown or read per call
inline constexpr size_t LIST_MAX_CHATS = 300;
inline constexpr size_t TEAMS_NARROW = 25;              // larger Teams selections: active chats only
inline constexpr size_t SEARCH_HITS_PER_CHAT = 40;
inline constexpr int SEARCH_AROUND = 3;
inline constexpr double SEMANTIC_MIN = 0.78;
inline constexpr std::string_view POC_PREFIX = "New POC submission";
inline constexpr const char* SENT_LOG = "sent_log.jsonl";
inline constexpr const char* ATTACHMENTS_DIR = "attachments";

// Extensions treated as pictures.
extern const std::vector<std::string> IMG_EXT;
// Extensions that open_attachment hands to the system viewer (documents and pictures).
extern const std::vector<std::string> OPENABLE_EXT;
// Tools offered in a realtime voice conversation.
extern const std::vector<std::string> VOICE_TOOL_NAMES;

// The catalogue of the tools built so far, in catalogue order.
const json& TOOLS();
// Employee tools by role key ({"analyst": <ask_analyst schema>}).
const json& EMPLOYEE_TOOLS();

// Tool sets over a catalogue (the toolbox passes TOOLS(); tests pass their own).
json select_main(const json& catalogue, const std::set<std::string>& active_roles);
json select_role(const json& catalogue, std::string_view role);
json select_voice(const json& main_set);

using Sources = std::map<std::string, std::shared_ptr<Source>>;

// Local files of an attachment reference ("wa:", "tg:", "mail:source:chat:msg" or "mail:<id>").
// Files written by this function stay inside DATA/attachments (a subfolder per message).
std::vector<fs::path> resolve_attachments(const Sources& sources, const std::string& ref,
                                          std::optional<int64_t> max_bytes = std::nullopt,
                                          const std::optional<std::vector<std::string>>& allowed_ext = std::nullopt,
                                          double timeout = 600);

// A sender-chosen file name reduced to a plain base name; empty when nothing safe is left
// ("", ".", "..", only folders).
std::string safe_name(std::string_view name);

// api_token=, token=, key=, password=, secret= values, Bearer/Basic credentials and the stored
// keys of the business connections replaced by "***" (connectors::sanitize).
std::string scrub(std::string_view text);
// prefix + ": " + type + ": " + the first 200 characters of the message, scrubbed.
std::string safe_err(std::string_view prefix, const std::exception& e);
// JSON text with non-ASCII kept; cut at MAX_OUTPUT_CHARS with a note.
std::string dump(const json& j);
// {"error": text} as the model reads it.
std::string err(std::string_view text);

// Opens a file in the user's default application.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual void open(const fs::path& file) = 0;
};
// `open` on macOS, `xdg-open` elsewhere, started from an argument vector; the result is not examined.
class SystemOpener : public FileOpener {
 public:
  void open(const fs::path& file) override;
};

}  // namespace kelvory::tools

namespace kelvory {

class GraphAuth;

class Toolbox : public ToolHost {
 public:
  using Confirm = std::function<std::optional<bool>(const std::string& question)>;
  using Progress = std::function<void(const std::string&)>;
  using Blocks = std::function<void(json)>;

  struct Options {
    Progress progress;                               // default: print the line
    Confirm confirm;                                 // default: no answer (nothing is sent)
    Blocks on_blocks;                                // default: nothing
    std::shared_ptr<tools::FileOpener> opener;       // default: SystemOpener
    // Fields the server sets.
    std::function<std::optional<std::string>()> display_name;  // Microsoft display name
    std::function<void(const std::string&)> on_join;          // a core role's tool was called
    std::optional<std::string> role_owner;                    // employee toolbox: its role key
    // The structured task checklist (the server's); null answer = not answered. Without it the
    // task tools ask a yes/no through `confirm`.
    std::function<json(const json& items)> confirm_tasks;
    // Product events (name, properties); nothing until product metrics exist.
    std::function<void(const std::string&, const json&)> on_metric;
    // The Microsoft sign-in of the calendar tools; empty or null: a new one sharing the token cache.
    std::function<std::shared_ptr<GraphAuth>()> graph;
    // The analytics engine client (the "engine" connection), or null: velto_query/velto_ask.
    std::shared_ptr<daa::Analytics> analytics;
    // The back-end (web search, known-problem base): base URL and the bearer of each request.
    std::optional<std::string> proxy_base;
    std::function<std::string()> token_provider;
    // Builds the employee agent of a delegate role (the analyst behind ask_analyst).
    std::function<std::shared_ptr<loop::Agent>(const std::string& role)> employee_factory;
  };

  // The sources as they are at this moment (the server hands its live map, so a connector
  // switched on or off reaches the next tool call of an open conversation).
  using SourcesFn = std::function<tools::Sources()>;

  // `cfg` must outlive the toolbox. A fixed set of sources (the terminal chat, tests).
  Toolbox(tools::Sources sources, config::Shared& cfg, Options opt = {});
  // Sources read anew at every use; loaded lists of a source that was replaced or switched off
  // are forgotten.
  Toolbox(SourcesFn sources, config::Shared& cfg, Options opt = {});
  ~Toolbox() override;

  // ToolHost
  json tool_schemas() const override { return tools::TOOLS(); }
  std::string dispatch(const std::string& name, const json& args) override { return call(name, args); }
  void progress(const std::string& line) override;
  void connect(Summarize summarize, std::function<bool()> cancelled) override;
  void start_question(int web_limit) override;
  json cites() const override { return cites_.refs(); }

  // Runs one tool; always returns text.
  std::string call(const std::string& name, const json& args);

  json tools_for_main(const std::set<std::string>& active_roles) const;
  json tools_for_role(std::string_view role) const;
  json tools_for_voice(const std::set<std::string>& active_roles) const;

  CiteBook& book() { return cites_; }
  // The current sources (a copy: the set may change between two calls).
  tools::Sources sources() const;
  std::set<std::string> used_roles, used_delegated;   // of the current turn; the server resets them
  int web_calls = 0, web_limit = 2;

  // Message loading (public for the server's digest jobs and for tests).
  using Names = std::optional<std::vector<std::string>>;
  using Ids = std::optional<std::set<std::string>>;
  std::vector<Message> _load(double days, const Names& sources = std::nullopt, const Ids& chat_ids = std::nullopt,
                             std::optional<int> tier = 1, bool transcribe = false);
  std::vector<Message> _load_for_digest(double days, const Names& sources = std::nullopt,
                                        const Ids& chat_ids = std::nullopt, std::optional<int> tier = 1);
  static double _days_from(const json& since, const json& days);
  void _mark_mentions(std::vector<Message>& messages);

  // The chat tools.
  std::string t_list_chats(const json& a);
  std::string t_fetch_messages(const json& a);
  std::string t_search_messages(const json& a);
  std::string t_summarize_chats(const json& a);
  std::string t_transcribe_voice(const json& a);
  std::string t_pending_mentions(const json& a);
  std::string t_open_attachment(const json& a);
  std::string t_send_message(const json& a);
  std::string t_show_attachment(const json& a);
  std::string t_read_attachment(const json& a);

  // The memory tools: digests and tasks (tools_memory.cpp).
  std::string t_last_digest(const json& a);
  std::string t_save_digest(const json& a);
  std::string t_digest_history(const json& a);
  std::string t_list_tasks(const json& a);
  std::string t_add_tasks(const json& a);
  std::string t_task_archive(const json& a);
  std::string t_close_task(const json& a);
  std::string t_link_task(const json& a);
  std::string t_update_task(const json& a);
  // Context cards, people cards and the facts registry (tools_memory.cpp).
  std::string t_recall(const json& a);
  std::string t_facts(const json& a);
  std::string t_money_report(const json& a);
  std::string t_remember(const json& a);
  std::string t_forget(const json& a);

  // The calendar tools (tools_calendar.cpp).
  std::string t_calendar_events(const json& a);
  std::string t_calendar_add(const json& a);
  std::string t_calendar_done(const json& a);

  // The business tools: helpdesk, CRM, tracker, analytics engine (tools_business.cpp).
  std::string t_support_tickets(const json& a);
  std::string t_crm_search(const json& a);
  std::string t_crm_deal(const json& a);
  std::string t_crm_pipeline(const json& a);
  std::string t_jira_issues(const json& a);
  std::string t_jira_search(const json& a);
  std::string t_velto_query(const json& a);
  std::string t_velto_ask(const json& a);

  // The recording tools: the local mirror of the voice recorder (tools_recordings.cpp).
  std::string t_list_recordings(const json& a);
  std::string t_search_recordings(const json& a);
  std::string t_recording_transcript(const json& a);

  // The team's tools: internet search and the known-problem base through the back-end, the
  // project submission register, the analyst employee (tools_team.cpp).
  std::string t_web_search(const json& a);
  std::string t_known_problems(const json& a);
  std::string t_poc_card(const json& a);
  std::string t_ask_analyst(const json& a);
  // Asks the employee of a delegate role (created on first use and kept for the conversation).
  std::string ask_employee(const std::string& role, const std::string& question);
  // Employee agents of this conversation by role key; the server carries them to the next
  // toolbox when the main agent is rebuilt. Any thread: a stop reads them while the turn's
  // worker may be adding one.
  using Employees = std::map<std::string, std::shared_ptr<loop::Agent>>;
  Employees employees() const;
  Employees take_employees();
  void set_employees(Employees e);
  // Replaces the blocks hook (the analyst's answer is collected for its card); returns the old one.
  Blocks swap_on_blocks(Blocks b);

  // Turn bookkeeping of the digest tools. The server clears `digest_saved` when a turn starts and
  // reads it when the turn ends; a failed or stopped turn discards the pending records it opened.
  void discard_pending_digests();
  // End of a successful turn: pending records opened by a turn that saved no digest and was not a
  // digest turn are discarded, so an ordinary question does not move the next digest's window.
  void end_turn(bool digest_turn);
  json digest_saved() const;   // {"at", "scope", "items": count} or null
  void clear_digest_saved();

 private:
  json cfg() const { return cfg_.snapshot(); }
  bool stopped() const { return cancelled_ && cancelled_(); }
  std::shared_ptr<Source> source(const std::string& name) const;
  std::optional<bool> ask(const std::string& question);
  using Loaded = std::shared_ptr<const std::vector<Message>>;
  Loaded _load_source(const std::string& name, double days, double since, const Ids& chat_ids,
                      std::optional<int> tier, bool transcribe);
  Loaded cached(const std::string& key);
  Loaded keep(const std::string& key, std::vector<Message>&& messages);
  std::optional<std::string> me_pattern_words();

  // Drops the loaded lists of every source whose object changed since the last look.
  void forget_replaced(const tools::Sources& now) const;

  SourcesFn sources_;
  config::Shared& cfg_;
  Options opt_;
  mutable std::mutex employees_mu_;
  Employees employees_;
  CiteBook cites_;
  Summarize summarize_;
  std::function<bool()> cancelled_;

  mutable std::mutex cache_mu_;
  mutable std::map<std::string, Loaded> cache_;   // loaded lists are never changed, only replaced
  mutable std::map<std::string, const Source*> seen_;  // under cache_mu_: the objects the cache came from
  struct MePattern;
  std::once_flag me_once_;
  std::shared_ptr<MePattern> me_;

  std::once_flag poc_once_;
  std::shared_ptr<const std::vector<json>> poc_msgs_;   // the submission chat, oldest first
  std::string poc_error_;

  mutable std::mutex digest_mu_;
  std::vector<std::filesystem::path> pending_digests_;   // opened by last_digest in this turn
  json digest_saved_;                       // set by save_digest in this turn
};

}  // namespace kelvory
