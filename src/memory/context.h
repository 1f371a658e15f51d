#pragma once
// Context cards: who is who and what a project is. One JSON file per entity in HOME/context
// ("<kind>-<slug>.json", indent 1, written through "<id>.tmp"), with its name, aliases and short
// dated facts. The agent adds to them only after the user's yes; alias stitching adds aliases.
//
// One process-wide lock guards remember and forget; reads take no lock (each card is replaced
// atomically). Any thread may call any function.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::context {

inline constexpr size_t MAX_FACTS = 40;        // a card keeps its newest facts
inline constexpr size_t FACT_CHARS = 300;
inline constexpr size_t SLUG_CHARS = 60;
inline constexpr const char* KINDS[] = {"person", "project", "org"};

// NFKD, lower case, white-space runs collapsed to one space, trimmed.
std::string norm(std::string_view s);
// The words of a text: runs of letters (any script) and digits, lower-cased (NFKD applied).
std::vector<std::string> word_set(std::string_view s);
// NFKD + lower case, runs of anything but a–z, 0–9, а–я, ё replaced by "-", "-" trimmed, first
// 60 characters; "x" when empty.
std::string slug(std::string_view name);

// HOME/context.
std::filesystem::path dir();

// Every readable card, files in name order.
std::vector<json> all();
// Cards one of whose names matches the query (see the module's notes in context.cpp).
std::vector<json> find(std::string_view query);
// The card whose normalised name or an alias equals `name` exactly, else the one card `find`
// gives; nullopt when none. Several inexact matches: `ambiguous` gets them.
std::optional<json> resolve(std::string_view name, std::vector<json>* ambiguous = nullptr);

// items: {name, kind, aliases?, facts: [text or {text, source}]}; the changed or new cards.
json remember(const json& items);
// Removes the facts containing `fact` (normalised) from the card, or the whole card without a
// fact; the card as it was before, or null when no card matches. With `card_id`, exactly that
// card is changed (the one the user was shown).
json forget(std::string_view name, std::string_view fact = {}, std::string_view card_id = {});
// Facts of `card` that `forget` would drop for `fact` (all for an empty one).
std::vector<std::string> matching_facts(const json& card, std::string_view fact);

std::string render(const std::vector<json>& cards);
std::string render_card(const json& card);
// Number of cards.
size_t count();

}  // namespace kelvory::context
