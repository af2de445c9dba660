#include "store/read_only_vfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/files.hpp"

namespace calderix::store::sqlite {

namespace {

// The default layer of the platform, which does the reading.
sqlite3_vfs* underlying() {
  static sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
  return found;
}

// The log's index: the regions SQLite asks for, zeroed when first mapped,
// in this connection's memory alone.
struct Index {
  std::vector<std::unique_ptr<char[]>> regions;
};

// What rolling back a hot journal makes of the database file, kept beside
// the file instead of written into it: the pages the journal gives back and
// the size the file is cut or grown to.
struct Rollback {
  Rollback() = default;
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (journal >= 0) ::close(journal);
  }
  int journal = -1;
  sqlite3_int64 page_size = 0;
  sqlite3_int64 size = 0;
  // Page number to the offset of the page's content in the journal.
  std::unordered_map<std::uint32_t, sqlite3_int64> pages;
};

// An open file of the layer. SQLite allocates szOsFile bytes for it: this
// head, then the underlying layer's own file.
struct File {
  sqlite3_file base;
  // The underlying file; none for a log that is not there.
  sqlite3_file* real;
  // The database file's log index; none for the log.
  Index* index;
  // The database file's hot journal, rolled back; none where there is none
  // and for the log.
  Rollback* rollback;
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
  delete own->rollback;
  own->rollback = nullptr;
  return rc;
}

// Told of each read of a database file (watch_reads).
std::atomic<ReadWatch> read_watch{nullptr};

int read_file(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, into, amount, offset);
}

// Reads the database file as the rollback of its hot journal leaves it: the
// journal's pages over the file's, and zeros past the file's end up to the
// size the rollback gives it, and none beyond.
int read_rolled_back(const Rollback& rollback, sqlite3_file* real, char* into, int amount, sqlite3_int64 offset) {
  const int rc = real->pMethods->xRead(real, into, amount, offset);
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  const sqlite3_int64 end = offset + amount;
  for (sqlite3_int64 page = offset / rollback.page_size; page * rollback.page_size < end; ++page) {
    const auto found = rollback.pages.find(static_cast<std::uint32_t>(page + 1));
    if (found == rollback.pages.end()) continue;
    const sqlite3_int64 from = std::max(offset, page * rollback.page_size);
    const sqlite3_int64 to = std::min(end, (page + 1) * rollback.page_size);
    const auto length = static_cast<std::size_t>(to - from);
    const off_t at = static_cast<off_t>(found->second + (from - page * rollback.page_size));
    if (::pread(rollback.journal, into + (from - offset), length, at) != static_cast<ssize_t>(length)) {
      return SQLITE_IOERR_READ;
    }
  }
  if (end <= rollback.size) return SQLITE_OK;
  const sqlite3_int64 kept = std::max<sqlite3_int64>(rollback.size - offset, 0);
  std::memset(into + kept, 0, static_cast<std::size_t>(amount - kept));
  return SQLITE_IOERR_SHORT_READ;
}

int read_database(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
  if (const ReadWatch watch = read_watch.load(std::memory_order_relaxed)) watch(offset);
  const File* own = file_of(file);
  if (own->rollback == nullptr) return read_file(file, into, amount, offset);
  return read_rolled_back(*own->rollback, own->real, static_cast<char*>(into), amount, offset);
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int refuse_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Nothing was written, so there is nothing to flush.
int sync_nothing(sqlite3_file*, int) { return SQLITE_OK; }

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}

int database_size(sqlite3_file* file, sqlite3_int64* size) {
  if (const Rollback* rollback = file_of(file)->rollback) {
    *size = rollback->size;
    return SQLITE_OK;
  }
  return file_size(file, size);
}

// Only the shared lock of a reader: a write, and the checkpoint on close
// that an exclusive lock would allow, are not this layer's.
int lock_file(sqlite3_file* file, int level) {
  if (level > SQLITE_LOCK_SHARED) return SQLITE_BUSY;
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}

int unlock_file(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}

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

