#pragma once
// Hiring proposals: the assistant proposes an employee only with evidence from the user's own
// work (open tasks and questions that match the role's signal words). Pure functions over data
// the caller reads; no state.
#include <optional>
#include <string>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::triggers {

inline constexpr size_t EXAMPLE_LIMIT = 90;  // code points of one example before "…"

// One signal row: a role and the words (a case-insensitive regular expression) that speak for it.
struct Signal {
  std::string role;
  std::string words;
  size_t min_hits;
};
// The rows; a new employee needs only a new row.
const std::vector<Signal>& SIGNALS();

// A text as an example: white space collapsed; longer than EXAMPLE_LIMIT code points it is cut
// there, back to its last space when it has one, and gets "…".
std::string example(const std::string& text);

// {tasks, questions, total, examples (at most two)} for a role with a signal row and at least
// `min_hits` matches among the open tasks (records with `text`) and the questions; null otherwise.
json evidence(const std::string& role, const json& tasks, const std::vector<std::string>& questions);

// The first role of `roles` (in order) that is not in `proposals_declined` and has evidence:
// {role, tasks, questions, total, examples}; null when none.
json propose(const std::vector<std::string>& roles, const json& cfg, const json& tasks,
             const std::vector<std::string>& questions);

}  // namespace kelvory::triggers
