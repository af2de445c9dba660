#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/files.hpp"
#include "platform/try.hpp"
#include "store/errors.hpp"
#include "store/file_bytes.hpp"
#include "store/sqlite_locks.hpp"
#include "store/store_vfs.hpp"

namespace calderix::store {

namespace {

using platform::files::last_error;

// Every header of a journal opens with these bytes; so does the record of a
// super-journal's name at its end.
constexpr std::array<unsigned char, 8> journal_magic = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// The first header is read as one sector of the database file. SQLite's
// unix layer says that overwriting a file is safe from power loss beyond
// its own bytes, and SQLite then takes such a sector to be 512 bytes.
constexpr std::int64_t first_header_sector = 512;
// The longest super-journal name SQLite reads: its unix layer's longest
// path. The record closes with the name's length, its checksum and the
// magic.
constexpr std::uint32_t longest_super_journal_name = 512;
constexpr std::int64_t super_journal_trailer = 16;
// What the survey reads of a journal to count the pages that playing it
// back would write, in one read: all of every journal the node leaves
// itself (a header and at most one page), and enough of another's for the
// count its refusal gives, which beyond these bytes is a floor. The survey
// so costs the same beside a journal of any size or shape.
constexpr std::int64_t counted_within = std::int64_t{1} << 20;

// The journal's first bytes, read whole, and its size. A read within the
// file falls short only past those bytes (`beyond_read` then says so), or
// past the end, as SQLite's own read does.
class JournalFile {
 public:
  // None where the file was cut short meanwhile.
  static service::Expected<std::optional<JournalFile>> load(int fd, std::int64_t size, const std::string& path) {
    JournalFile file;
    file.size_ = size;
    file.bytes_.resize(static_cast<std::size_t>(std::min(size, counted_within)));
    CALDERIX_TRY(read, file_bytes::read_held(fd, file.bytes_.data(), file.bytes_.size(), 0, path));
    if (read == file_bytes::Held::Cut) return std::nullopt;
    return file;
  }

  bool read(void* into, std::size_t amount, std::int64_t offset) const {
    if (offset < 0 || offset + static_cast<std::int64_t>(amount) > size_) return false;
    if (offset + static_cast<std::int64_t>(amount) > static_cast<std::int64_t>(bytes_.size())) {
      beyond_read_ = true;
      return false;
    }
    std::memcpy(into, bytes_.data() + offset, amount);
    return true;
  }
  // The big-endian number at `offset`; none where the read falls short.
  std::optional<std::uint32_t> number(std::int64_t offset) const {
    std::uint8_t bytes[4];
    if (!read(bytes, sizeof bytes, offset)) return std::nullopt;
    return file_bytes::big_endian(bytes);
  }
  bool has_magic(std::int64_t offset) const {
    std::array<unsigned char, journal_magic.size()> bytes{};
    return read(bytes.data(), bytes.size(), offset) && bytes == journal_magic;
  }
  const std::uint8_t* at(std::int64_t offset) const { return bytes_.data() + offset; }
  std::int64_t size() const { return size_; }
  bool beyond_read() const { return beyond_read_; }

