#include "store/read_only_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "platform/files.hpp"
#include "store/vfs_base.hpp"

namespace calderix::store::sqlite {

namespace {

// The log's index: the regions SQLite asks for, zeroed when first mapped,
// in this connection's memory alone.
struct Index {
  std::vector<std::unique_ptr<char[]>> regions;
};

// An open file of the layer. SQLite allocates szOsFile bytes for it: this
// head, then the underlying layer's own file.
struct File {
  sqlite3_file base;
  // The underlying file; none for a log that is not there.
  sqlite3_file* real;
  // The database file's log index; none for the log.
  Index* index;
};
// The underlying file follows the head, aligned as SQLite aligns its files.
static_assert(sizeof(File) % 8 == 0);

File* file_of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return file_of(file)->real; }

int close_file(sqlite3_file* file) {
  File* own = file_of(file);
  int rc = SQLITE_OK;
  if (own->real != nullptr && own->real->pMethods != nullptr) rc = own->real->pMethods->xClose(own->real);
  own->real = nullptr;
  delete own->index;
  own->index = nullptr;
  return rc;
}

// Told of each read of a database file (watch_reads).
std::atomic<ReadWatch> read_watch{nullptr};

int read_file(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, into, amount, offset);
}

int read_database(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  if (const ReadWatch watch = read_watch.load(std::memory_order_relaxed)) watch(offset);
  return read_file(file, into, amount, offset);
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuse_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Nothing was written, so there is nothing to flush.
int sync_nothing(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}

// Only the shared lock of a reader, and that one not taken: the look holds
// locks of its own that keep writers out while it reads (store/peek.cpp),
// and a lock of SQLite's would look to another look like a program with
// the database open. A write, and the checkpoint on close that an exclusive
// lock would allow, are not this layer's.
int lock_file(sqlite3_file*, int level) { return level > SQLITE_LOCK_SHARED ? SQLITE_BUSY : SQLITE_OK; }
int unlock_file(sqlite3_file*, int) { return SQLITE_OK; }

int check_reserved(sqlite3_file* file, int* reserved) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, reserved);
}

int control_file(sqlite3_file* file, int op, void* argument) {
  // A hint to grow the file ahead of writes would be carried out.
  if (op == SQLITE_FCNTL_SIZE_HINT) return SQLITE_NOTFOUND;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, argument);
}

int sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}

int device_characteristics(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}

