#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>

#include "platform/log.hpp"
#include "platform/try.hpp"
#include "store/read_only_vfs.hpp"
#include "store/store_vfs.hpp"

namespace calderix::store::sqlite {

namespace {

constexpr std::string_view library_log_target = "calderixd::sqlite";

// How loud a report of SQLite's own log is, by its result code. Damage, a
// failing or full disk, files that cannot be opened or written and misuse
// are errors; its recoveries of a journal or log are worth a line at every
// start; its warnings about the files (renamed, unlinked, linked twice while
// open) are warnings. The rest is the ordinary flow of statements whose
// errors the store returns and reports itself (a constraint, a busy
// database, or one whose lock of the log's index SQLite gave up retrying
// for, a changed schema, a missing table) and the planner's automatic
// indexes: not worth a line.
platform::log::Level library_log_level(int code) {
  using Level = platform::log::Level;
  if (code == SQLITE_WARNING_AUTOINDEX) return Level::Debug;
  switch (code & 0xff) {
    case SQLITE_OK:
    case SQLITE_ERROR:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
    case SQLITE_SCHEMA:
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return Level::Debug;
    case SQLITE_NOTICE:
      return Level::Info;
    case SQLITE_WARNING:
      return Level::Warn;
    default:
      return Level::Error;
  }
}

// A fault SQLite meets again and again (a damaged page that every pass of a
// loop reads) is said once every five minutes, as the loops say theirs. Its
// notices come once per open and pass unfiltered.
class RepeatFilter {
 public:
  bool admit(int code, std::string_view text) {
    const auto now = std::chrono::steady_clock::now();
    std::string key = std::to_string(code) + ' ' + std::string(text);
    std::lock_guard lock(mutex_);
    if (auto found = said_.find(key); found != said_.end() && now - found->second < quiet) return false;
    if (said_.size() >= most) {
      std::erase_if(said_, [now](const auto& entry) { return now - entry.second >= quiet; });
      if (said_.size() >= most) said_.erase(said_.begin());
    }
    said_.insert_or_assign(std::move(key), now);
    return true;
  }

 private:
  static constexpr std::chrono::minutes quiet{5};
  static constexpr std::size_t most = 256;
  std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> said_;
};

// How many RecoveryInMemory live on this thread.
thread_local int recoveries_in_memory = 0;

// Called by SQLite on whichever thread met the event, possibly while it
// holds its own locks: it must not call SQLite, and nothing may escape it.
void forward_library_log(void*, int code, const char* message) noexcept {
  if (code == SQLITE_NOTICE_RECOVER_WAL && recoveries_in_memory > 0) return;
  try {
    const platform::log::Level level = library_log_level(code);
    if (!platform::log::enabled(level, library_log_target)) return;
    const std::string_view text = message ? message : "";
    // Never destroyed: SQLite may log from a thread that outlives main.
    static auto* const repeats = new RepeatFilter;
    if (level <= platform::log::Level::Warn && !repeats->admit(code, text)) return;
    using platform::log::field;
    platform::log::event(level, library_log_target, "SQLite reports",
                         {field("sqlite_code", code), field("sqlite_message", text)});
  } catch (...) {
  }
}

// SQLite takes its log only before the library is first initialised, which
// the first connection does: set before main, so that no connection of the
// process, the store's or another's, comes first.
const int library_log_configured = sqlite3_config(SQLITE_CONFIG_LOG, &forward_library_log, nullptr);

Error error_of(sqlite3* db, int code) {
  Error e;
  e.code = db ? sqlite3_extended_errcode(db) : code;
  if (e.code == 0) {
    e.code = code;
  }
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // SQLite's words for a failed read, write or open ("disk I/O error") do
  // not say what the system refused; its error number does ("No space left
  // on device").
  const int primary = e.code & 0xff;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL)) {
    if (const int system = sqlite3_system_errno(db); system != 0) {
      e.message += " (" + std::error_code(system, std::generic_category()).message() + ")";
    }
  }
  return e;
}

// The error of a step that failed on a connection being made, which is
// closed: SQLite makes a handle even for an open that fails.
std::unexpected<Error> closing(sqlite3* db, int rc) {
  Error e = error_of(db, rc);
  sqlite3_close_v2(db);
  return std::unexpected(std::move(e));
}

}  // namespace

class StatementCache {
 public:
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };

  ~StatementCache() { clear(); }

  void clear() {
    for (auto& [sql, entry] : entries_) {
      sqlite3_finalize(entry.stmt);
    }
    entries_.clear();
  }

  // Entries live in map nodes, so their addresses stay put.
  Entry* find(std::string_view sql) {
    auto it = entries_.find(std::string(sql));
    return it == entries_.end() ? nullptr : &it->second;
  }
  Entry* add(std::string_view sql, sqlite3_stmt* stmt) {
    auto [it, inserted] = entries_.emplace(std::string(sql), Entry{stmt, false});
    return inserted ? &it->second : nullptr;
  }

 private:
  std::unordered_map<std::string, Entry> entries_;
};

void Statement::release() {
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
  names_.clear();
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    in_use_ = std::exchange(other.in_use_, nullptr);
    names_ = std::move(other.names_);
    other.names_.clear();
    next_column_ = std::exchange(other.next_column_, 0);
    names_unique_ = std::exchange(other.names_unique_, true);
  }
  return *this;
}

