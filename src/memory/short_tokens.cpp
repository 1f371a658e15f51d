/*
 * Implements an FTS5 tokenizer through SQLite's C extension interface. The tokenizer has no state:
 * create hands out a static marker, and delete does nothing. Tokenize passes each qualifying word
 * to FTS5 with its byte offsets. Registration fetches the fts5_api pointer and installs these
 * three callbacks under SHORT_TOKENIZER.
 */
#include "memory/short_tokens.h"

#include "core/util/sqlite.h"
#include "core/util/words.h"

namespace kelvory::msg_index {

namespace {

int short_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int tag = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&tag);
  return SQLITE_OK;
}

void short_delete(Fts5Tokenizer*) {}

// Treats a negative length as empty text. Skips words longer than words::SHORT_CHARS, words that
// do not fold into the 16-byte buffer, and function words. The first non-OK code from FTS5 stops
// all further tokens and is returned.
int short_tokenize(Fts5Tokenizer*, void* ctx, int, const char* text, int n,
                   int (*token)(void*, int, const char*, int, int, int)) {
  std::string_view s(text, size_t(n < 0 ? 0 : n));
  int rc = SQLITE_OK;
  char buf[16];
  words::each_word(s, [&](size_t b, size_t e, size_t chars) {
    if (rc != SQLITE_OK || chars > words::SHORT_CHARS) return;
    size_t len = 0;
    if (!words::fold_short(s.substr(b, e - b), buf, sizeof buf, len)) return;
    if (words::function_word(std::string_view(buf, len))) return;
    rc = token(ctx, 0, buf, int(len), int(b), int(e));
  });
  return rc;
}

// Binding a pointer of type "fts5_api_ptr" to "SELECT fts5(?1)" makes FTS5 write its API into
// `api`. Without FTS5 the prepare fails or `api` stays null.
fts5_api* fts5(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, reinterpret_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace

void register_short_tokenizer(sqlite3* db) {
  fts5_api* api = fts5(db);
  if (!api) throw sqlite::DbError("full-text search is not available", SQLITE_ERROR);
  fts5_tokenizer tok{short_create, short_delete, short_tokenize};
  int rc = api->xCreateTokenizer(api, SHORT_TOKENIZER, nullptr, &tok, nullptr);
  if (rc != SQLITE_OK) throw sqlite::DbError("cannot register the short-word tokenizer", rc);
}

}  // namespace kelvory::msg_index
