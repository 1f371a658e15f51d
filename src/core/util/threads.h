#pragma once
// Named threads of the application and what each is doing, for the debug endpoint.
#include <functional>
#include <string>
#include <thread>

#include "core/util/json_store.h"

namespace kelvory::threads {

// Starts a detached thread with a name (visible in ps/top, first 15 bytes) registered with its
// start time; it leaves the registry when `fn` returns. Exceptions are logged as `name`.
void spawn(const std::string& name, std::function<void()> fn);

// A joinable thread, registered the same way.
std::thread start(const std::string& name, std::function<void()> fn);

// The calling thread records what it is doing now (a short phrase, never message text).
void activity(const std::string& what);

// Registers the calling thread (for threads started elsewhere: the server's own loop).
void name_current(const std::string& name);

// [{name, tid, started, activity, activity_at}] of the registered threads alive now; with
// `every_thread`, also the process's other threads (libraries, the HTTP pool) by their system
// name, with null times.
json list(bool every_thread = false);

}  // namespace kelvory::threads
