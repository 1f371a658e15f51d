#pragma once
// WhatsApp from an iPhone backup on the Connections screen (routes_wa_backup.cpp).
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kelvory::server {
class State;

void install_wa_backup_routes(State& s, httplib::Server& svr);
// The backup job and the container in use: {phase, code, detail, percent, folder, running,
// finished, tool, backup?: {device, name, at, encrypted}, schedule: {every_h, offered}}.
nlohmann::ordered_json wa_backup_state(State& s);
// Points the WhatsApp source at `dir` (stored as WHATSAPP_CONTAINER) and reopens it; an ApiError
// when the folder is unfit or the process environment fixes the setting (routes_status.cpp).
nlohmann::ordered_json use_whatsapp_container(State& s, const std::string& dir);

}  // namespace kelvory::server
