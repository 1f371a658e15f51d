#pragma once
// A thin SQLite wrapper: one connection per object, prepared statements with bound parameters.
// Text from outside never becomes SQL: every value goes through bind().
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/util/errors.h"

namespace kelvory::sqlite {

class DbError : public Error {
 public:
  DbError(const std::string& what, int code) : Error(what), code_(code) {}
  const char* type() const noexcept override { return "DatabaseError"; }
  int code() const noexcept { return code_; }  // primary SQLite result code

 private:
  int code_;
};

struct Options {
  bool read_only = false;
  bool wal = false;          // switch the file to write-ahead logging
  int busy_ms = 30000;       // wait this long for another writer
  bool create = true;        // create the file when missing (ignored when read_only)
  unsigned file_mode = 0600; // mode of a newly created database file
};

class Stmt;

class Db {
 public:
  Db() = default;
  explicit Db(const std::filesystem::path& path, const Options& opt = {});
  ~Db();
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);   // one or more statements without parameters
  Stmt prepare(std::string_view sql);
  int64_t last_insert_rowid() const;
  int changes() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  void close();

  // Runs `sql` with the values bound in order and returns the first column of the first row.
  template <typename... A>
  std::optional<int64_t> scalar_int(std::string_view sql, const A&... args);
  template <typename... A>
  std::optional<std::string> scalar_text(std::string_view sql, const A&... args);

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, int64_t v);
  Stmt& bind(int i, int v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, long long v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, unsigned v) { return bind(i, int64_t(v)); }
  Stmt& bind(int i, bool v) { return bind(i, int64_t(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return v ? bind(i, std::string_view(v)) : bind(i, nullptr); }
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  Stmt& bind_blob(int i, const void* data, size_t n);

  // Binds all values from parameter 1 on.
  template <typename... A>
  Stmt& bind_all(const A&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  bool step();          // true when a row is ready; false when done
  void run();           // step to completion, ignoring rows
  void reset();         // ready for a new run; bindings cleared
  int columns() const;

  bool is_null(int col) const;
  int64_t col_int(int col) const;
  double col_double(int col) const;
  std::string col_text(int col) const;
  std::string_view col_view(int col) const;  // valid until the next step/reset
  std::optional<std::string> col_opt_text(int col) const;
  std::optional<int64_t> col_opt_int(int col) const;
  std::optional<double> col_opt_double(int col) const;
  std::string_view col_blob(int col) const;

  sqlite3_stmt* raw() const { return st_; }

 private:
  sqlite3_stmt* st_ = nullptr;
  sqlite3* db_ = nullptr;
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed without commit().
class Transaction {
 public:
  explicit Transaction(Db& db, bool immediate = true);
  ~Transaction();
  void commit();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  Db& db_;
  bool done_ = false;
};

// Double-quoted SQL identifier (for names we choose, never for outside text).
std::string quote_ident(std::string_view name);

template <typename... A>
std::optional<int64_t> Db::scalar_int(std::string_view sql, const A&... args) {
  Stmt st = prepare(sql);
  st.bind_all(args...);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.col_int(0);
}

template <typename... A>
std::optional<std::string> Db::scalar_text(std::string_view sql, const A&... args) {
  Stmt st = prepare(sql);
  st.bind_all(args...);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.col_text(0);
}

}  // namespace kelvory::sqlite