 private:
  std::int64_t size_ = 0;
  std::vector<std::uint8_t> bytes_;
  mutable bool beyond_read_ = false;
};

// The file that the record at the journal's end names as the super-journal
// of a transaction over several databases: none where there is no record,
// or its length, checksum or magic fails, as every version of SQLite checks
// them. Whether SQLite itself reads the name depends on its version: the
// one the node links reads only a super-journal's own name (the main
// database's, then "-mj", six hexadecimal digits, "9" and two more), and
// takes a record of any other name for none; older ones read any name.
// The journal's last bytes, where such a record would be: none where the
// file was cut short meanwhile.
service::Expected<std::optional<std::vector<std::uint8_t>>> journal_tail(int fd, std::int64_t size,
                                                                         const std::string& path) {
  const std::int64_t tail_size = std::min<std::int64_t>(size, super_journal_trailer + longest_super_journal_name);
  std::vector<std::uint8_t> tail(static_cast<std::size_t>(tail_size));
  CALDERIX_TRY(read, file_bytes::read_held(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail_size), path));
  if (read == file_bytes::Held::Cut) return std::nullopt;
  return tail;
}

std::optional<std::string> super_journal_named(const std::vector<std::uint8_t>& tail, std::int64_t size) {
  if (size < super_journal_trailer) return std::nullopt;
  const std::uint8_t* trailer = tail.data() + tail.size() - super_journal_trailer;
  const std::uint32_t length = file_bytes::big_endian(trailer);
  if (length == 0 || length > longest_super_journal_name || length > size - super_journal_trailer) {
    return std::nullopt;
  }
  std::string name(reinterpret_cast<const char*>(trailer) - length, length);
  // SQLite subtracts the name's bytes as the platform's plain char.
  std::uint32_t rest = file_bytes::big_endian(trailer + 4);
  for (const char c : name) rest -= static_cast<std::uint32_t>(static_cast<int>(c));
  name.resize(std::strlen(name.c_str()));
  if (rest != 0 || name.empty() || std::memcmp(trailer + 8, journal_magic.data(), journal_magic.size()) != 0) {
    return std::nullopt;
  }
  return name;
}

// Whether SQLite's access check counts a file at the path as there: its
// status read following links, an empty regular file counted as none, and
// a status that cannot be read counted as none too.
bool there_for_sqlite(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  return !S_ISREG(status.st_mode) || status.st_size > 0;
}

// The same check of the journal itself, in the node's own state directory:
// a status that cannot be read for any other reason than that nothing is
// there is the system's error, not a journal that is not there.
service::Expected<bool> journal_there(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(storage(last_error(), "stat " + path));
  }
  return !S_ISREG(status.st_mode) || status.st_size > 0;
}

// What playing the journal back writes into the database file, as SQLite's
// pager walks it: each header, then the records it counts; the records end
// at the first that is cut short, that no transaction could have journaled
// or whose checksum fails, the headers at the first that is cut short or
// not one. Records of pages beyond the size the journal returns the file to
// are read and not written.
struct Walk {
  std::uint32_t distinct_pages = 0;
  std::uint32_t records = 0;
  std::uint32_t headers = 0;
  // Where the last record written for page 1 holds its content.
  std::optional<std::int64_t> first_page_at;
};

Walk walk(const JournalFile& journal, std::uint32_t page_size, std::uint32_t sector, std::uint32_t pages_before) {
  const std::int64_t page = page_size;
  const auto lock_page = static_cast<std::uint32_t>(sqlite_locks::pending_byte / page + 1);
  std::unordered_set<std::uint32_t> written;
  Walk seen;
  const auto done = [&] {
    seen.distinct_pages = static_cast<std::uint32_t>(written.size());
    return seen;
  };
  std::vector<unsigned char> content(static_cast<std::size_t>(page));
  for (std::int64_t header = 0;;) {
    ++seen.headers;
    const std::uint32_t records = journal.number(header + 8).value_or(0);
    const std::uint32_t checksum_base = journal.number(header + 12).value_or(0);
    // A journal of a process that did not sync it counts no pages: all
    // that follows are.
    const std::uint32_t count =
        records == 0xffffffff ? static_cast<std::uint32_t>((journal.size() - sector) / (page + 8)) : records;
    std::int64_t offset = header + sector;
    for (std::uint32_t n = 0; n < count; ++n) {
      const auto number = journal.number(offset);
      if (!number || !journal.read(content.data(), content.size(), offset + 4) || *number == 0 ||
          *number == lock_page) {
        return done();
      }
      offset += page + 8;
      ++seen.records;
      if (*number > pages_before) continue;
      std::uint32_t expected = checksum_base;
      for (std::int64_t i = page - 200; i > 0; i -= 200) expected += content[static_cast<std::size_t>(i)];
      if (journal.number(offset - 4) != expected) return done();
      written.insert(*number);
      if (*number == 1) seen.first_page_at = offset - page - 4;
    }
    header = (offset + sector - 1) / sector * sector;
    if (header + sector > journal.size() || !journal.has_magic(header)) return done();
  }
}

// The database's size in pages as SQLite takes it once it has read the
// first page: from the page's own count (bytes 28 to 31) where that is
// nonzero and the change counter (24 to 27) equals the counter that the
// count was written with (92 to 95), from the file's size otherwise. SQLite
// gives out new pages after it.
std::uint32_t pages_sqlite_counts(const std::uint8_t* first_page, std::uint32_t file_pages) {
  const std::uint32_t in_header = file_bytes::big_endian(first_page + 28);
  if (in_header != 0 && std::memcmp(first_page + 24, first_page + 92, 4) == 0) return in_header;
  return file_pages;
}

