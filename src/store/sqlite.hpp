// A thin owner of SQLite connections and statements. Errors are values; the
// store maps them into RepositoryError in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <memory>
#include <utility>
#include <vector>

#include "platform/try.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace calderix::store::sqlite {

struct Error {
  // SQLite's extended result code; 0 for a failure of this layer that SQLite
  // did not report (a missing row, a wrong parameter, …).
  int code = 0;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The storage classes of a column value.
enum class Type : std::uint8_t { Integer, Float, Text, Blob, Null };

class StatementCache;

class Statement {
 public:
  Statement() = default;
  // `in_use` marks a statement lent out by the connection's cache: it is
  // reset and handed back instead of finalized.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr) : db_(db), stmt_(stmt), in_use_(in_use) {}
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Status bind(int index, std::nullptr_t);
  Status bind(int index, std::int64_t value);
  Status bind(int index, std::string_view text);
  Status bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Status bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Status bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, std::int64_t>)
  Status bind(int index, T value) {
    return bind(index, static_cast<std::int64_t>(value));
  }
  template <class T>
  Status bind(int index, const std::optional<T>& value) {
    if (!value) {
      return bind(index, nullptr);
    }
    return bind(index, *value);
  }

  // Binds the arguments to ?1, ?2, … in order. The count must match the
  // statement's parameters.
  template <class... Args>
  Status bind_all(const Args&... args) {
    Status st = check_parameter_count(static_cast<int>(sizeof...(Args)));
    int index = 0;
    ((st = st ? bind(++index, args) : st), ...);
    return st;
  }

  // True when a row is available, false when the statement is done.
  Result<bool> step();
  Status reset();

  int column_count() const;
  // The index of a result column by name; -1 when there is none.
  int column_index(std::string_view name) const;
  Type column_type(int index) const;
  std::int64_t column_int64(int index) const;
  std::string_view column_text(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  Status check_parameter_count(int count) const;
  Error error() const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
  // The column names, read once per use of the statement, and where the
  // next lookup starts.
  mutable std::vector<std::string_view> names_;
  mutable std::size_t next_column_ = 0;
  mutable bool names_unique_ = true;
};

// Prepared statements kept for the life of the connection, one per SQL text:
// the store runs the same few dozen statements over and over, and parsing
// them again for every command would cost more than the rest of the command.
class StatementCache;

class Connection {
 public:
  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The file-system layer a connection goes through: the store's own,
  // which never shows SQLite a super-journal (store/store_vfs.hpp), or
  // SQLite's default, which tests take to judge the store's checks against
  // SQLite itself.
  enum class Layer : std::uint8_t { Store, SqliteDefault };
  // Opens an existing database file read-write, without the library's own
  // mutex and without following a symbolic link. Query plans never depend
  // on the values bound to a statement, so a cached statement is used again
  // as it is instead of being prepared anew for its new values.
  static Result<Connection> open(const std::string& path, Layer layer = Layer::Store);
  // A read-only connection to an existing database file that changes no
  // file: it reads the database and its write-ahead log as they are,
  // through a layer that opens nothing else, writes, truncates and removes
  // nothing and keeps the log's index in the connection's own memory
  // (store/read_only_vfs.hpp), and never folds the log back. SQLite reads
  // only the pages a query needs.
  static Result<Connection> open_read_only(const std::string& path);

  Status exec(std::string_view sql);
  // A prepared statement for the text, from the cache when it is not in use
  // already.
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and steps a statement that returns no row.
  template <class... Args>
  Status run(std::string_view sql, const Args&... args) {
    CALDERIX_TRY(stmt, prepare(sql));
    CALDERIX_CHECK(stmt.bind_all(args...));
    CALDERIX_CHECK(stmt.step());
    return {};
  }

  // Runs one statement that takes no parameters, through the statement
  // cache (BEGIN, COMMIT, ROLLBACK run for every command).
  Status run_cached(std::string_view sql);

  // Has SQLite wait up to `ms` for a lock that another connection holds, in
  // its own way, before a statement fails as busy. Replaces a busy handler.
  Status set_busy_timeout(int ms);
  // Has SQLite call `handler` instead whenever a lock that another
  // connection holds keeps a statement out, with the number of calls for
  // that lock before (0 as a wait begins): true tries again, false gives up
  // and the statement fails as busy. Called on the thread that runs the
  // statement, while SQLite holds its own locks: it must not call SQLite.
  // Replaces the busy timeout, which SQLite then reports as 0.
  Status set_busy_handler(std::function<bool(int)> handler);
  bool has_busy_handler() const { return busy_handler_ != nullptr; }
  // Whether closing the connection, when it is the last one on its database,
  // folds the write-ahead log back into the database file and removes the
  // log and its index (SQLite's default), or leaves all three as they are.
  Status set_checkpoint_on_close(bool on);
  bool in_transaction() const;
  std::int64_t changes() const;
  void close();

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> cache_;
  // Where SQLite finds it: in place however the connection moves.
  std::unique_ptr<std::function<bool(int)>> busy_handler_;
};

// While one lives, SQLite's notice that it recovered a write-ahead log is
// not logged from this thread: a read-only connection recovers the log
// into its own memory and changes no file, which the notice would suggest.
class RecoveryInMemory {
 public:
  RecoveryInMemory();
  ~RecoveryInMemory();
  RecoveryInMemory(const RecoveryInMemory&) = delete;
  RecoveryInMemory& operator=(const RecoveryInMemory&) = delete;
};

// The library's version number (3051003 for 3.51.3) and dotted text.
int library_version_number();
std::string library_version();

}  // namespace calderix::store::sqlite