Statement::~Statement() { release(); }

Error Statement::error() const { return error_of(db_, SQLITE_ERROR); }

Status Statement::check_parameter_count(int count) const {
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != count) {
    return std::unexpected(Error{0, "statement takes " + std::to_string(expected) + " parameters, " +
                                        std::to_string(count) + " given"});
  }
  return {};
}

Status Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Status Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) return std::unexpected(error());
  return {};
}

Status Statement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Status Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  if (names_.empty()) {
    int n = sqlite3_column_count(stmt_);
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* column = sqlite3_column_name(stmt_, i);
      names_.emplace_back(column ? column : "");
    }
    std::vector<std::string_view> sorted = names_;
    std::sort(sorted.begin(), sorted.end());
    names_unique_ = std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    next_column_ = 0;
  }
  // A record is decoded by looking up each of its few dozen columns by
  // name, for every row of a page, mostly in the order of the query: the
  // search starts where the last one ended. Of two columns of the same name
  // the first is the one found.
  const std::size_t n = names_.size();
  const std::size_t start = names_unique_ ? next_column_ : 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (start + k) % n;
    if (names_[i] == name) {
      next_column_ = (i + 1) % n;
      return static_cast<int>(i);
    }
  }
  return -1;
}

Type Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Type::Integer;
    case SQLITE_FLOAT: return Type::Float;
    case SQLITE_TEXT: return Type::Text;
    case SQLITE_BLOB: return Type::Blob;
    default: return Type::Null;
  }
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (!text) return {};
  return std::string_view(text, static_cast<std::size_t>(size));
}

Connection::Connection() : cache_(std::make_unique<StatementCache>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::exchange(other.cache_, std::make_unique<StatementCache>())),
      busy_handler_(std::move(other.busy_handler_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    std::swap(cache_, other.cache_);
    busy_handler_ = std::move(other.busy_handler_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (cache_) {
    cache_->clear();
  }
  if (db_) {
    // A connection that a statement still keeps from closing (SQLite's
    // zombie) must not call the handler once it is gone.
    if (busy_handler_) sqlite3_busy_handler(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  busy_handler_.reset();
}

Result<Connection> Connection::open(const std::string& path, Layer layer) {
  if (library_log_configured != SQLITE_OK) {
    static std::once_flag told;
    std::call_once(told, [] {
      platform::log::warn(library_log_target, "SQLite's own reports cannot be logged: it was set up before the store",
                          {platform::log::field("sqlite_code", library_log_configured)});
    });
  }
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, layer == Layer::Store ? store_vfs() : nullptr);
  if (rc != SQLITE_OK) return closing(db, rc);
  sqlite3_extended_result_codes(db, 1);
  // Without this, a statement whose plan might depend on a bound value (a
  // LIMIT, a join the planner may simplify) is marked expired whenever its
  // values are bound or cleared, and every use of the cached statement would
  // parse and plan its SQL again.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  if (rc != SQLITE_OK) return closing(db, rc);
  Connection c;
  c.db_ = db;
  return c;
}

Result<Connection> Connection::open_read_only(const std::string& path) {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, read_only_vfs());
  if (rc != SQLITE_OK) return closing(db, rc);
  sqlite3_extended_result_codes(db, 1);
  // Closing the last connection would otherwise try to fold the log back.
  rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, static_cast<int*>(nullptr));
  if (rc != SQLITE_OK) return closing(db, rc);
  Connection c;
  c.db_ = db;
  return c;
}

Status Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    Error e = error_of(db_, rc);
    if (message) {
      e.message = message;
      sqlite3_free(message);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  StatementCache::Entry* entry = cache_->find(sql);
  if (entry && !entry->in_use) {
    entry->in_use = true;
    return Statement(db_, entry->stmt, &entry->in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), entry ? 0 : SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(db_, rc));
  }
  if (!entry && stmt) {
    if (StatementCache::Entry* added = cache_->add(sql, stmt)) {
      added->in_use = true;
      return Statement(db_, stmt, &added->in_use);
    }
  }
  // Already lent out (a nested use of the same text): a statement of its own.
  return Statement(db_, stmt);
}

Status Connection::run_cached(std::string_view sql) {
  CALDERIX_TRY(stmt, prepare(sql));
  CALDERIX_CHECK(stmt.step());
  return {};
}

Status Connection::set_busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  busy_handler_.reset();
  return {};
}

namespace {

// Nothing may escape into SQLite: a handler that throws gives up.
int call_busy_handler(void* handler, int count) noexcept {
  try {
    return (*static_cast<std::function<bool(int)>*>(handler))(count) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

Status Connection::set_busy_handler(std::function<bool(int)> handler) {
  auto held = std::make_unique<std::function<bool(int)>>(std::move(handler));
  int rc = sqlite3_busy_handler(db_, &call_busy_handler, held.get());
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  busy_handler_ = std::move(held);
  return {};
}

Status Connection::set_checkpoint_on_close(bool on) {
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, static_cast<int*>(nullptr));
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

RecoveryInMemory::RecoveryInMemory() { ++recoveries_in_memory; }
RecoveryInMemory::~RecoveryInMemory() { --recoveries_in_memory; }

int library_version_number() { return sqlite3_libversion_number(); }

std::string library_version() { return sqlite3_libversion(); }

}  // namespace calderix::store::sqlite
