#include "store/wal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/try.hpp"
#include "store/errors.hpp"
#include "store/file_bytes.hpp"
#include "store/sqlite_locks.hpp"

namespace calderix::store {

namespace {

using file_bytes::big_endian;
using file_bytes::read_exact;
using file_bytes::valid_page_size;
using platform::files::last_error;

// The log's header: magic, format version, page size, checkpoint sequence,
// the two salts and the checksum of the first 24 bytes, all big-endian. The
// lowest bit of the magic says in which byte order the checksums read the
// content.
constexpr std::uint32_t log_magic = 0x377f0682;
constexpr std::uint32_t log_version = 3007000;
constexpr std::size_t log_header_size = 32;
// A frame: page number, the database's size in pages after a commit (0 in
// a frame that commits nothing), the log's salts and the running checksum,
// then the page.
constexpr std::size_t frame_header_size = 24;
// The index begins with two copies of its header, in the machine's byte
// order: version, (unused), change counter, "initialised" and byte-order
// flags, page size, the last committed frame, the database's size, the
// running checksum, the salts and the header's own checksum. The
// checkpoint's record follows, headed by the number of frames it copied
// back into the database file.
constexpr std::size_t index_header_size = 48;
constexpr std::uint32_t index_version = 3007000;
constexpr std::size_t index_backfill_at = 2 * index_header_size;

std::uint32_t little_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

std::uint32_t native(const std::uint8_t* p) {
  std::uint32_t value = 0;
  std::memcpy(&value, p, sizeof value);
  return value;
}

// SQLite's checksum of the log and its index: a running pair over pairs of
// 32-bit words.
struct Checksum {
  std::uint32_t first = 0;
  std::uint32_t second = 0;

  void add(const std::uint8_t* data, std::size_t size, bool big) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
      first += (big ? big_endian(data + at) : little_endian(data + at)) + second;
      second += (big ? big_endian(data + at + 4) : little_endian(data + at + 4)) + first;
    }
  }
  bool stored_at(const std::uint8_t* p, std::uint32_t (*read)(const std::uint8_t*)) const {
    return first == read(p) && second == read(p + 4);
  }
};

// The page size in the index's header: 16 bits, the lowest standing for
// 65536.
std::uint32_t index_page_size(std::uint16_t stored) {
  return (std::uint32_t{stored} & 0xfe00) | ((std::uint32_t{stored} & 0x0001) << 16);
}

// What the database file beside the log shows.
struct DatabaseFile {
  bool empty = false;
  // None when its header is not one of SQLite's.
  std::optional<std::uint32_t> page_size;
};

// None where the file was cut short while it was read.
service::Expected<std::optional<DatabaseFile>> read_database(const std::filesystem::path& database, int database_fd) {
  DatabaseFile file;
  if (database_fd < 0) {
    file.empty = true;
    return file;
  }
  struct stat st {};
  if (::fstat(database_fd, &st) != 0) return std::unexpected(storage(last_error(), "stat " + database.string()));
  file.empty = st.st_size == 0;
  std::array<std::uint8_t, file_bytes::database_header_size> header{};
  if (static_cast<std::uint64_t>(st.st_size) < header.size()) return file;
  CALDERIX_TRY(read, file_bytes::read_held(database_fd, header.data(), header.size(), 0, database.string()));
  if (read == file_bytes::Held::Cut) return std::nullopt;
  if (std::memcmp(header.data(), file_bytes::database_magic.data(), file_bytes::database_magic.size()) != 0)
    return file;
  file.page_size = file_bytes::database_page_size(header.data());
  return file;
}

using Salts = std::array<std::uint8_t, 8>;

// What the last run's index says of the log: the salts of the log it
// served, its last committed frame and how many of its frames are in the
// database file.
struct Index {
  Salts salts{};
  std::uint32_t last_commit = 0;
  std::uint32_t page_size = 0;
  std::uint32_t backfilled = 0;
  // The byte order in which the log's checksums read its content.
  bool big_endian_checksums = false;
};

// Whether a log of these salts and checkpoint sequence can have followed
// the one the index counted. A log restarted once every frame of the last
// one was copied back takes the next first salt and the next sequence
// number; a new log (no log to recover) starts at sequence 0 with random
// salts. An index older than the log (its pages, unlike the log, are never
// flushed, so a machine that went down may have written an older one back)
// can show a log up to `sequence` restarts before it.
bool follows(const Salts& log, std::uint32_t sequence, const Salts& index) {
  const std::uint32_t steps = big_endian(log.data()) - big_endian(index.data());
  return steps >= 1 && steps <= sequence;
}

