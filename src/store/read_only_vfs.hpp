// A file-system layer for SQLite that reads a database and its write-ahead
// log as they are and changes nothing: it opens only the database file and
// its log, both for reading only (a log that is not there reads as an empty
// one), refuses every write, truncation and removal, and keeps the log's
// index in the connection's own memory instead of a "-shm" file. SQLite
// recovers the log into that memory the way it would into the index file,
// and reads only the pages a query needs. It takes none of SQLite's locks:
// its one user, the look into a database (store/peek.hpp), holds locks of
// its own while it reads. SQLite never finds a rollback journal through it,
// since playing one back would write: the look refuses every journal that
// the store's open refuses before it reads.
#pragma once

namespace calderix::store::sqlite {

// The name under which the layer is registered with SQLite (once, on the
// first call), for sqlite3_open_v2.
const char* read_only_vfs();

// Told of each read the layer makes from a database file, before it makes
// it, with the read's offset; none by default. For tests that act between
// two reads of one look.
using ReadWatch = void (*)(long long offset);
void watch_reads(ReadWatch watch);

}  // namespace calderix::store::sqlite
