#pragma once
// People cards: a card for a person or company assembled on demand (never stored) from the facts
// registry, the context card (role, aliases) and the message index (last contact). Also the
// entity list of the memory screen and the alias stitching of context cards.
//
// Read-only except stitch_aliases (which goes through context::remember); any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::cards {

inline constexpr size_t MAX_NAMES = 300;      // names sent to alias stitching
inline constexpr int DEFAULT_DAYS = 365;
inline constexpr int KEY_LIMIT = 120;         // facts of one identity
inline constexpr int NAME_LIMIT = 60;         // facts per searched name
inline constexpr double STITCH_EVERY_S = 86400;

// instructions, input -> answer text (the cheap model, role "aliases").
using ModelCall = std::function<std::string(const std::string& instructions, const std::string& input)>;

// The people card of a name (see the field list in cards.cpp); with `who_key`, that one
// identity only.
json build(const std::string& name, double days = DEFAULT_DAYS, const std::string& who_key = {});
// Text for the model; with a book the facts carry their source messages' labels.
std::string render(const json& card, CiteBook* book = nullptr);
// Entities of the memory screen: {name, label, key, facts, last_ts}, most facts first.
json entities(int limit = 40, int min_facts = 2);
// The name plus the first matching context card's name and aliases, no repeats by normal form.
std::vector<std::string> aliases_of(const std::string& name);
// {chat, ts, text} of the newest message from or about any of the names, or null.
json last_contact(const std::vector<std::string>& names);
// Groups names of the facts into context-card aliases with the model; cards updated. Model and
// parsing failures give 0.
int stitch_aliases(const ModelCall& model);

}  // namespace kelvory::cards