// Whether playing back `journaled` over the database's first page `now`, in
// a file of `database_pages` pages that playing it back leaves as long,
// undoes nothing but SQLite's switch of a rollback-mode database to
// write-ahead logging: the format bytes (1 in the journal; 1 or 2 now, as
// the kill came before or after the page was written), the change counter,
// the count of pages, and the counter and version of the library that
// wrote the page last. The count that SQLite takes from the page must be
// the same before and after, and within the file: a smaller one would
// have it give out pages that hold rows, a larger one it calls damage.
bool undoes_only_the_switch(const std::uint8_t* journaled, const std::uint8_t* now, std::uint32_t page_size,
                            std::uint32_t database_pages) {
  if (journaled[18] != 1 || journaled[19] != 1 || now[18] != now[19] || (now[18] != 1 && now[18] != 2)) return false;
  const std::uint32_t counted_now = pages_sqlite_counts(now, database_pages);
  if (counted_now > database_pages || pages_sqlite_counts(journaled, database_pages) != counted_now) return false;
  for (std::uint32_t i = 0; i < page_size; ++i) {
    const bool rewritten = i == 18 || i == 19 || (i >= 24 && i < 32) || (i >= 92 && i < 100);
    if (!rewritten && journaled[i] != now[i]) return false;
  }
  return true;
}

// What the journal, held open as `journal_fd` and the database as
// `database_fd`, shows, into `survey`: Cut where a file ended before what
// its size said it held.
service::Expected<file_bytes::Held> judge(const std::filesystem::path& database, int database_fd,
                                          const std::string& journal_path, int journal_fd, JournalSurvey& survey) {
  using file_bytes::Held;
  CALDERIX_TRY(loaded, JournalFile::load(journal_fd, static_cast<std::int64_t>(survey.bytes), journal_path));
  if (!loaded) return Held::Cut;
  const JournalFile& journal = *loaded;
  if (*journal.at(0) == 0) {
    // SQLite leaves it be.
    survey.bytes = 0;
    return Held::Read;
  }

  struct stat log {};
  const std::string log_path = database.string() + "-wal";
  if (::lstat(log_path.c_str(), &log) == 0) {
    survey.beside_log = log.st_size > 0;
  } else if (errno != ENOENT) {
    return std::unexpected(storage(last_error(), "stat " + log_path));
  }

  // The database's header, zeros past a file shorter than it, as SQLite
  // reads it.
  std::array<std::uint8_t, file_bytes::database_header_size> header{};
  CALDERIX_TRY(header_read, file_bytes::read_held(database_fd, header.data(),
                                                   std::min<std::size_t>(header.size(), survey.database_bytes), 0,
                                                   database.string()));
  if (header_read == Held::Cut) return Held::Cut;
  const std::optional<std::uint32_t> named_page_size = file_bytes::database_page_size(header.data());
  survey.database_page_size = named_page_size && std::memcmp(header.data(), file_bytes::database_magic.data(),
                                                             file_bytes::database_magic.size()) == 0
                                  ? named_page_size
                                  : std::nullopt;

  CALDERIX_TRY(tail, journal_tail(journal_fd, journal.size(), journal_path));
  if (!tail) return Held::Cut;
  if (auto named = super_journal_named(*tail, journal.size())) {
    survey.super_journal = JournalSurvey::SuperJournal{std::move(*named), false, false};
    JournalSurvey::SuperJournal& super = *survey.super_journal;
    super.read_by_sqlite = sqlite::super_journal_shaped(super.name);
    if (super.read_by_sqlite) {
      super.there = there_for_sqlite(super.name);
      // Gone, it committed: SQLite deletes the journal and plays nothing.
      if (!super.there) return Held::Read;
    }
  }

  // The first header: it names the page size, the sector that the later
  // headers fill, and the size of the database when the transaction began,
  // to which the file is cut or grown.
  if (first_header_sector > journal.size() || !journal.has_magic(0)) return Held::Read;
  const std::uint32_t pages_before = journal.number(16).value_or(0);
  const std::uint32_t sector = journal.number(20).value_or(0);
  std::uint32_t page_size = journal.number(24).value_or(0);
  // Written before journals named their page size: the one SQLite took
  // from the database's header.
  if (page_size == 0) page_size = named_page_size.value_or(file_bytes::default_page_size);
  if (!file_bytes::valid_page_size(page_size) || sector < 32 || sector > 0x10000 || !std::has_single_bit(sector)) {
    return Held::Read;
  }
  survey.plays = true;
  survey.page_size = page_size;
  survey.pages_before = pages_before;
  const Walk walked = walk(journal, page_size, sector, pages_before);
  survey.pages_written = walked.distinct_pages;
  survey.counted_whole = !journal.beyond_read();

  // The node's own journals: it never writes a transaction over several
  // databases, and its journals never lie under a log.
  if (survey.beside_log || survey.super_journal) return Held::Read;
  // A file of at most one page holds no table's rows: emptied, nothing is
  // lost. Its pages are counted in the page size its header names, which
  // is the one its rows were written in, and only where it has no header
  // (a page of zeros that a power loss left of a new file) in the
  // journal's.
  const std::uint64_t counting_page = survey.database_page_size.value_or(page_size);
  if (pages_before == 0 && (survey.database_bytes + counting_page - 1) / counting_page <= 1) {
    survey.own = JournalSurvey::Own::Creation;
    return Held::Read;
  }
  // The switch is measured in the database's own page size: a journal of
  // other pages cannot be the database's.
  if (!survey.database_page_size || *survey.database_page_size != page_size) return Held::Read;
  if (survey.database_bytes == std::uint64_t{pages_before} * page_size && survey.counted_whole && walked.headers == 1 &&
      walked.records == 1 && walked.first_page_at) {
    std::vector<std::uint8_t> first_page(page_size);
    CALDERIX_TRY(page_read,
                 file_bytes::read_held(database_fd, first_page.data(), first_page.size(), 0, database.string()));
    if (page_read == Held::Cut) return Held::Cut;
    if (undoes_only_the_switch(journal.at(*walked.first_page_at), first_page.data(), page_size, pages_before)) {
      survey.own = JournalSurvey::Own::SwitchToLog;
    }
  }
  return Held::Read;
}

}  // namespace

