#pragma once
// The task registry: the user's commitments kept between conversations (what someone expects from
// the user, what the user promised), the proposals the user declined, and the archive of closed
// tasks.
//
// Files in the data home:
//   tasks.json          {"tasks": [...], "declined": [...], "last_id": N}, indent 2
//   tasks_archive.json  {"closed": [...]}, indent 1
// Every write goes to `<name>.tmp` and is renamed over the target. A missing file reads as empty;
// an unreadable one reads as empty too and is kept as `<name>.bad-<date>` before the next write
// replaces it. Dates are the local calendar date (timefmt's injectable clock), ISO YYYY-MM-DD.
//
// Threads: every read-modify-write takes one process-wide lock; reads take none and rely on the
// atomic rename. Callers: agent tools, the server's /api/tasks handlers, the watch, the capability
// refresh.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::tasks {

namespace fs = std::filesystem;

inline constexpr int KEEP_CLOSED_DAYS = 7;   // done tasks stay in tasks.json this many days
inline constexpr size_t NOTE_MAX = 500;      // characters of one panel comment

fs::path file();          // DATA HOME/tasks.json
fs::path archive_file();  // DATA HOME/tasks_archive.json
// Reads the registry and the archive into the parsed-file cache.
void preload();

// Records with the status ("open", "done" or "all"), open before done, then by due date (none
// sorts as "9999"), then by creation date.
json list_tasks(std::string_view status = "open");

// The same records in the same order without copying them: `f` is called with each in turn (the
// registry as read once; the references are valid during the call only).
void each_listed(std::string_view status, const std::function<void(const json&)>& f);

// Adds items ({"text", "source"?, "due"?}) whose normalised text is not an open task (nor an
// earlier item of the same call). Ids are never given twice. Returns the records added.
json add_tasks(const json& items);

// Remembers declined proposals ({"text", "reason"?}); undecline forgets them by normalised text.
void decline_tasks(const json& items);
void undecline(const std::vector<std::string>& texts);
// Normalised declined text -> reason ("" when none).
std::map<std::string, std::string> declined_norms();

// Each returns the record as stored, or null when no task has the id (comment: or the text is
// blank). Closing archives a row and sweeps tasks closed more than KEEP_CLOSED_DAYS days ago;
// reopening removes the newest matching archive row.
json close_task(const std::string& id, const std::optional<std::string>& reason = std::nullopt);
json reopen_task(const std::string& id);
json comment_task(const std::string& id, std::string_view text);
json link_task(const std::string& id, const json& source, const std::optional<std::string>& note = std::nullopt);
// A non-empty text replaces the wording; a given due replaces the date, an empty one clears it.
json update_task(const std::string& id, const std::optional<std::string>& text,
                 const std::optional<std::string>& due);

// {"closed_total", "closed_last_7d", "repeated": [{"text", "times"}], "items": last 30 rows}.
// `days` > 0 keeps rows closed on or after today minus that many days.
json archive_stats(const std::optional<std::string>& query = std::nullopt, std::optional<int> days = std::nullopt);

// `today` (ISO) may be passed by callers that check many tasks; empty means the clock's today.
bool is_overdue(const json& task, std::string_view today = {});
// Whole days from `created` to today; 0 when unreadable.
int age_days(const json& task, std::string_view today = {});

// Text of the tasks for the model and tool answers; an empty list gives one sentence in `lang`.
std::string render(const json& tasks, std::string_view lang = "ru");

// Lower case, "ё" as "е", single spaces, first 120 characters: the form duplicates are found in.
std::string _norm(std::string_view text);

// Day number of an ISO date (days since 1970-01-01); nullopt when malformed.
std::optional<long> day_number(std::string_view iso);

}  // namespace kelvory::tasks