// The database file: read, with its log's index in memory and its hot
// journal rolled back. Version 2, so that SQLite never maps the file into
// memory.
constexpr sqlite3_io_methods database_methods = {
    .iVersion = 2,
    .xClose = close_file,
    .xRead = read_database,
    .xWrite = refuse_write,
    .xTruncate = refuse_truncate,
    .xSync = sync_nothing,
    .xFileSize = database_size,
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
  methods.xFileSize = file_size;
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

// The journal, read as SQLite's pager reads a hot journal when it rolls it
// back: the same checks, in the same order, with the same ends, so that the
// look reads what the store's open would find after its rollback.
class Journal {
 public:
  Journal(int fd, sqlite3_int64 size) : fd_(fd), size_(size) {}

  // The big-endian number at `offset`; none past the end, where the pager's
  // read is short.
  std::optional<std::uint32_t> number(sqlite3_int64 offset) const {
    unsigned char bytes[4];
    if (!read(bytes, sizeof bytes, offset)) return std::nullopt;
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
  }
  bool read(void* into, std::size_t amount, sqlite3_int64 offset) const {
    if (offset < 0 || offset + static_cast<sqlite3_int64>(amount) > size_) return false;
    return ::pread(fd_, into, amount, static_cast<off_t>(offset)) == static_cast<ssize_t>(amount);
  }
  bool has_magic(sqlite3_int64 offset) const {
    unsigned char bytes[sizeof magic];
    return read(bytes, sizeof bytes, offset) && std::memcmp(bytes, magic, sizeof magic) == 0;
  }
  sqlite3_int64 size() const { return size_; }

  // Whether the journal names a super-journal that is not there, which
  // leaves it unplayed: a transaction over several databases that
  // committed. Its name, length, checksum and magic close the journal.
  bool names_absent_super_journal() const {
    constexpr std::uint32_t longest_name = 512;
    const auto length = number(size_ - 16);
    const auto sum = number(size_ - 12);
    if (size_ < 16 || !length || !sum || *length == 0 || *length > longest_name || *length > size_ - 16) return false;
    std::string name(*length, '\0');
    if (!read(name.data(), name.size(), size_ - 16 - *length) || !has_magic(size_ - 8)) return false;
    std::uint32_t rest = *sum;
    for (const char c : name) rest -= static_cast<std::uint32_t>(static_cast<int>(c));
    name.resize(std::strlen(name.c_str()));
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const bool named = name.size() >= 12 && name.compare(name.size() - 12, 3, "-mj") == 0 &&
                       name[name.size() - 3] == '9' && std::all_of(name.end() - 9, name.end(), hex);
    return rest == 0 && named && missing(name.c_str());
  }

  static constexpr unsigned char magic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

 private:
  int fd_;
  sqlite3_int64 size_;
};

bool power_of_two_within(std::uint32_t value, std::uint32_t least, std::uint32_t most) {
  return value >= least && value <= most && (value & (value - 1)) == 0;
}

// The rollback of the hot journal `name` beside the database file `real`;
// none where there is no journal or SQLite would play none of it back (a
// first byte of zero, an empty database, a header that is short, zeroed or
// garbage), and the journal is then as good as absent.
int roll_back(sqlite3_file* real, const char* name, std::unique_ptr<Rollback>& out) {
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? SQLITE_OK : SQLITE_CANTOPEN;
  auto rollback = std::make_unique<Rollback>();
  rollback->journal = fd;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return SQLITE_IOERR_FSTAT;
  const Journal journal(fd, status.st_size);
  sqlite3_int64 database_size = 0;
  if (const int rc = real->pMethods->xFileSize(real, &database_size); rc != SQLITE_OK) return rc;
  unsigned char first = 0;
  if (database_size == 0 || !journal.read(&first, 1, 0) || first == 0) return SQLITE_OK;
  if (journal.names_absent_super_journal()) return SQLITE_OK;

  // The first header: until it is read, the pager takes a header to be a
  // sector of the database file; from there on, the sector the journal
  // names. It names the page size too, and the size of the database before
  // the transaction, to which the file is cut or grown.
  const bool powersafe = (real->pMethods->xDeviceCharacteristics(real) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
  const int file_sector = real->pMethods->xSectorSize(real);
  const sqlite3_int64 first_sector = powersafe ? 512 : file_sector < 32 ? 512 : std::min(file_sector, 0x10000);
  if (first_sector > journal.size() || !journal.has_magic(0)) return SQLITE_OK;
  const std::uint32_t original_pages = journal.number(16).value_or(0);
  const std::uint32_t sector = journal.number(20).value_or(0);
  std::uint32_t page_size = journal.number(24).value_or(0);
  if (page_size == 0) {
    // Written before journals named their page size: the database's.
    unsigned char field[2] = {};
    (void)real->pMethods->xRead(real, field, 2, 16);
    const std::uint32_t named = field[0] << 8 | field[1];
    page_size = named == 1 ? 65536 : power_of_two_within(named, 512, 32768) ? named : 4096;
  }
  if (!power_of_two_within(page_size, 512, 65536) || !power_of_two_within(sector, 32, 0x10000)) return SQLITE_OK;
  const sqlite3_int64 page = page_size;
  rollback->page_size = page;
  const sqlite3_int64 cut = page * original_pages;
  rollback->size = database_size > cut || database_size + page <= cut ? cut : database_size;

  // Each header, then the pages it counts; the pages end at the first that
  // is cut short, that no transaction could have journaled or whose
  // checksum fails, the headers at the first that is cut short or not one.
  const auto lock_page = static_cast<std::uint32_t>(0x40000000 / page + 1);
  std::vector<unsigned char> content(static_cast<std::size_t>(page));
  const auto played_back = [&] {
    out = std::move(rollback);
    return SQLITE_OK;
  };
  for (sqlite3_int64 header = 0;;) {
    const std::uint32_t records = journal.number(header + 8).value_or(0);
    const std::uint32_t checksum_base = journal.number(header + 12).value_or(0);
    // A journal of a process that did not sync it counts no pages: all
    // that follows are.
    const std::uint32_t count =
        records == 0xffffffff ? static_cast<std::uint32_t>((journal.size() - sector) / (page + 8)) : records;
    sqlite3_int64 offset = header + sector;
    for (std::uint32_t n = 0; n < count; ++n) {
      const sqlite3_int64 at = offset + 4;
      const auto number = journal.number(offset);
      if (!number || !journal.read(content.data(), content.size(), at) || *number == 0 || *number == lock_page) {
        return played_back();
      }
      offset += page + 8;
      if (*number > original_pages) continue;
      std::uint32_t expected = checksum_base;
      for (sqlite3_int64 i = page - 200; i > 0; i -= 200) expected += content[static_cast<std::size_t>(i)];
      if (journal.number(offset - 4) != expected) return played_back();
      rollback->pages[*number] = at;
      rollback->size = std::max(rollback->size, page * *number);
    }
    header = (offset + sector - 1) / sector * sector;
    if (header + sector > journal.size() || !journal.has_magic(header)) return played_back();
  }
}

// Opens the database file and its log for reading, whatever SQLite asks
// for; anything else (a journal, a temporary file) is refused.
int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* own = file_of(file);
  own->base.pMethods = nullptr;
  own->real = nullptr;
  own->index = nullptr;
  own->rollback = nullptr;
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
  sqlite3_vfs* real = underlying();
  int opened = 0;
  int rc = real->xOpen(real, name, own->real, reading, &opened);
  std::unique_ptr<Rollback> rollback;
  if (rc == SQLITE_OK && database) {
    rc = roll_back(own->real, sqlite3_filename_journal(name), rollback);
    if (rc != SQLITE_OK) own->real->pMethods->xClose(own->real);
  }
  if (rc != SQLITE_OK) {
    delete own->index;
    own->index = nullptr;
    own->real = nullptr;
    return rc;
  }
  own->rollback = rollback.release();
  own->base.pMethods = database ? &database_methods : &log_methods;
  if (out_flags != nullptr) *out_flags = opened | SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int refuse_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE; }

int access_file(sqlite3_vfs*, const char* name, int flags, int* result) {
  // A hot journal is rolled back into the layer's view of the database
  // file: SQLite, which would write to roll it back, is not to find it.
  if (name != nullptr && std::string_view(name).ends_with("-journal")) {
    *result = 0;
    return SQLITE_OK;
  }
  return underlying()->xAccess(underlying(), name, flags, result);
}
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return underlying()->xFullPathname(underlying(), name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return underlying()->xDlOpen(underlying(), name); }
void dl_error(sqlite3_vfs*, int size, char* message) { underlying()->xDlError(underlying(), size, message); }
void (*dl_symbol(sqlite3_vfs*, void* handle, const char* name))(void) {
  return underlying()->xDlSym(underlying(), handle, name);
}
void dl_close(sqlite3_vfs*, void* handle) { underlying()->xDlClose(underlying(), handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return underlying()->xRandomness(underlying(), size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return underlying()->xSleep(underlying(), microseconds); }
int current_time(sqlite3_vfs*, double* now) { return underlying()->xCurrentTime(underlying(), now); }
int last_error(sqlite3_vfs*, int size, char* message) {
  return underlying()->xGetLastError(underlying(), size, message);
}
int current_time_ms(sqlite3_vfs*, sqlite3_int64* now) { return underlying()->xCurrentTimeInt64(underlying(), now); }

constexpr const char* vfs_name = "calderix-read-only";

}  // namespace

void watch_reads(ReadWatch watch) { read_watch.store(watch, std::memory_order_relaxed); }

const char* read_only_vfs() {
  static const int registered = [] {
    static sqlite3_vfs vfs{};
    sqlite3_vfs* real = underlying();
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = vfs_name;
    vfs.xOpen = open_file;
    vfs.xDelete = refuse_delete;
    vfs.xAccess = access_file;
    vfs.xFullPathname = full_pathname;
    vfs.xDlOpen = dl_open;
    vfs.xDlError = dl_error;
    vfs.xDlSym = dl_symbol;
    vfs.xDlClose = dl_close;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep_for;
    vfs.xCurrentTime = current_time;
    vfs.xGetLastError = last_error;
    vfs.xCurrentTimeInt64 = current_time_ms;
    return sqlite3_vfs_register(&vfs, 0);
  }();
  (void)registered;
  return vfs_name;
}

}  // namespace calderix::store::sqlite
