#pragma once
// "Where the money is": the structure of the weekly money review, assembled from the facts
// registry with every point tied to its source message. Promises made to the user and overdue,
// the user's own overdue promises, deadlines of the next 14 days, money in motion by direction,
// renewals and licences, and clients that went silent. The agent writes the text from it (the
// money_report tool and the weekly review); the Money screen shows the same structure.
//
// Dates: today is the local date (timefmt's clock); a fact's age counts from the UTC date of its
// message; a due date is readable only as an ISO date in its first 10 characters.
#include <string>

#include "core/util/json_store.h"
#include "sources/message.h"

namespace kelvory::money {

inline constexpr int PROMISE_LIMIT = 300, UPCOMING_LIMIT = 400, MONEY_LIMIT = 60, RENEWAL_SCAN = 600,
                     SILENT_SCAN = 120;
inline constexpr int RENEWALS_MAX = 30, SILENT_MAX = 20;
inline constexpr int UNDATED_OVERDUE_DAYS = 7;  // an undated promise is overdue from this age
inline constexpr int UPCOMING_DAYS = 14;
inline constexpr int RENEWAL_PAST_DAYS = 30;    // renewals due longer ago are left out
inline constexpr int SILENT_DAYS = 14;          // no contact for this long makes a client silent
inline constexpr int DEFAULT_DAYS = 30;

// {overdue_theirs, overdue_mine, upcoming, money, money_in, money_out, money_unknown, renewals,
//  silent: [{name, last: {chat, ts, text}, fact}], days}
json report(int days = DEFAULT_DAYS);

// The text for the model; with a book every fact carries its source message's label.
std::string render(const json& report, CiteBook* book = nullptr);

}  // namespace kelvory::money
