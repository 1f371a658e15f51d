#pragma once
// The tokenizer of the archive's short-word index: it gives the text index only the words of one
// or two characters ("1С", "HR", "ок"), case and "ё" folded, each with its position; function
// words ("и", "в", "to") are left out, as queries leave them out. Trigrams
// cannot find words this short; this index finds them as whole words at the cost of a small
// posting list per message.
#include <sqlite3.h>

namespace kelvory::msg_index {

inline constexpr const char* SHORT_TOKENIZER = "kelvory_short";

// Makes the tokenizer known to `db`; every connection that writes messages or reads the short
// index needs it. Throws sqlite::DbError when the library lacks full-text search.
void register_short_tokenizer(sqlite3* db);

}  // namespace kelvory::msg_index
