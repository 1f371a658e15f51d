#pragma once
// The process around the server: log file, free port, server thread, waiting for the first
// answer, the window (where one exists) or the browser.
#include <filesystem>
#include <functional>
#include <string>

namespace kelvory::server {

class State;
struct Options;

inline constexpr long long LOG_ROTATE_BYTES = 5242880;

// Rotates logs/app.log (> LOG_ROTATE_BYTES) to app.1.log, then sends stdout and stderr to
// app.log with a start line. Failures leave the output where it was. Returns true when redirected.
bool open_log_file(const std::filesystem::path& logs_dir);
// Only the rotation step (tests).
void rotate_log(const std::filesystem::path& logs_dir);

// A free TCP port on 127.0.0.1.
int free_port();

// Asks http://127.0.0.1:port/ every 0.2 s (1 s limit each) until any HTTP answer or `limit_s`.
bool wait_for_server(int port, double limit_s = 30);

// A native window showing `url`; returns when the window closes. Provided by the window build.
using WindowRunner = std::function<int(State& state, const std::string& url)>;

// `kelvory` with no command: window when a runner is given and a display exists, else serve
// with the browser.
// `minimized`: the window starts hidden (without a window: no browser is opened); a second
// launch or a notification click shows it.
int run_app(const WindowRunner& window, bool minimized = false);
// `kelvory serve`. SIGTERM and SIGINT (Ctrl+C) end it at once: the running turn and the
// background passes are stopped, the state ends and app.lock is released; a second signal
// during that end terminates the process. `opt` is the state's (tests pass fake sources).
int run_serve(int port, bool open_browser);
int run_serve(int port, bool open_browser, Options opt);

// `kelvory update` (while no instance runs): installs the newer version the back-end offers into
// the running tree, keeping the previous one; with `rollback`, exchanges the tree and the kept
// previous version. Prints the reason and returns 1 when the tree cannot update itself.
int run_update_command(bool rollback);

}  // namespace kelvory::server
