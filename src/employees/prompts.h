#pragma once
// Prompts of the roles that run as their own agent.
#include <string>
#include <string_view>

namespace kelvory::prompts {

// The analyst's prompt text (Russian, what the model reads).
extern const std::string_view ANALYST;

// The role's prompt, then "# Окружение" with the user's time zone, then "# О пользователе" with
// the trimmed user context when there is one. NotFound for a role without a prompt.
std::string build(std::string_view role, std::string_view user_context, std::string_view tz_name);

}  // namespace kelvory::prompts
