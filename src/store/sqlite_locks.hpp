// Where SQLite's unix layer places its locks, and the one place that takes
// and tests them for the store's own locks that must meet them: the close
// that removes an index, the look into a database, the open that waits for
// another program's write transaction and says what kept it out, and the
// tests that hold them as another process would.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace calderix::store::sqlite_locks {

// In the database file, far past any page a database of this node reaches:
// the pending byte, which a connection holds while it takes its shared lock
// or waits for the exclusive one; the reserved byte of a writer; then the
// shared range, of which a reader holds every byte shared and a writer that
// writes into the file all of them exclusively. A connection in
// write-ahead-log mode holds the range shared for as long as it has the log
// open, and takes it before it opens the log's index; one in exclusive
// locking mode holds it exclusively.
inline constexpr off_t pending_byte = 0x40000000;
inline constexpr off_t reserved_byte = pending_byte + 1;
inline constexpr off_t shared_first = pending_byte + 2;
inline constexpr off_t shared_size = 510;
// The one byte of the shared range that the store's own reads of the files
// hold shared while they read them before SQLite does (the look into a
// database, the open's survey of its journal and log), outside the bytes
// they test for other connections, so that such reads side by side do not
// take each other for programs that have the database open. It keeps out
// what writes into the database file under SQLite's exclusive lock, which
// spans the whole range: a writer of a database in rollback mode, and the
// checkpoint with which the last connection's close folds the log back and
// removes it.
inline constexpr off_t reader_byte = shared_first + shared_size - 1;

// In the log's index ("-shm"): the writer's lock, held by a write
// transaction for as long as it lasts; the checkpointer's, held while the
// log is copied back into the database file; the locks of the five read marks,
// held shared by readers and exclusively by a checkpoint that writes into
// the database file or a writer that starts the log afresh over frames a
// reader may still read; then the byte that every connection holds shared
// while it has the index open.
inline constexpr off_t index_write_lock = 120;
inline constexpr off_t index_checkpoint_lock = 121;
inline constexpr off_t read_mark_locks = 123;
inline constexpr off_t read_mark_count = 5;
inline constexpr off_t index_in_use = 128;

// Whose locks a test leaves out as its own. SQLite's locks are the
// process's (fcntl's plain POSIX locks, which never conflict within a
// process); the look's are its open file's (F_OFD_ locks), which conflict
// with every other open file, in this process too.
enum class Own : unsigned char { Process, OpenFile };

// Takes the bytes, shared (F_RDLCK) or exclusively (F_WRLCK), on the open
// file description of `fd` alone (so that SQLite's own locks in this
// process neither drop nor merge with them), never waited for: false where
// another holds a lock that conflicts. Released with the open file, or by
// taking them F_UNLCK.
std::expected<bool, std::error_code> take(int fd, short type, off_t start, off_t length);

// Whether another holds a lock on any of the bytes that conflicts with
// `type`: F_WRLCK asks for any lock, F_RDLCK for an exclusive one.
std::expected<bool, std::error_code> held_elsewhere(int fd, short type, off_t start, off_t length, Own own);

// What another process holds of SQLite's locks on the database of
// `database_fd` and on its index, `index_fd` (either -1 where it is not
// open), in the words with which an open that a wait for them ended says
// what kept it out. The words say which locks are held, not what the
// program is doing, which the bytes cannot tell: SQLite's write lock (the
// reserved byte, or the log's write lock), the database locked exclusively
// (every byte of the shared range held exclusively), SQLite's read lock
// (every byte of the range held shared) where it keeps a rollback-mode
// database from its switch to write-ahead logging, and otherwise SQLite's
// locks. None where another process holds none of them. Tested as SQLite's
// own are, leaving out this process's.
std::expected<std::optional<std::string>, std::error_code> holder_words(int database_fd, int index_fd);
// The words of SQLite's write lock among them.
inline constexpr std::string_view write_lock_words = "another process holds SQLite's write lock on the database";

}  // namespace calderix::store::sqlite_locks
