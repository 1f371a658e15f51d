#pragma once
// Route installers of each area; server.cpp calls every one of them once.
#include <httplib.h>

namespace kelvory::server {
class State;

void install_core_routes(State& s, httplib::Server& svr);  // page, static files, conversations
void install_chat_routes(State& s, httplib::Server& svr);  // chat stream, stop, confirm

}  // namespace kelvory::server
