#pragma once
// The main assistant's system prompt. BASE stays byte-identical from call to call so that the
// provider can cache it as a stable prefix; the current time travels in each user message.
#include <set>
#include <string>
#include <string_view>

namespace kelvory::prompt {

extern const std::string_view BASE;

// The terminal chat's digest request; "{days}" stands for the number of days.
inline constexpr std::string_view DIGEST_REQUEST =
    "Собери дайджест по всем выбранным рабочим чатам за последние {days} дн.";

// Every tool of the full catalogue that the prompt may name. A rule of BASE that names one of
// these (in backquotes) which the agent's catalogue lacks is left out by build(): the model is
// never told to call a tool it does not have. The employee tool `ask_analyst` is not here: its
// rule says what to do when it is absent.
extern const std::set<std::string, std::less<>> CATALOGUE_TOOLS;

// BASE, then "# Окружение" with the user's time zone, then "# О пользователе" with the trimmed
// user context when there is one. Exactly one empty line precedes each added heading.
std::string build(std::string_view user_context, std::string_view tz_name);
// The same for an agent whose catalogue holds `tools`: a bullet of "# Инструменты" that names
// a missing tool is left out whole; elsewhere only the sentences that name one. The result is
// the same text for the same catalogue (a stable prefix for the provider's cache).
std::string build(std::string_view user_context, std::string_view tz_name, const std::set<std::string>& tools);
// BASE with the rules naming missing tools left out (what build() starts from).
std::string base_for(const std::set<std::string>& tools);

// DIGEST_REQUEST with the number of days filled in.
std::string digest_request(int days);

}  // namespace kelvory::prompt