service::Expected<bool> writer_holds_lock(const std::filesystem::path& database, int database_fd) {
  if (database_fd < 0) return false;
  auto writer =
      sqlite_locks::held_elsewhere(database_fd, F_WRLCK, sqlite_locks::reserved_byte, 1, sqlite_locks::Own::Process);
  if (!writer) return std::unexpected(storage(writer.error(), "lock " + database.string()));
  return *writer;
}

service::Expected<std::optional<JournalSurvey>> survey_journal(const std::filesystem::path& database, int database_fd) {
  if (database_fd < 0) return std::nullopt;
  const std::string journal_path = database.string() + "-journal";
  CALDERIX_TRY(there, journal_there(journal_path));
  if (!there) return std::nullopt;
  CALDERIX_TRY(database_then, file_bytes::Version::of(database_fd, database.string()));
  if (database_then.size == 0) return std::nullopt;

  JournalSurvey survey;
  survey.database_bytes = static_cast<std::uint64_t>(database_then.size);
  CALDERIX_TRY(writer, writer_holds_lock(database, database_fd));
  if (writer) {
    survey.writer_holds_lock = true;
    return survey;
  }

  const platform::files::Descriptor journal_file(
      ::open(journal_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (journal_file.get() < 0) {
    // Its writer ended the transaction meanwhile.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(storage(last_error(), "open " + journal_path));
  }
  CALDERIX_TRY(journal_then, file_bytes::Version::of(journal_file.get(), journal_path));
  if (journal_then.size == 0) return std::nullopt;
  survey.bytes = static_cast<std::uint64_t>(journal_then.size);
  CALDERIX_TRY(read, judge(database, database_fd, journal_path, journal_file.get(), survey));

  // A writer may have begun, ended or gone on with a transaction while the
  // files were read: what was read is then no journal that SQLite would
  // find, and only the files as they are next tell.
  CALDERIX_TRY(journal_now, file_bytes::Version::of(journal_file.get(), journal_path));
  CALDERIX_TRY(database_now, file_bytes::Version::of(database_fd, database.string()));
  CALDERIX_TRY(writer_now, writer_holds_lock(database, database_fd));
  if (writer_now) {
    JournalSurvey held;
    held.database_bytes = survey.database_bytes;
    held.writer_holds_lock = true;
    return held;
  }
  if (read == file_bytes::Held::Cut || journal_now != journal_then || database_now != database_then) {
    JournalSurvey changed;
    changed.bytes = survey.bytes;
    changed.database_bytes = survey.database_bytes;
    changed.changed_meanwhile = true;
    return changed;
  }
  if (survey.bytes == 0) return std::nullopt;
  return survey;
}

}  // namespace calderix::store