int map_index(sqlite3_file* file, int region, int size, int, void volatile** mapped) {
  Index* index = file_of(file)->index;
  *mapped = nullptr;
  if (index == nullptr || region < 0 || size <= 0) return SQLITE_IOERR_SHMMAP;
  try {
    const auto at = static_cast<std::size_t>(region);
    if (index->regions.size() <= at) index->regions.resize(at + 1);
    if (!index->regions[at]) index->regions[at] = std::make_unique<char[]>(static_cast<std::size_t>(size));
    *mapped = index->regions[at].get();
    return SQLITE_OK;
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (const std::length_error&) {
    return SQLITE_NOMEM;
  }
}

// One connection uses the index: its locks always succeed.
int lock_index(sqlite3_file*, int, int, int) { return SQLITE_OK; }
void index_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int unmap_index(sqlite3_file* file, int) {
  if (Index* index = file_of(file)->index) index->regions.clear();
  return SQLITE_OK;
}

// The database file: read, with its log's index in memory. Version 2, so
// that SQLite never maps the file into memory.
constexpr sqlite3_io_methods database_methods = {
    .iVersion = 2,
    .xClose = close_file,
    .xRead = read_database,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = sync_nothing,
    .xFileSize = file_size,
    .xLock = lock_file,
    .xUnlock = unlock_file,
    .xCheckReservedLock = check_reserved,
    .xFileControl = control_file,
    .xSectorSize = sector_size,
    .xDeviceCharacteristics = device_characteristics,
    .xShmMap = map_index,
    .xShmLock = lock_index,
    .xShmBarrier = index_barrier,
    .xShmUnmap = unmap_index,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// The same methods without an index, for a file that has none.
constexpr sqlite3_io_methods without_index(sqlite3_io_methods methods) {
  methods.iVersion = 1;
  methods.xShmMap = nullptr;
  methods.xShmLock = nullptr;
  methods.xShmBarrier = nullptr;
  methods.xShmUnmap = nullptr;
  return methods;
}

// The log: read only.
constexpr sqlite3_io_methods log_methods = [] {
  sqlite3_io_methods methods = without_index(database_methods);
  methods.xRead = read_file;
  return methods;
}();

// A log that is not there: empty, as SQLite would make it.
int close_absent(sqlite3_file*) { return SQLITE_OK; }
int read_absent(sqlite3_file*, void* into, int amount, sqlite3_int64) {
  std::memset(into, 0, static_cast<std::size_t>(amount));
  return SQLITE_IOERR_SHORT_READ;
}
int size_absent(sqlite3_file*, sqlite3_int64* size) {
  *size = 0;
  return SQLITE_OK;
}
int lock_absent(sqlite3_file*, int) { return SQLITE_OK; }
int check_absent(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int control_absent(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int sector_absent(sqlite3_file*) { return 4096; }
int characteristics_absent(sqlite3_file*) { return 0; }

constexpr sqlite3_io_methods absent_log_methods = {
    .iVersion = 1,
    .xClose = close_absent,
    .xRead = read_absent,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = sync_nothing,
    .xFileSize = size_absent,
    .xLock = lock_absent,
    .xUnlock = lock_absent,
    .xCheckReservedLock = check_absent,
    .xFileControl = control_absent,
    .xSectorSize = sector_absent,
    .xDeviceCharacteristics = characteristics_absent,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

// Only a file known to be missing counts: one that cannot be looked at
// is taken to be there.
bool missing(const char* name) { return name != nullptr && platform::files::missing(name).value_or(false); }

// Opens the database file and its log for reading, whatever SQLite asks
// for; anything else (a journal, a temporary file) is refused.
int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* own = file_of(file);
  own->base.pMethods = nullptr;
  own->real = nullptr;
  own->index = nullptr;
  const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool log = (flags & SQLITE_OPEN_WAL) != 0;
  if (!database && !log) return SQLITE_CANTOPEN;
  const int reading =
      (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE)) |
      SQLITE_OPEN_READONLY;
  if (log && missing(name)) {
    own->base.pMethods = &absent_log_methods;
    if (out_flags != nullptr) *out_flags = reading;
    return SQLITE_OK;
  }
  if (database) {
    own->index = new (std::nothrow) Index;
    if (own->index == nullptr) return SQLITE_NOMEM;
  }
  own->real = reinterpret_cast<sqlite3_file*>(own + 1);
  sqlite3_vfs* real = default_vfs();
  int opened = 0;
  if (const int rc = real->xOpen(real, name, own->real, reading, &opened); rc != SQLITE_OK) {
    delete own->index;
    own->index = nullptr;
    own->real = nullptr;
    return rc;
  }
  own->base.pMethods = database ? &database_methods : &log_methods;
  if (out_flags != nullptr) *out_flags = opened | SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int refuse_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

int access_file(sqlite3_vfs*, const char* name, int flags, int* result) {
  // SQLite, which would write to play a journal back, is not to find one:
  // the look refuses every journal that the store's open refuses, and
  // answers for the one it lets SQLite play back (store/peek.cpp).
  if (name != nullptr && std::string_view(name).ends_with("-journal")) {
    *result = 0;
    return SQLITE_OK;
  }
  return default_vfs()->xAccess(default_vfs(), name, flags, result);
}

constexpr const char* vfs_name = "calderix-read-only";

}  // namespace

void watch_reads(ReadWatch watch) { read_watch.store(watch, std::memory_order_relaxed); }

const char* read_only_vfs() {
  static sqlite3_vfs vfs = layer_over_default(vfs_name, static_cast<int>(sizeof(File)) + default_vfs()->szOsFile,
                                              {open_file, refuse_delete, access_file});
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  (void)registered;
  return vfs_name;
}

}  // namespace calderix::store::sqlite
