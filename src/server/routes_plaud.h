#pragma once
// The voice recorder's recordings on the server (routes_plaud.cpp): the connector actions, the
// diagnostics and the page's listing; the `plaud` block of /api/state; the scheduler's hourly
// autosync step. One syncing flag per state is shared by the sync action and the autosync.
#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kelvory::server {
class State;

inline constexpr double PLAUD_AUTOSYNC_S = 3600;  // the autosync period

void install_plaud_routes(State& s, httplib::Server& svr);
// {connected} and, when connected, files, last_sync ("HH:MM", "" when never), syncing; the
// mirror's keys are left out when it cannot be read.
nlohmann::ordered_json plaud_state(State& s);
// Starts a sync on its own thread unless one runs, less than PLAUD_AUTOSYNC_S passed since the
// last autosync start, or the recorder is not signed in.
void plaud_autosync_tick(State& s);
// A sync of this state runs now.
bool plaud_syncing(State& s);

}  // namespace kelvory::server
