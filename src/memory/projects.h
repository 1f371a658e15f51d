#pragma once
// Projects: the user's pillars of attention, kept apart so that people, facts, tasks and
// findings of one project are never given to another. Each has a goal, a stage, a tier (what
// feeds the user, what drives him, the long tail, personal matters), linked chats and people.
// The attention profile says how the user splits attention: a builder or an employee.
//
// Stored in the configuration: `projects` (list) and `attention_profile`. Every function takes
// the configuration as read; `save_projects` changes it and the caller saves the file.
// Readers see only cleaned records: an entry without a name is dropped, unknown tiers become
// `tail`, unknown stages `active`, texts and lists are cut to their limits.
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json_store.h"

namespace kelvory::projects {

inline constexpr size_t MAX_ID = 16, MAX_NAME = 80, MAX_GOAL = 300;
inline constexpr size_t MAX_CHATS = 100, MAX_PEOPLE = 40;
inline constexpr size_t MAX_CHAT_SOURCE = 20, MAX_CHAT_ID = 200, MAX_CHAT_NAME = 120, MAX_PERSON = 80;
inline constexpr size_t MAX_ITEMS = 50;  // what one save may carry

// In display order.
inline constexpr const char* TIERS[] = {"feeds", "drives", "tail", "personal"};
inline constexpr const char* STAGES[] = {"idea", "active", "paused", "done"};

// "builder" (also for anything unknown) or "employee".
std::string profile(const json& cfg);

// The cleaned projects of the configuration.
json list_projects(const json& cfg);

// Cleans `items` (new ids for entries without one), keeps the first of any repeated id, stores
// the list under `projects` in `cfg` and returns it.
json save_projects(json& cfg, const json& items);

// One entry cleaned; nullopt when it has no name. `fresh_id` gives an id to an entry without one.
std::optional<json> clean(const json& item, bool fresh_id);

// The first project in list order with (1) a chat of this source and chat id, else (2) a chat
// whose normalised name equals `chat_name`, else (3) a person equal to `person`; null when none.
json project_of(const json& cfg, std::string_view source, std::string_view chat_id, std::string_view chat_name,
                std::string_view person);

// Score bonus of a tier for the watch: feeds +15, drives +8, tail 0, personal -10 for a builder
// and +10 for an employee.
int tier_bonus(const json& cfg, std::string_view tier);

// Busy group chats of the message index that are no project's chat yet: over the last `days`
// days, without mail and without event or attachment rows, at least 3 senders and 20 messages,
// most messages first. Each candidate carries `messages` and the top three senders as people.
json suggest(const json& cfg, int days = 90, size_t limit = 6);

// The projects block for the model's instructions; empty without projects.
std::string render(const json& cfg);

// Name normalisation shared with the context cards: NFKD, lower case, whitespace collapsed, trimmed.
std::string norm(std::string_view s);

}  // namespace kelvory::projects
