#pragma once
// The main assistant's system prompt. BASE stays byte-identical from call to call so that the
// provider can cache it as a stable prefix; the current time travels in each user message.
#include <string>
#include <string_view>

namespace kelvory::prompt {

extern const std::string_view BASE;

// The terminal chat's digest request; "{days}" stands for the number of days.
inline constexpr std::string_view DIGEST_REQUEST =
    "Собери дайджест по всем выбранным рабочим чатам за последние {days} дн.";

// BASE, then "# Окружение" with the user's time zone, then "# О пользователе" with the trimmed
// user context when there is one. Exactly one empty line precedes each added heading.
std::string build(std::string_view user_context, std::string_view tz_name);

// DIGEST_REQUEST with the number of days filled in.
std::string digest_request(int days);

}  // namespace kelvory::prompt