// None where there is no index, or its header is not one SQLite would read.
// `in_use` is told whether another process has the index open, as every
// connection of SQLite's to the database keeps it: holding the byte that
// says so.
service::Expected<std::optional<Index>> read_index(const std::filesystem::path& shm, bool& in_use) {
  in_use = false;
  const platform::files::Descriptor fd(::open(shm.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(storage(last_error(), "open " + shm.string()));
  }
  auto held = sqlite_locks::held_elsewhere(fd.get(), F_WRLCK, sqlite_locks::index_in_use, 1,
                                           sqlite_locks::Own::Process);
  if (!held) return std::unexpected(storage(held.error(), "lock " + shm.string()));
  in_use = *held;
  std::array<std::uint8_t, index_backfill_at + 4> headers{};
  const auto read = read_exact(fd.get(), headers.data(), headers.size(), 0);
  if (!read) return std::unexpected(storage(read.error(), "read " + shm.string()));
  if (!*read) return std::nullopt;
  const std::uint8_t* header = headers.data();
  // SQLite itself reads the header only when both copies agree.
  if (std::memcmp(header, header + index_header_size, index_header_size) != 0) return std::nullopt;
  if (native(header) != index_version || header[12] != 1) return std::nullopt;
  Checksum sum;
  sum.add(header, 40, std::endian::native == std::endian::big);
  if (!sum.stored_at(header + 40, native)) return std::nullopt;
  Index index;
  std::memcpy(index.salts.data(), header + 32, index.salts.size());
  index.last_commit = native(header + 16);
  std::uint16_t page_size = 0;
  std::memcpy(&page_size, header + 14, sizeof page_size);
  index.page_size = index_page_size(page_size);
  index.backfilled = std::min(native(headers.data() + index_backfill_at), index.last_commit);
  index.big_endian_checksums = header[13] != 0;
  return index;
}

}  // namespace

namespace {

// What the log, held open as `log_fd`, shows, into `survey`: Cut where a
// file ended before what its size said it held.
service::Expected<file_bytes::Held> judge(const std::filesystem::path& database, int database_fd,
                                          const std::filesystem::path& wal, int log_fd, WalSurvey& survey) {
  using file_bytes::Held;
  CALDERIX_TRY(read_file, read_database(database, database_fd));
  if (!read_file) return Held::Cut;
  const DatabaseFile& file = *read_file;
  survey.database_empty = file.empty;
  std::array<std::uint8_t, log_header_size> header{};
  const bool whole_header = survey.bytes >= log_header_size;
  if (whole_header) {
    CALDERIX_TRY(read, file_bytes::read_held(log_fd, header.data(), header.size(), 0, wal.string()));
    if (read == Held::Cut) return Held::Cut;
  }
  const bool big = (big_endian(header.data()) & 1) != 0;
  Checksum running;
  running.add(header.data(), 24, big);
  survey.header_intact = whole_header && (big_endian(header.data()) & ~std::uint32_t{1}) == log_magic &&
                         valid_page_size(big_endian(header.data() + 8)) &&
                         running.stored_at(header.data() + 24, big_endian) &&
                         big_endian(header.data() + 4) == log_version;

  // The current log is the one the header names, or, with the header
  // damaged, the one the index counted. A log whose index another process
  // keeps open, SQLite takes as that index counts it, and recovers nothing:
  // it is judged as any other, and the index beside it too.
  bool in_use = false;
  CALDERIX_TRY(index, read_index(database.string() + "-shm", in_use));
  survey.in_use = in_use && index.has_value();
  Salts salts{};
  std::uint32_t page_size = 0;
  std::uint32_t last_commit = 0;
  // Frames that reach the database file: those SQLite applies, and with a
  // damaged header those the index says were copied back before.
  std::uint32_t reaching_database = 0;
  if (survey.header_intact) {
    std::memcpy(salts.data(), header.data() + 16, salts.size());
    page_size = big_endian(header.data() + 8);
    if (!survey.database_empty) {
      // Pages of another size are another database's. A log other than the
      // one whose committed frames the index counts, and not that log's
      // successor, does not fit the index: one of the two is not this
      // database's current one, and the index alone cannot say which.
      if (file.page_size && *file.page_size != page_size) {
        survey.foreign =
            "pages of " + std::to_string(page_size) + " bytes, the database's are " + std::to_string(*file.page_size);
        return Held::Read;
      }
      // An index in use is read in place of the log's recovery: one of
      // another log does not fit it, even of the log before this one.
      if (index && index->last_commit > 0 && index->salts != salts &&
          (survey.in_use || !follows(salts, big_endian(header.data() + 12), index->salts))) {
        survey.unfitting_index =
            "it counts " + std::to_string(index->last_commit) + " committed frames of a log with other salts";
        return Held::Read;
      }
    }
    if (index && index->salts == salts) last_commit = index->last_commit;
    if (survey.in_use) survey.index_counts = index->salts == salts ? index->last_commit : 0;
  } else if (index && valid_page_size(index->page_size)) {
    salts = index->salts;
    page_size = index->page_size;
    last_commit = index->last_commit;
    // An emptied database file holds none of them.
    if (!survey.database_empty) reaching_database = index->backfilled;
  } else {
    return Held::Read;
  }

  // SQLite applies frames while each carries the header's salts, names a
  // page and continues the running checksum, up to the last commit among
  // them. Any later commit frame of the same log ended a transaction too,
  // when it is whole: its checksum follows from the one stored before it.
  // A frame whose header the end of the run wrote without its page ended
  // nothing, while one past a damaged frame still did.
  bool in_recovery = survey.header_intact && !survey.database_empty;
  const bool frames_big = survey.header_intact ? big : index->big_endian_checksums;
  Checksum before_frame{big_endian(header.data() + 24), big_endian(header.data() + 28)};
  const std::size_t frame_size = frame_header_size + page_size;
  const std::uint64_t frames = whole_header ? (survey.bytes - log_header_size) / frame_size : 0;
  std::vector<std::uint8_t> frame(frame_size);
  for (std::uint64_t n = 1; n <= frames && n <= UINT32_MAX; ++n) {
    CALDERIX_TRY(read, file_bytes::read_held(log_fd, frame.data(), frame.size(),
                                             static_cast<off_t>(log_header_size + (n - 1) * frame_size), wal.string()));
    if (read == Held::Cut) return Held::Cut;
    const bool of_this_log = big_endian(frame.data()) != 0 && std::memcmp(frame.data() + 8, salts.data(), 8) == 0;
    const bool commits = big_endian(frame.data() + 4) != 0;
    if (in_recovery) {
      running.add(frame.data(), 8, big);
      running.add(frame.data() + frame_header_size, page_size, big);
      in_recovery = of_this_log && running.stored_at(frame.data() + 16, big_endian);
      if (in_recovery && commits) survey.applied = static_cast<std::uint32_t>(n);
    }
    Checksum own = before_frame;
    own.add(frame.data(), 8, frames_big);
    own.add(frame.data() + frame_header_size, page_size, frames_big);
    const bool whole = own.stored_at(frame.data() + 16, big_endian);
    before_frame = Checksum{big_endian(frame.data() + 16), big_endian(frame.data() + 20)};
    if (of_this_log && commits && whole) last_commit = std::max(last_commit, static_cast<std::uint32_t>(n));
  }
  reaching_database = std::max(reaching_database, survey.applied);
  survey.not_applied = last_commit > reaching_database ? last_commit - reaching_database : 0;
  return Held::Read;
}

}  // namespace

