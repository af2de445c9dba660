// The store thread's private database: the owner lock on "daemon.lock", the
// one SQLite connection on "state.sqlite3", the schema, and the transaction
// frame in which every command runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "service/model/protocol.hpp"
#include "store/owner_lock.hpp"
#include "store/patience.hpp"
#include "store/sqlite.hpp"

namespace calderix::store {

using service::Expected;
using service::RepositoryError;
using service::Status;

// Facts of the opened database, fixed at open.
struct StoreInfo {
  std::string sqlite_version;
  std::string journal_mode;
  std::uint32_t user_version = 0;
  std::uint32_t synchronous = 0;
  std::uint32_t busy_timeout_ms = 0;
  bool foreign_keys = false;
};

struct OpenOptions {
  // The SQLite library version number to check against the floor; the
  // library's own by default. Tests inject older numbers.
  int library_version_number = 0;
  // Told each directory just before it is synchronised to disk. Tests watch
  // which ones are.
  std::function<void(const std::filesystem::path&)> directory_synced;
  // Refuses a missing or empty database instead of making a new one, for a
  // node whose other files show that it had one: an empty database would
  // silently start it over and orphan whatever it owns.
  bool require_existing = false;
  // Refuses a database that holds what only an initialised node accepts
  // (store/node_records.hpp), for a node whose settings file is gone: taken
  // for a new node, it would get a new identity and orphan what the old one
  // owns. Checked before anything is written.
  bool require_uninitialized = false;
  // Told, when the open fails, which file or directory of the state
  // directory it failed on and what was wrong there: what was found against
  // what a rule wants ("mode 0755, want 0700", "a symbolic link"), or the
  // error's own message. The error itself names only its kind and rule.
  // Called on the thread that opens, before the error is returned.
  std::function<void(const platform::files::PathFault&)> failed_on;
  // The stop of the start that opens the store, which ends each of the
  // open's waits for another process at once (store/patience.hpp): for a
  // look that holds the owner lock shared, for another program's write
  // transaction or checkpoint on the database, and SQLite's for a lock of
  // another program (through its busy handler, and by its retries for a
  // lock of the log's index: store/store_vfs.hpp), in the open and in every
  // command until the start is accepted.
  // An open that a stop ended fails with stopped_waiting(), told to no
  // failed_on, having changed no file. None: the waits run to their limit.
  StopRequested stop_requested;
};

// The label of the Corrupt error with which an open refuses a missing or
// empty database: where it requires an existing one, or where the
// write-ahead log beside it holds committed changes.
inline constexpr std::string_view missing_database_label = "missing database";
// The label of the Corrupt error with which an open refuses a write-ahead
// log that shows it belongs to another database.
inline constexpr std::string_view foreign_log_label = "write-ahead log of another database";
// The label of the Corrupt error with which an open refuses a write-ahead
// log beside an index that does not fit it, where nothing else tells
// whether the index is stale or the log another database's.
inline constexpr std::string_view unfitting_index_label = "index that does not fit its write-ahead log";

// What a refusal says of a database that another process has open.
inline constexpr std::string_view open_in_another_process = "open in another process";

struct WalSurvey;
// Refuses, before SQLite reads it, a write-ahead log that its survey shows
// to belong to a database that is gone (committed frames beside a
// `database` file that is missing or empty: the Corrupt error of
// missing_database_label), to be another database's, or to lie beside an
// index that does not fit it: the Corrupt error of the label above, `found`
// saying what showed it, and that the database is open in another process
// where it is. The open and the look into a database (store/peek.hpp)
// refuse the same logs.
Status refuse_unfit_log(const WalSurvey& survey, const std::filesystem::path& database, std::string& found);
// Refuses a write-ahead log that another process keeps open, where SQLite,
// which reads it as that process's index counts it, would leave out
// committed changes or read frames that are not whole: the log is damaged,
// or the index counts other frames than the log holds whole
// (WalSurvey::loses_changes). Whatever that process does next may lose
// them for good (its next commit writes over frames its index leaves out;
// its close folds the log back into the database file as the index counts
// it and removes it). StateAlreadyOwned, `found` saying that the database
// is open in another process and what was found, and naming `kept`, the
// copy of the log that the open kept, where there is one. The open and the
// look refuse the same logs.
Status refuse_held_log(const WalSurvey& survey, const std::optional<std::filesystem::path>& kept,
                       std::string& found);

// The label of the Corrupt error with which an open refuses a rollback
// journal that SQLite would play back over what the database holds.
inline constexpr std::string_view foreign_journal_label = "rollback journal the node did not write";

struct JournalSurvey;
// Refuses, before SQLite reads the database, a rollback journal that its
// survey shows SQLite would play back (store/journal.hpp), unless it is one
// the node leaves itself: the journal of a new database's first page, which
// returns to nothing a database file that holds nothing yet, or that of the
// switch of a database in rollback mode to write-ahead logging, which
// undoes only that switch in the first page's header. Refused as well,
// whether SQLite would play it back or not, a journal that names a
// super-journal that is there: SQLite would read that file and may delete
// it. Refused: the Corrupt error of the label above, `found` saying what
// playing the journal back would do or which file it names. A journal whose
// writer still holds SQLite's lock is not judged here: the open waits for
// it, and the look calls the database open elsewhere. The open and the look
// into a database (store/peek.hpp) refuse the same journals.
Status refuse_foreign_journal(const JournalSurvey& survey, const std::filesystem::path& database,
                              std::string& found);

// Which of the files SQLite keeps beside the database are there.
struct Sidecars {
  bool log = false;
  bool index = false;
};
// Checks each of "state.sqlite3-wal", "-shm" and "-journal" that is there as
// a private state file (state_file_for_reading), before SQLite opens any of
// them; `at` follows the file being checked. The open and the look share
// them.
Expected<Sidecars> check_sidecars(const std::filesystem::path& state_dir, std::filesystem::path& at,
                                  std::string& found);

inline constexpr int minimum_sqlite_version_number = 3051003;

// Descriptors of the state files checked at open, held as long as the
// connection: closing any descriptor of a file drops every POSIX lock the
// process holds on it, SQLite's own locks on the database and its
// shared-memory index included.
class HeldFiles {
 public:
  HeldFiles() = default;
  HeldFiles(HeldFiles&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}
  HeldFiles& operator=(HeldFiles&& other) noexcept;
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;
  ~HeldFiles() { close(); }

