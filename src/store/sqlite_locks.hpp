// Where SQLite's unix layer places its locks, for the store's own locks
// that must meet them: the close that removes an index, the look into a
// database, and the tests that hold them as another process would.
#pragma once

#include <sys/types.h>

namespace calderix::store::sqlite_locks {

// In the database file, far past any page a database of this node reaches:
// the pending byte, which a connection holds while it takes its shared lock
// or waits for the exclusive one; the reserved byte of a writer; then the
// shared range, of which a reader holds every byte shared and a writer that
// writes into the file all of them exclusively. A connection in
// write-ahead-log mode holds the range shared for as long as it has the log
// open, and takes it before it opens the log's index.
inline constexpr off_t pending_byte = 0x40000000;
inline constexpr off_t reserved_byte = pending_byte + 1;
inline constexpr off_t shared_first = pending_byte + 2;
inline constexpr off_t shared_size = 510;

// In the log's index ("-shm"): the locks of the five read marks, held
// shared by readers and exclusively by a checkpoint that writes into the
// database file or a writer that starts the log afresh over frames a reader
// may still read; then the byte that every connection holds shared while it
// has the index open.
inline constexpr off_t read_mark_locks = 123;
inline constexpr off_t read_mark_count = 5;
inline constexpr off_t index_in_use = 128;

}  // namespace calderix::store::sqlite_locks
