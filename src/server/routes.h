#pragma once
// Route installers of each area; server.cpp calls every one of them once.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "connectors/registry.h"

namespace kelvory::server {
class State;

void install_core_routes(State& s, httplib::Server& svr);  // page, static files, conversations
void install_chat_routes(State& s, httplib::Server& svr);  // chat stream, stop, confirm
void install_status_routes(State& s, httplib::Server& svr);  // state, chats, connectors, settings, setup
void install_source_routes(State& s, httplib::Server& svr);  // cited messages, pictures, feedback, threads
void install_task_routes(State& s, httplib::Server& svr);    // the task panel
void install_integration_routes(State& s, httplib::Server& svr);  // business connections
// The Microsoft bearer for the analytics engine while signed in; null otherwise.
connectors::TokenProvider integration_token(State& s);
// support, crm, jira, velto as capability cards ({ok, detail, via}) from the registry.
nlohmann::ordered_json business_capabilities(State& s);
// The answer of GET /api/tasks; with `mark` the panel's snapshot is stored afterwards.
std::string tasks_panel_text(State& s, bool mark);

// Version strings compared as tuples of integers; a malformed one is (0).
std::vector<long long> version_tuple(const std::string& v);
bool version_newer(const std::string& a, const std::string& b);  // a > b

}  // namespace kelvory::server
