#pragma once
// Route installers of each area; server.cpp calls every one of them once.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvory::server {
class State;

void install_core_routes(State& s, httplib::Server& svr);  // page, static files, conversations
void install_chat_routes(State& s, httplib::Server& svr);  // chat stream, stop, confirm
void install_status_routes(State& s, httplib::Server& svr);  // state, chats, connectors, settings, setup
void install_source_routes(State& s, httplib::Server& svr);  // cited messages, pictures, feedback, threads
void install_task_routes(State& s, httplib::Server& svr);    // the task panel
void install_project_routes(State& s, httplib::Server& svr);  // projects and their suggestions
void install_memory_routes(State& s, httplib::Server& svr);  // facts and people cards
// The answer of GET /api/tasks; with `mark` the panel's snapshot is stored afterwards.
std::string tasks_panel_text(State& s, bool mark);

// Version strings compared as tuples of integers; a malformed one is (0).
std::vector<long long> version_tuple(const std::string& v);
bool version_newer(const std::string& a, const std::string& b);  // a > b

}  // namespace kelvory::server
