#pragma once
// The team: the role catalogue (data, not code), the roles announced as coming soon, the tool
// sets derived from the catalogue, and the hiring state read from the configuration.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/json_store.h"

namespace kelvory::roles {

inline constexpr std::string_view MODE_CORE = "core";
inline constexpr std::string_view MODE_DELEGATE = "delegate";

// A ready-made request of a role; `label` and `prompt` map language code -> text.
struct Quick {
  std::string key;
  json label;
  json prompt;
};

// One catalogue entry.
struct Role {
  std::string key;
  std::string face;
  std::string icon;
  std::string mode;                               // "core" or "delegate"
  bool always = false;                            // hired by installing; cannot be fired
  bool default_hired = false;                     // hired until fired explicitly
  std::optional<std::vector<std::string>> tools;  // nullopt for the assistant (owns the rest)
  std::vector<std::string> requires_;             // "ms" or capability keys
  std::string model_env;                          // empty when none
  json texts;                                     // field (title, one_liner, kpi, fits) -> language -> text
  std::vector<Quick> quick;
};

// The catalogue in display order: assistant, expert, support, analyst.
const std::vector<Role>& ROLES();
// Roles coming soon, in order: [{key, icon, title, one_liner, blocked}], texts per language.
const json& SOON();
const Role* find(std::string_view key);

// Tools of every delegate role.
const std::set<std::string>& DELEGATED_TOOLS();
// Core role with tools -> its tool names.
const std::map<std::string, std::vector<std::string>>& CORE_ROLE_TOOLS();

// The text of a role or a coming-soon role in `lang`, else "ru", else "".
std::string txt(std::string_view field, std::string_view key, std::string_view lang);

// The always roles, default-hired roles not fired, and every saved role that is on.
std::set<std::string> hired(const json& cfg);
// The `at` of a saved map entry; nullopt for boolean entries and roles never hired by the user.
std::optional<double> hired_at(const json& cfg, std::string_view key);
// Unmet requirements, in order: "ms" when not signed in, a capability key when its status is not
// ok. `capabilities` maps key -> {ok: bool, ...} (or a plain boolean).
std::vector<std::string> missing(std::string_view key, bool signed_in, const json& capabilities);
// Hired roles with nothing missing.
std::set<std::string> active(const json& cfg, bool signed_in, const json& capabilities);

}  // namespace kelvory::roles
