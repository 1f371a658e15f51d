/*
 * Runs the message index's background work on tracked worker threads. `autosync_tick` starts a
 * sync when one is due and allowed, and that sync then runs `extras`. `extras` runs a series of
 * follow-up passes: history backfill, attachments, voice transcription, text-index merging,
 * embeddings and facts. Two flags keep the work from overlapping, and both are taken by
 * compare-exchange without waiting: `running_` belongs to each instance and covers the sync, while
 * `g_extras` is shared by the whole process and covers the extras. `stop()` only sets `stop_`,
 * which the code checks between steps.
 */
#include "automation/index_sync.h"

#include <pthread.h>

#include <chrono>

#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"

namespace kelvory::index_sync {
namespace {

std::atomic<bool> g_extras{false};  // the process-wide extras lock, taken without waiting

// Gives an empty string when there are no errors; for {"a","b"} it gives ", ошибки: a, b", which
// is added to the end of a log line.
std::string errors_suffix(const std::vector<std::string>& errors) {
  return errors.empty() ? std::string() : ", ошибки: " + text::join(errors, ", ");
}

}  // namespace

bool extras_running() { return g_extras; }

IndexSync::IndexSync(Deps deps) : deps_(std::move(deps)) {}

// Workers capture `this`, so every worker must be joined before the members go away; `stop_` lets
// running workers skip their remaining steps.
IndexSync::~IndexSync() {
  stop();
  wait();
}

void IndexSync::stop() { stop_ = true; }

// Only the caller whose compare-exchange succeeds sets `last_start_`, so the autosync interval is
// measured from the last sync that actually started.
bool IndexSync::begin(double now) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return false;
  last_start_ = now;
  return true;
}

void IndexSync::end() { running_ = false; }

// Finished workers are joined and removed before a new one is added, so the list holds only live
// or recently finished threads. `done` is set after `body` returns, so joining a worker marked
// done does not block for long.
void IndexSync::spawn(const char* name, std::function<void()> body) {
  std::lock_guard lock(workers_mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::string thread_name(name);
  std::thread t([body = std::move(body), done, thread_name] {
    pthread_setname_np(pthread_self(), thread_name.c_str());
    body();
    *done = true;
  });
  workers_.push_back(Worker{std::move(t), done});
}

void IndexSync::wait() {
  std::vector<Worker> ws;
  {
    std::lock_guard lock(workers_mu_);
    // The list is swapped out so that the joins below run without holding `workers_mu_`; a worker
    // spawned after the swap is not joined by this call.
    ws.swap(workers_);
  }
  for (auto& w : ws)
    if (w.thread.joinable()) w.thread.join();
}

bool IndexSync::autosync_tick() {
  if (stop_) return false;
  double now = timefmt::now();
  // The cheap checks come first. `begin` is called last so that `running_` is claimed only when
  // every condition has passed.
  if (now - last_start_ < AUTOSYNC_EVERY_S || running_ || extras_running()) return false;
  if (deps_.busy && deps_.busy()) return false;
  auto sources = deps_.sources ? deps_.sources() : msg_index::Sources{};
  if (sources.empty()) return false;
  json cfg = deps_.cfg ? deps_.cfg->snapshot() : json::object();
  bool signed_in = deps_.signed_in && deps_.signed_in();
  // Without a sign-in, a sync runs only after the EULA has been accepted.
  if (!signed_in && !config::eula_accepted(cfg)) return false;
  if (!begin(now)) return false;
  spawn("index-sync", [this, sources = std::move(sources), cfg = std::move(cfg), signed_in] {
    try {
      log::info("index: autosync start");
      std::optional<std::string> name;
      if (signed_in && deps_.display_name) name = deps_.display_name();
      auto st = msg_index::sync(sources, cfg, name, {}, cancelled());
      log::info("index: autosync done +{}", st.added);
      if (st.added > 0 || !st.errors.empty()) log::info("msg index: +{}{}", st.added, errors_suffix(st.errors));
      if (!stop_) extras(name);
    } catch (const std::exception& e) {
      log::failure("msg index sync", e);
    }
    // This sits outside the try, so `running_` is cleared even when the sync throws a
    // std::exception.
    end();
  });
  return true;
}

bool IndexSync::extras(const std::optional<std::string>& display_name) {
  if (stop_) return false;
  bool expected = false;
  // Returns false immediately if another thread in the process is already running extras.
  if (!g_extras.compare_exchange_strong(expected, true)) return false;
  // Its destructor clears `g_extras` on every exit path, thrown exceptions included.
  struct Release {
    ~Release() { g_extras = false; }
  } release;
  auto t0 = std::chrono::steady_clock::now();
  log::info("index: extras start");
  json cfg = deps_.cfg ? deps_.cfg->snapshot() : json::object();
  auto sources = deps_.sources ? deps_.sources() : msg_index::Sources{};
  auto to_log = [](const std::string& line) { log::info("{}", line); };

  try {
    if (msg_index::history_pending()) {
      auto st = msg_index::backfill_history(sources, cfg, display_name, to_log, cancelled());
      log::info("msg index: история +{}{}", st.added, errors_suffix(st.errors));
    }
    if (!stop_) {
      int n = msg_index::index_attachments(sources, msg_index::ATT_PER_RUN, cancelled());
      if (n > 0) log::info("msg index: вложений +{}", n);
    }
    if (!stop_) {
      int n = msg_index::transcribe_voices(sources, cfg, msg_index::VOICE_PER_RUN, cancelled());
      if (n > 0) log::info("msg index: голосовых +{}", n);
    }
  } catch (const std::exception& e) {
    log::failure("index extras", e);
  }

  // Writers leave the text index's segments unmerged and large write-ahead logs in place;
  // folding them is this pass's work.
  try {
    int steps = stop_ ? 0 : msg_index::tidy(msg_index::MERGE_MAX_STEPS, cancelled());
    if (steps > 0) log::info("index: text index merged in {} steps", steps);
  } catch (const std::exception& e) {
    log::failure("index tidy", e);
  }

  try {
    if (auto emb = msg_index::embedder()) {
      // The model is downloaded only when `ready` reports it missing; `embed_pending` still runs
      // afterwards.
      if (emb->ready && !emb->ready() && emb->download && emb->download(to_log)) log::info("embed: модель e5 скачана");
      int n = stop_ ? 0 : msg_index::embed_pending(msg_index::EMBED_PER_RUN, to_log, cancelled());
      if (n > 0) log::info("msg index: смысл +{}", n);
    }
  } catch (const std::exception& e) {
    log::failure("embed", e);
  }

  try {
    if (deps_.facts) {
      config::Env env = deps_.env ? deps_.env() : config::Env{};
      // Facts need a base URL plus either a signed-in user or an API key.
      bool reachable = (deps_.signed_in && deps_.signed_in()) || !config::get(env, "BREVANT_API_KEY").empty();
      if (!stop_ && !config::get(env, "BREVANT_BASE_URL").empty() && reachable) deps_.facts(display_name);
    }
  } catch (const std::exception& e) {
    log::failure("facts", e);
  }

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  log::info("index: extras done {:.0f}s", secs);
  return true;
}

void IndexSync::start_extras(const std::optional<std::string>& display_name) {
  // Does not touch `running_`, so it can overlap a sync; `g_extras` still allows only one extras
  // pass at a time.
  spawn("index-extras", [this, display_name] { extras(display_name); });
}

}  // namespace kelvory::index_sync
