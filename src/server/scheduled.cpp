/*
 * Runs the agent-driven jobs of the scheduler pass (the morning digest, the timed shows and the
 * Monday money review) and answers the phone's request for a fresh episode. Each tick reads a
 * configuration snapshot and checks its gates, then takes the busy lock without waiting. It
 * records the day or slot as done in the configuration, and only then opens a new conversation and
 * runs the agent. run_digest builds the assistant message with its blocks, digest record and
 * citations, saves it, and then either starts narration or calls digest_ready directly.
 * digest_ready finds that message again by its timestamp, notifies and pushes to the relay.
 * request_digest reuses the newest digest while it is still fresh; otherwise it runs auto_digest
 * on a spawned thread that holds the busy guard until the digest ends.
 */
#include "ops/metrics.h"
#include "server/scheduled.h"

#include <cmath>

#include "automation/shows.h"
#include "core/config.h"
#include "core/i18n.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/timefmt.h"
#include "memory/facts.h"
#include "agent/loop.h"
#include "agent/tools.h"
#include "automation/index_sync.h"
#include "automation/narration.h"
#include "automation/scheduler.h"
#include "memory/msg_index.h"
#include "relay/relay_link.h"
#include "server/notify.h"
#include "server/routes.h"
#include "server/routes_plaud.h"
#include "server/server.h"
#include "server/watch_state.h"

