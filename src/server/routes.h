#pragma once
// Route installers of each area; server.cpp calls every one of them once.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "connectors/registry.h"

namespace kelvory {
class Toolbox;
namespace loop {
class Agent;
}
}  // namespace kelvory

namespace kelvory::server {
class State;

void install_core_routes(State& s, httplib::Server& svr);  // page, static files, conversations
void install_chat_routes(State& s, httplib::Server& svr);  // chat stream, stop, confirm
void install_status_routes(State& s, httplib::Server& svr);  // state, chats, connectors, settings, setup
void install_source_routes(State& s, httplib::Server& svr);  // cited messages, pictures, feedback, threads
void install_task_routes(State& s, httplib::Server& svr);    // the task panel
void install_project_routes(State& s, httplib::Server& svr);  // projects and their suggestions
void install_memory_routes(State& s, httplib::Server& svr);  // facts and people cards
void install_integration_routes(State& s, httplib::Server& svr);  // business connections
// The Microsoft bearer for the analytics engine while signed in; null otherwise.
connectors::TokenProvider integration_token(State& s);
// support, crm, jira, velto as capability cards ({ok, detail, via}) from the registry.
nlohmann::ordered_json business_capabilities(State& s);
// The answer of GET /api/tasks; with `mark` the panel's snapshot is stored afterwards.
std::string tasks_panel_text(State& s, bool mark);

void install_calendar_routes(State& s, httplib::Server& svr);

void install_team_routes(State& s, httplib::Server& svr);  // the team screen: hire, fire, waiting lists
// The `employee` of a chat request when it names an active delegate role; "" otherwise.
std::string direct_employee(State& s, const nlohmann::ordered_json& body);
// After a chat turn: the employees' journal and, for an ordinary finished turn, the hiring offer.
void team_after_turn(State& s, Toolbox* tb, loop::Agent& agent, const std::string& direct,
                     double spend_before, const std::string& text);  // agenda, local events, calendar lines
// Status lines of the Exchange calendar and the system calendar store ({ok, detail}, ok null
// while checking), cached 300 s and rechecked in the background.
nlohmann::ordered_json calendar_status(State& s);
nlohmann::ordered_json maccal_status(State& s);
// Rows of the included system calendars for `days` local days from today + offset_days; empty
// when switched off or on any failure.
nlohmann::ordered_json mac_events(State& s, int offset_days = 0, int days = 1);
// The `calendar` and `maccal` rows of the connector list.
nlohmann::ordered_json calendar_connector_rows(State& s);
// A calendar switch was set: its line and the agenda's rows are forgotten; `maccal` turned on is
// rechecked at once, asking for access.
void calendar_switched(State& s, const std::string& name, bool on);
// A recheck of every connector: both lines forgotten, `maccal` (when on) rechecked asking for access.
void calendar_recheck_all(State& s);
// The merged agenda (local events, Exchange and system calendars) from yesterday to today + days;
// only the local events until the calendar routes are installed.
nlohmann::ordered_json agenda_rows(State& s, int days);

void install_watch_routes(State& s, httplib::Server& svr);  // watch cards: resolve, snooze, mute, send

// Version strings compared as tuples of integers; a malformed one is (0).
std::vector<long long> version_tuple(const std::string& v);
bool version_newer(const std::string& a, const std::string& b);  // a > b

void install_story_routes(State& s, httplib::Server& svr);  // narration: start, stop, audio files
// Asks the running story to stop (the state's end); true when one was running.
bool stop_story(State& s);
void install_phone_routes(State& s, httplib::Server& svr);  // phone pairing, link status, unpairing
void install_voice_routes(State& s, httplib::Server& svr);  // voice call session, tools, spend; dictation
// The `phone` block of /api/state: {paired, connected, phones, last_seen, last_error,
// last_error_at, lang} and, with `with_l10n`, the phone's strings as `l10n`.
nlohmann::ordered_json phone_state(State& s, bool with_l10n);
void install_show_routes(State& s, httplib::Server& svr);  // broadcasts, the phone's episode, digs

// `.env` in the data home with NAME set to `value` (quoted), every other line kept.
void write_dotenv_value(const std::string& name, const std::string& value);
void install_model_routes(State& s, httplib::Server& svr);  // the user's own model server: list, check
// /api/state with the own model server: `model_server` {url, api, has_key, model, summary_model,
// employee_model, warning, fixed}; `via` "own server", `model` and `priced` when it is in use.
void add_model_server_state(const std::map<std::string, std::string>& env, nlohmann::ordered_json& out);
// The `model_server` object of POST /api/settings: {url, key, api, model, summary_model,
// employee_model}, each optional; url "" turns the own server off. 400/409 with `detail`.
void save_model_server(State& s, const nlohmann::ordered_json& body);

void install_ops_routes(State& s, httplib::Server& svr);  // product metrics, self-update

}  // namespace kelvory::server