LogHeldStill& LogHeldStill::operator=(LogHeldStill&& other) noexcept {
  if (this != &other) {
    close();
    database_fd_ = std::exchange(other.database_fd_, -1);
    index_fd_ = std::exchange(other.index_fd_, -1);
  }
  return *this;
}

void LogHeldStill::close() {
  if (database_fd_ >= 0) (void)sqlite_locks::take(database_fd_, F_UNLCK, sqlite_locks::reader_byte, 1);
  if (index_fd_ >= 0) ::close(index_fd_);
  database_fd_ = -1;
  index_fd_ = -1;
}

service::Expected<std::optional<LogHeldStill>> LogHeldStill::take(const std::filesystem::path& database,
                                                                  int database_fd) {
  using namespace sqlite_locks;
  LogHeldStill held;
  if (database_fd >= 0) {
    auto taken = sqlite_locks::take(database_fd, F_RDLCK, reader_byte, 1);
    if (!taken) return std::unexpected(storage(taken.error(), "lock " + database.string()));
    if (!*taken) return std::nullopt;
    held.database_fd_ = database_fd;
  }
  const std::string index = database.string() + "-shm";
  held.index_fd_ = ::open(index.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (held.index_fd_ < 0 && errno != ENOENT) return std::unexpected(storage(last_error(), "open " + index));
  if (held.index_fd_ >= 0) {
    auto taken = sqlite_locks::take(held.index_fd_, F_RDLCK, index_write_lock,
                                    index_checkpoint_lock + 1 - index_write_lock);
    if (!taken) return std::unexpected(storage(taken.error(), "lock " + index));
    if (!*taken) return std::nullopt;
  }
  return std::optional<LogHeldStill>(std::move(held));
}

service::Expected<std::optional<WalSurvey>> survey_wal(const std::filesystem::path& database, int database_fd) {
  const std::filesystem::path wal = database.string() + "-wal";
  const platform::files::Descriptor fd(::open(wal.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(storage(last_error(), "open " + wal.string()));
  }
  CALDERIX_TRY(log_then, file_bytes::Version::of(fd.get(), wal.string()));
  if (log_then.size <= 0) return std::nullopt;
  std::optional<file_bytes::Version> database_then;
  if (database_fd >= 0) CALDERIX_ASSIGN(database_then, file_bytes::Version::of(database_fd, database.string()));
  WalSurvey survey;
  survey.bytes = static_cast<std::uint64_t>(log_then.size);
  CALDERIX_TRY(read, judge(database, database_fd, wal, fd.get(), survey));
  // A process that made the index while the log was read, or one that
  // takes no lock of SQLite's, may have started the log afresh, cut it or
  // written the database: what was read is no longer what SQLite would
  // recover.
  CALDERIX_TRY(log_now, file_bytes::Version::of(fd.get(), wal.string()));
  std::optional<file_bytes::Version> database_now;
  if (database_fd >= 0) CALDERIX_ASSIGN(database_now, file_bytes::Version::of(database_fd, database.string()));
  if (read == file_bytes::Held::Cut || log_now != log_then || database_now != database_then) {
    WalSurvey changed;
    changed.bytes = survey.bytes;
    changed.changed_meanwhile = true;
    return changed;
  }
  return survey;
}

}  // namespace calderix::store