namespace kelvory::server {

namespace {

// Offset added to the morning time: with morning_at 08:30 the review is due on Monday at 08:35.
constexpr double MONEY_WEEKLY_DELAY_S = 5 * 60;

// "HH:MM" -> seconds after midnight, or nullopt.
std::optional<int> hhmm(const std::string& s) {
  // Only the exact form of two digits, a colon and two digits passes: "9:05" and "09:05:00" both
  // give nullopt.
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (int i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  // Example: "07:45" gives h 7 and m 45, so 7*3600 + 45*60 = 27900; "24:00" fails the range check
  // above.
  return h * 3600 + m * 60;
}

// A product event of a scheduled job (recorded on the desktop's surface).
void metric(State&, const std::string& name, const json& props) { metrics::track_at("mac", name, props); }

// An absent key and a non-string value both yield an empty string, which morning_tick treats as
// switched off.
std::string cfg_str(const json& cfg, const char* key) {
  auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : "";
}

// Matches an assistant message whose digest field is present and not null; request_digest uses it
// to find the newest digest over all conversations.
bool has_digest(const json& m) {
  return m.is_object() && m.value("role", "") == "assistant" && m.contains("digest") && !m["digest"].is_null();
}

// morning and phone have titles of their own; any other label (a slot or a calendar window) is
// shown through shows::label_text inside the show_title text.
std::string digest_title(const std::string& label) {
  if (label == "morning") return i18n::t("digest_auto_title");
  if (label == "phone") return i18n::t("digest_phone_title");
  return i18n::t("show_title", {{"at", shows::label_text(label)}});
}

// The running agent is forgotten however the digest ends.
struct RunningReset {
  State& s;
  // Destroyed when run_digest returns and also while an exception from agent->ask unwinds, so the
  // running agent is cleared on both paths.
  ~RunningReset() { s.set_running(nullptr); }
};

// The notification body: the first non-empty line without leading and trailing "#", "*" and
// spaces, at most 120 characters.
std::string ready_body(const std::string& answer) {
  size_t i = 0;
  // i may equal the size, so a trailing empty line is also examined; each round moves past one
  // newline, so the loop ends after the last line.
  while (i <= answer.size()) {
    size_t j = answer.find('\n', i);
    if (j == std::string::npos) j = answer.size();
    std::string line = answer.substr(i, j - i);
    // Example: "## Summary **" trims to "Summary"; a line made only of marks and spaces gives npos
    // and the next line is tried.
    size_t a = line.find_first_not_of("#* \t\r"), b = line.find_last_not_of("#* \t\r");
    if (a != std::string::npos) return text::cut(line.substr(a, b - a + 1), 120, "");
    i = j + 1;
  }
  // An empty answer, or one made only of blank or mark-only lines, gives an empty body.
  return "";
}

}  // namespace

std::optional<double> money_weekly_due_at(const json& cfg, double now) {
  // morning_at is read only when it is a string; a missing or malformed value falls back to 09:00
  // below.
  std::string at = cfg.is_object() && cfg.contains("morning_at") && cfg["morning_at"].is_string()
                       ? cfg["morning_at"].get<std::string>()
                       : "";
  auto secs = hhmm(at);
  if (!secs) secs = 9 * 3600;
  const std::string today = timefmt::local_date(now);
  // This week's Monday, or last week's when today is a Monday whose review spilled into Tuesday.
  for (int back = 0; back < 7; ++back) {
    std::string day = timefmt::local_date(now - back * 86400.0);
    // Walks back from today towards the latest Monday: back 0 is today itself, back 1 is
    // yesterday.
    if (timefmt::local(now - back * 86400.0, "%u") != "1") continue;
    auto due = shows::local_moment(day, long(*secs + MONEY_WEEKLY_DELAY_S));
    // The due moment must fall on today's date: with morning_at 23:58 the Monday moment is Tuesday
    // 00:03, which is found on Tuesday with back 1.
    if (due && timefmt::local_date(*due) == today && now >= *due) return due;
    // Only the nearest Monday counts. On a Monday before the due time the walk goes on, but it
    // meets no other Monday within six days, so the result is nullopt.
    if (back > 0) break;
  }
  return std::nullopt;
}

void money_weekly_tick(State& s) {
  json cfg = s.cfg.snapshot();
  // Only an explicit false switches the review off; a missing key leaves it on.
  if (cfg.contains("money_weekly") && cfg["money_weekly"] == false) return;
  if (!config::eula_accepted(cfg)) return;
  const double now = timefmt::now();
  if (!money_weekly_due_at(cfg, now)) return;
  const std::string today = timefmt::local_date(now);
  // last_money_weekly holds the local date of the last run, so a second pass on the same day
  // returns here.
  if (cfg.value("last_money_weekly", "") == today) return;
  if (!s.has_credentials()) return;
  // A count below 1 means no facts are registered, so there is nothing for the review to read.
  if (facts::count() < 1) return;
  if (!s.busy.try_acquire()) return;  // a turn runs: the next pass retries
  BusyGuard guard(&s.busy);
  const std::string title = i18n::t("money_auto_title");
  s.busy_set(std::nullopt, "schedule", title);
  // The day is saved before the turn runs, so a review that fails or is cancelled is not retried
  // that day.
  s.cfg.update_and_save([&](json& c) { c["last_money_weekly"] = today; });

  // Each review gets a freshly made agent and a new conversation, which is made current.
  s.drop_agent();
  auto agent = s.make_agent();
  json conv = s.new_conversation();
  const std::string id = conv["id"].get<std::string>();
  s.set_current(id);
  const std::string request = i18n::t("money_auto_request");
  s.update_conversation(id, [&](json& c) {
    c["title"] = title;
    c["messages"].push_back({{"role", "user"}, {"text", request}, {"ts", timefmt::now()}});
  });
  s.busy_set(id, "schedule", title);
  s.set_running(agent);
  // The turn keeps its blocks and citations with the answer, saves, and releases the lock.
  s.run_turn(std::move(guard), agent, id, request, "schedule", false);

  std::string answer;
  // The answer is read back from the stored conversation: only a final assistant message without
  // the incomplete mark counts.
  if (auto c = s.conversation(id); c && c->contains("messages") && !(*c)["messages"].empty()) {
    const json& last = (*c)["messages"].back();
    if (last.value("role", "") == "assistant" && !last.contains("incomplete")) answer = last.value("text", "");
  }
  if (answer.empty()) {
    log::warn("money weekly: the review gave no answer");
    return;
  }
  // The body is the answer cut to 120 characters, and conversation_id lets the notification open
  // the review's conversation.
  notify::notify(i18n::t("money_ready"), text::cut(answer, 120, ""), {{"conversation_id", id}});
}

// ---------------------------------------------------------------- the pass

void register_scheduled(State& s, scheduler::Scheduler& sched) {
  // Capability cards (the business connections, the knowledge base) rechecked every 5 minutes.
  sched.add("caps tick", [&s, last = timefmt::now()]() mutable {
    // last starts at registration time, so the first check runs CAPS_TICK_S after start and not at
    // once.
    if (timefmt::now() - last < CAPS_TICK_S) return;
    last = timefmt::now();
    s.check_capabilities();
  });
  sched.add("plaud autosync", [&s] { plaud_autosync_tick(s); });
  sched.add("msg index", [&s] {
    // index_upkeep may return null, and the step is skipped then.
    if (auto* upkeep = s.index_upkeep()) upkeep->autosync_tick();
  });
  sched.add("morning digest", [&s] { morning_tick(s); });
  sched.add("money weekly", [&s] { money_weekly_tick(s); });
  sched.add("shows", [&s] { shows_tick(s); });
  sched.add("watch", [&s] { watch_tick(s); });
}

// ---------------------------------------------------------------- morning digest and shows

void morning_tick(State& s) {
  json cfg = s.cfg.snapshot();
  const std::string at = cfg_str(cfg, "morning_at");
  // An empty morning_at switches the morning digest off.
  if (at.empty() || !config::eula_accepted(cfg)) return;
  const double now = timefmt::now();
  const std::string today = timefmt::local_date(now);
  // local_hhmm turns today's date and the HH:MM text into a moment; nullopt, when the moment
  // cannot be built, skips the day.
  auto due = shows::local_hhmm(today, at);
  if (!due || now < *due) return;
  if (cfg_str(cfg, "last_auto_digest") == today) return;
  if (!s.has_credentials()) return;
  if (!s.busy.try_acquire()) return;  // a turn runs: the next pass retries
  BusyGuard guard(&s.busy);
  // The busy info is set before the conversation exists, so it has no id; run_digest sets it again
  // with the id.
  s.busy_set(std::nullopt, "schedule", i18n::t("digest_auto_title"));
  s.cfg.update_and_save([&](json& c) { c["last_auto_digest"] = today; });
  // auto_digest catches the digest's failures, and the guard releases the lock when this function
  // returns.
  auto_digest(s, "morning", "morning digest");
}

json show_calendar_rows(State& s) {
  const double now = timefmt::now();
  auto& keep = *s.shows_state;
  {
    std::lock_guard lock(keep.mu);
    // rows_at -1 marks an empty cache; within CALENDAR_CACHE_S of the last read the kept rows are
    // returned.
    if (keep.rows_at >= 0 && now - keep.rows_at < shows::CALENDAR_CACHE_S) return keep.rows;
  }
  // The agenda is read with the mutex released; the rows and their time are then stored together
  // under it.
  json rows = agenda_rows(s, 1);
  std::lock_guard lock(keep.mu);
  keep.rows = rows;
  keep.rows_at = now;
  return rows;
}

void shows_tick(State& s) {
  json cfg = s.cfg.snapshot();
  if (!config::eula_accepted(cfg) || !s.has_credentials()) return;
  const double now = timefmt::now();
  // due_slot gives the slot to run now, if any, and the slots that have passed and will not run.
  shows::Due due = shows::due_slot(cfg, now);
  if (!due.missed.empty()) {
    // Of no use any more (a 13:00 show at 18:30), or older than a slot that runs now.
    s.cfg.update_and_save([&](json& c) {
      // Every missed slot is marked done with the current time, all in one saved update.
      for (const auto& l : due.missed) shows::mark_done(c, l, now);
    });
    log::info("shows: {} slot(s) skipped", due.missed.size());
  }
  std::optional<std::string> label = due.label;
  // The calendar window is checked only when no regular slot is due and show_on_calendar is
  // exactly true.
  if (!label && cfg.contains("show_on_calendar") && cfg["show_on_calendar"] == true)
    label = shows::calendar_window(cfg, show_calendar_rows(s), now);
  if (!label) return;
  // Nothing is recorded as done until the lock is held.
  if (!s.busy.try_acquire()) return;
  BusyGuard guard(&s.busy);
  s.busy_set(std::nullopt, "schedule", digest_title(*label));
  s.cfg.update_and_save([&](json& c) { shows::mark_done(c, *label, now); });
  auto_digest(s, *label, "shows");
}

// ---------------------------------------------------------------- the automatic digest

namespace {

void run_digest(State& s, const std::string& label) {
  // A phone label tags the busy info, metrics and story as phone; every other label counts as a
  // scheduled run on the desktop surface.
  const bool phone = label == "phone";
  const std::string via = phone ? "phone" : "schedule";
  const std::string where = phone ? "phone" : "mac";
  const double started = timefmt::now();
  s.drop_agent();
  auto agent = s.make_agent();
  json conv = s.new_conversation();
  const std::string id = conv["id"].get<std::string>();
  s.set_current(id);
  const std::string title = digest_title(label);
  s.update_conversation(id, [&](json& c) {
    c["title"] = title;
    // show records the label and the start time; request_digest later reads show.at as the start
    // of the digest's conversation.
    c["show"] = {{"label", label}, {"at", started}};
  });
  metric(s, "digest_started",
         {{"surface", where}, {"trigger", phone ? "phone" : "schedule"}, {"format", s.story_mode()}});
  s.busy_set(id, via, title, "digest");
  const std::string request = i18n::t("digest_auto_request");
  s.update_conversation(id, [&](json& c) {
    c["messages"].push_back({{"role", "user"}, {"text", request}, {"ts", timefmt::now()}});
  });
  // Saved with only the request, so the conversation is on disk while the agent works.
  s.save(id);
  // The blocks and the toolbox's saved-digest record are cleared, so only what this turn produces
  // ends up in the message.
  s.clear_turn_blocks();
  // dynamic_cast yields null when the toolbox is another ToolHost; the digest-log steps are then
  // skipped.
  auto* tb = dynamic_cast<Toolbox*>(&agent->toolbox());
  if (tb) tb->clear_digest_saved();
  s.set_running(agent);
  RunningReset reset{s};

  std::string answer;
  try {
    answer = agent->ask(request, loop::DIGEST_TOOL_TURNS, std::string("medium"));
  } catch (...) {
    if (tb) tb->discard_pending_digests();  // the next digest's window starts at the last good one
    // Rethrown to auto_digest, which logs the failure and notifies it.
    throw;
  }
  // A cancelled digest keeps the request but adds no assistant message and sends no notification.
  if (agent->cancelled()) {
    if (tb) tb->discard_pending_digests();
    log::info("{}: the digest was stopped", phone ? "phone digest" : "scheduler");
    return;
  }
  // A blank answer is replaced by the empty_answer text, so the stored message always has text.
  if (text::strip(answer).empty()) answer = i18n::t("empty_answer");
  json msg = {{"role", "assistant"}, {"text", answer}, {"ts", timefmt::now()}};
  if (std::string cut = agent->incomplete(); !cut.empty()) msg["incomplete"] = cut;
  json blocks = s.turn_blocks();
  if (!blocks.empty()) msg["viz"] = blocks;
  // digest holds what the toolbox recorded as saved during this turn; has_digest and
  // State::last_digest later look for it.
  json saved = tb ? tb->digest_saved() : json(nullptr);
  if (!saved.is_null()) msg["digest"] = saved;
  // cites_of is set in State's constructor to the toolbox's cites; only a non-empty object is
  // stored.
  if (s.cites_of) {
    json cites = s.cites_of(agent->toolbox());
    if (cites.is_object() && !cites.empty()) msg["cites"] = cites;
  }
  s.update_conversation(id, [&](json& c) { c["messages"].push_back(msg); });
  s.save(id);
  if (tb) tb->end_turn(true);
  // ok in the metric is true only when the turn saved a digest record.
  metric(s, "digest_done", {{"duration", metrics::secs_bucket(timefmt::now() - started)}, {"ok", !saved.is_null()}});

  // The message's timestamp is its key: digest_ready finds the message again by it.
  const double ts = msg["ts"].get<double>();
  bool narrate = false;
  if (!saved.is_null()) {
    json f = s.features_cached();
    bool speech = f.is_object() && f.value("tts", false) == true;
    bool audio_auto = s.cfg.read([](const json& c) { return config::read_bool(c, "digest_audio_auto", true); });
    // Example: morning with tts on and digest_audio_auto true narrates, and morning with either
    // one off does not; a slot or phone label narrates whenever a digest was saved. No saved
    // digest means no narration.
    narrate = (audio_auto && speech) || label != "morning";
  }
  if (narrate) {
    // digest_ready runs as the story's callback, with the story; id, ts and label are copied into
    // the lambda, and only s is captured by reference.
    s.start_story(
        id, msg, "",
        [&s, id, ts, label](const std::shared_ptr<narration::Story>& st) { digest_ready(s, id, ts, label, st); }, via,
        where);
  } else {
    digest_ready(s, id, ts, label, nullptr);
  }
}

}  // namespace

void auto_digest(State& s, const std::string& label, const std::string& context) {
  try {
    // Only std::exception is caught; its type and message go into the failure notification, cut to
    // 120 characters.
    run_digest(s, label);
  } catch (const std::exception& e) {
    log::failure(context, e);
    notify::notify(i18n::t("digest_failed"), text::cut(std::string(error_type(e)) + ": " + e.what(), 120, ""));
  }
}

void digest_ready(State& s, const std::string& conv_id, double msg_ts, const std::string& label,
                  const std::shared_ptr<narration::Story>& story) {
  if (story && story->snapshot().value("stage", "") == "stopped") return;  // the user stopped it
  auto conv = s.conversation(conv_id);
  if (!conv) return;
  json msg;
  // The last assistant message whose ts lies within a millisecond of msg_ts is taken.
  for (const json& m : (*conv)["messages"])
    if (m.value("role", "") == "assistant" && m.contains("ts") && m["ts"].is_number() &&
        std::abs(m["ts"].get<double>() - msg_ts) < 0.001)
      msg = m;
  // With no matching message, nothing is notified or pushed.
  if (!msg.is_object()) return;
  const json audio = msg.contains("audio") && msg["audio"].is_object() ? msg["audio"] : json(nullptr);
  const double seconds = audio.is_object() && audio.contains("seconds") && audio["seconds"].is_number()
                             ? audio["seconds"].get<double>()
                             : 0;
  const bool play = audio.is_object();
  // Example: 150 s of audio gives mm 2, and 30 s gives mm 1 through the max with 1; no audio, or 0
  // s, uses the plain digest_ready title.
  std::string title = seconds > 0 ? i18n::t("digest_ready_audio", {{"mm", std::max(1, int(seconds / 60))}})
                                   : i18n::t("digest_ready");
  // The final argument is true only for digests the phone asked for.
  notify::notify(title, ready_body(msg.value("text", "")), {{"conversation_id", conv_id}, {"play", play}},
                 label == "phone");
  // A relay failure is only logged, and the local notification already sent stands.
  try {
    if (s.relay)
      s.relay->push_digest({{"conversation_id", conv_id},
                            {"story_id", audio.is_object() ? audio.value("story_id", "") : ""},
                            {"seconds", seconds},
                            {"ts", msg_ts},
                            {"requested", label == "phone"}});
  } catch (const std::exception& e) {
    log::failure("relay push", e);
  }
}

// ---------------------------------------------------------------- the phone's episode

double digest_eta(State& s) {
  // shows::eta visits the conversations through each_conversation, which holds the conversation
  // lock during the visit.
  return shows::eta([&s](const shows::Visit& v) { s.each_conversation(v); });
}

json request_digest(State& s) {
  // refused reports running when the holder of the lock is a digest (label digest), and busy
  // otherwise, together with the public busy info.
  auto refused = [&s]() -> json {
    json info = s.busy_info();
    bool digest = info.is_object() && info.value("label", "") == "digest";
    return {{"status", digest ? "running" : "busy"}, {"busy", s.busy_public()}};
  };
  // Checked first, so a held lock is answered at once without scanning the conversations.
  if (s.busy.held()) return refused();

  // The newest digest of all conversations, and when its conversation started.
  std::string conv_id;
  json msg;
  // best -1 lets the first digest with any non-negative ts win; among equal timestamps the first
  // one met is kept.
  double start = 0, best = -1;
  s.each_conversation([&](const json& c) {
    if (!c.contains("messages") || !c["messages"].is_array()) return;
    for (const json& m : c["messages"]) {
      if (!has_digest(m) || !m.contains("ts") || !m["ts"].is_number()) continue;
      double ts = m["ts"].get<double>();
      if (ts <= best) continue;
      best = ts;
      conv_id = c.value("id", "");
      msg = m;
      // start defaults to the digest's own ts. show.at takes precedence over it; otherwise start
      // is the last user message, in message order, whose ts is not after the digest.
      start = ts;
      if (c.contains("show") && c["show"].is_object() && c["show"].contains("at") && c["show"]["at"].is_number()) {
        start = c["show"]["at"].get<double>();
      } else {
        for (const json& u : c["messages"])
          if (u.value("role", "") == "user" && u.contains("ts") && u["ts"].is_number() && u["ts"].get<double>() <= ts)
            start = u["ts"].get<double>();
      }
    }
  });
  if (!conv_id.empty()) {
    const double now = timefmt::now();
    const double ts = msg["ts"].get<double>();
    // A digest younger than DIGEST_FRESH_S is reused as it is.
    bool fresh = now - ts < shows::DIGEST_FRESH_S;
    if (!fresh) {
      try {
        // Nothing new in the work chats since the digest's conversation began.
        fresh = msg_index::last_sync() > ts && msg_index::count_since(start, msg_index::Tiers{1}, s.cfg.snapshot()) == 0;
      } catch (const std::exception& e) {
        // An index error leaves fresh false, so a new digest is made.
        log::failure("phone digest", e);
      }
    }
    if (fresh) {
      json last = {{"conversation_id", conv_id},
                   {"ts", ts},
                   {"at", msg["digest"].is_object() && msg["digest"].contains("at") ? msg["digest"]["at"] : json(nullptr)},
                   {"audio", msg.contains("audio") ? msg["audio"] : json(nullptr)}};
      // With audio already attached, the phone gets the episode straight away.
      if (msg.contains("audio") && msg["audio"].is_object()) return {{"status", "fresh"}, {"last_digest", last}};
      // When a story for the same conversation is still running, the answer is running and no
      // second story starts.
      if (auto st = s.story.load(); st && st->conversation_id == conv_id && st->running())
        return {{"status", "running"}, {"last_digest", last}};
      // Without audio, narration of the existing digest starts, with digest_ready under the phone
      // label as its callback.
      s.start_story(
          conv_id, msg, "",
          [&s, conv_id, ts](const std::shared_ptr<narration::Story>& st) { digest_ready(s, conv_id, ts, "phone", st); },
          "phone", "phone");
      // eta_s here is the fixed narration estimate, not the learned digest_eta.
      return {{"status", "running"}, {"last_digest", last}, {"eta_s", int(shows::ETA_NARRATION_S)}};
    }
  }

  // The lock may have been taken since the held() check, so acquiring it can still fail here.
  if (!s.busy.try_acquire()) return refused();
  // The guard is shared so the spawned thread can hold it; release() after auto_digest frees the
  // lock.
  auto guard = std::make_shared<BusyGuard>(&s.busy);
  s.busy_set(std::nullopt, "phone", i18n::t("digest_phone_title"), "digest");
  // The estimate is computed before the thread starts and is returned as eta_s.
  const double eta = digest_eta(s);
  s.spawn("phone digest", [&s, guard] {
    auto_digest(s, "phone", "phone digest");
    guard->release();
  });
  return {{"status", "started"}, {"eta_s", int(eta)}};
}

}  // namespace kelvory::server