  void add(int fd) { fds_.push_back(fd); }
  void close();

 private:
  std::vector<int> fds_;
};

// How closing the database leaves its files.
enum class CloseMode : std::uint8_t {
  // The database file and its write-ahead log as they are. A start refused
  // for what the database or the log holds must leave both as it found
  // them, and by then SQLite has read the log: folding it back would write
  // into the database file whatever SQLite took from it (another database's
  // pages, what damage left). The index and an empty log that the open made
  // are removed again where no other connection has the database open.
  KeepLog,
  // The log folded back into the database file and removed with its index:
  // the ordered stop of a node that served, and a finished `init`. SQLite
  // does so only where no other process holds the index, whose log it is
  // too.
  Checkpoint,
};

struct LockWait;

class Database {
 public:
  static Expected<Database> open(const std::filesystem::path& state_dir, OpenOptions options = {});

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept;
  ~Database();

  Expected<StoreInfo> info();

  // Runs one command in its own BEGIN IMMEDIATE transaction. It commits only
  // when the command succeeded and `caller_gone` still answers false; a
  // caller that stopped waiting gets StoreUnavailable and nothing is kept.
  Expected<service::Reply> execute(service::Command command, const std::function<bool()>& caller_gone);

  // Runs the commands in order in one BEGIN IMMEDIATE transaction and
  // answers their replies in the same order. The first error rolls all of
  // them back and is the answer; so is a caller that stopped waiting.
  Expected<std::vector<service::Reply>> execute_all(std::vector<service::Command> commands,
                                                    const std::function<bool()>& caller_gone);

  // Marks the start that opened the database accepted: it has read what it
  // could be refused for, and no later refusal is for what the database
  // holds. Until then the connection writes nothing it does not commit and
  // copies nothing into the database file by itself (no automatic
  // checkpoint, no page of an open transaction spilled into the log), so
  // that a start refused for what it read leaves the database and the log
  // as it found them, but for what its commits added. Here the log whose
  // copy the open kept is started afresh (a checkpoint that empties it,
  // what SQLite applied going into the database file; not where another
  // process has come to hold it, whose log it is too), so that a run that
  // ends without closing the database leaves nothing of the frames SQLite
  // left out for the next start to count, tell and keep again; and SQLite's
  // automatic checkpoints and cache spills are back. Does nothing the second
  // time.
  Status accept();

  // Closes the connection, then the held files, then releases the lock.
  // Closing a closed database does nothing.
  void close(CloseMode mode = CloseMode::KeepLog);

  sqlite::Connection& connection() { return connection_; }

 private:
  Database() = default;

  // Runs a command's transaction, until the start is accepted, with the
  // open's waits for another program's lock.
  template <class Run>
  auto waiting_as_opened(Run run) -> decltype(run());

  // Removes, once the connection is closed and before the held files are,
  // the index and an empty log that the open made, where no other
  // connection has the database open.
  void remove_made_files() const;
  // Whether another process holds the log's index open (or whether it
  // does cannot be told): the log is then never started afresh.
  bool index_held_elsewhere() const;

  sqlite::Connection connection_;
  HeldFiles files_;
  // The held descriptors of the database file and of the log's index,
  // among files_.
  int database_fd_ = -1;
  int index_fd_ = -1;
  // The state directory, and whether the log and its index were missing
  // before the connection opened.
  std::filesystem::path state_dir_;
  bool made_log_ = false;
  bool made_index_ = false;
  // Whether the open kept a copy of the log that is not yet started afresh.
  bool log_kept_ = false;
  bool accepted_ = false;
  // The connection's automatic checkpoint as SQLite set it, held back until
  // the start is accepted.
  std::int64_t autocheckpoint_pages_ = 0;
  // The open's waits for another program's lock, kept until the start is
  // accepted.
  std::shared_ptr<LockWait> lock_wait_;
  OwnerLock lock_;
};

// Opens or creates one private file (regular, mode 0600, owned by the
// effective user) without following a symbolic link; returns its descriptor.
// Anything else at the path (a link, a directory, another mode or owner) is
// the invalid kind "private state file"; `found`, when given, is told what
// was there.
Expected<int> private_file(const std::filesystem::path& path, std::string* found = nullptr);
// The same rules for a file that must be there already, checked through a
// descriptor opened for reading only (nothing is made, and a FIFO does not
// stall the open); returns that descriptor.
Expected<int> state_file_for_reading(const std::filesystem::path& path, std::string& found);

// Accepts or refuses the database's schema. A refusal (SchemaUnsupported)
// tells `found`, when given, what it found against what this build reads:
// the schema version and the newest this build reads, or how the schema
// differs from this build's (a migration's checksum, a missing table). The
// open and the look into a database (store/peek.hpp) report these words.
Status verify_schema(sqlite::Connection& connection, std::string* found = nullptr);
// Brings the schema from any accepted version to the latest in one
// transaction.
Status migrate(sqlite::Connection& connection);
Expected<std::int64_t> schema_version(sqlite::Connection& connection);

}  // namespace calderix::store
